// The feeder thread against the sample queue and the output, and the editor's
// clock while sound plays, on a fake output the test drives.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_clock.hpp"
#include "fake_output.hpp"
#include "orvelle_editor/editor_state.hpp"
#include "orvelle_editor/playback.hpp"

namespace {

using editor_test::eventually;
using editor_test::FakeClock;
using editor_test::FakeDevice;
using orvelle_core::project::Project;
using orvelle_editor::EditorState;
using namespace orvelle_editor::playback;

// A source of frames that all hold `value`.
Render constant(float value) {
    return [value](std::uint64_t, std::size_t frames) {
        return std::vector<float>(frames * 2, value);
    };
}

bool all_equal(const std::vector<float>& samples, float value) {
    return std::all_of(samples.begin(), samples.end(), [&](float s) { return s == value; });
}

TEST(Feeder, KeepsAboutSixTenthsOfASecondQueued) {
    auto device = std::make_shared<FakeDevice>();
    device->format = {44100, 1};
    auto audio = AudioPlayback::new_(editor_test::fake_output(device));
    ASSERT_TRUE(audio);
    audio->play_render(constant(0.5f), 0.0);
    EXPECT_FALSE(device->corked);
    const std::size_t enough = 44100 * 6 / 10;
    ASSERT_TRUE(eventually([&] { return audio->queued().size() >= enough; }));
    // It stops within one chunk of the mark (4410 samples of 44.1 kHz mono)
    // and goes on as the output takes.
    EXPECT_LT(audio->queued().size(), enough + 4411);
    EXPECT_TRUE(all_equal(device->take(10000), 0.5f));
    EXPECT_EQ(audio->played(), 10000u);
    ASSERT_TRUE(eventually([&] { return audio->queued().size() >= enough; }));
    EXPECT_EQ(audio->underruns(), 0u);
}

TEST(Feeder, NoSampleOfASupersededRunEntersTheQueue) {
    auto device = std::make_shared<FakeDevice>();
    auto audio = AudioPlayback::new_(editor_test::fake_output(device));
    ASSERT_TRUE(audio);

    // The first run's feeder stops with its first chunk made, before it
    // appends it, until the next play has begun.
    std::promise<void> paused;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> once{false};
    audio->before_append = [&, released] {
        if (!once.exchange(true)) {
            paused.set_value();
            released.wait();
        }
    };
    audio->play_render(constant(0.25f), 0.0);
    paused.get_future().wait();
    const std::uint64_t first = audio->generation();

    std::thread next([&] {
        audio->before_append = nullptr;
        audio->play_render(constant(0.5f), 0.0);
    });
    ASSERT_TRUE(eventually([&] { return audio->generation() != first; }));
    release.set_value();
    next.join();

    EXPECT_EQ(audio->running_feeders(), 1);
    ASSERT_TRUE(eventually([&] { return audio->queued().size() >= 9600; }));
    EXPECT_TRUE(all_equal(audio->queued(), 0.5f));
}

TEST(Feeder, PlayTwiceLeavesOneFeederAndStopEmptiesTheQueue) {
    auto device = std::make_shared<FakeDevice>();
    auto audio = AudioPlayback::new_(editor_test::fake_output(device));
    ASSERT_TRUE(audio);
    audio->play_render(constant(0.25f), 0.0);
    audio->play_render(constant(0.5f), 0.0);
    EXPECT_EQ(audio->running_feeders(), 1);
    ASSERT_TRUE(eventually([&] { return audio->queued().size() >= 28800; }));
    EXPECT_TRUE(all_equal(audio->queued(), 0.5f));
    device->take(4800);
    EXPECT_EQ(audio->played(), 4800u);

    const int flushes = device->flushes;
    audio->stop();
    EXPECT_TRUE(audio->queued().empty());
    EXPECT_EQ(audio->running_feeders(), 0);
    EXPECT_TRUE(device->corked);
    EXPECT_GT(device->flushes, flushes);
    EXPECT_EQ(audio->played(), 4800u);  // kept until the next play
    // Stopped: the output gets silence, the clock stands.
    EXPECT_TRUE(all_equal(device->take(100), 0.0f));
    EXPECT_EQ(audio->played(), 4800u);
}

// Takes `samples` as the output would, waiting for the feeder each time the
// queue runs low, so that no zero is taken.
void hear(FakeDevice& device, const AudioPlayback& audio, std::size_t samples) {
    while (samples > 0) {
        const std::size_t n = std::min<std::size_t>(samples, 9600);
        ASSERT_TRUE(eventually([&] { return audio.queued().size() >= n; }));
        device.take(n);
        samples -= n;
    }
}

// An editor on a 10 s clip whose soundtrack is silent until a click at 9 s,
// its sound on `device`.
EditorState silent_editor(std::shared_ptr<FakeClock> clock, std::shared_ptr<FakeDevice> device) {
    Project p;
    p.scene.slices = {editor_test::clip("a", 0, 10000)};
    p.config.audio.click_sounds = true;
    orvelle_core::input::InputLog log;
    log.clicks.push_back({.t = 9000.0, .down = true});
    auto options = editor_test::with_clock(std::move(clock));
    options.audio_output = editor_test::fake_output(std::move(device));
    return EditorState::with_project(std::move(p), std::move(log), "/tmp/none.orvelle",
                                     std::move(options));
}

TEST(AudioClock, FollowsWhatWasHeardAndSurvivesEdits) {
    auto clock = std::make_shared<FakeClock>();
    auto device = std::make_shared<FakeDevice>();
    auto editor = silent_editor(clock, device);
    editor.play();
    ASSERT_TRUE(editor.audio);
    ASSERT_TRUE(editor.audio_clock);

    // The timer says 10 s, the sound 3 s: the sound wins.
    clock->advance_ms(10000);
    hear(*device, *editor.audio, 3 * 96000);
    editor.advance_playback();
    EXPECT_DOUBLE_EQ(editor.playhead, 3000);

    // Edits in one frame restart the sound once, at the playhead.
    const std::uint64_t run = editor.audio->generation();
    editor.edit([](Project& p) { p.name = "one"; });
    editor.edit_keyed("volume", [](Project& p) { p.config.audio.volume = 0.7; });
    editor.edit_keyed("volume", [](Project& p) { p.config.audio.volume = 0.8; });
    editor.restart_audio_if_wanted();
    EXPECT_EQ(editor.audio->generation(), run + 2);  // one stop, one play
    EXPECT_TRUE(editor.audio_clock);
    EXPECT_EQ(editor.anchor_ms, 3000);
    editor.advance_playback();
    EXPECT_DOUBLE_EQ(editor.playhead, 3000);
    hear(*device, *editor.audio, 96000 / 2);
    editor.advance_playback();
    EXPECT_DOUBLE_EQ(editor.playhead, 3500);

    // A failed stream: the clock goes on on the timer, from the anchor.
    device->alive = false;
    editor.advance_playback();
    EXPECT_DOUBLE_EQ(editor.playhead, 3000);
    clock->advance_ms(250);
    editor.advance_playback();
    EXPECT_DOUBLE_EQ(editor.playhead, 3250);
    // The next play opens the output again.
    editor.stop_playback();
    editor.play();
    EXPECT_EQ(device->opened, 2);
    EXPECT_TRUE(editor.audio_clock);
}

// A soundtrack whose whole files take until the test lets them: not ready
// before, and after only when `found`.
struct HeldSound final : orvelle_editor::AudioAnalysis {
    explicit HeldSound(bool f) : found(f) {}
    std::expected<std::vector<float>, std::string> levels(const std::filesystem::path&,
                                                          const Project&) override {
        return std::unexpected("none");
    }
    std::optional<std::vector<orvelle_core::pace::Range>> speech(const std::filesystem::path&,
                                                                 const Project&) override {
        return std::nullopt;
    }
    bool sound_ready(const std::filesystem::path&, const Project&) override { return ready; }
    void prepare_sound(const std::filesystem::path&, const Project&,
                       std::stop_token stop) override {
        ++preparations;
        on_caller = std::this_thread::get_id() == caller;
        std::unique_lock lock(mutex);
        // On the caller's thread nothing could release it: it returns at once.
        changed.wait(lock, stop, [&] { return released || on_caller; });
        stopped = stop.stop_requested();
        ready = released && found;
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }

    const bool found;
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> preparations{0};
    std::atomic<bool> on_caller{false};
    std::atomic<bool> stopped{false};
    std::atomic<bool> ready{false};
    std::mutex mutex;
    std::condition_variable_any changed;
    bool released = false;
};

TEST(AudioClock, SoundThatIsPreparedStartsAtThePictureOnceItIsReady) {
    // Found: the files were worked out. Not found: the preparation ended
    // without them, and the build reads them itself.
    for (const bool found : {true, false}) {
        SCOPED_TRACE(found);
        auto clock = std::make_shared<FakeClock>();
        auto device = std::make_shared<FakeDevice>();
        auto editor = silent_editor(clock, device);
        auto sound = std::make_shared<HeldSound>(found);
        editor.analysis = sound;
        editor.seek(1000);
        editor.play();
        ASSERT_TRUE(eventually([&] { return sound->preparations == 1; }));
        EXPECT_FALSE(sound->on_caller);
        EXPECT_FALSE(editor.audio_clock);
        EXPECT_EQ(editor.audio->running_feeders(), 0);

        // The picture plays on the timer meanwhile.
        clock->advance_ms(400);
        editor.advance_playback();
        EXPECT_DOUBLE_EQ(editor.playhead, 1400);

        // Then the sound starts where the picture is, and leads the clock.
        sound->release();
        ASSERT_TRUE(eventually([&] {
            editor.advance_playback();
            return editor.audio_clock;
        }));
        EXPECT_EQ(editor.anchor_ms, 1400);
        EXPECT_EQ(editor.audio->running_feeders(), 1);
        hear(*device, *editor.audio, 96000 / 2);
        editor.advance_playback();
        EXPECT_DOUBLE_EQ(editor.playhead, 1900);
        EXPECT_EQ(sound->preparations, 1);
        EXPECT_FALSE(sound->stopped);
    }
}

TEST(AudioClock, ClosingTheEditorStopsThePreparation) {
    auto clock = std::make_shared<FakeClock>();
    auto device = std::make_shared<FakeDevice>();
    auto sound = std::make_shared<HeldSound>(true);
    {
        auto editor = silent_editor(clock, device);
        editor.analysis = sound;
        editor.play();
        ASSERT_TRUE(eventually([&] { return sound->preparations == 1; }));
    }
    ASSERT_TRUE(eventually([&] { return sound->stopped.load(); }));
    EXPECT_FALSE(sound->ready);
}

TEST(AudioClock, DoubleSpeedRunsOnTheTimer) {
    auto clock = std::make_shared<FakeClock>();
    auto device = std::make_shared<FakeDevice>();
    auto editor = silent_editor(clock, device);
    editor.playback_rate = 2.0;
    editor.play();
    EXPECT_FALSE(editor.audio_clock);
    EXPECT_EQ(editor.audio->running_feeders(), 1);  // the sound plays at normal speed
    clock->advance_ms(1000);
    editor.advance_playback();
    EXPECT_DOUBLE_EQ(editor.playhead, 2000);
}

TEST(Preview, StopsPlayingKeepsThePlayheadAndPlaysFromZero) {
    auto clock = std::make_shared<FakeClock>();
    auto device = std::make_shared<FakeDevice>();
    auto editor = silent_editor(clock, device);
    editor.seek(1200);
    editor.play();
    const std::uint64_t run = editor.audio->generation();
    editor.preview_sound("click", "no such style", 1.0);
    EXPECT_FALSE(editor.playing);
    EXPECT_FALSE(editor.audio_clock);
    EXPECT_FALSE(editor.anchor_time);
    EXPECT_EQ(editor.playhead, 1200);
    // An empty set plays silence: a run of its own, fed.
    EXPECT_GT(editor.audio->generation(), run);
    EXPECT_EQ(editor.audio->running_feeders(), 1);
    EXPECT_FALSE(device->corked);
    editor.play();
    EXPECT_EQ(editor.anchor_ms, 1200);
}

}  // namespace
