#include "orvelle_render/cursors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "golden_check.hpp"

namespace {

using namespace orvelle_render::cursors;

const Atlas& atlas() {
    static const Atlas a = build_atlas();
    return a;
}

struct Px {
    int r, g, b, a;
};

// A pixel of one cell (column = cursor kind, row = style).
Px at(std::uint32_t column, std::uint32_t row, int x, int y) {
    const std::uint8_t* p =
        atlas().rgba.data() + ((row * cell_size + static_cast<std::uint32_t>(y)) * atlas_width +
                               column * cell_size + static_cast<std::uint32_t>(x)) *
                                  4;
    return {p[0], p[1], p[2], p[3]};
}

TEST(CursorAtlas, SizeAndTransparentOutsideTheShapes) {
    ASSERT_EQ(atlas().width, 1152u);
    ASSERT_EQ(atlas().height, 512u);
    ASSERT_EQ(atlas().rgba.size(), 1152u * 512u * 4u);
    // Transparent pixels are all zero; every cell's corners are outside its
    // shape and shadow.
    for (size_t i = 0; i < atlas().rgba.size(); i += 4) {
        if (atlas().rgba[i + 3] == 0) {
            ASSERT_EQ(atlas().rgba[i] | atlas().rgba[i + 1] | atlas().rgba[i + 2], 0) << i;
        }
    }
    for (std::uint32_t row = 0; row < rows; ++row)
        for (std::uint32_t column = 0; column < columns; ++column)
            for (auto [x, y] : {std::pair{0, 0}, {127, 0}, {0, 127}, {127, 127}})
                EXPECT_EQ(at(column, row, x, y).a, 0)
                    << column << "," << row << " " << x << "," << y;
}

TEST(CursorAtlas, DotIsTheSameDiscOnEveryHotspot) {
    const auto dot = static_cast<std::uint32_t>(Style::Dot);
    // Column 1 (hotspot 64, 64) is the reference; every other column is the
    // same picture moved to its own hotspot, wherever both lie in the cell.
    for (std::uint32_t column = 0; column < columns; ++column) {
        const int dx = static_cast<int>(hotspots[column].x) - 64;
        const int dy = static_cast<int>(hotspots[column].y) - 64;
        int compared = 0;
        for (int y = 0; y < 128; ++y)
            for (int x = 0; x < 128; ++x) {
                const int rx = x - dx, ry = y - dy;
                if (rx < 0 || ry < 0 || rx >= 128 || ry >= 128)
                    continue;
                const Px a = at(column, dot, x, y), b = at(1, dot, rx, ry);
                ASSERT_TRUE(a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a)
                    << "column " << column << " at " << x << "," << y;
                ++compared;
            }
        EXPECT_GT(compared, 90 * 90);
    }
    // The white disc is centred on the hotspot.
    double sx = 0, sy = 0, n = 0;
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x)
            if (at(1, dot, x, y).r > 200 && at(1, dot, x, y).a > 200) {
                sx += x + 0.5;
                sy += y + 0.5;
                n += 1;
            }
    ASSERT_GT(n, 0);
    EXPECT_NEAR(sx / n, 64.0, 0.25);
    EXPECT_NEAR(sy / n, 64.0, 0.25);
    EXPECT_NEAR(n, 3.14159 * 19.8 * 19.8, 60);  // radius 22.4 less half the outline
}

TEST(CursorAtlas, ArrowTipOnItsHotspotAndHandsCutByTheCell) {
    const auto def = static_cast<std::uint32_t>(Style::Default);
    // The tip sits at (32, 24): its pixel is inked, the outline reaches 2.6
    // pixels beyond, and the shadow lies below.
    EXPECT_EQ(at(0, def, 32, 24).a, 255);
    int left = 128, top = 128;
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x)
            if (at(0, def, x, y).a >= 128) {
                left = std::min(left, x);
                top = std::min(top, y);
            }
    EXPECT_NEAR(left, 32 - 2.6, 1.5);
    EXPECT_NEAR(top, 24 - 2.6, 1.5);
    EXPECT_EQ(at(0, def, 32, 19).a, 0);

    // The open and closed hands start at the cell centre and run past its
    // bottom edge; the pointing hand ends inside the cell.
    auto bottom_ink = [&](std::uint32_t column) {
        int ink = 0;
        for (int x = 0; x < 128; ++x)
            ink += at(column, def, x, 127).a > 0;
        return ink;
    };
    EXPECT_GT(bottom_ink(4), 20);
    EXPECT_GT(bottom_ink(5), 20);
    EXPECT_EQ(bottom_ink(2), 0);
}

TEST(CursorAtlas, StraightAlphaFromTheDrawnCell) {
    // The dot cell drawn on its own, turned into straight alpha by
    // c x 255 / a + 0.5 truncated, equals the atlas cell.
    auto cell = orvelle_render::skia::Pixmap::create(cell_size, cell_size);
    ASSERT_TRUE(cell);
    draw_shape(*cell, 3, Style::Dot);
    const auto dot = static_cast<std::uint32_t>(Style::Dot);
    int translucent = 0;
    for (std::uint32_t y = 0; y < cell_size; ++y)
        for (std::uint32_t x = 0; x < cell_size; ++x) {
            const auto p = cell->pixel(x, y);
            const Px got = at(3, dot, static_cast<int>(x), static_cast<int>(y));
            auto straight = [&](int c) {
                if (p.a == 0 || p.a == 255)
                    return c;
                return std::min(255, static_cast<int>(c * 255.0 / p.a + 0.5));
            };
            ASSERT_EQ(got.a, p.a);
            ASSERT_EQ(got.r, straight(p.r)) << x << "," << y;
            ASSERT_EQ(got.g, straight(p.g)) << x << "," << y;
            ASSERT_EQ(got.b, straight(p.b)) << x << "," << y;
            translucent += p.a > 0 && p.a < 255;
        }
    EXPECT_GT(translucent, 1000);
}

TEST(CursorAtlas, MatchesTheGoldenPicture) {
    orvelle_render::testing::expect_golden("cursor_atlas.png",
                                           {atlas().width, atlas().height, atlas().rgba});
}

}  // namespace
