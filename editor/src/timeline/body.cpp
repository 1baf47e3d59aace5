// The timeline panel body: one frame of building, layout, pointer input and
// drawing. The toolkit's item state only becomes `Sample`s here; what they
// do is in edit.cpp.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <utility>

#include "orvelle_core/project/slice.hpp"
#include "orvelle_editor/editor_state.hpp"
#include "orvelle_editor/timeline_edit.hpp"
#include "orvelle_editor/timeline_view.hpp"

namespace orvelle_editor::timeline {

namespace {

Sample sample() {
    const ImGuiIO& io = ImGui::GetIO();
    return {.x = io.MousePos.x, .y = io.MousePos.y, .shift = io.KeyShift, .toggle = io.KeyCtrl};
}

}  // namespace

void body(EditorState& editor, orvelle_ui::Painter& p, orvelle_ui::Rect area) {
    View& view = editor.timeline_view;
    const auto& scene = editor.project.scene;
    const ImGuiIO& io = ImGui::GetIO();

    // 1. The blocks, from the project as it stands at the start of the frame:
    // captions only where the body shows them (a screen's width either side,
    // so a drag or a scroll in this frame still finds its block).
    Geometry shown = geometry(area.min.x, area.min.y, area.max.x, area.max.y, view, Blocks{});
    shown.total = std::max(orvelle_core::project::timeline_length(scene.slices), 1.0);
    const double screen_ms = shown.track_w() / shown.px_per_ms();
    const double from = shown.t(shown.track_x0()) - screen_ms, to = shown.t(area.max.x) + screen_ms;
    const Blocks blocks = build_blocks(
        editor.project, editor.selection, editor.multi_selection,
        [&](const std::string& file) { return editor.peaks_for(file); }, std::pair{from, to},
        1.0 / shown.px_per_ms());

    // 2. Layout: the fit, the horizontal scroll held to its range, the
    // scrollbar's band while zoomed in, the rest the body widget.
    Geometry g = geometry(area.min.x, area.min.y, area.max.x, area.max.y, view, blocks);
    // The scroll is held to the range of the view's zoom as it is now (the
    // wheel below may have just changed it), and a pending fit resets both.
    const auto relayout = [&] {
        g.zoom_factor = view.zoom_factor;
        settle(view, g.max_scroll());
        g.zoom_factor = view.zoom_factor;
        g.scroll_x = view.scroll_x;
        g.bottom = area.max.y - (view.zoom_factor > 1 ? scrollbar_band : 0);
    };
    relayout();
    ImGui::SetCursorScreenPos(area.min);
    ImGui::InvisibleButton("tl-body",
                           {std::max(area.width(), 1.0f), std::max(g.bottom - g.top, 1.0f)});
    const ImGuiID id = ImGui::GetCurrentContext()->LastItemData.ID;
    const bool hovered = ImGui::IsItemHovered();
    const bool activated = ImGui::IsItemActivated();
    const bool dragging =
        ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left, drag_threshold);
    const bool deactivated = ImGui::IsItemDeactivated();

    // 3. The wheel, then the vertical scroll kept under the body's id, held
    // to the content.
    float& scroll_y = *ImGui::GetStateStorage()->GetFloatRef(id, 0.0f);
    if (hovered && (io.MouseWheel != 0 || io.MouseWheelH != 0)) {
        on_wheel(view, g, io.MousePos.x, io.MouseWheelH * wheel_notch, io.MouseWheel * wheel_notch,
                 io.KeyShift, io.KeyCtrl, scroll_y);
        relayout();
    }
    scroll_y = std::clamp(scroll_y, 0.0f, std::max(g.content_height() - (g.bottom - g.top), 0.0f));
    g.scroll_y = scroll_y;

    // 5. Presses, drags and releases on the body.
    if (activated && on_press(editor, blocks, g, sample()) == PressAction::AddMusic)
        editor.add_music();
    if (dragging)
        on_drag(editor, blocks, g, sample());
    if (deactivated)
        on_release(editor, blocks, g, sample());

    // 6. Drawing, then following the playhead, the scrollbar and the pointer shape.
    const Frame frame{.blocks = blocks,
                      .g = g,
                      .view = view,
                      .slices = scene.slices,
                      .playhead = editor.playhead,
                      .has_layouts = !scene.camera_layouts.empty(),
                      .has_notes = !scene.annotations.empty(),
                      .has_captions = !scene.subtitles.empty(),
                      .has_music = !scene.music_clips.empty(),
                      .pointer = hovered ? std::optional(io.MousePos) : std::nullopt};
    paint(p, frame);
    follow_playhead(view, g, editor.playhead, editor.playing);
    g.scroll_x = view.scroll_x;
    if (view.zoom_factor > 1) {
        const orvelle_ui::Rect thumb = scroll_thumb(g);
        ImGui::SetCursorScreenPos(thumb.min);
        ImGui::InvisibleButton("tl-hbar", {std::max(thumb.width(), 1.0f), thumb.height()});
        if (ImGui::IsItemActivated())
            view.press = ThumbPress{io.MousePos.x - thumb.min.x};
        if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 0))
            drag_thumb(view, g, io.MousePos.x);
        if (ImGui::IsItemDeactivated())
            view.press = NoPress{};
    }
    if (hovered)
        if (const auto shape = pointer_shape(frame, io.MousePos))
            orvelle_ui::request_cursor(*shape);
    if (!std::holds_alternative<NoPress>(view.press) && ImGui::IsAnyMouseDown())
        editor.repaint.request();
}

}  // namespace orvelle_editor::timeline
