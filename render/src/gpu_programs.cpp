/*
 * Generates the GLSL the program texts need at run time: the cursor hotspot table, the fixed
 * random tables and the uniform block's names. splice_program puts these, with the requested
 * switches, into a stage's text. It replaces the common text first, so the markers inside that
 * text are still found by the later replacements.
 */
#include "gpu_programs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "gpu_shaders.hpp"
#include "orvelle_render/cursors.hpp"
#include "orvelle_render/gpu_slots.hpp"

namespace orvelle_render::gpu {

namespace {

// A GLSL float literal: the shortest round-trip text, with ".0" where it
// would otherwise read as an integer.
std::string glsl_float(float v) {
    std::string text = fmt::format("{}", v);
    // The shortest text of a whole number has no point, and GLSL would read 32 as an int, so "32"
    // becomes "32.0", while "0.5", "1e-05", "inf" and "nan" are left alone.
    if (text.find_first_of(".eEn") == std::string::npos) {
        text += ".0";
    }
    return text;
}

// Replaces the line that holds nothing but `marker` (a mention of the marker
// inside a comment stays as it is).
void replace_line(std::string& text, std::string_view marker, std::string_view with) {
    for (std::size_t at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + 1)) {
        const std::size_t after = at + marker.size();
        // Only a marker that fills its own line counts (a trailing \r allows CRLF text); the first
        // such line is replaced, later ones stay, and text without one is unchanged.
        const bool starts = at == 0 || text[at - 1] == '\n';
        const bool ends = after == text.size() || text[after] == '\n' || text[after] == '\r';
        if (starts && ends) {
            text.replace(at, marker.size(), with);
            return;
        }
    }
}

// fract(sin(i * 127.1 + k * 311.7) * 43758.5453) in double precision.
float rnd(int i, int k) {
    const double v = std::sin(i * 127.1 + k * 311.7) * 43758.5453;
    // Subtracting the floor keeps the result in [0, 1) for negative products too: -0.25 gives
    // 0.75.
    return static_cast<float>(v - std::floor(v));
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

std::string random_glsl() {
    constexpr int count = 70;
    std::string text = fmt::format("const vec4 RND_A[{}] = vec4[{}](", count, count);
    for (int i = 0; i < count; ++i) {
        text += fmt::format("{}\n    vec4({}, {}, {}, {})", i > 0 ? "," : "", glsl_float(rnd(i, 1)),
                            glsl_float(rnd(i, 2)), glsl_float(rnd(i, 3)), glsl_float(rnd(i, 4)));
    }
    text += fmt::format(");\nconst float RND_B[{}] = float[{}](", count, count);
    for (int i = 0; i < count; ++i) {
        // Eight values to a line, the first on its own line after the opening parenthesis.
        text += fmt::format("{}{}",
                            i == 0       ? "\n    "
                            : i % 8 == 0 ? ",\n    "
                                         : ", ",
                            glsl_float(rnd(i, 5)));
    }
    text += ");";
    return text;
}

std::string main_block_glsl() {
    std::string text =
        fmt::format("layout(std140) uniform Main {{\n    vec4 u[{}];\n}};\n", main_block_slots);
    for (const slots::Field& f : slots::all) {
        std::string name(f.name);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        // A four-component field is the whole vec4 and a shorter one reads its swizzle; a field of
        // more than one slot becomes a macro indexed from its first slot.
        const std::string swizzle = f.count == 4 ? "" : fmt::format(".{}", f.swizzle);
        if (f.length > 1)
            text += fmt::format("#define {}(i) u[{} + (i)]{}\n", name, f.slot, swizzle);
        else
            text += fmt::format("#define {} u[{}]{}\n", name, f.slot, swizzle);
    }
    return text;
}

std::string splice_program(std::string_view stage, std::string_view defines) {
    std::string text(stage);
    replace_line(text, "//COMMON//", shaders::main_common_glsl);
    replace_line(text, "//MAIN_BLOCK//", main_block_glsl());
    replace_line(text, "//HOTSPOTS//", hotspots_glsl());
    replace_line(text, "//RANDOM//", random_glsl());
    if (!defines.empty()) {
        // Defines go right after the first line, the #version line that GLSL needs before anything
        // else; a text of one line gets a newline first, so the defines start a line of their own.
        const std::size_t line_end = text.find('\n');
        if (line_end == std::string::npos) {
            text += '\n';
        }
        text.insert(line_end == std::string::npos ? text.size() : line_end + 1, defines);
    }
    return text;
}

}  // namespace orvelle_render::gpu
