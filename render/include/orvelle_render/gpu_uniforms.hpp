#pragma once
// The uniform blocks of the compositor's programs: the main
// block of 48 and the camera block of 8 four-float slots, each a GLSL std140
// array of `vec4` ("compose-uniform", 768 bytes; "camera-uniform", 128
// bytes). Integers and switches are written as floats; unlisted components
// are 0. Pure functions of the scene and the slots' sizes.
//
// Slots 45 to 47 of the main block are free for further per-frame values;
// slot 45 holds the cut transition (kind, signed progress) that the main and
// the post program read, so that slot 44 stays the eighth effect's
// parameters during a transition.
//
// Threads: no state; callable from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "orvelle_render/scene.hpp"

namespace orvelle_render::gpu {

using Slot = std::array<float, 4>;
inline constexpr std::size_t main_block_slots = 48;
inline constexpr std::size_t camera_block_slots = 8;
using MainBlock = std::array<Slot, main_block_slots>;      // 768 bytes
using CameraBlock = std::array<Slot, camera_block_slots>;  // 128 bytes
static_assert(sizeof(MainBlock) == 768 && sizeof(CameraBlock) == 128);

// Where the programs read the cut transition.
inline constexpr std::size_t transition_slot = 45;  // kind, signed progress, 0, 0

// A picture size in pixels.
struct PictureSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The "#define NAME value" lines (one per line) that the main and the post
// program of `scene` are compiled with, put after the programs' "#version"
// line. The compositor keeps one compiled program per distinct text, so the
// code a scene does not use is left out of the program instead of skipped
// at run time: a software rasteriser such as llvmpipe runs every branch of a
// program, taken or not. Each value depends on the scene only through
// switches and small counts, so a project meets a handful of variants.
std::string main_program_defines(const scene::Scene& scene);

// The main block of `scene`: slot 27's layer switches come from the scene's
// layers, slot 28 from its background picture.
MainBlock main_block(const scene::Scene& scene);

// The camera block: `camera` is the size of source slot 2's picture,
// `second` that of slot 3 (absent when slot 3 is empty, which writes a
// dissolve of 0 and a size of 1 x 1).
CameraBlock camera_block(const scene::Scene& scene, PictureSize camera,
                         std::optional<PictureSize> second);

}  // namespace orvelle_render::gpu
