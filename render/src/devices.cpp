/*
 * Draws device frames (phone, tablet, laptop, monitor, browser window) around a screen rectangle
 * onto a pixmap through cairo. `draw` finds the device by name in a table, turns its insets
 * (fractions of the screen height) into pixel lengths in a `Frame`, and hands that to the device's
 * paint function. Each paint function builds rounded rectangles, circles and paths and paints them
 * with solid or linear-gradient fills through `paint_path`. `insets` and `min_corner_radius` read
 * the same table and give zero values for an unknown name.
 */
#include "orvelle_render/devices.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "cairo_draw.hpp"

namespace orvelle_render::devices {

using skia::Color;
using skia::Path;

namespace {

// Gradient stop lists.
constexpr std::array<Stop, 2> browser_title{{{0, "#38383c"}, {1, "#2a2a2d"}}};
constexpr std::array<Stop, 5> phone_band{
    {{0, "#6f6d69"}, {0.12f, "#bdbab4"}, {0.5f, "#8a8883"}, {0.88f, "#bdbab4"}, {1, "#6a6864"}}};
constexpr std::array<Stop, 2> tablet_rim{{{0, "#d6d8dd"}, {1, "#9a9ea7"}}};
constexpr std::array<Stop, 2> monitor_rim{{{0, "#d4d7dc"}, {1, "#9ea2ab"}}};
constexpr std::array<Stop, 3> monitor_neck{{{0, "#8d919a"}, {0.5f, "#d9dce1"}, {1, "#8d919a"}}};
constexpr std::array<Stop, 2> monitor_foot{{{0, "#e2e4e8"}, {1, "#a4a8b1"}}};
constexpr std::array<Stop, 2> laptop_lid_rim{{{0, "#c9ccd2"}, {1, "#8f939c"}}};
constexpr std::array<Stop, 3> laptop_base{{{0, "#e7e9ee"}, {0.35f, "#d3d6dc"}, {1, "#9a9ea8"}}};
constexpr std::array<Stop, 2> laptop_hinge{{{0, "#00000066"}, {1, "#00000000"}}};
constexpr std::array<Stop, 2> laptop_groove{{{0, "#a9adb6"}, {1, "#cfd2d9"}}};

Fill hex(std::string_view color) {
    return solid(wallpapers::parse_color(color));
}
Fill white(float alpha) {
    return solid({1, 1, 1, alpha});
}

// `std::clamp` would pass a NaN through unchanged, so NaN is mapped to 0 first.
float clamp01(float v) {
    return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
}

// Sets the fill as the context's source; false when nothing can be painted.
bool set_source(cairo_t* cr, const Fill& fill) {
    // No stops means a solid fill.
    if (fill.stops.empty()) {
        detail::set_paint(cr, skia::paint(fill.color));
        return true;
    }
    // A gradient with a non-finite end is refused, and `paint_path` then draws nothing.
    if (!std::isfinite(fill.from.x) || !std::isfinite(fill.from.y) || !std::isfinite(fill.to.x) ||
        !std::isfinite(fill.to.y))
        return false;
    cairo_pattern_t* pattern =
        cairo_pattern_create_linear(fill.from.x, fill.from.y, fill.to.x, fill.to.y);
    // Each stop's position is clamped to 0..1, the range cairo takes for stops.
    for (const Stop& stop : fill.stops) {
        const Color c = skia::paint(wallpapers::parse_color(stop.color)).color;
        cairo_pattern_add_color_stop_rgba(pattern, clamp01(stop.position), c.r, c.g, c.b, c.a);
    }
    cairo_set_source(cr, pattern);
    // `cairo_set_source` holds its own reference, so the pattern stays alive for the draw after
    // ours is released.
    cairo_pattern_destroy(pattern);
    return true;
}

void paint_path(skia::Pixmap& picture, const std::optional<Path>& path, const Fill& fill,
                std::optional<float> stroke_width) {
    // A missing, empty or non-finite path draws nothing.
    if (!path || path->empty() || !path->is_finite())
        return;
    auto cr = detail::context(picture.surface());
    // A context is made for each shape; when it cannot be made or the fill cannot be set, nothing
    // is painted.
    if (!cr || !set_source(cr.get(), fill))
        return;
    detail::add_path(cr.get(), *path);
    // A stroke width means an outline with round joins; without one the path is filled.
    if (stroke_width) {
        detail::set_round_stroke(cr.get(), *stroke_width);
        cairo_stroke(cr.get());
    } else {
        cairo_fill(cr.get());
    }
}

// The screen rectangle and the lengths every frame is drawn from.
struct Frame {
    // x, y, w, h are the screen rectangle; rs and k come straight from `draw`. k sets the hairline
    // and the browser's least corner radius (10 k).
    float x, y, w, h, rs, k;
    float lw;        // hairline width
    float S, T, B;   // side, top and bottom insets in pixels
    // The outer box's height is left to each painter, since each device's bottom differs.
    float X, Y, Wf;  // outer box: left, top, width
};

void phone(skia::Pixmap& p, const Frame& f) {
    // The body spans the screen plus its top and bottom insets. Its corner radius grows from the
    // screen's by 0.95 of the side inset.
    const float hb = f.h + f.T + f.B, r = f.rs + 0.95f * f.S, bw = 0.34f * f.S;
    const Fill button = hex("#7d7b77");
    const float left = f.X - 0.7f * bw;
    fill_rr(p, left, f.Y + 0.16f * hb, bw, 0.035f * hb, bw / 2, button);
    fill_rr(p, left, f.Y + 0.23f * hb, bw, 0.065f * hb, bw / 2, button);
    fill_rr(p, left, f.Y + 0.31f * hb, bw, 0.065f * hb, bw / 2, button);
    fill_rr(p, f.X + f.Wf - 0.3f * bw, f.Y + 0.27f * hb, bw, 0.11f * hb, bw / 2, button);
    fill_rr(p, f.X - bw, f.Y - bw, f.Wf + 2 * bw, hb + 2 * bw, r + bw,
            hgrad(f.X - bw, f.X + f.Wf + bw, phone_band));
    // The near-black body covers the inner part of the banded rim drawn just before it, leaving a
    // ring bw wide.
    fill_rr(p, f.X, f.Y, f.Wf, hb, r, hex("#030304"));
    stroke_rr(p, f.X - bw / 2, f.Y - bw / 2, f.Wf + bw, hb + bw, r + bw / 2, f.lw, white(0.22f));
    const float iw = 0.29f * f.w, ih = 0.027f * f.h, itop = f.y + 0.012f * f.h;
    fill_rr(p, f.x + f.w / 2 - iw / 2, itop, iw, ih, ih / 2, hex("#000000"));
    circle(p, f.x + f.w / 2 + 0.3f * iw, itop + ih / 2, 0.2f * ih, hex("#0b0e18"));
    fill_rr(p, f.x + f.w / 2 - 0.17f * f.w, f.y + f.h - 0.014f * f.h - 2 * f.lw, 0.34f * f.w,
            2.4f * f.lw, 1.2f * f.lw, white(0.55f));
}

void tablet(skia::Pixmap& p, const Frame& f) {
    // The rim is the body grown by one hairline on every side, with a vertical gradient under the
    // dark body.
    const float hb = f.h + f.T + f.B, r = f.rs + 0.95f * f.S;
    fill_rr(p, f.X - f.lw, f.Y - f.lw, f.Wf + 2 * f.lw, hb + 2 * f.lw, r + f.lw,
            vgrad(f.Y - f.lw, f.Y + hb + f.lw, tablet_rim));
    fill_rr(p, f.X, f.Y, f.Wf, hb, r, hex("#050507"));
    stroke_rr(p, f.X + f.lw, f.Y + f.lw, f.Wf - 2 * f.lw, hb - 2 * f.lw, r, f.lw, white(0.06f));
    circle(p, f.x + f.w / 2, f.Y + f.T / 2, std::max(0.09f * f.T, 1.2f), hex("#12151d"));
}

void laptop(skia::Pixmap& p, const Frame& f) {
    // The lid's bottom bezel equals the side inset (S + h + T). The base begins at yl, the lid's
    // lower edge.
    const float hl = f.S + f.h + f.T, rl = f.rs + 0.85f * f.S, yl = f.Y + hl;
    fill_rr(p, f.X - f.lw, f.Y - f.lw, f.Wf + 2 * f.lw, hl + f.lw, rl + f.lw,
            vgrad(f.Y - f.lw, yl, laptop_lid_rim));
    fill_rr(p, f.X, f.Y, f.Wf, hl, rl, hex("#050507"));
    stroke_rr(p, f.X + f.lw, f.Y + f.lw, f.Wf - 2 * f.lw, hl - 2 * f.lw, rl, f.lw, white(0.07f));
    const float n = 0.92f * f.T, cx = f.x + f.w / 2;
    // The notch starts half a pixel above the screen's top edge so it overlaps the screen with no
    // seam.
    fill_path(p, bottom_round(cx - 0.115f * f.w / 2, f.y - 0.5f, 0.115f * f.w, n, n / 2),
              hex("#050507"));
    circle(p, cx, f.y + 0.45f * n, std::max(0.13f * n, 1.2f), hex("#10131c"));
    circle(p, cx - 0.04f * n, f.y + 0.43f * n, std::max(0.05f * n, 0.6f),
           solid({0.25f, 0.35f, 0.6f, 0.8f}));
    // The base is B - S deep, so with B = 85 and S = 32 it is 53 pixels. It sticks out 1.1 S past
    // the lid on each side.
    const float bh = f.B - f.S, e = 1.1f * f.S, bx = f.X - e, bwid = f.Wf + 2 * e;
    fill_path(p, bottom_round(bx, yl, bwid, bh, 1.05f * bh), vgrad(yl, yl + bh, laptop_base));
    fill_rr(p, bx, yl, bwid, 0.16f * bh, 0, vgrad(yl, yl + 0.16f * bh, laptop_hinge));
    fill_rr(p, bx + bh, yl + bh - 1.5f * f.lw, bwid - 2 * bh, 1.5f * f.lw, 0, white(0.35f));
    const float gw = 0.17f * bwid, gh = 0.52f * bh;
    fill_path(p, bottom_round(bx + (bwid - gw) / 2, yl, gw, gh, gh),
              vgrad(yl, yl + gh, laptop_groove));
}

void monitor(skia::Pixmap& p, const Frame& f) {
    // The monitor's chin is 1.15 S high. It replaces the bottom inset, which instead sizes the
    // space for the stand.
    const float hb = f.h + f.T + 1.15f * f.S, r = f.rs + 0.9f * f.S;
    fill_rr(p, f.X - f.lw, f.Y - f.lw, f.Wf + 2 * f.lw, hb + 2 * f.lw, r + f.lw,
            vgrad(f.Y - f.lw, f.Y + hb + f.lw, monitor_rim));
    fill_rr(p, f.X, f.Y, f.Wf, hb, r, hex("#060608"));
    stroke_rr(p, f.X + f.lw, f.Y + f.lw, f.Wf - 2 * f.lw, hb - 2 * f.lw, r, f.lw, white(0.06f));
    // The neck starts one hairline above the body's bottom so the two overlap. It reaches down 5 %
    // of the screen height.
    const float c = f.x + f.w / 2, top = f.Y + hb - f.lw, bottom = top + 0.05f * f.h;
    // The half widths are 0.08 Wf at the top and 0.0992 Wf at the bottom, so the neck widens
    // downward.
    const float half_top = 0.16f * f.Wf / 2, half_bottom = 0.62f * 0.16f * f.Wf;
    Path neck;
    neck.move_to(c - half_top, top);
    neck.line_to(c + half_top, top);
    neck.line_to(c + half_bottom, bottom);
    neck.line_to(c - half_bottom, bottom);
    neck.close();
    fill_path(p, neck, hgrad(c - half_bottom, c + half_bottom, monitor_neck));
    // The foot starts 0.3 of its height above the neck's bottom, hiding the neck's lower edge.
    const float fw = 0.27f * f.Wf, fh = 0.028f * f.h, ftop = bottom - 0.3f * fh;
    fill_rr(p, c - fw / 2, ftop, fw, fh, fh / 2, vgrad(ftop, ftop + fh, monitor_foot));
}

void browser(skia::Pixmap& p, const Frame& f) {
    // The window's corners are at least 10 k. The title bar is the top inset high.
    const float rw = std::max(f.rs, 10 * f.k), t = f.T;
    // The gradient spans only the title bar. Cairo pads a linear gradient by default, so the
    // window below keeps the last stop's colour.
    fill_rr(p, f.X, f.Y, f.Wf, f.h + t, rw, vgrad(f.Y, f.Y + t, browser_title));
    stroke_rr(p, f.X + f.lw / 2, f.Y + f.lw / 2, f.Wf - f.lw, f.h + t - f.lw, rw, f.lw,
              white(0.1f));
    fill_rr(p, f.X, f.Y + t - f.lw, f.Wf, f.lw, 0, solid({0, 0, 0, 0.45f}));
    const float r = 0.15f * t, cy = f.Y + t / 2;
    circle(p, f.X + t / 2, cy, r, hex("#ff5f57"));
    circle(p, f.X + t / 2 + 3.4f * r, cy, r, hex("#febc2e"));
    circle(p, f.X + t / 2 + 6.8f * r, cy, r, hex("#28c840"));
    // The address bar is at most Wf - 4 t wide, which keeps it clear of the three buttons at the
    // left.
    const float aw = std::min(0.42f * f.Wf, f.Wf - 4 * t), mid = f.X + f.Wf / 2;
    const float atop = cy - 0.27f * t;
    fill_rr(p, mid - aw / 2, atop, aw, 0.54f * t, 0.16f * t, hex("#1f1f22"));
    stroke_rr(p, mid - aw / 2, atop, aw, 0.54f * t, 0.16f * t, f.lw, white(0.07f));
    fill_rr(p, mid - 0.12f * t, cy - 0.06f * t, 0.24f * t, 0.17f * t, 0.03f * t, white(0.4f));
}

struct Device {
    std::string_view name;
    Insets insets;
    // The screen's corner radius at least, as a fraction of the screen height.
    double min_radius;  // fraction of the screen height
    void (*paint)(skia::Pixmap&, const Frame&);
};

// Insets are fractions of the screen height.
constexpr std::array<Device, 5> table{{
    {"phone", {0.032, 0.036, 0.036}, 0.075, phone},
    {"tablet", {0.05, 0.05, 0.05}, 0.032, tablet},
    {"laptop", {0.032, 0.04, 0.085}, 0.013, laptop},
    {"monitor", {0.03, 0.03, 0.2}, 0.01, monitor},
    {"browser", {0.0, 0.07, 0.0}, 0.0, browser},
}};

const Device* find(std::string_view name) {
    // A linear search by exact name; an unknown name gives nullptr.
    for (const Device& d : table)
        if (d.name == name)
            return &d;
    return nullptr;
}

}  // namespace

Insets insets(std::string_view device) {
    const Device* d = find(device);
    return d ? d->insets : Insets{};
}

double min_corner_radius(std::string_view device) {
    const Device* d = find(device);
    return d ? d->min_radius : 0.0;
}

Fill solid(Color color) {
    return Fill{color, {}, {}, {}};
}

Fill hgrad(float x0, float x1, std::span<const Stop> stops) {
    return Fill{{}, stops, {x0, 0}, {x1, 0}};
}

Fill vgrad(float y0, float y1, std::span<const Stop> stops) {
    return Fill{{}, stops, {0, y0}, {0, y1}};
}

void fill_rr(skia::Pixmap& picture, float x, float y, float w, float h, float radius,
             const Fill& fill) {
    paint_path(picture, skia::round_rect(x, y, w, h, radius), fill, std::nullopt);
}

void stroke_rr(skia::Pixmap& picture, float x, float y, float w, float h, float radius, float width,
               const Fill& fill) {
    paint_path(picture, skia::round_rect(x, y, w, h, radius), fill, width);
}

void circle(skia::Pixmap& picture, float cx, float cy, float radius, const Fill& fill) {
    Path path;
    // A zero or negative radius still gives a tiny circle. A NaN radius stays NaN, and
    // `paint_path` then skips the non-finite path.
    path.add_circle(cx, cy, std::max(radius, 0.1f));
    paint_path(picture, path, fill, std::nullopt);
}

void fill_path(skia::Pixmap& picture, const Path& path, const Fill& fill) {
    paint_path(picture, path, fill, std::nullopt);
}

// A rectangle with a straight top and rounded bottom corners. Each corner is a cubic whose handles
// sit kappa times the radius out, the usual quarter-circle fit.
Path bottom_round(float x, float y, float w, float h, float radius) {
    constexpr float kappa = 0.5522848f;
    // The radius is kept within w / 2, h and 0: w = 20, h = 8 and radius = 12 give r = 8.
    const float r = std::max(std::min({radius, w / 2, h}), 0.0f);
    const float c = r * kappa;
    Path path;
    path.move_to(x, y);
    path.line_to(x + w, y);
    path.line_to(x + w, y + h - r);
    path.cubic_to(x + w, y + h - r + c, x + w - r + c, y + h, x + w - r, y + h);
    path.line_to(x + r, y + h);
    path.cubic_to(x + r - c, y + h, x, y + h - r + c, x, y + h - r);
    path.close();
    return path;
}

void draw(skia::Pixmap& picture, std::string_view device, float x, float y, float w, float h,
          float rs, float k) {
    const Device* d = find(device);
    if (!d)
        return;
    const Insets& in = d->insets;
    // A scale below 1 still gives a 0.8-pixel hairline.
    Frame f{x, y, w, h, rs, k, 0.8f * std::max(k, 1.0f), 0, 0, 0, 0, 0, 0};
    // A NaN k makes `std::max` return NaN, which fails this test, so lw is always at least 0.8.
    if (!(f.lw >= 0.8f))
        f.lw = 0.8f;  // a scale that is not a number
    f.S = static_cast<float>(in.side) * h;
    f.T = static_cast<float>(in.top) * h;
    f.B = static_cast<float>(in.bottom) * h;
    // The outer box grows by the side inset on both sides: h = 1000 with a side inset of 0.032
    // gives S = 32, X = x - 32 and Wf = w + 64.
    f.X = x - f.S;
    f.Y = y - f.T;
    f.Wf = w + 2 * f.S;
    d->paint(picture, f);
}

}  // namespace orvelle_render::devices
