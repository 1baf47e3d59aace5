// The timeline panel body: one frame of building, layout and drawing.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "orvelle_editor/editor_state.hpp"
#include "orvelle_editor/timeline_view.hpp"

namespace orvelle_editor::timeline {

void body(EditorState& editor, orvelle_ui::Painter& p, orvelle_ui::Rect area) {
    View& view = editor.timeline_view;
    const auto& scene = editor.project.scene;

    // 1. The blocks, from the project as it stands at the start of the frame.
    const Blocks blocks =
        build_blocks(editor.project, editor.selection, editor.multi_selection,
                     [&](const std::string& file) { return editor.peaks_for(file); });

    // 2. Layout: the fit, the horizontal scroll held to its range, the
    // scrollbar's band while zoomed in, the rest the body widget.
    Geometry g = geometry(area.min.x, area.min.y, area.max.x, area.max.y, view, blocks);
    settle(view, g.max_scroll());
    g.zoom_factor = view.zoom_factor;
    g.scroll_x = view.scroll_x;
    g.bottom = area.max.y - (view.zoom_factor > 1 ? scrollbar_band : 0);
    ImGui::SetCursorScreenPos(area.min);
    ImGui::InvisibleButton("tl-body", {std::max(area.width(), 1.0f), std::max(g.bottom - g.top, 1.0f)});
    const ImGuiID id = ImGui::GetCurrentContext()->LastItemData.ID;
    const bool hovered = ImGui::IsItemHovered();

    // 3. The vertical scroll, kept under the body's id, held to the content.
    float& scroll_y = *ImGui::GetStateStorage()->GetFloatRef(id, 0.0f);
    scroll_y = std::clamp(scroll_y, 0.0f, std::max(g.content_height() - (g.bottom - g.top), 0.0f));
    g.scroll_y = scroll_y;

    // 4-6. Drawing, then following the playhead and the pointer shape.
    const Frame frame{.blocks = blocks,
                      .g = g,
                      .view = view,
                      .slices = scene.slices,
                      .playhead = editor.playhead,
                      .has_layouts = !scene.camera_layouts.empty(),
                      .has_notes = !scene.annotations.empty(),
                      .has_captions = !scene.subtitles.empty(),
                      .has_music = !scene.music_clips.empty(),
                      .pointer = hovered ? std::optional(ImGui::GetIO().MousePos) : std::nullopt};
    paint(p, frame);
    follow_playhead(view, g, editor.playhead, editor.playing);
    if (hovered)
        if (const auto shape = pointer_shape(frame, ImGui::GetIO().MousePos))
            orvelle_ui::request_cursor(*shape);
}

}  // namespace orvelle_editor::timeline
