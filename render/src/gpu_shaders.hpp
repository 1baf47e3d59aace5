#pragma once
// The GLSL ES 3.00 text of the compositor's programs, one file per stage
// under render/shaders/, compiled into the library by CMake
// (cmake/EmbedText.cmake); each is named after its file.
//
// main.vert serves every program (the full-screen triangle). The main and
// post fragment stages may carry the line "//COMMON//", which the compositor
// replaces with main_common.glsl (what both share: the uniform block, the
// samplers and the helpers), and that text may carry "//HOTSPOTS//", which is
// replaced with the cursor hotspot table in GLSL form.
#include <string_view>

namespace orvelle_render::gpu::shaders {
extern const std::string_view main_vert;
extern const std::string_view main_common_glsl;
extern const std::string_view main_frag;
extern const std::string_view post_frag;
extern const std::string_view background_frag;
extern const std::string_view motes_vert;
extern const std::string_view motes_frag;
extern const std::string_view camera_frag;
extern const std::string_view blit_frag;
}  // namespace orvelle_render::gpu::shaders
