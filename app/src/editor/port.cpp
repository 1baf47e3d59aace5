// What the application does with an editor besides drawing it: the window
// title, saving and closing; and the painter that follows ImGui's current
// window.

#include <imgui.h>

#include "orvelle_app/editor_frame.hpp"

namespace orvelle::editor {

std::string window_title(const EditorState& editor) {
    return orvelle_core::project::window_title(editor.project.name, editor.unsaved);
}

void save(EditorState& editor, const ProjectWriter& write) {
    editor.post_save(write);
}

void before_close(EditorState& editor) {
    editor.stop_playback();
}

void apply_dev_selection(EditorState& editor, EditorWindow& window, std::string_view value) {
    auto& d = window.dialog_state;
    if (value == "raw")
        d.menus.raw_files_open = true;
    else if (value == "about")
        d.menus.about_open = true;
    else if (value == "presets")
        d.menus.presets_open = true;
    else if (value == "export")
        d.export_.open = true;
    else
        editor.apply_dev_selection(value);
}

// [SECTION] WindowPainter

orvelle_ui::DrawListPainter WindowPainter::current() const {
    return orvelle_ui::DrawListPainter(*ImGui::GetWindowDrawList(), fonts());
}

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
    current().push_clip(r);
}
void WindowPainter::pop_clip() {
    current().pop_clip();
}

}  // namespace orvelle::editor
