#pragma once
// The frame program's text and the values of its uniform block that depend
// only on the frame. The program reads 48 four-float slots; the scene's
// values fill most of them, and the slots the scene leaves free carry what
// every pixel would otherwise work out for itself (trigonometry of the
// frame's time, the pointer's place and turn, the background's mapping).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// One draw of the frame program: the feature switches to compile it with
// (lines "#define ORV_... n" for the line after #version; the compositor
// keeps one program per distinct text) and the rectangle of target pixels
// it covers (x, y from the top-left, y down; the target's row 0 is its top
// row, so this is also GL's scissor box).
struct FrameDraw {
    std::string defines;
    std::int32_t x = 0, y = 0, w = 0, h = 0;
};

// The draws that make up one frame, from a block filled by the scene and
// `add_frame_values`, in order; later ones overwrite what earlier ones drew
// where they overlap. Pixels outside the screen's bounding box get a program
// without the recording; pixels well inside the screen one without
// background, shadow and under layer; the ring between them everything the
// frame uses; and each blur or pixelate region is drawn again with its
// effects. Together they cover the whole target.
std::vector<FrameDraw> frame_draws(std::span<const float, compose_floats> block);

// The feature switches of the cut-transition program for this frame.
std::string post_defines(std::span<const float, compose_floats> block);

}  // namespace orvelle_render::gpu
