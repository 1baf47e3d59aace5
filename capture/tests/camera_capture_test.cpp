/*
 * Tests camera capture in two parts. First, the pure size math (output_size, source_rect) and
 * rgb_to_bgra, which is checked against pixels::crop_scale run on an equivalent BGRA buffer.
 * Second, CameraCapturer driven by a CameraHub: the first-picture wait, the output size fixed at
 * start, timestamps on the recording clock, refused starts, and dropping pictures when the queue
 * is full. The Capture fixture pairs a hub, a capturer with short timings, and the receiver of a
 * fresh bounded channel for each start.
 */
#include "orvelle_capture/camera_capture.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace orvelle_capture;
using namespace orvelle_capture::camera_capture;
using camera::CameraHub;
using camera::CamFrame;
namespace channel = orvelle_support::channel;

// A picture whose red and green tell the column and blue the row.
CamFrame gradient(uint32_t width, uint32_t height,
                  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now()) {
    // Uses 3 bytes per pixel. Column 438 gives red 182 and green 1 (438 = 256 + 182), so the
    // source column can be rebuilt from any output pixel.
    CamFrame f{std::vector<uint8_t>(size_t{width} * height * 3), width, height, at};
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* p = &f.rgb[(size_t{y} * width + x) * 3];
            p[0] = static_cast<uint8_t>(x & 255);
            p[1] = static_cast<uint8_t>(x >> 8);
            p[2] = static_cast<uint8_t>(y & 255);
        }
    }
    return f;
}

CaptureRequest camera_request(bool portrait, std::optional<uint32_t> max_size = std::nullopt) {
    CaptureRequest r;
    r.target = CaptureTarget::camera(portrait);
    r.max_size = max_size;
    return r;
}

// The first timing is the first-picture wait (200 ms), kept short so the failing-start test
// finishes quickly.
CapturerTimings fast() {
    return {200ms, 5ms};
}

// Every event on the queue until it is empty.
std::vector<Event> drain(channel::Receiver<Event>& rx) {
    std::vector<Event> events;
    // try_recv yields nothing once the queue is empty, which ends the loop.
    while (auto e = rx.try_recv())
        events.push_back(std::move(*e));
    return events;
}

TEST(CameraCapture, OutputSizeCropsToPortraitLimitsTheLongestSideAndStaysEven) {
    struct Case {
        uint32_t width, height;
        bool portrait;
        std::optional<uint32_t> max_size;
        uint32_t out_width, out_height;
    };
    // Example: 1280x720 in portrait gives a 9:16 width of 720*9/16 = 405, which is made even as
    // 404. For 1920x1080 portrait at 640: 1080*9/16 = 607.5 becomes 608, then scaling to 640 on
    // the long side gives 360x640. A max_size of 0 acts as no limit, and sizes never go below 2x2.
    const Case cases[] = {
        {1280, 720, true, std::nullopt, 404, 720},   // round(405) made even
        {720, 1280, true, std::nullopt, 720, 1280},  // already narrower than 9:16
        {1920, 1080, false, 640, 640, 360},
        {1920, 1080, false, 4000, 1920, 1080},
        {1920, 1080, false, 0, 1920, 1080},
        {1920, 1080, true, 640, 360, 640},  // 608 x 1080, then 640 on the long side
        {641, 481, false, std::nullopt, 640, 480},
        {1, 1, true, std::nullopt, 2, 2},
        {1, 1, false, 1, 2, 2},
    };
    for (const Case& c : cases) {
        const auto [w, h] = output_size(c.width, c.height, c.portrait, c.max_size);
        EXPECT_EQ(w, c.out_width) << c.width << "x" << c.height;
        EXPECT_EQ(h, c.out_height) << c.width << "x" << c.height;
    }
    // The crop is centred: (1280 - 404) / 2 = 438.
    const PixelRect crop = source_rect(1280, 720, true);
    EXPECT_EQ(crop.x, 438u);
    EXPECT_EQ(crop.width, 404u);
    EXPECT_EQ(crop.height, 720u);
    EXPECT_EQ(source_rect(720, 1280, true).width, 720u);
    EXPECT_EQ(source_rect(1280, 720, false).width, 1280u);
}

TEST(CameraCapture, RgbToBgraSamplesLikeCropScaleAndMakesEveryPixelOpaque) {
    std::mt19937 random(7);
    CamFrame f{std::vector<uint8_t>(37 * 23 * 3), 37, 23, {}};
    for (uint8_t& v : f.rgb)
        v = static_cast<uint8_t>(random());
    // Builds the reference by swapping red and blue and setting alpha to 255, so that crop_scale
    // sees the same picture in BGRA.
    std::vector<uint8_t> bgra(37 * 23 * 4);
    for (size_t p = 0; p < 37 * 23; ++p) {
        bgra[p * 4] = f.rgb[p * 3 + 2];
        bgra[p * 4 + 1] = f.rgb[p * 3 + 1];
        bgra[p * 4 + 2] = f.rgb[p * 3];
        bgra[p * 4 + 3] = 255;
    }
    const PixelRect rect{3, 2, 30, 20};
    // Covers the same size, downscaling, upscaling and a single pixel.
    for (auto [w, h] : {std::pair{30u, 20u}, {17u, 11u}, {61u, 45u}, {1u, 1u}}) {
        const auto ours = rgb_to_bgra(f, rect, w, h);
        EXPECT_EQ(ours, pixels::crop_scale(bgra, 37 * 4, rect, w, h)) << w << "x" << h;
    }
    // 30 + 8 = 38 is past the 37-pixel width, so nothing is produced; a zero output width or a
    // buffer shorter than 37*23*3 bytes also gives an empty result.
    EXPECT_TRUE(rgb_to_bgra(f, {30, 0, 8, 23}, 8, 23).empty());  // past the right edge
    EXPECT_TRUE(rgb_to_bgra(f, rect, 0, 4).empty());
    CamFrame short_frame{std::vector<uint8_t>(10), 37, 23, {}};
    EXPECT_TRUE(rgb_to_bgra(short_frame, rect, 30, 20).empty());
}

struct Capture {
    std::shared_ptr<CameraHub> hub = std::make_shared<CameraHub>();
    CameraCapturer capturer{hub, fast()};
    channel::Receiver<Event> rx;
    SharedStartClock clock = start_clock_now();

    std::expected<CaptureInfo, std::string> start(const CaptureRequest& request,
                                                  size_t capacity = 24) {
        auto [tx, r] = channel::bounded<Event>(capacity);
        rx = std::move(r);
        return capturer.start(request, clock, std::move(tx));
    }
    // Waits for the next video event.
    Event::Video next_video() {
        // Skips events that are not video. After 5 s without an event the test fails and an empty
        // Video is returned.
        for (;;) {
            auto e = rx.recv_for(5s);
            EXPECT_TRUE(e);
            if (!e)
                return {};
            if (auto* v = std::get_if<Event::Video>(&e->value))
                return std::move(*v);
        }
    }
};

TEST(CameraCapture, ALandscapeCameraInPortraitGivesTheCentredStripEndingWithEnd) {
    Capture c;
    c.hub->publish(gradient(1280, 720));
    auto info = c.start(camera_request(true));
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->width, 404u);
    EXPECT_EQ(info->height, 720u);
    EXPECT_EQ(info->w, 404.0);
    EXPECT_EQ(info->h, 720.0);
    EXPECT_FALSE(info->display_id);
    EXPECT_FALSE(info->audio);

    // The capturer first sends the picture the hub already holds, then this newly published one,
    // so two videos are expected.
    c.hub->publish(gradient(1280, 720));
    for (int n = 0; n < 2; ++n) {  // the hub's latest picture, then the new one
        const Event::Video v = c.next_video();
        ASSERT_EQ(v.width, 404u);
        ASSERT_EQ(v.height, 720u);
        ASSERT_EQ(v.bgra.size(), 404u * 720u * 4u);
        for (uint32_t y = 0; y < 720; y += 97) {
            for (uint32_t x = 0; x < 404; ++x) {
                const uint8_t* p = &v.bgra[(size_t{y} * 404 + x) * 4];
                // In BGRA the red byte is p[2] and the green byte p[1]; together they give the
                // source column, which must be offset by the 438-pixel crop.
                const uint32_t column = p[2] | (p[1] << 8);
                ASSERT_EQ(column, x + 438);
                ASSERT_EQ(p[0], y & 255);
            }
        }
        for (size_t i = 3; i < v.bgra.size(); i += 4)
            ASSERT_EQ(v.bgra[i], 255);
    }
    // After stop, the last queued event must be End.
    c.capturer.stop();
    const auto rest = drain(c.rx);
    ASSERT_FALSE(rest.empty());
    EXPECT_TRUE(std::holds_alternative<Event::End>(rest.back().value));
}

TEST(CameraCapture, PicturesAreScaledToTheSizeFixedAtStartWhateverTheirOwnSize) {
    struct Case {
        uint32_t first_w, first_h;
        bool portrait;
        std::optional<uint32_t> max_size;
        uint32_t later_w, later_h;
        uint32_t out_w, out_h;
    };
    const Case cases[] = {
        {720, 1280, true, std::nullopt, 720, 1280, 720, 1280},  // not cropped
        {1920, 1080, false, 640, 1920, 1080, 640, 360},
        {1280, 720, false, std::nullopt, 640, 360, 1280, 720},  // a smaller picture later
    };
    for (const Case& k : cases) {
        Capture c;
        c.hub->publish(gradient(k.first_w, k.first_h));
        auto info = c.start(camera_request(k.portrait, k.max_size));
        ASSERT_TRUE(info) << info.error();
        EXPECT_EQ(info->width, k.out_w);
        EXPECT_EQ(info->height, k.out_h);
        c.next_video();
        c.hub->publish(gradient(k.later_w, k.later_h));
        const Event::Video v = c.next_video();
        EXPECT_EQ(v.width, k.out_w);
        EXPECT_EQ(v.height, k.out_h);
        EXPECT_EQ(v.bgra.size(), size_t{k.out_w} * k.out_h * 4);
        // At 720 wide nothing is cropped or scaled: pixel 0's red byte is column 0, and pixel
        // 719's is 719 & 255 = 207.
        if (k.first_w == 720) {  // one to one: the first column and row are the picture's
            EXPECT_EQ(v.bgra[2], 0);
            EXPECT_EQ(v.bgra[(719 * 4) + 2], 719 & 255);
        }
    }
}

TEST(CameraCapture, WaitsForTheFirstPictureOnlyAsLongAsItMay) {
    {
        Capture c;
        const auto before = std::chrono::steady_clock::now();
        auto info = c.start(camera_request(false));
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error(), "the camera is not delivering pictures (is it on?)");
        // Without a picture, the start fails only after waiting at least the first-picture time.
        // The dead subscription is then still counted until the next publish removes it.
        EXPECT_GE(std::chrono::steady_clock::now() - before, fast().first_picture);
        EXPECT_EQ(c.hub->subscriber_count(), 1u);  // gone at the next publish
        c.hub->publish(gradient(4, 4));
        EXPECT_EQ(c.hub->subscriber_count(), 0u);
    }
    {
        Capture c;
        std::thread camera([hub = c.hub] {
            // Publishes 20 ms in, well within the 200 ms wait, so the start succeeds with that
            // picture's size.
            std::this_thread::sleep_for(20ms);
            hub->publish(gradient(64, 48));
        });
        auto info = c.start(camera_request(false));
        camera.join();
        ASSERT_TRUE(info) << info.error();
        EXPECT_EQ(info->width, 64u);
        EXPECT_EQ(c.next_video().height, 48u);
    }
}

TEST(CameraCapture, RefusesOtherTargetsAndASecondStartWhileRunning) {
    Capture c;
    c.hub->publish(gradient(8, 8));
    CaptureRequest screen;
    screen.target = CaptureTarget::display();
    EXPECT_EQ(c.start(screen).error(), "not a camera target");
    ASSERT_TRUE(c.start(camera_request(false)));
    auto [tx, rx] = channel::bounded<Event>(4);
    // The second start uses its own channel and must be refused without disturbing the running
    // capture.
    EXPECT_EQ(c.capturer.start(camera_request(false), c.clock, tx).error(), "already capturing");
    c.hub->publish(gradient(8, 8));  // the running capture goes on
    c.next_video();
    c.next_video();
    c.capturer.stop();
    c.capturer.stop();  // twice is harmless
    // Started again after a stop.
    ASSERT_TRUE(c.start(camera_request(false)));
    c.next_video();
}

TEST(CameraCapture, TimesArePictureInstantsOnTheRecordingClock) {
    Capture c;
    const auto t0 = std::chrono::steady_clock::now() - 1s;
    // Starts the recording clock one second in the past, so a picture at t0 + 5 ms maps to
    // 5,000,000 ns.
    c.clock = std::make_shared<const StartClock>(StartClock{t0});
    c.hub->publish(gradient(4, 4, t0 + 5ms));
    ASSERT_TRUE(c.start(camera_request(false)));
    EXPECT_EQ(c.next_video().time_ns, 5'000'000u);
    c.hub->publish(gradient(4, 4, t0 - 1s));  // before the recording: 0
    EXPECT_EQ(c.next_video().time_ns, 0u);
    const auto far = std::chrono::steady_clock::now() + 1h;  // after now: now
    c.hub->publish(gradient(4, 4, far));
    const uint64_t t = c.next_video().time_ns;
    // A picture stamped in the future is reported at no later than the clock's current elapsed
    // time.
    EXPECT_LE(t, c.clock->elapsed_ns());
    EXPECT_GE(t, 5'000'000u);
}

TEST(CameraCapture, AFullQueueDropsPicturesAndDestroyingTheCapturerJoinsIt) {
    auto hub = std::make_shared<CameraHub>();
    hub->publish(gradient(4, 4));
    // A capacity of 1 makes every picture after the first one queued be dropped.
    auto [tx, rx] = channel::bounded<Event>(1);
    {
        CameraCapturer capturer(hub, fast());
        ASSERT_TRUE(capturer.start(camera_request(false), start_clock_now(), tx));
        // Drops the test's sender so that only the capturer's remains; once the capturer is
        // destroyed, the channel closes.
        tx.reset();
        for (int i = 0; i < 10; ++i)
            hub->publish(gradient(4, 4));
        std::this_thread::sleep_for(20ms);
    }  // joined here; the end message found the queue full
    // The queue still holds only the first video. The End event found no room, and after that the
    // receiver reports Closed.
    EXPECT_EQ(rx.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<Event::Video>(rx.try_recv()->value));
    EXPECT_EQ(rx.try_recv().error(), channel::RecvError::Closed);
}

}  // namespace
