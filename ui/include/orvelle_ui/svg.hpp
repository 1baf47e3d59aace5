#pragma once
// The SVG subset of our line icons, parsed and drawn with Cairo.
//
// Accepted: one <svg> root (xmlns, viewBox "0 0 24 24", fill, stroke,
// stroke-width, stroke-linecap and stroke-linejoin "round", color) holding
// <path d> (M L H V Z and A, absolute and relative, implicit repeats),
// <circle>, <ellipse> and <rect> (with rx); per shape fill, stroke (none,
// currentColor or #rrggbb) and stroke-dasharray. Anything else, an unknown
// element or attribute included, is an error: never a guess. Radii are held
// to 48 (twice the grid), a dash pattern has at most 8 values and may cut a
// stroke into at most 4096 pieces, and stroke-width is at most 24, so no
// input makes the drawing's cost grow without end.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "orvelle_ui/image.hpp"

namespace orvelle_ui::svg {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(Rgb, Rgb) = default;
};

// One path command with absolute coordinates (arcs keep their parameters).
struct Segment {
    enum class Op : std::uint8_t { Move, Line, Arc, Close } op;
    double x = 0, y = 0;                    // end point
    double rx = 0, ry = 0, rotation = 0;    // arcs
    bool large_arc = false, sweep = false;  // arcs
};

struct Shape {
    std::vector<Segment> path;  // circles, ellipses and rects become paths
    bool filled = false;
    Rgb fill{};
    bool stroked = true;
    Rgb stroke{};
    std::vector<double> dashes;
};

struct Drawing {
    double stroke_width = 1;
    std::vector<Shape> shapes;
};

std::expected<Drawing, std::string> parse(std::string_view document);

// Draws `drawing` scaled from its 24 x 24 grid to `width` x `height` pixels,
// with round caps and joins, as straight-alpha RGBA; an empty image when
// Cairo cannot make a surface that size.
Image rasterize(const Drawing& drawing, int width, int height);

// The box the drawing's ink covers on its grid (strokes included).
struct Bounds {
    double x0, y0, x1, y1;
};
Bounds ink_bounds(const Drawing& drawing);

}  // namespace orvelle_ui::svg
