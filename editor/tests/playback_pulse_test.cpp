// The editor's sound on the private PulseAudio server of the test run: what
// plays is recorded from the null sink's monitor, its times on the same
// monotonic clock as the editor's.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_clock.hpp"
#include "orvelle_audio/capture.hpp"
#include "orvelle_audio/device_layer.hpp"
#include "orvelle_editor/editor_state.hpp"
#include "orvelle_editor/playback.hpp"
#include "orvelle_engine/sfx.hpp"
#include "orvelle_support/start_clock.hpp"
#include "orvelle_testing/services.hpp"

namespace {

using namespace std::chrono_literals;
using orvelle_audio::capture::AudioBlock;
using orvelle_audio::capture::AudioCapture;
using orvelle_core::project::Project;
using orvelle_editor::EditorState;
using namespace orvelle_editor::playback;

// Records the default output's monitor from now on.
struct Monitor {
    orvelle_support::SharedStartClock clock = orvelle_support::start_clock_now();
    orvelle_support::channel::Receiver<AudioBlock> rx;
    std::optional<AudioCapture> capture;

    Monitor() {
        auto [tx, receiver] = orvelle_support::channel::unbounded<AudioBlock>();
        rx = std::move(receiver);
        orvelle_audio::capture::CaptureConfig config;
        config.system_audio = true;
        config.system_device = orvelle_audio::device_layer::pulse_layer()->default_output_monitor();
        auto started = AudioCapture::start(config, clock, std::move(tx));
        EXPECT_TRUE(started) << started.error();
        if (started)
            capture.emplace(std::move(*started));
    }

    // The blocks that arrive until `until` ns on the clock have been covered.
    std::vector<AudioBlock> until(std::uint64_t until_ns) {
        std::vector<AudioBlock> blocks;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto b = rx.recv_for(200ms);
            if (!b)
                continue;
            blocks.push_back(std::move(*b));
            const AudioBlock& last = blocks.back();
            const std::uint64_t frames = last.samples.size() / last.channels;
            if (last.time_ns + frames * 1'000'000'000 / last.sample_rate >= until_ns)
                break;
        }
        return blocks;
    }

    std::uint64_t now_ns() const { return clock->elapsed_ns(); }
};

// Times (ns on the monitor's clock) of the samples louder than `level`.
std::vector<std::uint64_t> loud(const std::vector<AudioBlock>& blocks, float level) {
    std::vector<std::uint64_t> times;
    for (const AudioBlock& b : blocks)
        for (std::size_t i = 0; i < b.samples.size(); ++i)
            if (std::abs(b.samples[i]) > level)
                times.push_back(b.time_ns + (i / b.channels) * 1'000'000'000 / b.sample_rate);
    return times;
}

// Runs of samples louder than `level` separated by at least 50 ms of quieter
// ones, counted in samples (block stamps jitter with their delivery).
std::size_t bursts(const std::vector<AudioBlock>& blocks, float level) {
    std::size_t count = 0;
    std::optional<std::uint64_t> last;  // frame of the last loud sample
    std::uint64_t frame = 0;
    for (const AudioBlock& b : blocks) {
        const std::uint64_t gap = b.sample_rate / 20;
        for (std::size_t i = 0; i < b.samples.size(); ++i) {
            const std::uint64_t f = frame + i / b.channels;
            if (std::abs(b.samples[i]) > level) {
                if (!last || f > *last + gap)
                    ++count;
                last = f;
            }
        }
        frame += b.samples.size() / b.channels;
    }
    return count;
}

double ms_between(std::uint64_t a, std::uint64_t b) {
    return (static_cast<double>(a) - static_cast<double>(b)) / 1e6;
}

TEST(PulsePlayback, ToneIsHeardWhenTheClockPassesItAndStopSilences) {
    ORVELLE_NEEDS_SERVICE(pulse);
    Monitor monitor;
    ASSERT_TRUE(monitor.capture);
    auto audio = AudioPlayback::new_(pulse_output());
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->sample_rate(), 48000u);
    EXPECT_EQ(audio->channels(), 2u);

    // A 1 kHz tone from 1.0 s to 2.0 s.
    audio->play_render(
        [](std::uint64_t start, std::size_t frames) {
            std::vector<float> v;
            for (std::uint64_t f = start; f < start + frames; ++f) {
                const float s =
                    f >= 48000 && f < 96000
                        ? 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * f / 48.0))
                        : 0.0f;
                v.insert(v.end(), {s, s});
            }
            return v;
        },
        0.0);
    // The editor's clock, read as its frame would: when it passes 1.0 s, and
    // at 1.5 s the stop.
    auto position_ms = [&] { return audio->played() / 2.0 / 48.0; };
    std::optional<std::uint64_t> passed;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (position_ms() < 1500.0 && std::chrono::steady_clock::now() < deadline) {
        if (!passed && position_ms() >= 1000.0)
            passed = monitor.now_ns();
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(passed) << "the clock did not move";
    const std::uint64_t underruns = audio->underruns();
    audio->stop();
    const std::uint64_t stopped = monitor.now_ns();
    const auto heard = monitor.until(stopped + 400'000'000);
    const auto times = loud(heard, 0.1f);
    ASSERT_FALSE(times.empty()) << "no tone in the monitor";
    EXPECT_EQ(bursts(heard, 0.1f), 1u);
    EXPECT_LT(std::abs(ms_between(times.front(), *passed)), 60.0)
        << "onset " << times.front() << " clock " << *passed;
    EXPECT_LT(ms_between(times.back(), stopped), 60.0);
    // The tone was cut, not played to its end.
    EXPECT_LT(ms_between(times.back(), times.front()), 700.0);
    EXPECT_GT(audio->played(), 0u);
    std::printf("onset - clock %.1f ms, last sound - stop %.1f ms, underruns %llu\n",
                ms_between(times.front(), *passed), ms_between(times.back(), stopped),
                static_cast<unsigned long long>(underruns));
}

// An editor on a 5 s clip with click sounds at 0.5 s, sound on the server.
EditorState clicking_editor(double master_volume) {
    Project p;
    p.scene.slices = {editor_test::clip("a", 0, 5000)};
    p.config.audio.volume = master_volume;
    p.config.audio.click_sounds = true;
    orvelle_core::input::InputLog log;
    log.clicks.push_back({.t = 500.0, .down = true});
    return EditorState::with_project(std::move(p), std::move(log), "/tmp/none.orvelle");
}

TEST(PulsePlayback, PreviewPlaysOneClickAndSeekingWhilePausedNothing) {
    ORVELLE_NEEDS_SERVICE(pulse);
    ASSERT_FALSE(orvelle_engine::sfx::load_set("click", "soft").variants.empty());
    for (const double master : {0.5, 0.0}) {
        SCOPED_TRACE(master);
        Monitor monitor;
        ASSERT_TRUE(monitor.capture);
        auto editor = clicking_editor(master);
        editor.preview_sound("click", "soft", 1.0);
        ASSERT_TRUE(editor.audio);
        // A null sink that was idle may take a second or two to start a new
        // stream; the clock waits with it.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (editor.audio->played() < 48000 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        const auto previewed = monitor.until(monitor.now_ns() + 300'000'000);
        EXPECT_EQ(bursts(previewed, 0.01f), master > 0 ? 1u : 0u);

        // Paused, a seek to the click plays nothing.
        editor.seek(400);
        const auto after_seek = loud(monitor.until(monitor.now_ns() + 500'000'000), 0.001f);
        EXPECT_TRUE(after_seek.empty());
        EXPECT_FALSE(editor.playing);
    }
}

TEST(PulsePlayback, EditWhilePlayingRestartsTheSoundAtThePlayhead) {
    ORVELLE_NEEDS_SERVICE(pulse);
    Monitor monitor;
    ASSERT_TRUE(monitor.capture);
    auto editor = clicking_editor(0.5);
    editor.play();
    ASSERT_TRUE(editor.audio_clock);
    // Before the click an edit restarts the sound at the playhead: the click
    // comes once, 0.5 s after the start.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (editor.playhead < 200.0 && std::chrono::steady_clock::now() < deadline) {
        editor.advance_playback();
        std::this_thread::sleep_for(1ms);
    }
    const double before = editor.playhead;
    editor.edit([](Project& p) { p.name = "edited"; });
    editor.restart_audio_if_wanted();
    editor.advance_playback();
    EXPECT_GE(editor.playhead, before);
    EXPECT_LT(editor.playhead, before + 30.0);
    std::optional<std::uint64_t> passed;
    while (editor.playing && editor.playhead < 800.0 &&
           std::chrono::steady_clock::now() < deadline) {
        editor.advance_playback();
        if (!passed && editor.playhead >= 500.0)
            passed = monitor.now_ns();
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(passed);
    editor.stop_playback();
    const auto heard = monitor.until(monitor.now_ns() + 200'000'000);
    const auto times = loud(heard, 0.01f);
    ASSERT_EQ(bursts(heard, 0.01f), 1u);
    EXPECT_LT(std::abs(ms_between(times.front(), *passed)), 60.0);
}

TEST(PulsePlayback, NoServerMeansNoOutputAndTheTimerClock) {
    ORVELLE_NEEDS_SERVICE(pulse);
    const std::string server = orvelle_testing::address(orvelle_testing::pulse);
    ASSERT_EQ(setenv("PULSE_SERVER", "unix:/nonexistent/orvelle/native", 1), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(AudioPlayback::new_(pulse_output()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);

    auto editor = clicking_editor(0.5);
    editor.play();
    EXPECT_TRUE(editor.playing);
    EXPECT_FALSE(editor.audio);
    EXPECT_FALSE(editor.audio_clock);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (editor.playhead == 0.0 && std::chrono::steady_clock::now() < deadline) {
        editor.advance_playback();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_GT(editor.playhead, 0.0);
    setenv("PULSE_SERVER", server.c_str(), 1);
}

}  // namespace
