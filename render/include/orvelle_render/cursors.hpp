#pragma once
// The pointer atlas: nine vector pointer shapes (columns, by cursor kind
// code) in four styles (rows), each in a 128 x 128 cell, drawn once with
// Cairo when a compositor is made. Straight (not premultiplied) RGBA.

#include <array>
#include <cstdint>
#include <vector>

#include "orvelle_render/skia.hpp"

namespace orvelle_render::cursors {

inline constexpr std::uint32_t cell_size = 128;
inline constexpr std::uint32_t columns = 9;                        // cursor kind codes 0..8
inline constexpr std::uint32_t rows = 4;                           // styles
inline constexpr std::uint32_t atlas_width = cell_size * columns;  // 1152
inline constexpr std::uint32_t atlas_height = cell_size * rows;    // 512

// Style rows.
enum class Style : std::uint8_t { Default = 0, Light = 1, Accent = 2, Dot = 3 };

// The cell point that lies on the pointer position, per cursor kind code.
struct Hotspot {
    float x;
    float y;
};
inline constexpr std::array<Hotspot, columns> hotspots{
    {{32, 24}, {64, 64}, {46, 30}, {64, 64}, {64, 64}, {64, 64}, {64, 64}, {64, 64}, {64, 64}}};

struct Atlas {
    std::uint32_t width = atlas_width;
    std::uint32_t height = atlas_height;
    std::vector<std::uint8_t> rgba;  // straight alpha, rows top to bottom
};

Atlas build_atlas();

// Paints one pointer (its soft shadow first) into a 128 x 128 cell.
void draw_shape(skia::Pixmap& cell, std::uint8_t kind, Style style);

}  // namespace orvelle_render::cursors
