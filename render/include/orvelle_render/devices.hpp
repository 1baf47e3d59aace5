#pragma once
// Device frames drawn around the recording: a phone, a tablet, a laptop, a
// monitor or a browser window, painted from shapes and colours held here (no
// pictures). `insets` says how much room a frame needs around the screen, so
// that scene building can shrink and place the recording; `draw` paints the
// frame around a screen rectangle.

#include <span>
#include <string_view>

#include "orvelle_render/skia.hpp"

namespace orvelle_render::devices {

// Room a frame takes around the screen, as fractions of the screen height.
struct Insets {
    double side = 0.0;
    double top = 0.0;
    double bottom = 0.0;
    friend bool operator==(const Insets&, const Insets&) = default;
};

// "phone", "tablet", "laptop", "monitor" and "browser" (exact names); any
// other name, "none" included, has no frame and insets 0.
Insets insets(std::string_view device);

// The least screen corner radius the frame asks for, a fraction of the
// screen height (0 for no frame).
double min_corner_radius(std::string_view device);

// Paints the frame of `device` around the screen rectangle (x, y, w, h) with
// corner radius `rs`; `k` is the output scale (output height / 1080). Does
// nothing for a device without a frame.
void draw(skia::Pixmap& picture, std::string_view device, float x, float y, float w, float h,
          float rs, float k);

// One stop of a gradient: position 0..1 (clamped when used) and a colour text.
struct Stop {
    float position;
    std::string_view color;
};

// A paint: a solid colour or a linear gradient between two points.
struct Fill {
    skia::Color color;            // used when `stops` is empty
    std::span<const Stop> stops;  // gradient stops, colours read by `parse_color`
    skia::Point from{}, to{};     // the gradient's ends
};

Fill solid(skia::Color color);
// A linear gradient across x from x0 to x1 (`hgrad`) or down y from y0 to y1
// (`vgrad`).
Fill hgrad(float x0, float x1, std::span<const Stop> stops);
Fill vgrad(float y0, float y1, std::span<const Stop> stops);

// The drawing operations of the frames, anti-aliased with the identity
// transform: a filled rounded rectangle, the stroke of one `width` wide, a
// filled circle (radius at least 0.1), and any path filled.
void fill_rr(skia::Pixmap& picture, float x, float y, float w, float h, float radius,
             const Fill& fill);
void stroke_rr(skia::Pixmap& picture, float x, float y, float w, float h, float radius, float width,
               const Fill& fill);
void circle(skia::Pixmap& picture, float cx, float cy, float radius, const Fill& fill);
void fill_path(skia::Pixmap& picture, const skia::Path& path, const Fill& fill);

// A box with square top corners and rounded bottom corners, the radius
// clamped to min(radius, w / 2, h); arcs are cubic curves.
skia::Path bottom_round(float x, float y, float w, float h, float radius);

}  // namespace orvelle_render::devices
