/*
 * Holds a fixed table of twelve named wallpaper presets and turns one into an RGBA thumbnail.
 * parse_color reads a preset's hex strings into 0..1 colours. thumbnail looks the preset up by
 * name, paints a diagonal gradient between its two colours, then blends its three blobs over it in
 * table order, each with a linear falloff. The anonymous helpers are visible only inside this
 * file.
 */
#include "orvelle_render/wallpapers.hpp"

#include <algorithm>
#include <cmath>

#include "orvelle_support/hex.hpp"
#include "orvelle_support/saturate.hpp"
#include "orvelle_support/utf8.hpp"

namespace orvelle_render::wallpapers {

namespace {

// Each preset holds a name, the gradient's start and end colours, and three blobs. Each blob is a
// colour, a centre x and y as fractions of the width and height, and a radius as a fraction of the
// larger side, as thumbnail reads them.
constexpr std::array<Wallpaper, 12> table{{
    {"sunset",
     "#2b1055",
     "#7597de",
     {{{"#ff7e5f", 0.2f, 0.85f, 0.7f},
       {"#feb47b", 0.75f, 0.8f, 0.6f},
       {"#ff4e8a", 0.5f, 0.2f, 0.5f}}}},
    {"aurora",
     "#0b1026",
     "#1d1b4b",
     {{{"#00e0b0", 0.2f, 0.25f, 0.55f},
       {"#7a5cff", 0.8f, 0.3f, 0.6f},
       {"#ff6ad5", 0.55f, 0.9f, 0.5f}}}},
    {"ocean",
     "#021b3a",
     "#0a4a8a",
     {{{"#00c6ff", 0.15f, 0.2f, 0.6f},
       {"#0072ff", 0.85f, 0.7f, 0.7f},
       {"#4be1ec", 0.5f, 0.95f, 0.4f}}}},
    {"forest",
     "#07201a",
     "#1c4a38",
     {{{"#6fe3a0", 0.25f, 0.3f, 0.5f},
       {"#2f9e6b", 0.8f, 0.75f, 0.7f},
       {"#c9f27a", 0.6f, 0.1f, 0.35f}}}},
    {"midnight",
     "#05060d",
     "#15172e",
     {{{"#3a3fbf", 0.2f, 0.8f, 0.6f},
       {"#8a2be2", 0.85f, 0.2f, 0.5f},
       {"#1f6feb", 0.6f, 0.6f, 0.4f}}}},
    {"candy",
     "#ff9a9e",
     "#fad0c4",
     {{{"#a18cd1", 0.2f, 0.2f, 0.7f},
       {"#fbc2eb", 0.8f, 0.8f, 0.7f},
       {"#ffd1ff", 0.6f, 0.3f, 0.5f}}}},
    {"dune",
     "#4a2c1a",
     "#c98f5a",
     {{{"#ffd29d", 0.8f, 0.2f, 0.6f},
       {"#8c4a2f", 0.2f, 0.8f, 0.7f},
       {"#ffb86b", 0.55f, 0.6f, 0.4f}}}},
    {"slate",
     "#1b1f2a",
     "#3a4254",
     {{{"#6b7a99", 0.2f, 0.3f, 0.6f},
       {"#2a3140", 0.8f, 0.8f, 0.7f},
       {"#9fb0d0", 0.7f, 0.15f, 0.35f}}}},
    {"lavender",
     "#2d1b69",
     "#b49cff",
     {{{"#f093fb", 0.8f, 0.25f, 0.6f},
       {"#4facfe", 0.2f, 0.75f, 0.6f},
       {"#ffffff", 0.55f, 0.5f, 0.25f}}}},
    {"ember",
     "#1a0505",
     "#6a1b0a",
     {{{"#ff512f", 0.25f, 0.75f, 0.7f},
       {"#f09819", 0.8f, 0.35f, 0.55f},
       {"#dd2476", 0.5f, 0.1f, 0.5f}}}},
    {"mint",
     "#0f3d3e",
     "#7fe0c3",
     {{{"#c1ffd7", 0.75f, 0.2f, 0.55f},
       {"#00b09b", 0.2f, 0.8f, 0.7f},
       {"#96c93d", 0.6f, 0.6f, 0.35f}}}},
    {"rose",
     "#3a0f2a",
     "#e8668f",
     {{{"#ffb3c6", 0.8f, 0.3f, 0.6f},
       {"#8e2de2", 0.15f, 0.7f, 0.6f},
       {"#ff758f", 0.5f, 0.95f, 0.5f}}}},
}};

// One channel from two characters: a hexadecimal number 0..255, where a
// leading "+" counts as a sign; anything else reads as 0.
float channel(char first, char second) {
    // A leading '+' contributes 0 as the high digit, so "+f" reads as 15/255. A negative value
    // from hex_digit for either character makes the whole channel 0.
    const int high = first == '+' ? 0 : orvelle_support::hex_digit(first);
    const int low = orvelle_support::hex_digit(second);
    if (high < 0 || low < 0)
        return 0.0f;
    return static_cast<float>(high * 16 + low) / 255.0f;
}

float lerp(float a, float b, float t) {
    return a + (b - a) * t;
}

Color mix(Color a, Color b, float t) {
    return {lerp(a.r, b.r, t), lerp(a.g, b.g, t), lerp(a.b, b.b, t), lerp(a.a, b.a, t)};
}

std::uint8_t to_byte(float v) {
    return static_cast<std::uint8_t>(
        std::min(orvelle_support::saturate_cast<int>(v * 255.0f), 255));
}

}  // namespace

// Any number of leading '#' are dropped after trimming, and then the length alone chooses the
// form. Eight digits give RGBA, six give RGB with alpha 1, and three repeat each digit, so "f80"
// reads as ff, 88, 00. Any other length, empty included, gives opaque black; bad digits zero only
// their own channel.
Color parse_color(std::string_view text) {
    std::string_view s = orvelle_support::utf8::trim_white_space(text);
    while (!s.empty() && s.front() == '#')
        s.remove_prefix(1);
    switch (s.size()) {
        case 8:
            return {channel(s[0], s[1]), channel(s[2], s[3]), channel(s[4], s[5]),
                    channel(s[6], s[7])};
        case 6:
            return {channel(s[0], s[1]), channel(s[2], s[3]), channel(s[4], s[5]), 1.0f};
        case 3:
            return {channel(s[0], s[0]), channel(s[1], s[1]), channel(s[2], s[2]), 1.0f};
        default:
            return {0.0f, 0.0f, 0.0f, 1.0f};
    }
}

std::span<const Wallpaper> presets() {
    return table;
}

// Linear search by exact name. An unknown name falls back to the second preset, "aurora".
const Wallpaper& wallpaper(std::string_view name) {
    for (const auto& w : table) {
        if (w.name == name)
            return w;
    }
    return table[1];
}

std::vector<std::uint8_t> thumbnail(std::string_view name, std::uint32_t width,
                                    std::uint32_t height) {
    // The product is taken in size_t rather than in 32 bits. A zero width or height returns the
    // empty buffer before any lookup.
    std::vector<std::uint8_t> out(std::size_t{width} * height * 4);
    if (out.empty())
        return out;
    const Wallpaper& wp = wallpaper(name);
    const Color from = parse_color(wp.from);
    const Color to = parse_color(wp.to);
    std::array<Color, 3> blob_colors;
    for (size_t i = 0; i < 3; ++i)
        blob_colors[i] = parse_color(wp.blobs[i].color);
    const auto w = static_cast<float>(width);
    const auto h = static_cast<float>(height);
    const float m = std::max(w, h);
    // This is the squared diagonal, so (px*w + py*h)/(w*w + h*h) runs from near 0 at the top-left
    // to 1 at the bottom-right. For example, at 100 x 50 the first pixel centre (0.5, 0.5) gives
    // 75/12500 = 0.006.
    const float diagonal = w * w + h * h;
    std::uint8_t* p = out.data();
    for (std::uint32_t y = 0; y < height; ++y) {
        const float py = static_cast<float>(y) + 0.5f;
        for (std::uint32_t x = 0; x < width; ++x) {
            const float px = static_cast<float>(x) + 0.5f;
            Color c = mix(from, to, std::min((px * w + py * h) / diagonal, 1.0f));
            for (size_t i = 0; i < 3; ++i) {
                const Blob& b = wp.blobs[i];
                const float d = std::hypot(px - b.x * w, py - b.y * h);
                // The weight falls linearly from 1 at the blob's centre to 0 at b.r times the
                // larger side, then is scaled by 230/255. At 200 x 100 with r = 0.5 the reach is
                // 100 px, so a pixel 50 px away gets 0.5 * 230/255 ≈ 0.45.
                const float weight = std::clamp(1.0f - d / (b.r * m), 0.0f, 1.0f) * 230.0f / 255.0f;
                c = mix(c, blob_colors[i], weight);
            }
            p[0] = to_byte(c.r);
            p[1] = to_byte(c.g);
            p[2] = to_byte(c.b);
            p[3] = 255;
            p += 4;
        }
    }
    return out;
}

}  // namespace orvelle_render::wallpapers
