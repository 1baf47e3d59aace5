#pragma once
// The program texts as the compositor compiles them: the main and post
// stages with main_common.glsl spliced in place of "//COMMON//" and the
// cursor hotspot table in place of "//HOTSPOTS//".
#include <string>
#include <string_view>

namespace orvelle_render::gpu {

// "const vec2 HOTSPOTS[9] = vec2[9](vec2(32.0, 24.0), ...);": the nine cursor
// hotspots in kind order, each number the shortest text that reads back
// exactly, with ".0" on whole numbers.
std::string hotspots_glsl();

// `stage` with `defines` put after its first ("#version") line and the
// common text and the hotspot table spliced in.
std::string splice_program(std::string_view stage, std::string_view defines = {});

}  // namespace orvelle_render::gpu
