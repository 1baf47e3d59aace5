#pragma once
// The editor's inspector panels: the panel host, which draws the panel of
// the editor's side tab, and the controls every panel builds its rows from.
//
// Every change a panel makes to the project runs through the editor's edit
// transaction (`EditorState::edit_keyed` / `edit`): sliders and colour rows
// with the key of their control, so a drag is one undo step; choices,
// switches and buttons without a key. Each control runs its transaction at
// once, before the next control is drawn; the next frame shows the result.
//
// Panels lay themselves out with the widget kit at the ImGui cursor of the
// current window (the editor's scroll area), top to bottom at its width. The
// "drawing region" the panel functions take is the painter they draw with.
//
// Threads: the GUI thread, inside the editor window's frame.

#include <cassert>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "orvelle_editor/editor_state.hpp"
#include "orvelle_panels/format.hpp"
#include "orvelle_panels/state.hpp"
#include "orvelle_ui/kit.hpp"
#include "orvelle_ui/painter.hpp"

namespace orvelle::editor::panels {

using orvelle_core::project::Project;
using orvelle_editor::EditorState;
using orvelle_ui::Painter;
using Formatter = orvelle_ui::kit::Formatter;

namespace captions {
using orvelle_editor::CapState;
}

// Draws the panel of `panels.tab` (after taking the editor's page request)
// in the inspector column `region` (inside the editor's scroll area, which
// is the current ImGui window): 0 appearance, 1 cursor, 2 camera, 3 zoom,
// 4 audio, 5 crop, 6 annotate, 7 captions, any other value pace.
void show(EditorState& state, PanelsState& panels, const orvelle_ui::Rect& region);

// A slider's range; every panel's is a constant with min < max.
struct Range {
    double min = 0, max = 1, step = 0;
};

namespace detail {
std::optional<double> slider_moved(Painter& p, std::string_view label, Range range, double value,
                                   const Formatter& format);
std::optional<std::string> color_changed(Painter& p, std::string_view label,
                                         std::string_view current);
std::optional<bool> toggle_flipped(Painter& p, std::string_view label,
                                   std::optional<std::string_view> hint, bool current);
}  // namespace detail

// A slider over `value`; each frame in which the user moves it to another
// value runs one transaction keyed `key` whose change is `set(project, v)`.
// The kit never reports a value that is not a finite number.
template <typename Set>
void slider(EditorState& state, Painter& p, std::string_view key, std::string_view label,
            Range range, double value, const Formatter& format, Set&& set) {
    const std::optional<double> v = detail::slider_moved(p, label, range, value, format);
    if (!v)
        return;
    assert(std::isfinite(*v));
    state.edit_keyed(key, [&](Project& project) { set(project, *v); });
}

// A colour row over `current` ("#rrggbb"); an edit runs one transaction keyed
// `key` handing the new text ("#" and six lower-case hex digits) to `set`.
template <typename Set>
void color(EditorState& state, Painter& p, std::string_view key, std::string_view label,
           std::string_view current, Set&& set) {
    std::optional<std::string> text = detail::color_changed(p, label, current);
    if (text)
        state.edit_keyed(key, [&](Project& project) { set(project, std::move(*text)); });
}

// A segmented choice; picking another value than `current` runs one unkeyed
// transaction handing it to `set`. Values compare with ==.
template <typename T, typename Set>
void seg(EditorState& state, Painter& p, std::optional<std::string_view> label,
         std::span<const std::pair<T, std::string_view>> choices, const T& current, Set&& set) {
    T picked = current;
    if (orvelle_ui::kit::segmented(p, label, choices, picked) && !(picked == current))
        state.edit([&](Project& project) { set(project, std::move(picked)); });
}

// A switch row; a flip runs one unkeyed transaction handing the new value to `set`.
template <typename Set>
void toggle(EditorState& state, Painter& p, std::string_view label,
            std::optional<std::string_view> hint, bool current, Set&& set) {
    if (const std::optional<bool> v = detail::toggle_flipped(p, label, hint, current))
        state.edit([&](Project& project) { set(project, *v); });
}

}  // namespace orvelle::editor::panels
