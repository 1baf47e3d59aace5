/*
 * Tests the raster helpers and the overlay drawing built on them. They cover paint colour
 * clamping, rounded-rectangle and ellipse paths and the way they refuse non-finite input, filling
 * through a mask and stroking with round caps, box_pass against a plain-sum reference, blur, and
 * fill_with_shadow. Each test makes a pixmap with make, draws into it, and reads it back a pixel
 * at a time or as a whole RGBA buffer. The checks rely on a new pixmap reading as all-zero pixels.
 */
#include "orvelle_render/skia.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "orvelle_render/overlay_draw.hpp"

namespace {

using namespace orvelle_render::skia;
namespace overlay = orvelle_render::overlay;

// Non-finite values fed in as bad coordinates, sizes and colours.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// Records a test failure if the pixmap cannot be created.
Pixmap make(std::uint32_t w, std::uint32_t h) {
    auto p = Pixmap::create(w, h);
    EXPECT_TRUE(p.has_value());
    return std::move(*p);
}

// Each channel is clamped to 0..1, but a NaN in any channel, alpha included, gives opaque black.
TEST(Paint, ClampsAndTurnsNaNBlack) {
    const struct {
        Color in, out;
    } cases[] = {
        {{0.2f, 0.4f, 0.6f, 0.8f}, {0.2f, 0.4f, 0.6f, 0.8f}},
        {{-1.0f, 2.0f, 0.5f, 7.0f}, {0.0f, 1.0f, 0.5f, 1.0f}},
        {{nan, 0.5f, 0.5f, 0.5f}, {0.0f, 0.0f, 0.0f, 1.0f}},
        {{0.5f, 0.5f, 0.5f, nan}, {0.0f, 0.0f, 0.0f, 1.0f}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(paint(c.in).color, c.out);
}

TEST(Shapes, SizesRadiiAndNonFiniteInput) {
    // A radius larger than the rectangle allows makes a pill.
    auto pill = round_rect(0, 0, 40, 10, 100);
    ASSERT_TRUE(pill);
    // A radius of 100 on a 40 x 10 rectangle is cut to 5, half the shorter side.
    EXPECT_FLOAT_EQ(pill->points()[0].x, 5.0f);  // starts where the top-left corner ends
    EXPECT_FLOAT_EQ(pill->points()[0].y, 0.0f);
    EXPECT_FLOAT_EQ(pill->points()[1].x, 35.0f);
    // Width 0 counts as 0.01.
    auto thin = round_rect(3, 0, 0, 10, 0);
    ASSERT_TRUE(thin);
    // A zero width still gives a path 0.01 wide.
    EXPECT_NEAR(thin->bounds().right - thin->bounds().left, 0.01f, 1e-6f);
    // A negative width moves the left edge.
    auto flipped = overlay::rr_path(100, 0, -50, -20, 4);
    ASSERT_TRUE(flipped);
    EXPECT_FLOAT_EQ(flipped->bounds().left, 50.0f);
    EXPECT_FLOAT_EQ(flipped->bounds().right, 100.0f);
    EXPECT_FLOAT_EQ(flipped->bounds().top, -20.0f);
    // A radius that is no number draws a plain rectangle: four corners, no curves.
    auto square = round_rect(0, 0, 10, 10, nan);
    ASSERT_TRUE(square);
    // A NaN radius counts as no radius: four corners and no curves.
    EXPECT_EQ(square->points().size(), 4u);
    // Any non-finite position or size gives no path at all.
    for (auto r : {round_rect(nan, 0, 1, 1, 0), round_rect(0, 0, inf, 1, 0),
                   round_rect(0, inf, 1, 1, 2), ellipse(0, 0, nan, 1), ellipse(inf, 0, 1, 1)})
        EXPECT_FALSE(r.has_value());
    auto oval = ellipse(10, 20, 30, 40);
    ASSERT_TRUE(oval);
    EXPECT_FLOAT_EQ(oval->bounds().left, 10.0f);
    // ellipse takes a box: x, y, width, height, so the bottom is 20 + 40.
    EXPECT_FLOAT_EQ(oval->bounds().bottom, 60.0f);
}

TEST(Shapes, RoundedCornersLeaveTheCornerEmpty) {
    auto picture = make(40, 40);
    overlay::fill(picture, *round_rect(0, 0, 40, 40, 16), {1, 0, 0, 1});
    // With radius 16, the corner pixel lies outside the arc, while (20, 0) on the straight top
    // edge is covered.
    EXPECT_EQ(picture.pixel(0, 0).a, 0);
    EXPECT_EQ(picture.pixel(20, 20), (Rgba8{255, 0, 0, 255}));
    EXPECT_EQ(picture.pixel(20, 0).a, 255);
}

TEST(Draw, MaskAndStrokeStyle) {
    auto picture = make(20, 20);
    auto square = *round_rect(0, 0, 20, 20, 0);
    auto mask = Mask::from_path(20, 20, *round_rect(0, 0, 10, 20, 0));
    ASSERT_TRUE(mask);
    // The mask covers only the left half, so only x below 10 is painted.
    overlay::fill(picture, square, {0, 0, 1, 1}, &*mask);
    EXPECT_EQ(picture.pixel(5, 5), (Rgba8{0, 0, 255, 255}));
    EXPECT_EQ(picture.pixel(15, 5).a, 0);

    // Round caps reach past the line's ends by half the width.
    auto line = make(40, 20);
    Path segment;
    segment.move_to(10, 10);
    segment.line_to(30, 10);
    // Width 8: the caps reach x = 6 and 34, so (7, 10) is painted and (4, 10) is not.
    overlay::stroke(8, line, segment, {1, 1, 1, 1});
    EXPECT_EQ(line.pixel(7, 10).a, 255);
    EXPECT_EQ(line.pixel(4, 10).a, 0);
    EXPECT_EQ(line.pixel(20, 5).a, 0);  // half the width is 4: rows 6..13
    EXPECT_EQ(line.pixel(20, 7).a, 255);
}

// Each output is the mean of the 2r + 1 samples around it, with edge samples repeated and the sum
// rounded down. At radius 1, the first value is (10 + 10 + 20) / 3 = 13. At radius 5, the first
// window is six 10s, 20, 30 and three 40s: 230 / 11 = 20.
TEST(BoxPass, MeansRoundedDownWithEdgesRepeated) {
    const struct {
        std::vector<std::uint8_t> line;
        int radius;
        std::vector<std::uint8_t> expected;
    } cases[] = {
        {{10, 20, 30, 40}, 1, {13, 20, 30, 36}},
        {{10, 20, 30, 40}, 5, {20, 23, 26, 29}},  // windows wider than the line
        {{10, 20, 30, 40}, 0, {10, 20, 30, 40}},
        {{255, 0, 0, 0, 0}, 2, {153, 102, 51, 0, 0}},
    };
    for (const auto& c : cases) {
        const auto n = static_cast<std::uint32_t>(c.line.size());
        // The same line as a row and as a column; each channel its own value.
        std::vector<std::uint8_t> in(n * 4), out(n * 4);
        for (std::uint32_t i = 0; i < n; ++i)
            for (int ch = 0; ch < 4; ++ch)
                in[i * 4 + ch] = static_cast<std::uint8_t>(c.line[i] / (ch + 1));
        for (bool horizontal : {true, false}) {
            // The same line as a row (n x 1) and as a column (1 x n).
            box_pass(in, out, horizontal ? n : 1, horizontal ? 1 : n, c.radius, horizontal);
            for (std::uint32_t i = 0; i < n; ++i) {
                EXPECT_EQ(out[i * 4], c.expected[i]) << "radius " << c.radius << " at " << i;
                // Other channels: the same mean over their own values.
                std::uint32_t sum = 0;
                // Alpha is checked against a direct sum over the clamped window.
                for (int k = -c.radius; k <= c.radius; ++k) {
                    const int j = std::clamp(static_cast<int>(i) + k, 0, static_cast<int>(n) - 1);
                    sum += in[static_cast<std::size_t>(j) * 4 + 3];
                }
                EXPECT_EQ(out[i * 4 + 3], sum / (2 * c.radius + 1));
            }
        }
    }
}

// The mean of the window around sample i of a line, edges repeated, summed
// without a running total.
std::uint8_t reference_mean(const std::vector<std::uint8_t>& line, std::int64_t i, std::int64_t n) {
    const auto len = static_cast<std::int64_t>(line.size());
    std::uint64_t sum = 0;
    const std::int64_t lo = i - n, hi = i + n;
    if (lo < 0)
        sum += static_cast<std::uint64_t>(-lo) * line.front();
    if (hi > len - 1)
        sum += static_cast<std::uint64_t>(hi - (len - 1)) * line.back();
    for (std::int64_t k = std::max<std::int64_t>(lo, 0); k <= std::min(hi, len - 1); ++k)
        sum += line[static_cast<std::size_t>(k)];
    return static_cast<std::uint8_t>(sum / static_cast<std::uint64_t>(2 * n + 1));
}

TEST(BoxPass, EveryRadiusMatchesPlainSums) {
    const std::uint32_t w = 37, h = 23;
    std::vector<std::uint8_t> in(w * h * 4), out(in.size());
    // A linear congruential generator fills the picture with a fixed pseudo-random pattern.
    std::uint32_t state = 12345;
    for (auto& b : in) {
        state = state * 1664525u + 1013904223u;
        // Values above 200 become 255, so the lines also hold runs of the largest value.
        b = static_cast<std::uint8_t>(state >> 24 > 200 ? 255 : state >> 24);
    }
    // Radii from 1 to INT_MAX, most of them far wider than the 37 x 23 picture.
    for (int radius : {1, 2, 7, 22, 50, 8191, 8192, 100000, 2147483647}) {
        for (bool horizontal : {true, false}) {
            box_pass(in, out, w, h, radius, horizontal);
            const std::uint32_t lines = horizontal ? h : w, count = horizontal ? w : h;
            for (std::uint32_t l = 0; l < lines; ++l)
                for (int c = 0; c < 4; ++c) {
                    std::vector<std::uint8_t> line(count);
                    // Byte index of sample i on line l, channel c, for rows and columns alike.
                    auto at = [&](std::uint32_t i) {
                        return ((horizontal ? l * w + i : i * w + l) * 4) +
                               static_cast<unsigned>(c);
                    };
                    for (std::uint32_t i = 0; i < count; ++i)
                        line[i] = in[at(i)];
                    for (std::uint32_t i = 0; i < count; ++i)
                        ASSERT_EQ(out[at(i)], reference_mean(line, i, radius))
                            << "radius " << radius << (horizontal ? " row " : " column ") << l;
                }
        }
    }
}

TEST(Blur, RadiusRoundingAndSpread) {
    auto lit = [] {
        auto p = make(21, 21);
        auto bytes = p.data();
        // Only the centre pixel, (10, 10), is opaque white.
        std::fill_n(bytes.begin() + (10 * 21 + 10) * 4, 4, 255);
        p.mark_dirty();
        return p;
    };
    auto unchanged = lit();
    // A radius below 0.5 leaves the picture untouched.
    blur(unchanged, 0.4f);
    EXPECT_EQ(unchanged.to_rgba(), lit().to_rgba());

    auto half = lit();
    blur(half, 0.5f);
    auto one = lit();
    blur(one, 1.0f);
    // 0.5 and 1.0 blur alike, so 0.5 counts as radius 1.
    EXPECT_EQ(half.to_rgba(), one.to_rgba());
    EXPECT_NE(half.to_rgba(), lit().to_rgba());

    // Three passes of radius 1 each way reach three pixels from the lit one.
    for (std::uint32_t y = 0; y < 21; ++y) {
        for (std::uint32_t x = 0; x < 21; ++x) {
            if (std::abs(static_cast<int>(x) - 10) > 3 || std::abs(static_cast<int>(y) - 10) > 3) {
                EXPECT_EQ(one.pixel(x, y), Rgba8{}) << x << "," << y;
            }
        }
    }
    EXPECT_GT(one.pixel(13, 10).a, 0);
    EXPECT_GT(one.pixel(10, 7).a, 0);
    EXPECT_GT(one.pixel(10, 10).a, one.pixel(11, 10).a);
}

TEST(Blur, HugeRadiusFinishesWithTheMean) {
    auto p = make(4, 3);
    auto bytes = p.data();
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = 200;
    p.mark_dirty();
    // A radius of 1e30 must still finish; a flat picture stays flat under any box.
    blur(p, 1e30f);
    // A flat picture stays flat under any box.
    for (std::uint8_t b : p.data())
        EXPECT_EQ(b, 200);
}

TEST(Shadow, DrawnUnderTheShapeAndBoundedScratch) {
    auto plain = make(60, 60);
    auto shape = *round_rect(10, 10, 20, 20, 0);
    // With no shadow, the result matches a plain fill.
    fill_with_shadow(plain, shape, {1, 1, 1, 1}, std::nullopt);
    auto reference = make(60, 60);
    overlay::fill(reference, shape, {1, 1, 1, 1});
    EXPECT_EQ(plain.to_rgba(), reference.to_rgba());

    auto shadowed = make(60, 60);
    fill_with_shadow(shadowed, shape, {1, 1, 1, 1}, Shadow{{0, 0, 0, 1}, 6, 0, 10});
    EXPECT_EQ(shadowed.pixel(20, 20), (Rgba8{255, 255, 255, 255}));  // the shape on top
    // The shadow sits 10 pixels lower, so it shows just below the shape, which ends at y = 30.
    EXPECT_EQ(shadowed.pixel(20, 30), (Rgba8{0, 0, 0, 255}));        // moved 10 down
    EXPECT_GT(shadowed.pixel(20, 41).a, 0);                          // soft edge
    EXPECT_EQ(shadowed.pixel(20, 50).a, 0);
    EXPECT_EQ(shadowed.pixel(20, 3).a, 0);

    // A shape 20000 pixels wide casts its shadow from a scratch of at most
    // 8192 pixels, which starts `pad` (5) pixels left of the shape.
    auto wide = make(9000, 40);
    fill_with_shadow(wide, *round_rect(0, 5, 20000, 5, 0), {1, 1, 1, 1},
                     Shadow{{0, 0, 0, 1}, 2, 0, 20});
    // The shadow is moved 20 down, onto rows 25..29, where row 27 lies.
    EXPECT_GT(wide.pixel(8000, 27).a, 200);
    EXPECT_GT(wide.pixel(8186, 27).a, 200);
    EXPECT_EQ(wide.pixel(8187, 27).a, 0);
    // The shape is drawn whole, beyond the shadow's cut-off.
    EXPECT_EQ(wide.pixel(8500, 7).a, 255);  // the shape itself is whole
}

}  // namespace
