#pragma once
// The frame program's text and the values of its uniform block that depend
// only on the frame. The program reads 48 four-float slots; the scene's
// values fill most of them, and the slots the scene leaves free carry what
// every pixel would otherwise work out for itself (trigonometry of the
// frame's time, the pointer's place and turn, the background's mapping).

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace orvelle_render::gpu {

inline constexpr std::size_t compose_slots = 48;
inline constexpr std::size_t compose_floats = compose_slots * 4;

// The program text with its two marker lines replaced: "//HOTSPOTS//" by the
// table of the pointer atlas hotspots and "//RANDOM//" by the fixed random
// numbers of the wallpaper motions.
std::string splice_compose_program(std::string_view text);

// Adds the frame values to a block whose scene slots are already filled:
// the eased transition progress, the pointer's position in pixels and its
// rotation and scale, the blob radii, and the gradient direction, the
// picture's cover mapping or the wallpaper blob centres (by background kind).
// Leaves every scene slot as it is.
void add_frame_values(std::span<float, compose_floats> block);

}  // namespace orvelle_render::gpu
