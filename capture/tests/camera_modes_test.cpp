// Choosing the camera mode for a format request, without a camera.

#include "camera_modes.hpp"

#include <gtest/gtest.h>

namespace {

using namespace orvelle_capture::camera;
using modes::Mode;

// Request kinds: a resolution picks among modes of that exact size, highest rate picks among all
// modes, and anything picks the first mode offered.
TEST(CameraModes, ChoosesTheFastestModeOfTheSizeOrOfAllAndTheCheapestOnTies) {
    const std::vector<Mode> offered = {
        {PixelFormat::Mjpeg, 1920, 1080, 1, 30}, {PixelFormat::Yuyv, 1920, 1080, 1, 5},
        {PixelFormat::Mjpeg, 1280, 720, 1, 30},  {PixelFormat::Yuyv, 1280, 720, 1, 30},
        {PixelFormat::Yuyv, 640, 480, 1, 60},    {PixelFormat::Nv12, 640, 480, 1, 60},
        {PixelFormat::Mjpeg, 320, 240, 1, 60},
    };
    struct Case {
        const char* name;
        FormatRequest request;
        std::optional<Mode> expected;
    };
    // At 1080p, 30 beats 5. At 720p both run at 30, and YUYV wins. Of the modes at 60, the 640 x
    // 480 ones are larger than 320 x 240, and YUYV is cheaper than NV12.
    const Case cases[] = {
        {"1080p: Motion JPEG is faster", ResolutionRequest{1920, 1080}, offered[0]},
        {"720p: a tie goes to YUYV", ResolutionRequest{1280, 720}, offered[3]},
        {"a size the camera lacks", ResolutionRequest{3840, 2160}, std::nullopt},
        {"highest rate, then largest, then cheapest", HighestFrameRateRequest{}, offered[4]},
        {"anything: the first", AnyFormatRequest{}, offered[0]},
    };
    for (const Case& c : cases) {
        const auto chosen = modes::choose(offered, c.request);
        ASSERT_EQ(chosen.has_value(), c.expected.has_value()) << c.name;
        if (chosen) {
            EXPECT_EQ(chosen->format, c.expected->format) << c.name;
            EXPECT_EQ(chosen->width, c.expected->width) << c.name;
            EXPECT_EQ(chosen->height, c.expected->height) << c.name;
        }
    }
    // With no modes offered, no request can be met.
    EXPECT_FALSE(modes::choose({}, AnyFormatRequest{}));
    EXPECT_FALSE(modes::choose({}, HighestFrameRateRequest{}));
}

}  // namespace
