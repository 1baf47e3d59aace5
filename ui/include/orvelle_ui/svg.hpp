#pragma once
// The SVG subset of our line icons, parsed and drawn with Cairo.
//
// Accepted: one <svg> root (xmlns, viewBox "0 0 24 24", fill, stroke,
// stroke-width, stroke-linecap and stroke-linejoin "round", color) holding
// <path d> (M L H V Z and A, absolute and relative, implicit repeats),
// <circle>, <ellipse> and <rect> (with rx); per shape fill, stroke (none,
// currentColor or #rrggbb) and stroke-dasharray. Anything else, an unknown
// element or attribute included, is an error: never a guess. There are no
// groups, <use>, transforms or gradients, so nothing nests or repeats.
//
// Limits keep any document's cost bounded, each far above what the icons use
// (at most 3 elements, 24 path commands and points between 0 and 22):
// parsing is linear in the document and stops at the first limit passed,
// with an error naming it; drawing is bounded by the limits below times the
// picture's pixels.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "orvelle_ui/image.hpp"

namespace orvelle_ui::svg {

// Elements in a drawing: each is a fill and a stroke over the whole picture.
inline constexpr std::size_t max_shapes = 64;
// Path commands in a drawing, circles (4), ellipses (4) and rects (5 or 10)
// counted as the paths they become.
inline constexpr std::size_t max_segments = 1024;
// Every point of an outline (path ends, the ends of a circle's or an
// ellipse's arcs, a rect's corners) within this distance of the origin on
// either axis, ten grids: an arc whose ends lie far apart has its radii
// scaled up to half their distance, and Cairo flattens an arc into pieces
// that grow with its radius on the picture.
inline constexpr double max_coordinate = 240;
// Radii as written, and a rect's width and height, are held to twice the
// grid (drawing nothing more on it).
inline constexpr double max_radius = 48;
// stroke-width on the root.
inline constexpr double max_stroke_width = 24;
// An element has at most this many attributes (the subset names 8 at most).
inline constexpr std::size_t max_attributes = 16;
// A dash pattern has at most 8 values, and all patterns together may cut the
// drawing's strokes into at most 4096 pieces (a bound of each path's length
// over its pattern's period).
inline constexpr std::size_t max_dash_values = 8;
inline constexpr double max_dashes = 4096;
// `rasterize` draws at most this many pixels a side (as the icon cache).
inline constexpr int max_side = 4096;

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
// with round caps and joins, as straight-alpha RGBA; an empty image for a
// side past `max_side` or when Cairo cannot make a surface that size.
Image rasterize(const Drawing& drawing, int width, int height);

// The box the drawing's ink covers on its grid (strokes included).
struct Bounds {
    double x0, y0, x1, y1;
};
Bounds ink_bounds(const Drawing& drawing);

}  // namespace orvelle_ui::svg
