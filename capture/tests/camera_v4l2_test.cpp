// The V4L2 backend against a real camera, where the machine has one; the
// mode choice, which needs none.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "camera_modes.hpp"
#include "orvelle_capture/camera.hpp"

namespace {

using namespace std::chrono_literals;
using namespace orvelle_capture::camera;
using modes::Mode;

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
    EXPECT_FALSE(modes::choose({}, AnyFormatRequest{}));
    EXPECT_FALSE(modes::choose({}, HighestFrameRateRequest{}));
}

TEST(CameraV4l2, ListsAndStreamsARealCamera) {
    const auto cameras = list();
    if (cameras.empty())
        GTEST_SKIP() << "no camera on this machine (no V4L2 capture device that streams a "
                        "format we decode): the V4L2 backend was not exercised";
    for (const auto& c : cameras) {
        EXPECT_FALSE(c.id.empty());
        EXPECT_FALSE(c.name.empty());
    }
    std::atomic<int> frames{0};
    std::atomic<uint32_t> width{0};
    auto stream = start(cameras.front().id, 0, [&](CamFrame f) {
        width = f.width;
        EXPECT_GE(f.rgb.size(), size_t{f.width} * f.height * 3);
        ++frames;
    });
    if (!stream && stream.error().find("in use by another app") != std::string::npos)
        GTEST_SKIP() << stream.error();
    ASSERT_TRUE(stream) << stream.error();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (frames < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    stream->stop();
    EXPECT_GE(frames, 3);
    EXPECT_GT(width, 0u);
}

}  // namespace
