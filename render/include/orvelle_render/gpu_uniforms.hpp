#pragma once
// The uniform blocks of the compositor's programs: the main
// block of 48 and the camera block of 8 four-float slots, each a GLSL std140
// array of `vec4` ("compose-uniform", 768 bytes; "camera-uniform", 128
// bytes). Integers and switches are written as floats; unlisted components
// are 0. Pure functions of the scene and the slots' sizes. The main block's
// values are named in gpu_slots.hpp, which the programs' names come from.
//
// Threads: no state; callable from any thread.

#include <array>
#include <cstdint>
#include <optional>

#include "orvelle_render/gpu_slots.hpp"
#include "orvelle_render/scene.hpp"

namespace orvelle_render::gpu {

inline constexpr std::size_t camera_block_slots = 8;
using CameraBlock = std::array<Slot, camera_block_slots>;  // 128 bytes
static_assert(sizeof(MainBlock) == 768 && sizeof(CameraBlock) == 128);

// A picture size in pixels.
struct PictureSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The main block of `scene`: slot 27's layer switches come from the scene's
// layers, slot 28 from its background picture.
MainBlock main_block(const scene::Scene& scene);

// The camera block: `camera` is the size of source slot 2's picture,
// `second` that of slot 3 (absent when slot 3 is empty, which writes a
// dissolve of 0 and a size of 1 x 1).
CameraBlock camera_block(const scene::Scene& scene, PictureSize camera,
                         std::optional<PictureSize> second);

}  // namespace orvelle_render::gpu
