#pragma once
// Colours as the project stores them (texts such as "#4776e6") and the twelve
// built-in wallpapers: a diagonal two-colour gradient under three soft blobs.
// The GPU draws wallpapers per pixel from these presets; `thumbnail` draws a
// small still preview on the CPU for the appearance panel's swatches.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace orvelle_render::wallpapers {

// Straight (not premultiplied) colour, each channel 0..1.
struct Color {
    float r = 0.0f;
    float g = 0.0f;
    float b = 0.0f;
    float a = 1.0f;
    friend bool operator==(const Color&, const Color&) = default;
};

// Reads "#rgb", "#rrggbb" or "#rrggbbaa" (white space around it and any number
// of leading "#" ignored, either letter case). Any other length is opaque
// black; a pair that is not hexadecimal gives 0 for that channel only.
Color parse_color(std::string_view text);

struct Blob {
    std::string_view color;
    float x;  // centre, fraction of the output width
    float y;  // centre, fraction of the output height
    float r;  // radius, fraction of the longer output side
};

struct Wallpaper {
    std::string_view name;
    std::string_view from;  // top-left end of the gradient
    std::string_view to;    // bottom-right end
    std::array<Blob, 3> blobs;
};

// Every preset, in the order the appearance panel lists them.
std::span<const Wallpaper> presets();

// The preset with exactly this name; any other name gives "aurora".
const Wallpaper& wallpaper(std::string_view name);

// A still preview of the named wallpaper: width x height RGBA bytes, rows top
// to bottom, alpha 255. Empty when either side is 0.
std::vector<std::uint8_t> thumbnail(std::string_view name, std::uint32_t width,
                                    std::uint32_t height);

}  // namespace orvelle_render::wallpapers
