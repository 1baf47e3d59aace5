#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orvelle_capture/screen.hpp"

namespace {

using orvelle_capture::screen::clamp_fps;
using orvelle_capture::screen::output_size;
using orvelle_capture::screen::OutputSize;

TEST(ScreenOutputSize, FollowsScaleLimitRoundingAndEvenSides) {
    struct Case {
        double w, h, scale;
        std::optional<std::uint32_t> max_size;
        OutputSize want;
    };
    const Case cases[] = {
        // 1512 x 982 points at scale 2 limited to 1920: s = 1920 / 1512, the
        // height rounds to 1247 and is made even.
        {1512, 982, 2.0, 1920, {1920, 1246}},
        {1512, 982, 2.0, std::nullopt, {3024, 1964}},
        {1512, 982, 2.0, 0, {3024, 1964}},  // 0: no limit
        {1920, 1080, 1.0, 960, {960, 540}},
        {1920, 1080, 1.0, 4000, {1920, 1080}},      // a limit never enlarges
        {301, 200, 1.0, std::nullopt, {300, 200}},  // odd width: one pixel narrower
        {100.5, 80, 1.0, std::nullopt, {100, 80}},  // 100.5 rounds away from zero to 101
        {1, 1, 1.0, std::nullopt, {2, 2}},          // at least 2
        {0, 0, 1.0, 100, {2, 2}},
        {640, 480, 0.5, std::nullopt, {640, 480}},  // scales below 1 count as 1
        {640, 480, std::nan(""), std::nullopt, {640, 480}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(output_size(c.w, c.h, c.scale, c.max_size), c.want)
            << c.w << " x " << c.h << " at " << c.scale;
    }
}

TEST(ScreenOutputSize, RateIsClampedTo10To120) {
    EXPECT_EQ(clamp_fps(0), 10u);
    EXPECT_EQ(clamp_fps(5), 10u);
    EXPECT_EQ(clamp_fps(30), 30u);
    EXPECT_EQ(clamp_fps(120), 120u);
    EXPECT_EQ(clamp_fps(240), 120u);
}

}  // namespace
