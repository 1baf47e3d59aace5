// What the application does with an editor besides drawing it: the window
// title, saving and closing, the development selection; and the painter that
// follows ImGui's current window.

#include <fmt/format.h>
#include <imgui.h>

#include <charconv>
#include <initializer_list>

#include "orvelle_app/editor_frame.hpp"

namespace orvelle::editor {

namespace {

using orvelle_editor::Sel;
using orvelle_editor::SelKind;
using orvelle_editor::SideTab;

// The index after `prefix` in `value`: decimal digits with an optional "+",
// nothing on any other text or on overflow.
std::optional<std::size_t> index_after(std::string_view value, std::string_view prefix) {
    // Precondition: `value` starts with `prefix`, which `select_indexed` checks first. Example:
    // "zoom:+12" leaves the digits "+12" here, then "12", which reads as 12.
    std::string_view digits = value.substr(prefix.size());
    // Only one leading "+" is dropped. `from_chars` reads no sign for an unsigned type, so "++3"
    // or "-3" fails to parse.
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    std::size_t n = 0;
    // Overflow shows up as `result_out_of_range` in `error`. Trailing text leaves `end` short of
    // the last character, so "zoom:3x" and "zoom:" both give nothing.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return n;
}

// "zoom:N", "slice:N", "layout:N", "annot:N": the item of that kind at index
// N selected and its page shown (nothing for an index past the end or one
// that does not read). False when `value` names no item.
bool select_indexed(EditorState& editor, std::string_view value) {
    const auto& scene = editor.project.scene;
    // Each row ties a prefix to the kind of item it selects and the inspector page that shows it.
    struct Indexed {
        std::string_view prefix;
        SelKind kind;
        SideTab tab;
    };
    for (const Indexed row : {Indexed{"zoom:", SelKind::Zoom, SideTab::Zoom},
                              Indexed{"slice:", SelKind::Slice, SideTab::Pace},
                              Indexed{"layout:", SelKind::Layout, SideTab::Camera},
                              Indexed{"annot:", SelKind::Annotation, SideTab::Annotate}}) {
        if (!value.starts_with(row.prefix))
            continue;
        const auto n = index_after(value, row.prefix);
        // A known prefix with an unreadable index still counts as handled. Returning true stops
        // `apply_dev_selection`, so "zoom:abc" selects nothing and does not fall through to
        // `page_named`.
        if (!n)
            return true;
        // Works for any item list whose elements carry an `id`. An index at or past the end gives
        // nothing, so with two zooms "zoom:2" selects nothing.
        const auto id_at = [&](const auto& items) -> std::optional<std::string> {
            if (*n < items.size())
                return items[*n].id;
            return std::nullopt;
        };
        std::optional<std::string> id;
        switch (row.kind) {
            case SelKind::Zoom:
                id = id_at(scene.zooms);
                break;
            case SelKind::Slice:
                id = id_at(scene.slices);
                break;
            case SelKind::Layout:
                id = id_at(scene.camera_layouts);
                break;
            // The only kind in the table left for this branch is Annotation.
            default:
                id = id_at(scene.annotations);
                break;
        }
        // The selection and the page change together, and only when the index names an item. The
        // found id is moved into the selection.
        if (id) {
            editor.select(Sel::of(row.kind, std::move(*id)));
            editor.show_tab = row.tab;
        }
        return true;
    }
    return false;
}

// "jump-cuts" (and "jump-cuts-zoom", with a shorter silence and a higher
// sensitivity): the pauses cut at once with the pace panel's settings `pace`,
// its result line written and its page shown.
void run_jump_cuts(EditorState& editor, panels::PaceOpts& pace, std::string_view value) {
    // The stronger settings are written into the pace panel's own options, so they stay there
    // after the run and the panel shows them.
    if (value == "jump-cuts-zoom") {
        pace.silence_s = 0.25;
        pace.sensitivity = 0.9;
    }
    // Seconds become milliseconds here without the truncation `row_pauses` applies. A `silence_s`
    // of 0.25 is passed as 250.0 ms.
    const auto done =
        editor.auto_jump_cuts({pace.silence_s * 1000.0, pace.keep_s * 1000.0, pace.sensitivity});
    // On success the message gives the count and the removed time with one decimal, so 12340 ms
    // reads "12.3 s". On failure it is the error text itself.
    pace.jump_result =
        done ? fmt::format("{} jump cuts found, {:.1f} s removed from the final video.",
                           done->count, done->removed_ms / 1000.0)
             : done.error();
    editor.show_tab = SideTab::Pace;
}

// An inspector page by name ("zoom", "crop", ...); any other word shows the
// appearance page.
SideTab page_named(std::string_view value) {
    // Appearance is not listed because it is the fallback for every unmatched word.
    struct Tab {
        std::string_view word;
        SideTab tab;
    };
    for (const Tab t : {Tab{"zoom", SideTab::Zoom}, Tab{"crop", SideTab::Crop},
                        Tab{"pace", SideTab::Pace}, Tab{"audio", SideTab::Audio},
                        Tab{"cursor", SideTab::Cursor}, Tab{"camera", SideTab::Camera},
                        Tab{"annotate", SideTab::Annotate}, Tab{"captions", SideTab::Captions}}) {
        if (value == t.word)
            return t.tab;
    }
    // Reached on any unmatched value, the empty string included.
    return SideTab::Appearance;
}

}  // namespace

std::string window_title(const EditorState& editor) {
    // The title's wording is built by core from the project name and the unsaved flag.
    return orvelle_core::project::window_title(editor.project.name, editor.unsaved);
}

void save(EditorState& editor, const ProjectWriter& write) {
    // Saving is posted with the given writer. Ctrl+S in `handle_keys` comes here with
    // `window.write`.
    editor.post_save(write);
}

void before_close(EditorState& editor) {
    // Playback is stopped before the window closes.
    editor.stop_playback();
}

void apply_dev_selection(EditorState& editor, EditorWindow& window, std::string_view value) {
    auto& d = window.dialog_state;
    // Order matters. The exact words come first, then the indexed selections, which claim every
    // value with their prefix. Next is "add-annot:", whose text after its 10 characters goes to
    // `add_annotation`, then the jump cuts and auto-zoom. Last, any other value is read as a page
    // name, falling back to appearance.
    if (value == "raw")
        d.menus.raw_files_open = true;
    else if (value == "about")
        d.menus.about_open = true;
    else if (value == "presets")
        d.menus.presets_open = true;
    else if (value == "export")
        d.export_.open = true;
    else if (select_indexed(editor, value))
        return;
    else if (value.starts_with("add-annot:"))
        editor.add_annotation(value.substr(10));
    else if (value == "jump-cuts" || value == "jump-cuts-zoom")
        run_jump_cuts(editor, window.panel_state.pace, value);
    else if (value == "auto-zoom")
        editor.auto_zoom();
    else
        editor.show_tab = page_named(value);
}

// [SECTION] WindowPainter

orvelle_ui::DrawListPainter WindowPainter::current() const {
    // A fresh painter is built on each call over the draw list of whatever ImGui window is current
    // then. Drawing therefore lands in the child window opened by `region`, or any other, without
    // the painter being told.
    return orvelle_ui::DrawListPainter(*ImGui::GetWindowDrawList(), fonts());
}

// Every method below forwards to a newly made `current()`; nothing is kept between calls.
void WindowPainter::rect_filled(const Rect& r, orvelle_ui::Color32 color, float radius) {
    current().rect_filled(r, color, radius);
}
void WindowPainter::rect_filled(const Rect& r, orvelle_ui::Color32 color,
                                orvelle_ui::Corners radii) {
    current().rect_filled(r, color, radii);
}
void WindowPainter::rect_stroke(const Rect& r, float radius, orvelle_ui::Stroke stroke) {
    current().rect_stroke(r, radius, stroke);
}
void WindowPainter::circle_filled(ImVec2 center, float radius, orvelle_ui::Color32 color) {
    current().circle_filled(center, radius, color);
}
void WindowPainter::circle_stroke(ImVec2 center, float radius, orvelle_ui::Stroke stroke) {
    current().circle_stroke(center, radius, stroke);
}
void WindowPainter::line(ImVec2 a, ImVec2 b, orvelle_ui::Stroke stroke) {
    current().line(a, b, stroke);
}
void WindowPainter::quad_filled(ImVec2 a, ImVec2 b, ImVec2 c, ImVec2 d, orvelle_ui::Color32 color) {
    current().quad_filled(a, b, c, d, color);
}
void WindowPainter::dashed_line(ImVec2 a, ImVec2 b, orvelle_ui::Stroke stroke, float dash,
                                float gap) {
    current().dashed_line(a, b, stroke, dash, gap);
}
Rect WindowPainter::text(ImVec2 at, orvelle_ui::Anchor anchor, std::string_view text,
                         orvelle_ui::theme::TextStyle style, orvelle_ui::Color32 color,
                         float size) {
    return current().text(at, anchor, text, style, color, size);
}
Rect WindowPainter::text_wrapped(ImVec2 top_left, float wrap_width, std::string_view text,
                                 orvelle_ui::theme::TextStyle style, orvelle_ui::Color32 color,
                                 float size) {
    return current().text_wrapped(top_left, wrap_width, text, style, color, size);
}
void WindowPainter::image(ImTextureID texture, const Rect& r, orvelle_ui::Color32 tint, ImVec2 uv0,
                          ImVec2 uv1) {
    current().image(texture, r, tint, uv0, uv1);
}
void WindowPainter::push_clip(const Rect& r) {
    // The push and its `pop_clip` each go to the current window's draw list. A pair must stay
    // inside one window for the pop to undo the push.
    current().push_clip(r);
}
void WindowPainter::pop_clip() {
    current().pop_clip();
}

}  // namespace orvelle::editor
