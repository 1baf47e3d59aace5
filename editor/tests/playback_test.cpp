// Resampling and channel layouts of the editor's sound, and the playback
// clock of play, seek and the frame on a fake clock.

#include "orvelle_editor/playback.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "fake_clock.hpp"
#include "fake_output.hpp"
#include "orvelle_editor/editor_state.hpp"

namespace {

using editor_test::clip;
using editor_test::FakeClock;
using orvelle_core::project::Project;
using orvelle_editor::EditorState;
using namespace orvelle_editor::playback;

// 48 kHz stereo: a sine of `hz` on the left, its negation on the right.
std::vector<float> sine(std::size_t frames, double hz) {
    std::vector<float> v;
    for (std::size_t i = 0; i < frames; ++i) {
        const auto s = static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * i / 48000.0));
        v.push_back(s);
        v.push_back(-s);
    }
    return v;
}

TEST(Resampler, FramesPerChunkAndChunkBorders) {
    struct Case {
        std::uint32_t rate;
        std::size_t per_chunk;
    };
    for (const Case c : {Case{44100, 4410}, Case{96000, 9600}, Case{48000, 4800}}) {
        SCOPED_TRACE(c.rate);
        constexpr std::size_t chunks = 20;
        const std::vector<float> whole = sine(chunks * kChunkFrames, 1000.0);

        std::vector<float> in_one;
        Resampler(c.rate).run(whole, 2, in_one);

        Resampler chunked(c.rate);
        std::vector<float> in_chunks;
        for (std::size_t k = 0; k < chunks; ++k) {
            const std::size_t before = in_chunks.size();
            chunked.run(std::span(whole).subspan(k * kChunkFrames * 2, kChunkFrames * 2), 2,
                        in_chunks);
            // After the first chunk every chunk gives its share, give or
            // take a frame; the first lacks what lies past its last frame.
            const std::size_t got = (in_chunks.size() - before) / 2;
            EXPECT_LE(got, c.per_chunk + 1);
            EXPECT_GE(got + (k == 0 ? 2 : 1), c.per_chunk);
        }
        // On average the share: short only by what waits for the next chunk.
        const std::size_t frames = in_chunks.size() / 2;
        EXPECT_LE(frames, chunks * c.per_chunk);
        EXPECT_GE(frames + 2, chunks * c.per_chunk);
        ASSERT_EQ(in_chunks.size(), in_one.size());
        double worst = 0.0;
        for (std::size_t i = 0; i < in_one.size(); ++i)
            worst = std::max(worst, static_cast<double>(std::abs(in_one[i] - in_chunks[i])));
        EXPECT_LE(worst, 1e-6);
    }
}

TEST(Resampler, CarriesTheLastFrameIntoTheNextChunk) {
    // Step 1.5: the second chunk starts half a frame before its first frame,
    // on the carried last frame of the first.
    Resampler r(32000);
    std::vector<float> out;
    r.run(std::vector<float>{1, 1, 2, 2, 3, 3, 4, 4}, 1, out);
    EXPECT_EQ(out, (std::vector<float>{1, 2.5}));
    out.clear();
    r.run(std::vector<float>{5, 5, 6, 6, 7, 7, 8, 8}, 1, out);
    EXPECT_EQ(out, (std::vector<float>{4, 5.5, 7}));
}

TEST(Playback, ChannelLayouts) {
    struct Case {
        std::uint16_t channels;
        std::vector<float> frame;
    };
    for (const auto& c :
         {Case{1, {0.5f}}, Case{2, {0.25f, 0.75f}}, Case{4, {0.25f, 0.75f, 0.0f, 0.0f}},
          Case{6, {0.25f, 0.75f, 0.0f, 0.0f, 0.0f, 0.0f}}}) {
        std::vector<float> out;
        put_frame(0.25f, 0.75f, c.channels, out);
        EXPECT_EQ(out, c.frame) << c.channels << " channels";
    }
}

TEST(Playback, StartFrames) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(start_frame(1500.0), 72000u);
    EXPECT_EQ(start_frame(0.01), 0u);  // floor(0.48)
    EXPECT_EQ(start_frame(-20.0), 0u);
    EXPECT_EQ(start_frame(std::nan("")), 0u);
    EXPECT_EQ(start_frame(inf), 0u);
    EXPECT_EQ(start_frame(-inf), 0u);
    EXPECT_EQ(start_frame(1e300), std::numeric_limits<std::uint64_t>::max());
}

// --- The editor's playback clock -----------------------------------------------

// An editor on `slices`, its sound going to a fake output when `device` is given.
EditorState editor_with(std::vector<orvelle_core::project::Slice> slices,
                        std::shared_ptr<FakeClock> clock,
                        std::shared_ptr<editor_test::FakeDevice> device = nullptr) {
    Project p;
    p.scene.slices = std::move(slices);
    auto options = editor_test::with_clock(std::move(clock));
    options.audio_output = device ? editor_test::fake_output(device) : OutputFactory{};
    return EditorState::with_project(std::move(p), {}, "/tmp/none.orvelle", std::move(options));
}

TEST(PlaybackClock, PlayStartsAtTheEffectivePlayhead) {
    auto clock = std::make_shared<FakeClock>();
    // Editing time: a 0-1000, b (off) 1000-3000, c 3000-4000.
    auto editor = editor_with(
        {clip("a", 0, 1000), clip("b", 1000, 3000, 1.0, true), clip("c", 3000, 4000)}, clock);

    // Inside the switched-off clip: the sound starts where c does.
    editor.seek(1500);
    editor.play();
    ASSERT_TRUE(editor.playing);
    EXPECT_EQ(editor.anchor_ms, 1000.0);
    EXPECT_EQ(editor.anchor_time, clock->now());
    EXPECT_EQ(editor.playhead, 1500);
    editor.stop_playback();

    // At the last millisecond (and past it): from the start.
    for (const double at : {3999.0, 3999.5, 4000.0}) {
        editor.seek(at);
        editor.play();
        EXPECT_EQ(editor.playhead, 0.0) << at;
        EXPECT_EQ(editor.anchor_ms, 0.0) << at;
        editor.stop_playback();
    }
    editor.seek(3998.5);
    editor.play();
    EXPECT_EQ(editor.playhead, 3998.5);
    EXPECT_EQ(editor.anchor_ms, 1998.5);
}

TEST(PlaybackClock, NothingToPlay) {
    auto clock = std::make_shared<FakeClock>();
    auto device = std::make_shared<editor_test::FakeDevice>();
    for (auto slices : {std::vector<orvelle_core::project::Slice>{},
                        std::vector{clip("a", 0, 1000, 1.0, true), clip("b", 2000, 2000)}}) {
        auto editor = editor_with(slices, clock, device);
        editor.play();
        EXPECT_FALSE(editor.playing);
        EXPECT_FALSE(editor.anchor_time);
        EXPECT_FALSE(editor.audio);
        EXPECT_FALSE(editor.advance_playback());
    }
    EXPECT_EQ(device->opened, 0);
}

TEST(PlaybackClock, TimerClockAndTheEnd) {
    auto clock = std::make_shared<FakeClock>();
    auto device = std::make_shared<editor_test::FakeDevice>();
    // a 0-2000 (at double speed: 1000 ms long), b (off) 1000-2000, c 2000-3000.
    auto editor = editor_with(
        {clip("a", 0, 2000, 2.0), clip("b", 5000, 6000, 1.0, true), clip("c", 2000, 3000)}, clock,
        device);
    editor.play();
    // The project has no sound: the output is opened, nothing plays, and the
    // clock runs on the timer.
    ASSERT_TRUE(editor.audio);
    EXPECT_FALSE(editor.audio_clock);
    EXPECT_EQ(editor.audio->running_feeders(), 0);

    clock->advance_ms(400);
    EXPECT_TRUE(editor.advance_playback());
    EXPECT_DOUBLE_EQ(editor.playhead, 400);
    // Effective 1500 lies in c, after the switched-off b.
    clock->advance_ms(1100);
    editor.advance_playback();
    EXPECT_DOUBLE_EQ(editor.playhead, 2500);

    // Double speed from an anchor taken now.
    editor.playback_rate = 2.0;
    editor.anchor_time = clock->now();
    editor.anchor_ms = 1500;
    clock->advance_ms(100);
    editor.advance_playback();
    EXPECT_DOUBLE_EQ(editor.playhead, 2700);

    // A clock going backwards counts as no time.
    editor.anchor_time = clock->now() + std::chrono::seconds(5);
    editor.advance_playback();
    EXPECT_DOUBLE_EQ(editor.playhead, 2500);

    // The end of the output: the playhead at the timeline's end (3000, after
    // the effective length of 2000), everything back to rest.
    editor.anchor_time = clock->now();
    clock->advance_ms(300);
    EXPECT_TRUE(editor.advance_playback());
    EXPECT_EQ(editor.playhead, 3000);
    EXPECT_FALSE(editor.playing);
    EXPECT_FALSE(editor.audio_clock);
    EXPECT_FALSE(editor.anchor_time);
    EXPECT_EQ(editor.playback_rate, 1.0);
    EXPECT_TRUE(device->corked);
    EXPECT_FALSE(editor.advance_playback());
}

TEST(PlaybackClock, SeekPausedMovesOnlyThePlayhead) {
    auto clock = std::make_shared<FakeClock>();
    auto device = std::make_shared<editor_test::FakeDevice>();
    auto editor = editor_with({clip("a", 0, 4000)}, clock, device);
    editor.seek(std::nan(""));
    EXPECT_EQ(editor.playhead, 0);
    editor.seek(2500);
    EXPECT_EQ(editor.playhead, 2500);
    EXPECT_FALSE(editor.anchor_time);
    EXPECT_EQ(device->opened, 0);

    // Playing, a seek re-anchors there now.
    editor.play();
    clock->advance_ms(700);
    editor.seek(1000);
    EXPECT_EQ(editor.anchor_ms, 1000);
    EXPECT_EQ(editor.anchor_time, clock->now());
    clock->advance_ms(10);
    editor.advance_playback();
    EXPECT_DOUBLE_EQ(editor.playhead, 1010);
}

TEST(PlaybackClock, EditsWhilePlayingReanchorAtThePlayhead) {
    auto clock = std::make_shared<FakeClock>();
    auto editor = editor_with({clip("a", 0, 4000), clip("b", 4000, 8000)}, clock);
    editor.play();
    clock->advance_ms(3000);
    editor.advance_playback();
    ASSERT_DOUBLE_EQ(editor.playhead, 3000);
    // Switching off the first clip moves what plays; the playhead stays and
    // the clock goes on from it.
    editor.edit([](Project& p) { p.scene.slices.edit()[0].disabled = true; });
    editor.edit([](Project& p) { p.name = "renamed"; });
    EXPECT_TRUE(editor.restart_wanted);
    editor.restart_audio_if_wanted();
    EXPECT_FALSE(editor.restart_wanted);
    EXPECT_EQ(editor.anchor_ms, 0.0);  // inside a, now off: b's start
    clock->advance_ms(500);
    editor.advance_playback();
    EXPECT_DOUBLE_EQ(editor.playhead, 4500);
}

}  // namespace
