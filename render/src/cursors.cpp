/*
 * Draws each cursor kind in each style with cairo into a reused cell and copies the cells into one
 * RGBA atlas. `shape` builds a kind's path around its hotspot, either filled or made of strokes of
 * two widths. `draw_shape` adds a soft shadow below the shape and paints the shape in the style's
 * colours. `build_atlas` lays the cells out with style as the row and kind as the column, dividing
 * each pixel's colour by its alpha on the way.
 */
#include "orvelle_render/cursors.hpp"

#include <algorithm>
#include <initializer_list>

#include "cairo_draw.hpp"

namespace orvelle_render::cursors {

namespace {

struct Rgba {
    double r, g, b, a;  // 0..255
};

struct StyleColors {
    Rgba fill;
    Rgba outline;
};

// Indexed by the `Style` value, one entry per atlas row.
constexpr std::array<StyleColors, rows> styles{{
    {{17, 17, 17, 255}, {255, 255, 255, 255}},
    {{255, 255, 255, 255}, {17, 17, 17, 255}},
    {{59, 130, 196, 255}, {255, 255, 255, 255}},
    {{255, 255, 255, 235}, {0, 0, 0, 130}},
}};

// The shapes are designed for an 80-pixel pointer; the shadow sits this far
// below the shape.
constexpr float shadow_drop = 80.0f * 0.045f;
// Outline stroke for filled shapes, drawn over the fill, so half of its width lies inside the
// shape.
constexpr float outline_width = 5.2f;

struct Shape {
    skia::Path path;
    bool filled = true;
    float outer_width = 0.0f;  // stroked shapes: outline colour
    float inner_width = 0.0f;  // stroked shapes: fill colour
};

using Pts = std::initializer_list<skia::Point>;

// An open polyline relative to the hotspot h.
void polyline(skia::Path& p, Hotspot h, Pts points) {
    // Each call starts a new subpath, so several polylines added to one path stay unconnected.
    bool first = true;
    for (skia::Point pt : points) {
        if (first)
            p.move_to(h.x + pt.x, h.y + pt.y);
        else
            p.line_to(h.x + pt.x, h.y + pt.y);
        first = false;
    }
}

// The hand outline of the pointing, open and closed hands.
skia::Path hand(Hotspot h) {
    // The shift puts hand coordinate x 20.8 on the hotspot column and y 0 on its row.
    const float ox = h.x - 20.8f;
    const float oy = h.y;
    skia::Path p;
    auto at = [&](float x, float y) { return skia::Point{ox + x, oy + y}; };
    auto move = [&](float x, float y) { p.move_to(at(x, y).x, at(x, y).y); };
    auto line = [&](float x, float y) { p.line_to(at(x, y).x, at(x, y).y); };
    auto quad = [&](float cx, float cy, float x, float y) {
        p.quad_to(at(cx, cy).x, at(cx, cy).y, at(x, y).x, at(x, y).y);
    };
    move(14.4f, 0);
    quad(20.8f, -1.6f, 20.8f, 8);
    line(20.8f, 30.4f);
    line(49.6f, 33.6f);
    quad(62.4f, 36.8f, 60.8f, 49.6f);
    line(56, 72);
    line(17.6f, 72);
    line(0, 44.8f);
    quad(0, 38.4f, 8, 40);
    line(14.4f, 48);
    p.close();
    return p;
}

Shape shape(std::uint8_t kind) {
    const Hotspot h = hotspots[kind];
    Shape s;
    switch (kind) {
        case 0:  // arrow
            polyline(s.path, h,
                     {{0, 0},
                      {0, 68.8f},
                      {15.2f, 55.2f},
                      {24.8f, 77.6f},
                      {34.4f, 73.6f},
                      {24.8f, 51.2f},
                      {44.8f, 51.2f}});
            s.path.close();
            return s;
        case 1:  // I-beam
            polyline(s.path, h, {{-14.4f, -40}, {14.4f, -40}});
            polyline(s.path, h, {{0, -40}, {0, 40}});
            polyline(s.path, h, {{-14.4f, 40}, {14.4f, 40}});
            // Stroked shapes set `filled` false and give an outline width and a fill width, here
            // 12.8 and 6.4, which leaves 3.2 units of outline on each side of the fill.
            return {s.path, false, 12.8f, 6.4f};
        case 2:  // pointing hand
        case 4:  // open hand
        case 5:  // closed hand
            s.path = hand(h);
            return s;
        case 3:  // crosshair
            polyline(s.path, h, {{-25.6f, 0}, {25.6f, 0}});
            polyline(s.path, h, {{0, -25.6f}, {0, 25.6f}});
            return {s.path, false, 12.48f, 5.2f};
        case 6:  // resize left-right
            polyline(s.path, h, {{-27.2f, 0}, {27.2f, 0}});
            polyline(s.path, h, {{17.6f, -9.6f}, {27.2f, 0}, {17.6f, 9.6f}});
            polyline(s.path, h, {{-17.6f, -9.6f}, {-27.2f, 0}, {-17.6f, 9.6f}});
            return {s.path, false, 11.44f, 5.2f};
        case 7:  // resize up-down
            polyline(s.path, h, {{0, -27.2f}, {0, 27.2f}});
            polyline(s.path, h, {{-9.6f, -17.6f}, {0, -27.2f}, {9.6f, -17.6f}});
            polyline(s.path, h, {{-9.6f, 17.6f}, {0, 27.2f}, {9.6f, 17.6f}});
            return {s.path, false, 11.44f, 5.2f};
        default:  // not allowed
            // Every kind from 8 up falls here: a circle crossed by one diagonal.
            s.path.add_circle(h.x, h.y, 24);
            polyline(s.path, h, {{-16.8f, 16.8f}, {16.8f, -16.8f}});
            return {s.path, false, 12.48f, 5.2f};
    }
}

void set_color(cairo_t* cr, Rgba c) {
    // cairo takes channels in 0..1, so each 0..255 value is divided by 255.
    cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
}

void stroke(cairo_t* cr, const skia::Path& path, double width, Rgba color) {
    cairo_new_path(cr);
    detail::add_path(cr, path);
    detail::set_round_stroke(cr, width);
    set_color(cr, color);
    cairo_stroke(cr);
}

void fill(cairo_t* cr, const skia::Path& path, Rgba color) {
    cairo_new_path(cr);
    detail::add_path(cr, path);
    set_color(cr, color);
    cairo_fill(cr);
}

}  // namespace

void draw_shape(skia::Pixmap& cell, std::uint8_t kind, Style style) {
    auto cr = detail::context(cell.surface());
    // A failed context or a kind past the atlas columns leaves the cell as it is.
    if (!cr || kind >= columns)
        return;
    const StyleColors colors = styles[static_cast<std::size_t>(style)];
    Shape s = shape(kind);
    // The dot style ignores the kind's shape and draws a filled circle of radius 22.4 at the
    // kind's hotspot.
    if (style == Style::Dot) {
        s = Shape{};
        s.path.add_circle(hotspots[kind].x, hotspots[kind].y, 44.8f / 2);
    }
    const skia::Path shadow = s.path.translated(0, shadow_drop);
    constexpr std::array<std::pair<double, double>, 4> rings{
        {{5.2, 26}, {7.6, 18}, {10.0, 10}, {12.4, 6}}};
    // Each ring is wider and fainter than the one before, and they overlap, so the shadow's alpha
    // is highest along the path and fades outward.
    for (auto [width, alpha] : rings)
        stroke(cr.get(), shadow, width, {0, 0, 0, alpha});
    fill(cr.get(), shadow, {0, 0, 0, 40});
    if (s.filled) {
        fill(cr.get(), s.path, colors.fill);
        stroke(cr.get(), s.path, outline_width, colors.outline);
    } else {
        // The wide outline goes first and the narrow fill stroke over it, so the outline shows as
        // a border of half the width difference, for example (11.44 - 5.2) / 2 = 3.12 for the
        // resize arrows.
        stroke(cr.get(), s.path, s.outer_width, colors.outline);
        stroke(cr.get(), s.path, s.inner_width, colors.fill);
    }
}

Atlas build_atlas() {
    Atlas atlas;
    // Zeroed, so the whole atlas stays transparent when the cell pixmap cannot be made.
    atlas.rgba.assign(std::size_t{atlas_width} * atlas_height * 4, 0);
    auto cell = skia::Pixmap::create(cell_size, cell_size);
    if (!cell)
        return atlas;
    for (std::uint32_t row = 0; row < rows; ++row) {
        for (std::uint32_t column = 0; column < columns; ++column) {
            cell->clear();
            draw_shape(*cell, static_cast<std::uint8_t>(column), static_cast<Style>(row));
            const std::vector<std::uint8_t> pixels = cell->to_rgba();
            for (std::uint32_t y = 0; y < cell_size; ++y) {
                const std::uint8_t* in = pixels.data() + std::size_t{y} * cell_size * 4;
                // Cell (row, column) starts at atlas pixel row row x cell_size and pixel column
                // column x cell_size; the byte offset is that pixel index times 4.
                std::uint8_t* out =
                    atlas.rgba.data() + (std::size_t{row * cell_size + y} * atlas_width +
                                         std::size_t{column} * cell_size) *
                                            4;
                for (std::uint32_t x = 0; x < cell_size; ++x, in += 4, out += 4) {
                    const std::uint32_t a = in[3];
                    for (int c = 0; c < 3; ++c) {
                        // c x 255 / a + 0.5, truncated, at most 255.
                        out[c] = (a == 0 || a == 255) ? in[c]
                                                      : static_cast<std::uint8_t>(std::min(
                                                            255u, (in[c] * 510u + a) / (2 * a)));
                    }
                    out[3] = in[3];
                }
            }
        }
    }
    return atlas;
}

}  // namespace orvelle_render::cursors
