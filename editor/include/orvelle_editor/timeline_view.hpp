#pragma once
// The timeline panel as drawn: track labels and grid, the ruler, hints on
// empty tracks, the blocks with their texts, grips, stripes and waveforms,
// the cut markers, the "+ Add music" area, the playhead, the scrollbar and
// the pointer shape.
//
// `body` is the whole panel body for one frame inside the current ImGui
// window: it builds the blocks, lays out the body widget "tl-body", draws
// through the painter it is given and follows the playhead. `paint` is the
// drawing alone, on plain data, so tests can record it.
//
// Threads: GUI thread only.

#include <expected>
#include <optional>
#include <span>
#include <string>

#include "orvelle_core/jumpcut/jumpcut.hpp"
#include "orvelle_core/project/slice.hpp"
#include "orvelle_editor/timeline.hpp"
#include "orvelle_ui/context.hpp"
#include "orvelle_ui/painter.hpp"

namespace orvelle_editor {
class EditorState;
struct JumpCuts;
}  // namespace orvelle_editor

namespace orvelle_editor::timeline {

// What one frame of the panel draws.
struct Frame {
    const Blocks& blocks;
    Geometry g;
    const View& view;
    std::span<const orvelle_core::project::Slice> slices;  // cut markers read their transitions
    double playhead = 0.0;
    bool has_layouts = false, has_notes = false, has_captions = false, has_music = false;
    std::optional<ImVec2> pointer;  // where the pointer is, while it is over the body
};

// Draws the panel. Only what lies in the visible range is painted, whatever
// the timeline's length; every coordinate handed to the painter is finite.
void paint(orvelle_ui::Painter& p, const Frame& f);

// The "+ Add music" area (shown when there is no music clip).
orvelle_ui::Rect add_music_area(const Geometry& g);
// The scrollbar's thumb while zoomed in: its pointer area reaches 4 points
// further up and down.
orvelle_ui::Rect scroll_thumb(const Geometry& g);

// The pointer shape over the body at `pointer`: horizontal resize near
// either end of a block with grips, the grab shape over any other block,
// none elsewhere.
std::optional<orvelle_ui::Cursor> pointer_shape(const Frame& f, ImVec2 pointer);

// The topmost block whose rectangle holds `pointer`, edges included.
const Block* block_at(const Frame& f, ImVec2 pointer);

// The panel body of `editor` in `area` (points) of the current ImGui window,
// drawn through `p`.
void body(EditorState& editor, orvelle_ui::Painter& p, orvelle_ui::Rect area);

// [SECTION] Tools row

// The speed choices of the row, in order.
inline constexpr double speed_choices[] = {0.25, 0.5, 0.75, 1, 1.25, 1.5, 2, 3, 4, 8};
// The shown speed: the label of the first choice within 0.01, else the
// speed itself in shortest form, then "×".
std::string speed_choice_label(double speed);
// The zoom factor of the slider at `pointer_x`: 60^t over its travel.
double slider_zoom(float pointer_x, float left, float width);
// The pace panel's text for a run of automatic jump cuts.
std::string jump_cut_text(const std::expected<JumpCuts, std::string>& result);

// "Auto jump cuts": the voice's levels are read on a worker (seconds for an
// hour of recording), `line` (the pace panel's result line) reads "Finding
// pauses…" meanwhile, and `take_jump_cuts` (called by the row every frame)
// applies the cuts in the frame the levels arrive and writes the result
// text to its `line`. Returns whether it did. A run started `for_owner` is
// taken only by `take_jump_cuts` with `for_owner` (the row and the pace
// panel leave it), so that its starter chooses the moment the cuts land,
// before the frame's input.
void start_jump_cuts(EditorState& editor, const orvelle_core::jumpcut::SilenceParams& params,
                     std::string& line, bool for_owner = false);
bool take_jump_cuts(EditorState& editor, std::string& line, bool for_owner = false);

// The 42-point row above the body: split, duplicate, delete, "Auto zooms"
// and "Auto jump cuts" on the left; from the right edge leftwards zoom out,
// the zoom slider, zoom in, "Fit", "Speed" and the speed choice "tl-speed".
// "Auto jump cuts" runs with `pauses` (the pace panel's settings) and writes
// its progress and result to `pause_line` (the pace panel's result line).
void tools(EditorState& editor, orvelle_ui::Painter& p, orvelle_ui::Rect area,
           const orvelle_core::jumpcut::SilenceParams& pauses, std::string& pause_line);

}  // namespace orvelle_editor::timeline
