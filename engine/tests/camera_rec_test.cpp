/*
 * Tests the camera recorder, which subscribes to a CameraHub and encodes each published RGB
 * picture into an H.264 MP4 timed by its capture instant. finish takes the screen's first instant
 * and returns the camera's offset from it in ms. The fixture gives each test a temp output path, a
 * hub and a start clock set 10 s in the past. start_with feeds the first picture from another
 * thread, because start waits for one, and packet_ms reads the file's packet times back. The cases
 * cover even output sizes, packet timing, refusal of an existing path, start errors, stall logging
 * and a prompt finish.
 */
#include "orvelle_engine/camera_rec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "camera_pts.hpp"
#include "media_check.hpp"
#include "orvelle_support/log.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orvelle_engine::camera_rec;
using namespace orvelle_engine_test;
using orvelle_capture::camera::CameraHub;
using orvelle_capture::camera::CamFrame;

class CameraRecTest : public TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        // The path must not exist before start, since the recorder refuses an existing one.
        file_ = (dir_ / "camera.mp4").string();
    }

    // Builds a solid-shade picture stamped after_start past the clock's start.
    CamFrame frame(std::uint32_t width, std::uint32_t height, std::chrono::nanoseconds after_start,
                   std::uint8_t shade = 120) const {
        CamFrame f;
        f.width = width;
        f.height = height;
        f.rgb.assign(std::size_t{width} * height * 3, shade);
        f.at = clock_->start + after_start;
        return f;
    }

    // The times of the video's packets, in ms, in order.
    std::vector<double> packet_ms() const {
        // Times come back in seconds and are sorted, so tests can take the first and last
        // regardless of the order packets are stored in.
        std::vector<double> out;
        for (auto& p : probe(file_, "v:0", "packet=pts_time"))
            out.push_back(std::stod(p["pts_time"]) * 1000);
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string file_;
    CameraHub hub_;
    // Started a while ago, so the scripted capture instants lie in the past.
    orvelle_support::SharedStartClock clock_ = std::make_shared<const orvelle_support::StartClock>(
        orvelle_support::StartClock{std::chrono::steady_clock::now() - 10s});
};

// Eight bytes hold two full RGB triples. The trailing 7, 8 are dropped, and each triple gains
// alpha 255.
TEST(RgbToRgba, AddsOpaqueAlphaAndIgnoresAnIncompleteGroup) {
    const std::vector<std::uint8_t> rgb{1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(rgb_to_rgba(rgb), (std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
    EXPECT_TRUE(rgb_to_rgba({}).empty());
}

// The first instant becomes 0. Later ones are µs since it, truncated: 33000999 ns gives 33000. Any
// result not above the last is bumped to last + 1.
TEST(CameraPts, TimesStartAtZeroAndAlwaysIncrease) {
    detail::CameraPts pts;
    EXPECT_EQ(pts.place(5'000'000), 0);
    EXPECT_EQ(pts.place(38'000'999), 33000);
    EXPECT_EQ(pts.place(38'000'000), 33001);  // the same instant: n, n + 1
    EXPECT_EQ(pts.place(4'000'000), 33002);   // before the base
}

// Starts the recorder with a first picture already published from another
// thread, as the camera thread would.
orvelle_engine::Result<CameraRecorder> start_with(CameraHub& hub, const std::string& file,
                                                  orvelle_support::SharedStartClock clock,
                                                  CamFrame first, CameraWaits waits = {}) {
    // Waiting for the subscriber keeps the picture from being published before the recorder
    // listens.
    std::thread publisher([&] {
        while (hub.subscriber_count() == 0)
            std::this_thread::sleep_for(1ms);
        hub.publish(std::move(first));
    });
    auto recorder = CameraRecorder::start(hub, file, std::move(clock), 0, waits);
    publisher.join();
    return recorder;
}

// The first picture is 1000 ms after the clock start and finish gets the screen's 1120 ms in ns,
// so the offset is 120 ms. The size 1281×721 is recorded as 1280×720. The first picture plus seven
// more give 8 frames spanning 7 × 33 ms.
TEST_F(CameraRecTest, RecordsEveryPictureAtItsEvenSizeAndGivesTheOffset) {
    // The camera's first picture comes 120 ms before the screen's.
    auto recorder = start_with(hub_, file_, clock_, frame(1281, 721, 1000ms));
    ASSERT_TRUE(recorder) << recorder.error();
    for (int i = 1; i < 8; ++i) {
        hub_.publish(frame(1281, 721, 1000ms + i * 33ms, std::uint8_t(100 + i * 10)));
        std::this_thread::sleep_for(10ms);
    }
    // This picture differs from the recorded size and must add no frame.
    hub_.publish(frame(640, 360, 1300ms));  // another format: skipped
    const auto offset = std::move(*recorder).finish(1'120'000'000);
    ASSERT_TRUE(offset);
    EXPECT_DOUBLE_EQ(*offset, 120.0);

    auto video = probe(file_, "v:0", "stream=codec_name,width,height,nb_read_frames", true);
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0]["codec_name"], "h264");
    EXPECT_EQ(video[0]["width"], "1280");
    EXPECT_EQ(video[0]["height"], "720");
    EXPECT_EQ(video[0]["nb_read_frames"], "8");
    const auto times = packet_ms();
    ASSERT_EQ(times.size(), 8u);
    EXPECT_NEAR(times[7] - times[0], 7 * 33.0, 0.01);
    expect_decodes_cleanly(file_);
}

// A symlink to a 4-byte file sits at the output path. Start must fail with "already exists" and
// leave both the link and its target intact.
TEST_F(CameraRecTest, NeverFollowsOrEmptiesAFileOrLinkPlantedAsTheOutput) {
    const fs::path target = dir_ / "precious.txt";
    { std::ofstream(target) << "kept"; }
    fs::create_symlink(target, file_);
    auto through_link = start_with(hub_, file_, clock_, frame(64, 48, 1000ms));
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error().text, file_ + " already exists");
    EXPECT_EQ(fs::file_size(target), 4u);
    EXPECT_TRUE(fs::is_symlink(file_));
}

TEST_F(CameraRecTest, NoPictureIsAnError) {
    // Nobody publishes, so start gives up after the 100 ms first_picture wait.
    auto recorder = CameraRecorder::start(hub_, file_, clock_, 0, {.first_picture = 100ms});
    ASSERT_FALSE(recorder);
    EXPECT_EQ(recorder.error().text, "the camera delivered no pictures");
}

TEST_F(CameraRecTest, ARequiredHardwareEncoderIsACodecError) {
    std::thread publisher([&] {
        while (hub_.subscriber_count() == 0)
            std::this_thread::sleep_for(1ms);
        hub_.publish(frame(64, 48, 0ms));
    });
    // With 2 as the fourth argument, start must fail with an error beginning "codec error: ".
    auto recorder = CameraRecorder::start(hub_, file_, clock_, 2);
    publisher.join();
    ASSERT_FALSE(recorder);
    EXPECT_TRUE(recorder.error().text.starts_with("codec error: ")) << recorder.error();
}

TEST_F(CameraRecTest, AStalledCameraIsReportedAndLeavesAGap) {
    std::mutex mutex;
    std::vector<std::string> lines;
    // The sink is called from the recorder's thread, so the mutex guards lines.
    orvelle_support::set_log_sink([&](orvelle_support::LogLevel, std::string_view line) {
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
    });
    // A 300 ms stall wait means the 600 ms silence below is long enough to be reported.
    auto recorder = start_with(hub_, file_, clock_, frame(64, 48, 0ms), {.stall = 300ms});
    ASSERT_TRUE(recorder) << recorder.error();
    hub_.publish(frame(64, 48, 33ms));
    std::this_thread::sleep_for(600ms);  // stands for a 3 s stall
    // Capture stamps jump from 33 ms to 3033 ms, so the file keeps the 3 s gap however long the
    // test actually slept.
    hub_.publish(frame(64, 48, 3033ms));
    hub_.publish(frame(64, 48, 3066ms));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(std::move(*recorder).finish(0));
    // The sink holds references to lines and mutex, so it is cleared before they go out of scope.
    orvelle_support::set_log_sink({});
    // The 600 ms silence spans two stall periods yet is logged once.
    ASSERT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](auto& l) { return l.starts_with("camera delivered no picture"); }),
              1);
    const auto times = packet_ms();
    ASSERT_EQ(times.size(), 4u);
    EXPECT_NEAR(times[2] - times[1], 3000.0, 0.01);
}

// The camera outpaces the encoder, so the queue is never empty: finish still
// returns promptly and records nothing captured after it.
TEST_F(CameraRecTest, FinishIsPromptWhileTheCameraOutpacesTheEncoder) {
    auto recorder = start_with(hub_, file_, clock_, frame(640, 360, 0ms));
    ASSERT_TRUE(recorder) << recorder.error();
    std::atomic<bool> running{true};
    std::thread camera([&] {
        while (running)
            hub_.publish(frame(640, 360, std::chrono::steady_clock::now() - clock_->start));
    });
    std::this_thread::sleep_for(300ms);
    const auto stop = std::chrono::steady_clock::now();
    const auto offset = std::move(*recorder).finish(0);
    const auto took = std::chrono::steady_clock::now() - stop;
    // The camera keeps publishing until finish returns, so the queue is never drained during
    // finish.
    running = false;
    camera.join();
    EXPECT_TRUE(offset);
    // A finish that waited for the queue to empty would not return while the
    // camera runs; one that returns takes a few hundred milliseconds, and up
    // to 3.4 s was seen under the sanitizers with every core busy.
    EXPECT_LT(took, 10s);
    const auto times = packet_ms();
    ASSERT_FALSE(times.empty());
    const double stop_ms = std::chrono::duration<double, std::milli>(stop - clock_->start).count();
    // No packet may be later than the moment finish was called, with 1 ms of slack.
    EXPECT_LE(times.back(), stop_ms + 1.0);
}

}  // namespace
