// The V4L2 backend against a real camera, where the machine has one.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "orvelle_capture/camera.hpp"

namespace {

using namespace std::chrono_literals;
using namespace orvelle_capture::camera;

// Uses the real list and start with no test backend, and skips when the machine offers no usable
// camera.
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
    // A camera held by another program skips the test instead of failing it, matching the busy
    // message start reports.
    if (!stream && stream.error().find("in use by another app") != std::string::npos)
        GTEST_SKIP() << stream.error();
    ASSERT_TRUE(stream) << stream.error();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Waits up to 10 s for three frames, polling every 10 ms, then stops the stream before
    // checking.
    while (frames < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    stream->stop();
    EXPECT_GE(frames, 3);
    EXPECT_GT(width, 0u);
}

}  // namespace
