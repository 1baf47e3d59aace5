/*
 * Thin wrappers over detail::draw_path: fill passes no width, and stroke passes one after skipping
 * non-finite widths. rr_path turns a rectangle with negative sides into one with positive sides.
 */
#include "orvelle_render/overlay_draw.hpp"

#include <cmath>

#include "cairo_draw.hpp"

namespace orvelle_render::overlay {

void fill(Pixmap& picture, const Path& path, Color color, const Mask* mask) {
    detail::draw_path(picture.surface(), path, skia::paint(color), mask, std::nullopt);
}

void stroke(float width, Pixmap& picture, const Path& path, Color color, const Mask* mask) {
    if (!std::isfinite(width))
        return;
    detail::draw_path(picture.surface(), path, skia::paint(color), mask, width);
}

std::optional<Path> rr_path(float x, float y, float w, float h, float radius) {
    // x 10 with w -4 becomes x 6 with w 4.
    if (w < 0) {
        x += w;
        w = -w;
    }
    if (h < 0) {
        y += h;
        h = -h;
    }
    return skia::round_rect(x, y, w, h, radius);
}

}  // namespace orvelle_render::overlay
