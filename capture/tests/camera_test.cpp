/*
 * Tests how a camera is chosen, opened and streamed against the scripted FakeBackend. Each start
 * sends an ordered list of format requests for a quality level and retries up to four attempts
 * with pauses between them. Failures come back as messages naming a busy or oversized camera.
 * Decoded frames are delivered on a named thread, stop or drop closes the device, and a camera
 * that opens after start gave up is closed. fast_timings shrinks every wait so these paths run in
 * milliseconds.
 */
#include "orvelle_capture/camera.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

#include "camera_fake.hpp"

namespace {

using namespace std::chrono_literals;
using namespace orvelle_capture::camera;
using camera_fake::Clock;
using camera_fake::FakeBackend;

// Short waits, so the retries and time-outs run in milliseconds.
StartTimings fast_timings() {
    // retry_pause separates attempts, report_timeout bounds how long start waits for the thread's
    // result, and frame_retry_pause follows a frame that fails.
    StartTimings t;
    t.retry_pause = 30ms;
    t.report_timeout = 5s;
    t.frame_retry_pause = 1ms;
    return t;
}

// Polls `done` for up to 5 s.
template <typename Done>
bool eventually(Done done) {
    // Polls every millisecond and gives up once the 5 s deadline has passed.
    const auto deadline = Clock::now() + 5s;
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(CameraId, ReadsPositionsAndIdentifiers) {
    struct Case {
        std::optional<std::string> id;
        CameraSelector expected;
    };
    // Only optional '+' then decimal digits fitting 32 bits become a position; anything else, even
    // "1 " or "+-1", is kept verbatim as an identifier, and no id means position 0.
    const Case cases[] = {
        {std::nullopt, uint32_t{0}},
        {"1", uint32_t{1}},
        {"+1", uint32_t{1}},
        {"007", uint32_t{7}},
        {"4294967295", uint32_t{4294967295u}},
        {"-1", std::string("-1")},
        {"4294967296", std::string("4294967296")},  // beyond 32 bits
        {"+", std::string("+")},
        {"", std::string("")},
        {"+-1", std::string("+-1")},
        {"1 ", std::string("1 ")},
        {"usb-Maker_Cam_0123-video-index0", std::string("usb-Maker_Cam_0123-video-index0")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_camera_id(c.id), c.expected) << c.id.value_or("(none)");
}

TEST(CameraStart, AsksForEachResolutionOfTheLevelThenAnyRateThenAnything) {
    auto backend = std::make_shared<FakeBackend>();
    // -1 makes every open fail, so start runs all its attempts.
    backend->failing_opens = -1;
    auto stream = start(
        backend, "+1", 1, [](CamFrame) {}, fast_timings());
    ASSERT_FALSE(stream);
    const auto calls = backend->calls();
    // Level 1 asks for 1920 x 1080, then 1280 x 720, highest rate and anything: 4 requests, times
    // 4 attempts.
    ASSERT_EQ(calls.size(), 16u);  // 4 attempts of 4 requests
    for (const auto& call : calls)
        EXPECT_EQ(call.camera, CameraSelector(uint32_t{1}));
    const auto* first = std::get_if<ResolutionRequest>(&calls[0].request);
    const auto* second = std::get_if<ResolutionRequest>(&calls[1].request);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->width, 1920u);
    EXPECT_EQ(first->height, 1080u);
    EXPECT_EQ(second->width, 1280u);
    EXPECT_EQ(second->height, 720u);
    EXPECT_TRUE(std::holds_alternative<HighestFrameRateRequest>(calls[2].request));
    EXPECT_TRUE(std::holds_alternative<AnyFormatRequest>(calls[3].request));

    // Level 0 has one resolution; level 2 has four, starting at 3840 wide.
    EXPECT_EQ(level_resolutions(0).size(), 1u);
    EXPECT_EQ(level_resolutions(2).size(), 4u);
    EXPECT_EQ(level_resolutions(2).front().width, 3840u);
}

TEST(CameraStart, FailsAfterFourAttemptsWithThreePausesAndNamesABusyCamera) {
    struct Case {
        bool busy;
        std::string expected;
    };
    const Case cases[] = {
        {false, "could not open the camera: no picture"},
        {true, "the camera is in use by another app. Close it there and try again"},
    };
    for (const Case& c : cases) {
        auto backend = std::make_shared<FakeBackend>();
        backend->failing_opens = -1;
        backend->busy = c.busy;
        const auto timings = fast_timings();
        auto stream = start(
            backend, std::nullopt, 0, [](CamFrame) {}, timings);
        ASSERT_FALSE(stream);
        EXPECT_EQ(stream.error(), c.expected);
        const auto calls = backend->calls();
        // Level 0 gives 3 requests per attempt (one resolution, highest rate, anything), times 4
        // attempts.
        ASSERT_EQ(calls.size(), 12u);  // level 0: one resolution, any rate, anything
        for (size_t round = 1; round < 4; ++round)
            EXPECT_GE(calls[round * 3].at - calls[round * 3 - 1].at, timings.retry_pause);
        EXPECT_EQ(backend->devices_opened, 0);
    }
}

TEST(CameraStart, ABusyCameraThatFreesUpIsOpenedInALaterAttempt) {
    auto backend = std::make_shared<FakeBackend>();
    // Rounds of 3 mean 7 failures cover rounds one and two plus the first request of round three;
    // the eighth call succeeds.
    backend->failing_opens = 7;  // two whole rounds and one request
    backend->busy = true;
    auto stream = start(
        backend, std::nullopt, 0, [](CamFrame) {}, fast_timings());
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_EQ(backend->calls().size(), 8u);
    stream->stop();
    EXPECT_EQ(backend->devices_open, 0);
}

TEST(CameraStart, AStreamThatDoesNotStartIsReportedAndTheCameraClosed) {
    auto backend = std::make_shared<FakeBackend>();
    backend->stream_fails = true;
    auto stream = start(
        backend, std::nullopt, 0, [](CamFrame) {}, fast_timings());
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), "could not start the camera: no stream");
    // The device was opened once and then closed when its stream failed.
    EXPECT_EQ(backend->devices_opened, 1);
    EXPECT_EQ(backend->devices_open, 0);
}

// Decoding one picture of such a mode would take gigabytes: the camera is
// refused before it streams, by its name.
TEST(CameraStart, RefusesAModeLargerThanTheCapByTheCamerasName) {
    auto backend = std::make_shared<FakeBackend>();
    backend->format = PixelFormat::Mjpeg;
    // Both sides exceed the cap of 8192, and the message names the camera by its listed name.
    backend->width = 65500;
    backend->height = 65500;
    std::atomic<int> frames{0};
    auto stream = start(
        backend, std::nullopt, 0, [&](CamFrame) { ++frames; }, fast_timings());
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(),
              "the camera Camera A delivers pictures of 65500 x 65500, larger than the 8192 x "
              "8192 it can take");
    // Refusal comes before streaming, so no frame reaches the callback.
    EXPECT_EQ(frames, 0);
    EXPECT_EQ(backend->devices_open, 0);

    // The largest side taken still streams.
    backend->width = 8192;
    // 8192 x 2 is accepted: each side is checked against the cap, not the area.
    backend->height = 2;
    backend->format = PixelFormat::Yuyv;
    EXPECT_TRUE(start(
        backend, std::nullopt, 0, [](CamFrame) {}, fast_timings()));
}

TEST(CameraStream, DeliversDecodedPicturesOnItsThreadAndDropsBrokenOnes) {
    auto backend = std::make_shared<FakeBackend>();
    // Every second frame is one byte short; these are dropped and only the good ones are
    // delivered.
    backend->bad_every = 2;
    std::mutex mutex;
    std::vector<CamFrame> frames;
    std::string thread_name;
    auto stream = start(
        backend, std::nullopt, 0,
        [&](CamFrame f) {
            // Linux thread names fit 16 bytes including the terminator; "orvelle-camera" needs 15.
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            std::lock_guard lock(mutex);
            thread_name = name;
            frames.push_back(std::move(f));
        },
        fast_timings());
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return frames.size() >= 5;
    }));
    stream->stop();
    // Every frame's time must come before this moment, so none arrived after stop returned.
    const auto after_stop = Clock::now();
    EXPECT_EQ(backend->devices_open, 0);  // closed by the thread before stop returns

    std::lock_guard lock(mutex);
    EXPECT_EQ(thread_name, "orvelle-camera");
    for (const CamFrame& f : frames) {
        EXPECT_EQ(f.width, 4u);
        EXPECT_EQ(f.height, 2u);
        ASSERT_EQ(f.rgb.size(), 4u * 2u * 3u);
        for (uint8_t v : f.rgb)
            EXPECT_EQ(v, 128);        // mid grey
        EXPECT_LE(f.at, after_stop);  // nothing is delivered once stop returns
    }
}

// The stream is moved, so the moved-from value and the new one are both destroyed at the end of
// the scope.
TEST(CameraStream, DroppingAStreamStopsAndJoinsItsThread) {
    auto backend = std::make_shared<FakeBackend>();
    std::atomic<int> frames{0};
    {
        auto stream = start(
            backend, std::nullopt, 0, [&](CamFrame) { ++frames; }, fast_timings());
        ASSERT_TRUE(stream) << stream.error();
        ASSERT_TRUE(eventually([&] { return frames > 0; }));
        // A stream moved into another one leaves nothing to stop behind.
        CameraStream moved = std::move(*stream);
    }
    EXPECT_EQ(backend->devices_open, 0);
    const int seen = frames;
    // If frames still arrived, the count would grow during this 20 ms wait.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(frames, seen);
}

TEST(CameraStart, ACameraThatOpensAfterStartGaveUpClosesAtOnce) {
    auto backend = std::make_shared<FakeBackend>();
    // The open takes 200 ms but start waits only 20 ms, so start reports a time-out while the
    // thread is still opening.
    backend->open_delay = 200ms;
    auto timings = fast_timings();
    timings.report_timeout = 20ms;
    std::atomic<int> frames{0};
    auto stream = start(
        backend, std::nullopt, 0, [&](CamFrame) { ++frames; }, timings);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), "the camera did not start in time");
    // The detached thread opens the camera late, sees the flag and closes it;
    // on a busy machine it may see the flag before it even tries to open.
    ASSERT_TRUE(eventually([&] { return backend.use_count() == 1; }));  // the thread is gone
    EXPECT_EQ(backend->devices_open, 0);
    // If the thread saw the flag before opening, no open call was recorded and no device was
    // created.
    EXPECT_EQ(backend->devices_opened, backend->calls().empty() ? 0 : 1);
    EXPECT_EQ(frames, 0);
}

}  // namespace
