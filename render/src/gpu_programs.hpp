#pragma once
// The program texts as the compositor compiles them: the main and post
// stages with main_common.glsl spliced in place of "//COMMON//", the main
// uniform block with its names in place of "//MAIN_BLOCK//", the cursor
// hotspot table in place of "//HOTSPOTS//" and the wallpaper motions'
// random numbers in place of "//RANDOM//".
#include <string>
#include <string_view>

namespace orvelle_render::gpu {

// "const vec2 HOTSPOTS[9] = vec2[9](vec2(32.0, 24.0), ...);": the nine cursor
// hotspots in kind order, each number the shortest text that reads back
// exactly, with ".0" on whole numbers.
std::string hotspots_glsl();

// The fixed random numbers of the wallpaper motions, rnd(i, k) =
// fract(sin(i x 127.1 + k x 311.7) x 43758.5453) in double precision for
// i = 0..69: "const vec4 RND_A[70]" (k = 1..4) and "const float RND_B[70]"
// (k = 5), so every driver moves the same motes.
std::string random_glsl();

// The main uniform block's declaration and a #define for each value of the
// slot table (gpu_slots.hpp) under its name in capitals: "#define OUT_SIZE
// u[0].xy", "#define RIPPLE(i) u[19 + (i)]" for a list.
std::string main_block_glsl();

// `stage` with the common text, the main block, the hotspot table and the
// random numbers spliced in, and `defines` (whole lines) put after its #version line.
std::string splice_program(std::string_view stage, std::string_view defines = {});

}  // namespace orvelle_render::gpu
