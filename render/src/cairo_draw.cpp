/*
 * Turns the library's paths and paints into Cairo calls on a caller's surface. Each drawing entry
 * point makes a fresh context through `context`, so no clip, source or line style carries from one
 * draw to the next. `draw_path` feeds the path's verbs to `add_path` and hands the current path to
 * `paint_current_path`, which sets the stroke style and colour and, with a mask, draws the shape
 * into a clipped group first. `draw_picture` copies one surface onto another the same way, without
 * a path.
 */
#include "cairo_draw.hpp"

#include <cmath>

namespace orvelle_render::detail {

Context context(cairo_surface_t* surface) {
    Context cr(cairo_create(surface));
    // On failure the unique_ptr still destroys the context as it goes out of scope, and the caller
    // gets null.
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS)
        return nullptr;
    cairo_set_antialias(cr.get(), CAIRO_ANTIALIAS_DEFAULT);
    cairo_set_operator(cr.get(), CAIRO_OPERATOR_OVER);
    cairo_set_fill_rule(cr.get(), CAIRO_FILL_RULE_WINDING);
    return cr;
}

void add_path(cairo_t* cr, const skia::Path& path) {
    using Verb = skia::Path::Verb;
    auto points = path.points();
    // `i` walks the points in step with the verbs: Move and Line use one point, Cubic three (two
    // controls, then the end) and Close none.
    size_t i = 0;
    for (Verb verb : path.verbs()) {
        switch (verb) {
            case Verb::Move:
                cairo_move_to(cr, points[i].x, points[i].y);
                i += 1;
                break;
            case Verb::Line:
                cairo_line_to(cr, points[i].x, points[i].y);
                i += 1;
                break;
            case Verb::Cubic:
                cairo_curve_to(cr, points[i].x, points[i].y, points[i + 1].x, points[i + 1].y,
                               points[i + 2].x, points[i + 2].y);
                i += 3;
                break;
            case Verb::Close:
                cairo_close_path(cr);
                break;
        }
    }
}

void set_paint(cairo_t* cr, const skia::Paint& paint) {
    cairo_set_source_rgba(cr, paint.color.r, paint.color.g, paint.color.b, paint.color.a);
}

void set_round_stroke(cairo_t* cr, double width) {
    cairo_set_line_width(cr, width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_miter_limit(cr, 4.0);
    cairo_set_dash(cr, nullptr, 0, 0.0);
}

void paint_current_path(cairo_t* cr, const skia::Paint& paint, const skia::Mask* mask,
                        std::optional<double> stroke_width) {
    if (stroke_width)
        set_round_stroke(cr, *stroke_width);
    if (mask) {
        // The shape goes into a group the size of its own extents, which is
        // then painted through the mask.
        double x1, y1, x2, y2;
        // Stroke extents depend on the line width and joins set above, so the stroke style has to
        // come first.
        if (stroke_width)
            cairo_stroke_extents(cr, &x1, &y1, &x2, &y2);
        else
            cairo_fill_extents(cr, &x1, &y1, &x2, &y2);
        // The path is copied out and cleared so that the rectangle can be clipped on its own, and
        // it is put back inside the group.
        cairo_path_t* path = cairo_copy_path(cr);
        cairo_new_path(cr);
        cairo_save(cr);
        // The clip bounds the group's surface, with a margin for rounding: extents 10.4..20.2 give
        // a clip from 9 with width 13, so up to 22.
        cairo_rectangle(cr, std::floor(x1) - 1, std::floor(y1) - 1, std::ceil(x2 - x1) + 3,
                        std::ceil(y2 - y1) + 3);
        cairo_clip(cr);
        cairo_push_group(cr);
        cairo_append_path(cr, path);
        cairo_path_destroy(path);
        set_paint(cr, paint);
        if (stroke_width)
            cairo_stroke(cr);
        else
            cairo_fill(cr);
        cairo_pop_group_to_source(cr);
        cairo_mask_surface(cr, mask->surface(), 0.0, 0.0);
        cairo_restore(cr);
        return;
    }
    set_paint(cr, paint);
    if (stroke_width)
        cairo_stroke(cr);
    else
        cairo_fill(cr);
}

void draw_path(cairo_surface_t* surface, const skia::Path& path, const skia::Paint& paint,
               const skia::Mask* mask, std::optional<double> stroke_width, cairo_fill_rule_t rule) {
    auto cr = context(surface);
    if (!cr || path.empty())
        return;
    // This replaces the winding rule that `context` sets.
    cairo_set_fill_rule(cr.get(), rule);
    add_path(cr.get(), path);
    paint_current_path(cr.get(), paint, mask, stroke_width);
}

void draw_picture(cairo_surface_t* surface, cairo_surface_t* source, double x, double y,
                  const skia::Mask* mask) {
    auto cr = context(surface);
    // Non-finite offsets draw nothing.
    if (!cr || !std::isfinite(x) || !std::isfinite(y))
        return;
    cairo_set_source_surface(cr.get(), source, x, y);
    cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_NEAREST);
    if (mask)
        cairo_mask_surface(cr.get(), mask->surface(), 0.0, 0.0);
    else
        cairo_paint(cr.get());
}

}  // namespace orvelle_render::detail
