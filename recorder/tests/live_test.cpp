// The live previews against scripted starters: which sources start and stop
// for which settings and states, what reaches the toast, the retries of a
// failing source on a clock the test moves, the meters' levels and the
// camera's thumbnail.

#include "orvelle_recorder/live.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>

#include "fakes.hpp"

namespace {

using namespace orvelle::recorder;
using namespace std::chrono_literals;
using orvelle_audio::capture::AudioBlock;
using orvelle_audio::capture::BlockSender;
using orvelle_audio::capture::CaptureConfig;
using orvelle_capture::camera::CamFrame;
using orvelle_recorder_testing::FakeClock;

// Polls done about once per real millisecond until it holds or the limit passes, and returns false
// on timeout so callers can ASSERT on it. It uses the real steady clock, not the FakeClock,
// because the starts it waits for finish on other threads whatever the fake time says.
template <typename F>
bool eventually(F&& done, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// What the starters were asked, and how they answer.
struct Script {
    // One starter invocation: its kind, the requested device id, the camera level (always 0 for
    // audio), and the fake-clock time it was asked, which the backoff test subtracts to measure
    // retry gaps.
    struct Call {
        std::string kind;  // "camera", "mic", "system"
        std::optional<std::string> id;
        std::uint8_t level = 0;
        Instant at;
    };
    // Guards every field marked "mutex", because the starters and stops run on Live's threads
    // while the test body reads and feeds the same fields.
    std::mutex mutex;
    std::vector<Call> calls;                    // mutex
    // A kind listed here makes its starter return the text as the error instead of a source; the
    // call is still logged first, so failed tries count.
    std::map<std::string, std::string> fail;    // kind -> error text; mutex
    // Tests call this directly to hand Live a frame as the camera would; it is empty once the
    // camera has stopped.
    orvelle_capture::camera::OnFrame on_frame;  // the last camera's; mutex
    // Lets the test push audio blocks into the running mic's meter; reset on stop, so a stopped
    // mic cannot be fed.
    std::optional<BlockSender> mic_sender;      // the running mic's; mutex
    int stops = 0;                              // mutex
    // Set by LiveTest::SetUp; the starters read it at call time, so the Live built before SetUp
    // still stamps calls with this clock.
    std::shared_ptr<FakeClock> clock;

    // Copies out, under the lock, the calls of one kind in the order they were made.
    std::vector<Call> of(const std::string& kind) {
        std::lock_guard lock(mutex);
        std::vector<Call> out;
        for (auto& c : calls)
            if (c.kind == kind)
                out.push_back(c);
        return out;
    }
};

// Does no capture; it only reports its one stop to the script, so tests can count stops per
// source.
class FakeSource final : public LiveSource {
  public:
    FakeSource(std::shared_ptr<Script> script, std::string kind)
        : script_(std::move(script)), kind_(std::move(kind)) {}
    // A source Live drops without stopping still counts one stop; the stopped_ flag keeps an
    // explicit stop followed by destruction at one.
    ~FakeSource() override { stop(); }
    void stop() override {
        if (stopped_)
            return;
        stopped_ = true;
        std::lock_guard lock(script_->mutex);
        ++script_->stops;
        if (kind_ == "mic")
            script_->mic_sender.reset();
        if (kind_ == "camera")
            script_->on_frame = nullptr;
    }

  private:
    std::shared_ptr<Script> script_;
    std::string kind_;
    bool stopped_ = false;
};

// Each lambda keeps its own copy of the script pointer, so while any copy of these starters lives,
// script.use_count() stays above one; the ownership test relies on this.
LiveStarters fake_starters(const std::shared_ptr<Script>& script) {
    LiveStarters s;
    s.camera = [script](const std::optional<std::string>& id, std::uint8_t level,
                        orvelle_capture::camera::OnFrame on_frame)
        -> std::expected<std::unique_ptr<LiveSource>, std::string> {
        std::lock_guard lock(script->mutex);
        script->calls.push_back({"camera", id, level, script->clock->now()});
        if (auto it = script->fail.find("camera"); it != script->fail.end())
            return std::unexpected(it->second);
        script->on_frame = std::move(on_frame);
        return std::make_unique<FakeSource>(script, "camera");
    };
    s.audio = [script](
                  const CaptureConfig& config,
                  BlockSender sender) -> std::expected<std::unique_ptr<LiveSource>, std::string> {
        // One audio starter serves both meters: config.microphone picks "mic" or "system", and
        // config.mic_device is logged as the id.
        const std::string kind = config.microphone ? "mic" : "system";
        std::lock_guard lock(script->mutex);
        script->calls.push_back({kind, config.mic_device, 0, script->clock->now()});
        if (auto it = script->fail.find(kind); it != script->fail.end())
            return std::unexpected(it->second);
        // Only the mic's sender is kept; no test feeds blocks to the system meter.
        if (kind == "mic")
            script->mic_sender = std::move(sender);
        return std::make_unique<FakeSource>(script, kind);
    };
    return s;
}

// Blue holds only the row's low byte, so rows 256 apart look alike; the rows compared by the
// thumbnail test stay below 256 apart.
CamFrame test_picture(std::uint32_t w, std::uint32_t h) {
    // Each pixel tells its own column and row.
    CamFrame f{std::vector<std::uint8_t>(std::size_t{w} * h * 3), w, h, {}};
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            auto* p = &f.rgb[(std::size_t{y} * w + x) * 3];
            // The column is split over red and green, so columns past 255 stay readable: column
            // 280 gives red 24 and green 1, and 24 + 256 * 1 = 280.
            p[0] = static_cast<std::uint8_t>(x & 0xFF);
            p[1] = static_cast<std::uint8_t>(x >> 8);
            p[2] = static_cast<std::uint8_t>(y & 0xFF);
        }
    return f;
}

class LiveTest : public ::testing::Test {
  protected:
    // Clears ORVELLE_NO_LIVE so a value in the environment cannot switch previews off, and turns
    // system audio off so only the sources a test turns on are started.
    void SetUp() override {
        unsetenv("ORVELLE_NO_LIVE");
        script->clock = clock;
        settings.system_audio = false;
    }
    void TearDown() override { unsetenv("ORVELLE_NO_LIVE"); }

    // Runs a frame and waits for every start it began, then collects them.
    void frame(RecState state = RecState::Idle, bool editor = false, std::uint8_t cls = 0) {
        live.sync(settings, state, editor, cls);
        ASSERT_TRUE(eventually([&] { return !live.camera_starting() && !live.mic_starting(); }));
        live.sync(settings, state, editor, cls);
    }
    bool repaint_asked() const {
        // Any deadline other than none means something asked for a repaint since the last
        // forget_repaints.
        return repaint_state->deadline_ns.load() != orvelle_ui::RepaintHandle::State::none;
    }
    void forget_repaints() {
        repaint_state->deadline_ns.store(orvelle_ui::RepaintHandle::State::none);
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::shared_ptr<orvelle_ui::RepaintHandle::State> repaint_state =
        std::make_shared<orvelle_ui::RepaintHandle::State>();
    std::vector<orvelle_ui::Image> uploads;
    std::vector<ImTextureID> removed;
    std::shared_ptr<orvelle_capture::camera::CameraHub> hub =
        std::make_shared<orvelle_capture::camera::CameraHub>();
    // The fake upload returns the image's 1-based position in uploads as its texture id, so ids
    // are distinct and nonzero, and removed logs every id freed.
    Live live{hub, orvelle_ui::RepaintHandle(repaint_state),
              LiveTextures{[this](const orvelle_ui::Image& img) {
                               uploads.push_back(img);
                               return reinterpret_cast<ImTextureID>(uploads.size());
                           },
                           [this](ImTextureID t) { removed.push_back(t); }},
              fake_starters(script), clock};
    orvelle::prefs::Prefs settings;
};

// Both starts fail in the same frame, yet only the microphone's text is kept, and taking it leaves
// nothing behind.
TEST_F(LiveTest, BothErrorsInOneFrameTheMicrophoneTextWins) {
    script->fail = {{"camera", "no camera"}, {"mic", "no microphone"}};
    settings.camera = true;
    settings.microphone = true;
    frame();
    EXPECT_EQ(live.take_error(), "no microphone");
    EXPECT_EQ(live.take_error(), std::nullopt);
}

// With no camera listed, a camera that is on is neither opened nor retried:
// nothing spins and nothing toasts until a listing finds one.
TEST_F(LiveTest, NoCameraFoundStartsNoCamera) {
    // Any attempt to open the camera would fail and toast, so an empty call log and no error show
    // that no attempt was made.
    script->fail = {{"camera", "could not open the camera"}};
    settings.camera = true;
    live.set_camera_found(false);
    for (int second = 0; second < 5; ++second) {
        frame();
        EXPECT_FALSE(live.camera_starting());
        clock->advance(1s);
    }
    EXPECT_TRUE(script->of("camera").empty());
    EXPECT_EQ(live.take_error(), std::nullopt);
    live.set_camera_found(true);
    frame();
    EXPECT_EQ(script->of("camera").size(), 1u);
}

// 65 frames half a second apart cover 32 s of fake time. The gaps between tries double, 1, 2, 4,
// 8, 16 s, giving tries at 0, 1, 3, 7, 15 and 31 s, and only the first failure of the run toasts.
TEST_F(LiveTest, AFailingMicrophoneBacksOffWithOneToastAndRetriesAtOnceForAnotherDevice) {
    script->fail = {{"mic", "no microphone"}};
    settings.microphone = true;
    int toasts = 0;
    for (int half_seconds = 0; half_seconds <= 64; ++half_seconds) {
        frame();
        toasts += live.take_error().has_value();
        clock->advance(500ms);
    }
    std::vector<double> tried;
    for (const auto& c : script->of("mic"))
        tried.push_back(std::chrono::duration<double>(c.at - script->of("mic")[0].at).count());
    EXPECT_EQ(tried, (std::vector<double>{0, 1, 3, 7, 15, 31}));
    EXPECT_EQ(toasts, 1);

    // Another device: tried in this very frame, and a new failure run toasts again.
    settings.microphone_id = "usb-mic";
    // The device change brings the seventh call within this frame, even though the backoff would
    // still be waiting.
    frame();
    const auto calls = script->of("mic");
    ASSERT_EQ(calls.size(), 7u);
    EXPECT_EQ(calls.back().id, "usb-mic");
    EXPECT_EQ(live.take_error(), "no microphone");
    // Turning it off and on again also tries at once.
    settings.microphone = false;
    frame();
    settings.microphone = true;
    frame();
    EXPECT_EQ(script->of("mic").size(), 8u);
}

// failed(t) answers true only for the first failure of a run, the one to toast. may_start, polled
// in 1 s steps, finds each wait: the waits double from 1 s until 16 * 2 = 32 would pass the 30 s
// cap.
TEST_F(LiveTest, TheDelayStopsGrowingAtThirtySeconds) {
    Backoff b;
    Instant t{};
    EXPECT_TRUE(b.failed(t));
    std::vector<long> delays;
    for (int i = 0; i < 8; ++i) {
        Instant next = t;
        while (!b.may_start(next))
            next += 1s;
        delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(next - t).count());
        t = next;
        EXPECT_FALSE(b.failed(t));
    }
    EXPECT_EQ(delays, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30}));
}

// The starts are launched before no-live is switched on, so the test shows that their results are
// still gathered while nothing new starts or stops.
TEST_F(LiveTest, NoLiveStartsNothingButStillCollectsRunningStarts) {
    script->fail = {{"mic", "no microphone"}};
    settings.microphone = true;
    settings.camera = true;
    settings.system_audio = true;
    live.sync(settings, RecState::Idle, false, 0);  // starts are on their way
    setenv("ORVELLE_NO_LIVE", "", 1);
    // The three start threads have called their starters once each.
    const auto calls = [&] {
        std::lock_guard lock(script->mutex);
        return script->calls.size();
    };
    ASSERT_TRUE(eventually(
        [&] { return !live.camera_starting() && !live.mic_starting() && calls() == 3; }));
    const auto calls_before = calls();
    live.sync(settings, RecState::Idle, false, 0);
    EXPECT_EQ(live.take_error(), "no microphone");  // collected
    // Nothing starts and nothing stops, whatever changes.
    settings.camera_id = "other";
    settings.microphone_id = "other";
    // Enough fake time for any backoff to allow a retry, had retries been allowed.
    clock->advance(60s);
    live.sync(settings, RecState::Idle, false, 0);
    EXPECT_EQ(calls(), calls_before);
    // No stop at all: the camera and system sources that did start are left running despite the
    // changed ids.
    std::lock_guard lock(script->mutex);
    EXPECT_EQ(script->stops, 0);
}

TEST_F(LiveTest, NoLiveFromTheStartOpensNoDeviceAndTheHubStaysEmpty) {
    setenv("ORVELLE_NO_LIVE", "1", 1);
    settings.microphone = settings.camera = settings.system_audio = true;
    frame();
    EXPECT_TRUE(script->calls.empty());
    // No camera ran, so no frame was ever published to the hub.
    EXPECT_EQ(hub->latest(), nullptr);
    EXPECT_EQ(live.camera_texture(), std::nullopt);
}

// From 1280x720 the centre 720x720 square starts at column (1280 - 720) / 2 = 280, and each of the
// 96 output columns steps 720 / 96 = 7.5 source columns, truncated. For example, x = 95 reads
// column 280 + 712 = 992, and y = 47 reads row 352, whose blue byte is 352 & 0xFF = 96.
TEST_F(LiveTest, TheThumbnailIsThePointSampledCentreSquare) {
    settings.camera = true;
    frame();
    ASSERT_EQ(script->of("camera").size(), 1u);
    script->on_frame(test_picture(1280, 720));
    // The frame given to on_frame reaches the texture through the hub, so camera_texture uploads
    // it here as 96x96 with opaque alpha.
    ASSERT_TRUE(live.camera_texture());
    ASSERT_EQ(uploads.size(), 1u);
    const orvelle_ui::Image& img = uploads[0];
    ASSERT_EQ(img.width, 96);
    ASSERT_EQ(img.height, 96);
    for (int y : {0, 1, 47, 95})
        for (int x : {0, 1, 2, 48, 95}) {
            const int sx = 280 + x * 720 / 96, sy = y * 720 / 96;
            const auto* p = img.pixel(x, y);
            EXPECT_EQ(p[0] + 256 * p[1], sx) << x << "," << y;
            EXPECT_EQ(p[2], sy & 0xFF) << x << "," << y;
            EXPECT_EQ(p[3], 255);
        }
    EXPECT_EQ(img.pixel(0, 0)[0] + 256 * img.pixel(0, 0)[1], 280);
    // The same picture is not uploaded twice; a new one replaces the texture.
    live.camera_texture();
    EXPECT_EQ(uploads.size(), 1u);
    script->on_frame(test_picture(640, 480));
    live.camera_texture();
    EXPECT_EQ(uploads.size(), 2u);
    EXPECT_EQ(removed.size(), 1u);
    // A broken picture uploads nothing.
    hub->publish(CamFrame{{1, 2, 3}, 640, 480, {}});
    live.camera_texture();
    EXPECT_EQ(uploads.size(), 2u);
}

// The stop count is cumulative: 1 after the id change (a), 2 after the class change (b), and 3
// once Stopping stops the level-1 camera.
TEST_F(LiveTest, CameraRestartsForAnotherIdAndClassAndStopsWhileStopping) {
    settings.camera = true;
    settings.camera_id = "a";
    frame();
    script->on_frame(test_picture(64, 64));
    ASSERT_TRUE(live.camera_texture());
    settings.camera_id = "b";
    frame();
    auto calls = script->of("camera");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].id, "b");
    EXPECT_EQ(script->stops, 1);
    EXPECT_EQ(removed.size(), 1u);  // the texture went with the camera
    EXPECT_EQ(hub->latest(), nullptr);

    // The last sync argument is the camera class, passed to the starter as its level.
    frame(RecState::Idle, false, 1);  // into the camera mode: class 1
    calls = script->of("camera");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].level, 1);
    // Recording with class 0 leaves the level-1 camera running, so no start happens.
    frame(RecState::Recording, false, 0);  // a class change while recording is ignored
    EXPECT_EQ(script->of("camera").size(), 3u);
    frame(RecState::Stopping, false, 0);
    EXPECT_EQ(script->stops, 3);
    // Back in Idle the camera is wanted again and starts a fourth time.
    frame(RecState::Idle, false, 0);
    EXPECT_EQ(script->of("camera").size(), 4u);
}

// A frame asks for a repaint only while the bar shows; with an editor open the frame still reaches
// the hub for recordings.
TEST_F(LiveTest, TheCameraAsksForNoFrameWhileTheBarIsHidden) {
    settings.camera = true;
    frame();
    forget_repaints();
    script->on_frame(test_picture(8, 8));
    EXPECT_TRUE(repaint_asked());

    frame(RecState::Idle, true);  // an editor is open: the bar is hidden
    forget_repaints();
    script->on_frame(test_picture(8, 8));
    EXPECT_FALSE(repaint_asked());
    EXPECT_NE(hub->latest(), nullptr);  // recordings still get the pictures
}

TEST_F(LiveTest, TheMicrophoneMeterFollowsItsBlocksAndStopsOutsideIdle) {
    settings.microphone = true;
    frame();
    {
        std::lock_guard lock(script->mutex);
        ASSERT_TRUE(script->mic_sender);
        // Sending under the script lock keeps a concurrent stop from resetting the sender
        // mid-send. The block's peak is its largest magnitude with NaN skipped, so here 0.5.
        script->mic_sender->send(AudioBlock{{0.1f, -0.5f, NAN}, 0, 48000, 1, {}});
    }
    ASSERT_TRUE(eventually([&] { return live.mic_level() == 0.5f; }));
    // Countdown stops the mic and zeroes the meter; returning to Idle starts a second mic.
    frame(RecState::Countdown);
    EXPECT_EQ(live.mic_level(), 0.0f);
    EXPECT_EQ(script->stops, 1);
    frame(RecState::Idle);
    EXPECT_EQ(script->of("mic").size(), 2u);
}

// A meter asks for a frame only when what it draws changes: nothing in
// silence at its floor, a few frames while a sound fades; and it stops while
// an editor hides the bar.
TEST_F(LiveTest, AMeterInSilenceAsksForNoFrame) {
    settings.microphone = true;
    frame();
    // Sends under the script lock, for the same reason as the block send in the meter test above.
    auto send = [&](float peak, int blocks) {
        std::lock_guard lock(script->mutex);
        ASSERT_TRUE(script->mic_sender);
        for (int i = 0; i < blocks; ++i)
            script->mic_sender->send(AudioBlock{{peak, -peak}, 0, 48000, 1, {}});
    };
    forget_repaints();
    // The blocks are read in order: once the level is the last one's, every
    // block before it was read.
    send(0.0f, 200);
    send(1e-8f, 1);
    ASSERT_TRUE(eventually([&] { return live.mic_level() == 1e-8f; }));
    EXPECT_FALSE(repaint_asked());

    send(0.5f, 1);
    ASSERT_TRUE(eventually([&] { return live.mic_level() == 0.5f; }));
    EXPECT_TRUE(repaint_asked());
    send(0.5f, 1);  // a steady sound
    // Steps of 1e-7 around 0.5 move the level but not the drawing, so the repaint flag stays
    // clear.
    send(0.5f + 1e-7f, 1);
    ASSERT_TRUE(eventually([&] { return live.mic_level() == 0.5f + 1e-7f; }));
    forget_repaints();
    send(0.5f + 2e-7f, 1);
    ASSERT_TRUE(eventually([&] { return live.mic_level() == 0.5f + 2e-7f; }));
    EXPECT_FALSE(repaint_asked());

    // A fade to the floor changes the drawing a bounded number of times.
    float level = 1.0f;
    int changes = 0;
    for (int block = 0; block < 2000; ++block) {
        const float next = next_level(level, 0.0f);
        changes += meter_step(next) != meter_step(level);
        level = next;
    }
    EXPECT_EQ(meter_step(level), 0);
    EXPECT_LT(changes, 200);

    // Opening an editor stops the microphone, the first and only stop in this test.
    frame(RecState::Idle, true);  // an editor hides the bar
    EXPECT_EQ(script->stops, 1);
}

// A failed system meter is tried once and stays quiet through five minutes of fake time; only once
// it stops being wanted, and is wanted again, is it started a second time.
TEST_F(LiveTest, TheSystemMeterIsNotRetriedAndNeverToastsUntilItIsNoLongerWanted) {
    script->fail = {{"system", "no monitor"}};
    settings.system_audio = true;
    live.sync(settings, RecState::Idle, false, 0);
    ASSERT_TRUE(eventually([&] { return script->of("system").size() == 1; }));
    // Each poll syncs again so the failed start gets collected; the check then holds only if the
    // collection raised no error.
    ASSERT_TRUE(eventually([&] {
        live.sync(settings, RecState::Idle, false, 0);
        return script->of("system").size() == 1 && !live.take_error();
    }));
    for (int i = 0; i < 5; ++i) {
        clock->advance(60s);
        live.sync(settings, RecState::Idle, false, 0);
    }
    EXPECT_EQ(script->of("system").size(), 1u);
    EXPECT_EQ(live.take_error(), std::nullopt);
    live.sync(settings, RecState::Idle, true, 0);  // an editor opens: not wanted
    live.sync(settings, RecState::Idle, false, 0);
    ASSERT_TRUE(eventually([&] { return script->of("system").size() == 2; }));
}

// The audio starter blocks until released, so destroying the Live finds a start still running.
TEST(LiveOwnership, GoingJoinsAStartStillRunningAndStopsTheSourceItLeft) {
    auto script = std::make_shared<Script>();
    auto clock = std::make_shared<FakeClock>();
    script->clock = clock;
    std::promise<void> go;
    const std::shared_future<void> released = go.get_future().share();
    std::atomic<bool> entered{false};
    {
        // The inner scope ends every copy of the starters before use_count is checked.
        LiveStarters starters = fake_starters(script);
        starters.audio = [audio = starters.audio, released, &entered](const CaptureConfig& c,
                                                                      BlockSender sender) {
            entered = true;
            released.wait();
            return audio(c, std::move(sender));
        };
        std::optional<Live> live(
            std::in_place, std::make_shared<orvelle_capture::camera::CameraHub>(),
            orvelle_ui::RepaintHandle(), LiveTextures{}, std::move(starters), clock);
        orvelle::prefs::Prefs settings;
        settings.system_audio = false;
        settings.microphone = true;
        live->sync(settings, RecState::Idle, false, 0);
        ASSERT_TRUE(eventually([&] { return entered.load(); }));
        // The release must come from another thread, because reset blocks this one until the start
        // returns.
        std::thread release([&] { go.set_value(); });
        live.reset();  // waits for the start, then stops the source it left and its meter
        release.join();
    }
    EXPECT_EQ(script->stops, 1);
    // No thread of the Live holds its starters (and so the script) any more.
    EXPECT_EQ(script.use_count(), 1);
}

// In these four cases the level jumps up to a higher peak and otherwise falls by 0.04 per block,
// but not below the peak: 0.5 goes to 0.46, and 1 goes to 0.96.
TEST(LiveLevels, RiseAtOnceAndFallSlowly) {
    struct Case {
        float level, peak, want;
    } cases[] = {{0, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, {0.5f, 0, 0.46f}, {1, 0.5f, 0.96f}};
    for (auto c : cases)
        EXPECT_NEAR(next_level(c.level, c.peak), c.want, 1e-6) << c.level << " " << c.peak;
    EXPECT_EQ(block_peak({}), 0.0f);
    // NaN is skipped and magnitude counts, so -0.25 beats 0.125.
    EXPECT_EQ(block_peak({NAN, -0.25f, 0.125f}), 0.25f);
}

}  // namespace
