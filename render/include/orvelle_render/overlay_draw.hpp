#pragma once
// Filling and stroking paths on the overlay's pictures, optionally through a
// clip mask, and the rounded-rectangle path of a rectangle given by any two
// corners.

#include <optional>

#include "orvelle_render/skia.hpp"

namespace orvelle_render::overlay {

using skia::Color;
using skia::Mask;
using skia::Path;
using skia::Pixmap;

// Fills with the paint of `color`, non-zero winding, through `mask` if given.
void fill(Pixmap& picture, const Path& path, Color color, const Mask* mask = nullptr);

// Strokes `width` pixels wide with round caps and joins (miter limit 4, no
// dash), through `mask` if given.
void stroke(float width, Pixmap& picture, const Path& path, Color color,
            const Mask* mask = nullptr);

// `skia::round_rect` of the rectangle after making its size positive (a
// negative width moves x to x + w and takes |w|; the same for h).
std::optional<Path> rr_path(float x, float y, float w, float h, float radius);

}  // namespace orvelle_render::overlay
