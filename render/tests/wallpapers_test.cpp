/*
 * Tests colour parsing, wallpaper lookup by name and thumbnail rendering. The thumbnail test
 * recomputes the expected colour of chosen pixels with the same float formula and compares it byte
 * for byte.
 */
#include "orvelle_render/wallpapers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using orvelle_render::wallpapers::Color;
using orvelle_render::wallpapers::parse_color;
using orvelle_render::wallpapers::thumbnail;
using orvelle_render::wallpapers::wallpaper;

// Turns 0..255 channel values into the 0..1 floats that Color holds.
Color rgba8(int r, int g, int b, int a) {
    return {r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f};
}

TEST(ParseColor, ReadsEveryFormAndFallsBack) {
    // A leading run of "#" and surrounding Unicode white space are dropped. Three digits double
    // each digit and eight carry alpha. Any other length gives opaque black. A pair that fails to
    // parse reads as 0 while the other pairs still count, and "+f" parses as 15.
    const struct {
        std::string text;
        Color expected;
    } cases[] = {
        {"#fff", rgba8(255, 255, 255, 255)},
        {"ffffff", rgba8(255, 255, 255, 255)},
        {"#FFFFFF", rgba8(255, 255, 255, 255)},
        {"#4776e6", rgba8(0x47, 0x76, 0xe6, 255)},
        {"##ff000080", rgba8(255, 0, 0, 128)},
        {"#000000aa", rgba8(0, 0, 0, 0xaa)},
        {"#abc", rgba8(0xaa, 0xbb, 0xcc, 255)},
        {"  #4776E6\t\n", rgba8(0x47, 0x76, 0xe6, 255)},
        {"\u00a0#4776e6\u3000", rgba8(0x47, 0x76, 0xe6, 255)},  // Unicode white space
        {"#12345", rgba8(0, 0, 0, 255)},                        // five digits
        {"", rgba8(0, 0, 0, 255)},
        {"#", rgba8(0, 0, 0, 255)},
        {"zz0000", rgba8(0, 0, 0, 255)},     // only the red pair fails
        {"zz8000", rgba8(0, 0x80, 0, 255)},  // ... the others still count
        {"+f+f+f", rgba8(15, 15, 15, 255)},  // a leading "+" is a sign
        {"#+++", rgba8(0, 0, 0, 255)},       // "++" is no number
        {"# fff", rgba8(0, 0, 0, 255)},      // inner space: four bytes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_color(c.text), c.expected) << "text: '" << c.text << "'";
    }
}

TEST(Wallpaper, ExactNamesElseAurora) {
    // Names must match exactly: case, a trailing space or an empty name all fall back to "aurora".
    EXPECT_EQ(wallpaper("sunset").name, "sunset");
    EXPECT_EQ(wallpaper("rose").to, "#e8668f");
    for (std::string name : {"Sunset", "", "nope", "sunset "})
        EXPECT_EQ(wallpaper(name).name, "aurora") << name;
}

// The thumbnail's formula at one pixel centre, in floats as the program has it.
std::array<int, 3> expected_pixel(std::string_view name, float x, float y, float w, float h) {
    const auto& wp = wallpaper(name);
    Color from = parse_color(wp.from), to = parse_color(wp.to);
    const float px = x + 0.5f, py = y + 0.5f;
    // Projects the pixel centre onto the diagonal from (0,0) to (w,h), capped at 1. At the point
    // (32,18) of 64x36, t = (2048+648)/(4096+1296) = 0.5.
    const float t = std::min((px * w + py * h) / (w * w + h * h), 1.0f);
    float c[3] = {from.r + (to.r - from.r) * t, from.g + (to.g - from.g) * t,
                  from.b + (to.b - from.b) * t};
    // Blob radii scale with the longer side.
    const float m = std::max(w, h);
    for (const auto& b : wp.blobs) {
        const Color bc = parse_color(b.color);
        const float d = std::hypot(px - b.x * w, py - b.y * h);
        // The pull toward the blob colour falls linearly from 230/255 at the blob centre to 0 at
        // distance r·m. Blobs are blended in order, each on top of the last.
        const float weight = std::clamp(1.0f - d / (b.r * m), 0.0f, 1.0f) * 230.0f / 255.0f;
        c[0] += (bc.r - c[0]) * weight;
        c[1] += (bc.g - c[1]) * weight;
        c[2] += (bc.b - c[2]) * weight;
    }
    // Truncates rather than rounds, capped at 255.
    return {std::min(static_cast<int>(c[0] * 255.0f), 255),
            std::min(static_cast<int>(c[1] * 255.0f), 255),
            std::min(static_cast<int>(c[2] * 255.0f), 255)};
}

TEST(Thumbnail, PixelsFollowTheFormula) {
    const std::uint32_t w = 64, h = 36;
    // "unknown" exercises the fallback to aurora.
    for (std::string_view name : {"sunset", "lavender", "candy", "unknown"}) {
        auto pixels = thumbnail(name, w, h);
        // Four RGBA bytes per pixel, row by row.
        ASSERT_EQ(pixels.size(), std::size_t{w} * h * 4);
        // Two opposite corners and three inner points.
        for (auto [x, y] : {std::pair{0u, 0u}, {63u, 35u}, {12u, 30u}, {48u, 7u}, {35u, 18u}}) {
            const auto want = expected_pixel(name, static_cast<float>(x), static_cast<float>(y),
                                             static_cast<float>(w), static_cast<float>(h));
            const std::uint8_t* p = pixels.data() + (y * w + x) * 4;
            EXPECT_EQ(p[0], want[0]) << name << " at " << x << "," << y;
            EXPECT_EQ(p[1], want[1]) << name << " at " << x << "," << y;
            EXPECT_EQ(p[2], want[2]) << name << " at " << x << "," << y;
            EXPECT_EQ(p[3], 255);
        }
    }
}

TEST(Thumbnail, EmptyWhenASideIsZero) {
    EXPECT_TRUE(thumbnail("ocean", 0, 10).empty());
    EXPECT_TRUE(thumbnail("ocean", 10, 0).empty());
}

}  // namespace
