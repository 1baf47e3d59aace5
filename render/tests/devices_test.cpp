/*
 * Checks the device frames. A table fixes each frame's insets and smallest corner radius. Unknown
 * or misspelt names, which are matched exactly, draw nothing. Thin lines stay visible at tiny
 * scales. Each frame matches a golden picture once it is laid over grey by expect_golden.
 */
#include "orvelle_render/devices.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "golden_check.hpp"

namespace {

using namespace orvelle_render::devices;
using orvelle_render::skia::Pixmap;

TEST(Devices, InsetsTable) {
    // Names are matched exactly: a capital letter, a trailing space or an unknown device gives
    // zero insets and a zero radius, just like "none".
    const struct {
        const char* name;
        Insets insets;
        double radius;
    } cases[] = {
        {"phone", {0.032, 0.036, 0.036}, 0.075},
        {"tablet", {0.05, 0.05, 0.05}, 0.032},
        {"laptop", {0.032, 0.04, 0.085}, 0.013},
        {"monitor", {0.03, 0.03, 0.2}, 0.01},
        {"browser", {0, 0.07, 0}, 0},
        {"none", {}, 0},
        {"", {}, 0},
        {"Phone", {}, 0},
        {"phone ", {}, 0},
        {"watch", {}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(insets(c.name), c.insets) << c.name;
        EXPECT_EQ(min_corner_radius(c.name), c.radius) << c.name;
    }
}

// True only when every byte of the layer is zero, so even a faint anti-aliased edge counts as
// drawn.
bool blank(const Pixmap& p) {
    const auto bytes = p.data();
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

TEST(Devices, NoFrameDrawsNothing) {
    // "Laptop" with a capital fails the exact match, so it draws no more than an unknown name
    // would.
    for (const char* name : {"none", "", "Laptop", "watch"}) {
        auto p = Pixmap::create(64, 64);
        ASSERT_TRUE(p);
        draw(*p, name, 8, 8, 48, 48, 4, 1);
        EXPECT_TRUE(blank(*p)) << name;
    }
}

TEST(Devices, BottomRoundClampsItsRadius) {
    // Radius clamped to half the width: the bottom edge's straight part vanishes.
    const auto path = bottom_round(10, 20, 8, 30, 100);
    // The arguments read as x 10, y 20, w 8, h 30 and radius 100, so the bounds span 10..18 by
    // 20..50. The radius can only shrink to w / 2 = 4.
    const auto b = path.bounds();
    EXPECT_EQ(b.left, 10);
    EXPECT_EQ(b.right, 18);
    EXPECT_EQ(b.top, 20);
    EXPECT_EQ(b.bottom, 50);
    const auto points = path.points();
    EXPECT_FLOAT_EQ(points[2].y, 46);  // the right side ends 4 (w / 2) above the bottom
}

TEST(Devices, HairlinesStayVisibleAtSmallScales) {
    // The browser's separator is lw high: never under 0.8 pixels.
    auto p = Pixmap::create(200, 120);
    ASSERT_TRUE(p);
    draw(*p, "browser", 20, 30, 160, 80, 0, 0.01f);
    // 0.07 of the 80-pixel height gives 5.6 pixels of title bar above y. Here it is only printed
    // with the failure.
    const float title = 0.07f * 80;
    // 30 - 0.5 truncates to row 29, the first row above the screen's top edge.
    const auto y = static_cast<std::uint32_t>(30 - 0.5f);  // the pixel row of the separator
    EXPECT_GT(p->pixel(100, y).a, 240) << "title " << title;
    // Corners rounded with at least 10 k even for a square screen: the corner pixel is empty.
    auto q = Pixmap::create(200, 120);
    ASSERT_TRUE(q);
    draw(*q, "browser", 20, 30, 160, 80, 0, 2);
    // Row 30 - 5.6 truncates to 24, the top row of the title bar, and column 20 is its left edge,
    // so this is the rounded-off corner.
    EXPECT_EQ(q->pixel(20, static_cast<std::uint32_t>(30 - title)).a, 0);
    EXPECT_GT(q->pixel(100, 60).a, 0);
}

TEST(Devices, GoldenPictureOfEachFrame) {
    const struct {
        const char* name;
        float x, y, w, h, rs;
    } frames[] = {
        {"phone", 100, 20, 56, 120, 9},   {"tablet", 64, 24, 128, 96, 4},
        {"laptop", 48, 20, 160, 100, 2},  {"monitor", 48, 16, 160, 96, 1},
        {"browser", 40, 30, 176, 110, 4},
    };
    for (const auto& f : frames) {
        auto p = Pixmap::create(256, 160);
        ASSERT_TRUE(p);
        // Every frame is drawn at a scale of 0.5 and compared with its own golden file.
        draw(*p, f.name, f.x, f.y, f.w, f.h, f.rs, 0.5f);
        orvelle_render::testing::expect_golden(std::string("device_") + f.name + ".png",
                                               orvelle_render::testing::over_grey(*p));
    }
}

}  // namespace
