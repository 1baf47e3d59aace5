#include "gpu_programs.hpp"

#include <fmt/format.h>

#include "gpu_shaders.hpp"
#include "orvelle_render/cursors.hpp"

namespace orvelle_render::gpu {

namespace {

// A GLSL float literal: the shortest round-trip text, with ".0" where it
// would otherwise read as an integer.
std::string glsl_float(float v) {
    std::string text = fmt::format("{}", v);
    if (text.find_first_of(".eEn") == std::string::npos) {
        text += ".0";
    }
    return text;
}

void replace_line(std::string& text, std::string_view marker, std::string_view with) {
    const std::size_t at = text.find(marker);
    if (at != std::string::npos) {
        text.replace(at, marker.size(), with);
    }
}

}  // namespace

std::string hotspots_glsl() {
    std::string text = fmt::format("const vec2 HOTSPOTS[{}] = vec2[{}](", cursors::hotspots.size(),
                                   cursors::hotspots.size());
    for (std::size_t i = 0; i < cursors::hotspots.size(); ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += fmt::format("vec2({}, {})", glsl_float(cursors::hotspots[i].x),
                            glsl_float(cursors::hotspots[i].y));
    }
    text += ");";
    return text;
}

std::string splice_program(std::string_view stage, std::string_view defines) {
    std::string text(stage);
    if (!defines.empty()) {
        const std::size_t line_end = text.find('\n');
        if (line_end == std::string::npos) {
            text += '\n';
        }
        text.insert(line_end == std::string::npos ? text.size() : line_end + 1, defines);
    }
    replace_line(text, "//COMMON//", shaders::main_common_glsl);
    replace_line(text, "//HOTSPOTS//", hotspots_glsl());
    return text;
}

}  // namespace orvelle_render::gpu
