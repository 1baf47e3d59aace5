// The stage's handles: zoom target and annotation drags.

#include "orvelle_editor/stage_handles.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "orvelle_editor/editor_state.hpp"
#include "orvelle_editor/preview.hpp"
#include "orvelle_editor/stage_view.hpp"
#include "orvelle_ui/painter.hpp"

namespace orvelle_editor::stage::handles {

namespace {

bool usable(double v) {
    // Rejects NaN, infinities, zero and negatives.
    return std::isfinite(v) && v > 0;
}

double distance(Vec a, Vec b) {
    return std::hypot(a.x - b.x, a.y - b.y);
}

}  // namespace

std::optional<Mode> pick(const orvelle_render::overlay::Bound& bounds, std::string_view kind, Vec p,
                         double g) {
    if (bounds.arrow) {
        const Vec a{bounds.arrow->first.x, bounds.arrow->first.y};
        const Vec b{bounds.arrow->second.x, bounds.arrow->second.y};
        // The end is tested before the start, so on an arrow shorter than the reach the end wins.
        if (distance(p, b) <= end_reach * g)
            return Mode::MoveEnd;
        if (distance(p, a) <= end_reach * g)
            return Mode::MoveStart;
        const Vec ab{b.x - a.x, b.y - a.y};
        // t projects p onto the segment, clamped to [0, 1] so the nearest point stays on it. The
        // floor of 1e-6 avoids dividing by zero on an arrow of zero length.
        const double t = std::clamp(((p.x - a.x) * ab.x + (p.y - a.y) * ab.y) /
                                        std::max(ab.x * ab.x + ab.y * ab.y, 0.000001),
                                    0.0, 1.0);
        if (distance(p, {a.x + t * ab.x, a.y + t * ab.y}) <= line_reach * g)
            return Mode::Move;
        return std::nullopt;
    }
    // Boxes, ellipses and highlights keep the signs of their sizes.
    const double x0 = std::min<double>(bounds.x, bounds.x + bounds.w);
    const double x1 = std::max<double>(bounds.x, bounds.x + bounds.w);
    const double y0 = std::min<double>(bounds.y, bounds.y + bounds.h);
    const double y1 = std::max<double>(bounds.y, bounds.y + bounds.h);
    const double m = box_margin * g;
    if (p.x < x0 - m || p.x > x1 + m || p.y < y0 - m || p.y > y1 + m)
        return std::nullopt;
    // Text has no resize corner, so any hit inside its margin moves it.
    if (kind == "text")
        return Mode::Move;
    // After normalising, (x1, y1) is the bottom-right corner, where stage_handles draws the resize
    // square.
    if (distance(p, {x1, y1}) <= end_reach * g)
        return Mode::Resize;
    return Mode::Move;
}

Shape dragged(const Shape& start, Mode mode, std::string_view kind, Vec delta) {
    // The result is always computed from the shape at drag start plus the total delta, so calling
    // this every frame does not accumulate.
    Shape s = start;
    switch (mode) {
        case Mode::Move:
            s.x += delta.x;
            s.y += delta.y;
            // Only arrows carry their second point along when moved.
            if (kind == "arrow") {
                s.x2 += delta.x;
                s.y2 += delta.y;
            }
            break;
        case Mode::Resize:
            // Resizing keeps both sizes at least 0.01.
            s.w = std::max(start.w + delta.x, 0.01);
            s.h = std::max(start.h + delta.y, 0.01);
            break;
        case Mode::MoveStart:
            s.x += delta.x;
            s.y += delta.y;
            break;
        case Mode::MoveEnd:
            s.x2 += delta.x;
            s.y2 += delta.y;
            break;
    }
    return s;
}

std::optional<Vec> drag_delta(Vec moved, double s, bool content, const preview::PreviewGeo& geo) {
    if (!usable(s))
        return std::nullopt;
    // Points become output pixels. Frame-space shapes then divide by the output size, while
    // content-space shapes scale by content_x and content_y per recording pixel. For example, with
    // s = 0.5, 100 points becomes 200 px, which is 0.104 of a 1920-wide output.
    const Vec px{moved.x / s, moved.y / s};
    Vec d;
    if (content) {
        if (!usable(geo.recording.w) || !usable(geo.recording.h) || !std::isfinite(geo.content_x) ||
            !std::isfinite(geo.content_y))
            return std::nullopt;
        d = {px.x * geo.content_x / geo.recording.w, px.y * geo.content_y / geo.recording.h};
    } else {
        if (geo.width == 0 || geo.height == 0)
            return std::nullopt;
        d = {px.x / geo.width, px.y / geo.height};
    }
    // Catches overflow or NaN left by the divisions.
    if (!std::isfinite(d.x) || !std::isfinite(d.y))
        return std::nullopt;
    return d;
}

std::optional<orvelle_core::project::Point> target_at(Vec u, const View& view) {
    if (!usable(view.zoom) || !usable(view.crop.x) || !usable(view.crop.y) ||
        !std::isfinite(view.centre.x) || !std::isfinite(view.centre.y) || std::isnan(u.x) ||
        std::isnan(u.y))
        return std::nullopt;
    const auto axis = [&](double c, double ui, double crop) {
        // u is the position within the recording rectangle, from 0 to 1. With centre 0.5, zoom 2
        // and crop 1, u = 1 gives 0.5 + 0.5 · 1/2 = 0.75. Both the input and the result are
        // clamped to [0, 1].
        return std::clamp(c + (std::clamp(ui, 0.0, 1.0) - 0.5) * crop / view.zoom, 0.0, 1.0);
    };
    return orvelle_core::project::Point{axis(view.centre.x, u.x, view.crop.x),
                                        axis(view.centre.y, u.y, view.crop.y)};
}

std::optional<Vec> target_in_view(const orvelle_core::project::Point& target, const View& view) {
    if (!usable(view.zoom) || !usable(view.crop.x) || !usable(view.crop.y))
        return std::nullopt;
    // This inverts target_at without clamping. A target outside the zoomed view gives none, so no
    // marker is drawn for it.
    const Vec v{(target.x - view.centre.x) * view.zoom / view.crop.x + 0.5,
                (target.y - view.centre.y) * view.zoom / view.crop.y + 0.5};
    if (!(v.x >= 0 && v.x <= 1 && v.y >= 0 && v.y <= 1))
        return std::nullopt;
    return v;
}

void drag_annotation(EditorState& editor, const AnnotDrag& drag, Vec pointer, double s,
                     const preview::PreviewGeo& geo) {
    const auto delta =
        drag_delta({pointer.x - drag.pointer.x, pointer.y - drag.pointer.y}, s, drag.content, geo);
    if (!delta)
        return;
    // Each annotation gets its own edit key.
    editor.edit_keyed(fmt::format("annot-drag-{}", drag.id), [&](Project& p) {
        for (auto& a : p.scene.annotations.edit()) {
            if (a.id != drag.id)
                continue;
            // The kind comes from the live annotation, and the shape from the snapshot taken when
            // the drag began.
            const Shape next = dragged(drag.start, drag.mode, a.kind, *delta);
            a.x = next.x;
            a.y = next.y;
            a.w = next.w;
            a.h = next.h;
            a.x2 = next.x2;
            a.y2 = next.y2;
        }
    });
}

void place_target(EditorState& editor, Vec u, const View& view) {
    // Only a selected zoom takes a target, and inside the edit only a manual one.
    if (editor.selection.kind != SelKind::Zoom)
        return;
    const auto target = target_at(u, view);
    if (!target)
        return;
    const std::string id = editor.selection.id;
    editor.edit_keyed("zoom-target", [&](Project& p) {
        for (auto& z : p.scene.zooms.edit())
            if (z.id == id && z.kind == orvelle_core::project::ZoomKind::Manual)
                z.manual_target_point = *target;
    });
}

namespace {

constexpr orvelle_ui::Color32 accent = orvelle_ui::theme::ACCENT;

// An area over `r` sensing clicks and drags; its pointer position while held.
struct Area {
    // Each flag holds for one frame: activated on press, held while active, deactivated on
    // release.
    bool activated = false, held = false, deactivated = false;
};
Area sense(const char* id, const RectPt& r) {
    ImGui::SetCursorScreenPos({r.x, r.y});
    // ImGui's InvisibleButton needs a non-zero size, hence the floor of 1 point.
    ImGui::InvisibleButton(id, {std::max(r.w, 1.0f), std::max(r.h, 1.0f)});
    return {ImGui::IsItemActivated(), ImGui::IsItemActive(), ImGui::IsItemDeactivated()};
}

}  // namespace

void stage_handles(EditorState& editor, const StageView& view, orvelle_ui::Painter& p) {
    if (!view.picture || !view.recording || !view.geo || !view.shown || !view.track ||
        view.track->frame_count == 0)
        return;
    const preview::PreviewGeo& geo = *view.geo;
    const RectPt& pic = *view.picture;
    const RectPt& rec = *view.recording;
    if (geo.width == 0 || geo.height == 0)
        return;
    // For example, a picture 864 points wide over 1728 output pixels gives s = 0.5.
    const double s = pic.w / static_cast<double>(geo.width);  // points per output pixel
    // g is 1 at 1080 output lines and 0.5 at 540, so handles and pick reaches keep the same share
    // of the picture at every quality.
    const double g = geo.height / 1080.0;
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    const auto& sel = editor.selection;

    if (sel.kind == SelKind::Zoom) {
        const auto& zooms = editor.project.scene.zooms;
        const auto z = std::ranges::find_if(zooms, [&](const auto& r) { return r.id == sel.id; });
        if (z == zooms.end() || z->kind != orvelle_core::project::ZoomKind::Manual ||
            !(rec.w > 0) || !(rec.h > 0))
            return;
        // The track's centre and zoom at the playhead's frame decide which part of the recording
        // is visible.
        const auto f = frame_index(editor.playhead, view.track->frame_count);
        const auto& t = *view.track;
        const View v{.centre = {t.center_x[f], t.center_y[f]},
                     .zoom = t.zoom_scale[f],
                     .crop = {editor.project.config.crop.width, editor.project.config.crop.height}};
        const Area area = sense("zoom-target", rec);
        if (area.held)
            place_target(editor, {(mouse.x - rec.x) / rec.w, (mouse.y - rec.y) / rec.h}, v);
        // The zoom is looked up again after place_target, so the marker shows the target just set.
        const auto& current = *std::ranges::find_if(editor.project.scene.zooms,
                                                    [&](const auto& r) { return r.id == sel.id; });
        if (const auto at = target_in_view(current.manual_target_point, v)) {
            const ImVec2 c{static_cast<float>(rec.x + at->x * rec.w),
                           static_cast<float>(rec.y + at->y * rec.h)};
            p.circle_stroke(c, 13, {2, orvelle_ui::theme::WHITE});
            p.circle_stroke(c, 14.5f, {2, orvelle_ui::theme::PRIMARY});
        }
        return;
    }
    if (sel.kind != SelKind::Annotation)
        return;
    const auto bound =
        std::ranges::find_if(geo.bounds, [&](const auto& b) { return b.id == sel.id; });
    const auto& notes = editor.project.scene.annotations;
    const auto note = std::ranges::find_if(notes, [&](const auto& a) { return a.id == sel.id; });
    // Drawing and picking need both the rendered bounds and the project's annotation.
    if (bound == geo.bounds.end() || note == notes.end() || !(s > 0))
        return;
    const auto to_points = [&](double x, double y) {
        return ImVec2{static_cast<float>(pic.x + x * s), static_cast<float>(pic.y + y * s)};
    };
    if (bound->arrow) {
        // The arrow end handles have a radius of 7 output pixels at 1080 lines, converted to
        // points through s.
        const float r = static_cast<float>(7 * s * g);
        p.circle_filled(to_points(bound->arrow->first.x, bound->arrow->first.y), r, accent);
        p.circle_filled(to_points(bound->arrow->second.x, bound->arrow->second.y), r, accent);
    } else {
        const ImVec2 a = to_points(std::min(bound->x, bound->x + bound->w),
                                   std::min(bound->y, bound->y + bound->h));
        const ImVec2 c = to_points(std::max(bound->x, bound->x + bound->w),
                                   std::max(bound->y, bound->y + bound->h));
        const orvelle_ui::Stroke line{static_cast<float>(2 * s * g), accent};
        const auto dash = static_cast<float>(6 * s * g), gap = static_cast<float>(4 * s * g);
        p.dashed_line(a, {c.x, a.y}, line, dash, gap);
        p.dashed_line({c.x, a.y}, c, line, dash, gap);
        p.dashed_line(c, {a.x, c.y}, line, dash, gap);
        p.dashed_line({a.x, c.y}, a, line, dash, gap);
        // The resize square is drawn only where pick offers Resize, matching its text exception.
        if (note->kind != "text") {
            const auto half = static_cast<float>(5 * s * g);
            p.rect_filled({{c.x - half, c.y - half}, {c.x + half, c.y + half}}, accent, 0.0f);
        }
    }
    const Area area = sense("annot-drag", pic);
    if (area.activated) {
        // The mouse is converted to output pixels, the space of bounds and pick.
        const Vec at{(mouse.x - pic.x) / s, (mouse.y - pic.y) / s};
        // Cleared first, so a press away from the annotation starts no drag.
        editor.annot_drag.reset();
        if (const auto mode = pick(*bound, note->kind, at, g))
            editor.annot_drag =
                AnnotDrag{.id = note->id,
                          .pointer = {mouse.x, mouse.y},
                          .start = {note->x, note->y, note->w, note->h, note->x2, note->y2},
                          .content = note->space == "content",
                          .mode = *mode};
    }
    // A threshold of 0 means any movement counts. Only a drag that pick started on press is moved.
    if (area.held && editor.annot_drag && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 0))
        drag_annotation(editor, *editor.annot_drag, {mouse.x, mouse.y}, s, geo);
    // Releasing the button ends the drag.
    if (area.deactivated)
        editor.annot_drag.reset();
}

}  // namespace orvelle_editor::stage::handles
