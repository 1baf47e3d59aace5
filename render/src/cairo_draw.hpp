#pragma once
// Drawing a `Path` with Cairo: the small pieces that every drawing function
// of this component shares.

#include <cairo.h>

#include <memory>
#include <optional>

#include "orvelle_render/skia.hpp"

namespace orvelle_render::detail {

struct ContextDelete {
    void operator()(cairo_t* cr) const noexcept { cairo_destroy(cr); }
};
using Context = std::unique_ptr<cairo_t, ContextDelete>;

// A context on `surface` with anti-aliasing on, source-over and the identity
// transform; null when Cairo cannot make one.
Context context(cairo_surface_t* surface);

// Appends the path to the context's current path.
void add_path(cairo_t* cr, const skia::Path& path);

// Sets the paint's colour as the source (straight alpha; Cairo premultiplies).
void set_paint(cairo_t* cr, const skia::Paint& paint);

// Line style of strokes: round caps and joins, miter limit 4, no dash.
void set_round_stroke(cairo_t* cr, double width);

// Fills (or strokes, when stroke_width is set) the current path with the
// paint, through the mask when one is given.
void paint_current_path(cairo_t* cr, const skia::Paint& paint, const skia::Mask* mask,
                        std::optional<double> stroke_width);

// Fills (with `rule`) or strokes `path` on `surface` in a context of its own.
void draw_path(cairo_surface_t* surface, const skia::Path& path, const skia::Paint& paint,
               const skia::Mask* mask, std::optional<double> stroke_width,
               cairo_fill_rule_t rule = CAIRO_FILL_RULE_WINDING);

// Draws `source` onto `surface` at (x, y), source-over, nearest-neighbour
// sampling, through the mask when one is given.
void draw_picture(cairo_surface_t* surface, cairo_surface_t* source, double x, double y,
                  const skia::Mask* mask);

}  // namespace orvelle_render::detail
