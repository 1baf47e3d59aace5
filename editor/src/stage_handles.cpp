// The stage's handles: zoom target and annotation drags.

#include "orvelle_editor/stage_handles.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "orvelle_editor/editor_state.hpp"

namespace orvelle_editor::stage::handles {

namespace {

bool usable(double v) {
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
        if (distance(p, b) <= end_reach * g)
            return Mode::MoveEnd;
        if (distance(p, a) <= end_reach * g)
            return Mode::MoveStart;
        const Vec ab{b.x - a.x, b.y - a.y};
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
    if (kind == "text")
        return Mode::Move;
    if (distance(p, {x1, y1}) <= end_reach * g)
        return Mode::Resize;
    return Mode::Move;
}

Shape dragged(const Shape& start, Mode mode, std::string_view kind, Vec delta) {
    Shape s = start;
    switch (mode) {
    case Mode::Move:
        s.x += delta.x;
        s.y += delta.y;
        if (kind == "arrow") {
            s.x2 += delta.x;
            s.y2 += delta.y;
        }
        break;
    case Mode::Resize:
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
        return std::clamp(c + (std::clamp(ui, 0.0, 1.0) - 0.5) * crop / view.zoom, 0.0, 1.0);
    };
    return orvelle_core::project::Point{axis(view.centre.x, u.x, view.crop.x),
                                        axis(view.centre.y, u.y, view.crop.y)};
}

std::optional<Vec> target_in_view(const orvelle_core::project::Point& target, const View& view) {
    if (!usable(view.zoom) || !usable(view.crop.x) || !usable(view.crop.y))
        return std::nullopt;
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
    editor.edit_keyed(fmt::format("annot-drag-{}", drag.id), [&](Project& p) {
        for (auto& a : p.scene.annotations) {
            if (a.id != drag.id)
                continue;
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
    if (editor.selection.kind != SelKind::Zoom)
        return;
    const auto target = target_at(u, view);
    if (!target)
        return;
    const std::string id = editor.selection.id;
    editor.edit_keyed("zoom-target", [&](Project& p) {
        for (auto& z : p.scene.zooms)
            if (z.id == id && z.kind == orvelle_core::project::ZoomKind::Manual)
                z.manual_target_point = *target;
    });
}

}  // namespace orvelle_editor::stage::handles
