/*
 * Tests the mixer's Soundtrack, which lays project slices end to end on a 48 kHz timeline and
 * mixes lane sources, music plays, hits and speech ducking through a soft limiter into interleaved
 * stereo blocks. It also tests the export PCM sources. The Ramp lane source makes expected samples
 * a closed formula: each sample is its source frame position times kScale. Ramp also logs each
 * read, so tests can see whether the mixer skipped a lane. Helpers build slices, projects,
 * constant PCM and single-lane lists. render(first_frame, frames) returns 2 × frames floats, which
 * the tests index as out[2 * n] for the left channel.
 */
#include "orvelle_engine/audio_mix.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "orvelle_engine/soundtrack.hpp"

namespace mix = orvelle_engine::audio_mix;
namespace exp_ = orvelle_engine::export_;
using orvelle_core::project::Project;
using orvelle_core::project::Slice;

namespace {

// Even at source frame 96000 a ramp sample is only 0.0096, far inside the ±0.9 band that
// soft_limit passes unchanged, so expected values need no limiter.
constexpr double kScale = 1e-7;  // source value per source frame: stays below the limiter

// A lane source whose value is its position in 48 kHz frames (times kScale),
// left and right apart, so any interpolation of it is exact; it counts reads.
struct Ramp final : mix::PcmSource {
    // Every read call appends (source_ms, frames), so a test can check whether the mixer read this
    // lane at all.
    std::shared_ptr<std::vector<std::pair<double, std::size_t>>> reads =
        std::make_shared<std::vector<std::pair<double, std::size_t>>>();
    std::vector<float> read(double source_ms, std::size_t frames) override {
        reads->emplace_back(source_ms, frames);
        std::vector<float> out(2 * frames);
        for (std::size_t i = 0; i < frames; ++i) {
            // The position is in 48 kHz source frames: source_ms 1000 and i 3 give 48003, so the
            // left sample is 0.0048003.
            const double pos = source_ms * 48.0 + static_cast<double>(i);
            out[2 * i] = static_cast<float>(pos * kScale);
            out[2 * i + 1] = static_cast<float>(-pos * kScale);
        }
        return out;
    }
};

// Start and end are source times in ms, and speed becomes time_scale.
Slice slice(double start, double end, double speed = 1.0, double volume = 1.0,
            bool freeze = false) {
    Slice s;
    s.source_start_ms = start, s.source_end_ms = end, s.time_scale = speed;
    s.volume = volume, s.freeze = freeze;
    return s;
}

Project project(std::vector<Slice> slices) {
    Project p;
    p.scene.slices = std::move(slices);
    return p;
}

// Holds frames stereo frames, every sample set to value.
mix::SharedPcm constant(std::size_t frames, float value) {
    return std::make_shared<const std::vector<float>>(2 * frames, value);
}

// The pointer written through out stays usable while the returned lane, or a Soundtrack it was
// moved into, keeps the Ramp alive.
std::vector<mix::Lane> ramp_lane(float gain, Ramp** out = nullptr) {
    auto ramp = std::make_unique<Ramp>();
    if (out)
        *out = ramp.get();
    std::vector<mix::Lane> lanes;
    lanes.push_back({std::move(ramp), gain});
    return lanes;
}

}  // namespace

// The first slice covers 1000 source ms at speed 2, so it lasts 500 ms. The reversed 5000→4000
// slice adds no time, so the third slice also starts at 500.
TEST(Soundtrack, SliceStartsFollowTheClipLengths) {
    auto track = mix::Soundtrack::new_(
        project({slice(0, 1000, 2), slice(5000, 4000), slice(0, 300, 0.0, 1, true)}), {});
    EXPECT_EQ(track.slice_starts(), (std::vector<double>{0, 500, 500}));
}

// Speed 0.04 is silent and 0.05 is heard, so the lower audible speed limit lies between those two.
TEST(Soundtrack, LanesAtEachSpeed) {
    const struct {
        double speed;
        bool heard;
    } cases[] = {{0.04, false}, {0.05, true}, {0.5, true}, {1.0, true}, {2.0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speed);
        const double src0 = 1000.0;
        auto track = mix::Soundtrack::new_(project({slice(src0, src0 + 2000)}), ramp_lane(0.5f));
        // Every speed other than 1 gets a 200 ms slice. At speed 0.05 that lasts 4000 ms and at
        // speed 2 it lasts 100 ms, which is still longer than the 1600 frames rendered.
        if (c.speed != 1.0)
            track =
                mix::Soundtrack::new_(project({slice(src0, src0 + 200, c.speed)}), ramp_lane(0.5f));
        const auto out = track.render(100, 1500);
        ASSERT_EQ(out.size(), 3000u);
        for (std::size_t n = 0; n < 1500; n += 7) {
            // Timeline frame 100 + n maps to source frame src0 × 48 + speed × (100 + n), scaled by
            // the lane gain. For speed 2 and n 0: 0.5 × 48200 × 1e-7 = 0.00241.
            const double expect =
                c.heard ? 0.5 * (src0 * 48.0 + c.speed * static_cast<double>(100 + n)) * kScale
                        : 0.0;
            ASSERT_NEAR(out[2 * n], expect, 1e-6) << n;
            ASSERT_NEAR(out[2 * n + 1], -expect, 1e-6) << n;
        }
    }
}

// A lane with gain 0 must produce no read calls.
TEST(Soundtrack, SilentLanesAreNotRead) {
    Ramp* quiet = nullptr;
    Ramp* muted_clip = nullptr;
    auto lanes = ramp_lane(0.0f, &quiet);
    auto track = mix::Soundtrack::new_(project({slice(0, 1000)}), std::move(lanes));
    track.render(0, 4800);
    EXPECT_TRUE(quiet->reads->empty());

    // Each of these slices is kept from reading the lane: one by volume 0, one by speed 1e9 (a
    // clip about 1e-6 ms long), one by freeze. The 2 s of output stays exactly silent.
    auto other = mix::Soundtrack::new_(
        project({slice(0, 1000, 1.0, 0.0), slice(0, 1000, 1e9), slice(0, 1000, 1, 1, true)}),
        ramp_lane(1.0f, &muted_clip));
    const auto out = other.render(0, 48000 * 2);
    EXPECT_TRUE(muted_clip->reads->empty());  // volume 0, absurd speed, freeze frame
    for (float x : out)
        ASSERT_EQ(x, 0.0f);
}

TEST(Soundtrack, EndOfTimelineAndNoClips) {
    Ramp* ramp = nullptr;
    // The 10 ms slice spans frames 0 to 479, and every frame after it must be silent.
    auto track = mix::Soundtrack::new_(project({slice(0, 10)}), ramp_lane(1.0f, &ramp));
    const auto out = track.render(0, 960);
    EXPECT_NE(out[2 * 100], 0.0f);
    for (std::size_t n = 480; n < 960; ++n)
        ASSERT_EQ(out[2 * n], 0.0f) << n;

    // Without clips: no lane audio, but music and hits sound.
    auto bare =
        mix::Soundtrack::new_(project({}), ramp_lane(1.0f, &ramp))
            .with_extras({
                .music = {{.pcm = constant(48000, 0.25f), .at_ms = 0, .in_ms = 0, .dur_ms = 1000}},
                .hits = {{.sound = constant(100, 0.125f), .start = 10, .rate = 1.0, .gain = 1.0f}},
                .music_gain = 1.0f,
                .duck_level = 1.0f,
            });
    // Clearing first means only reads made by this render are counted.
    ramp->reads->clear();
    const auto mixed = bare.render(0, 100);
    EXPECT_TRUE(ramp->reads->empty());
    // Frame 0 holds music alone. At frame 50 the 100-frame hit, which started at frame 10, adds
    // 0.125 for 0.375.
    EXPECT_EQ(mixed[0], 0.25f);
    EXPECT_EQ(mixed[2 * 50], 0.375f);
}

// Renders that meet at frame 960 (20 ms) must match one 1920-frame render exactly, and a repeated
// render must match too. The split falls inside the second slice, which starts at 720 frames. It
// also falls at the end of the speech range, inside the music fades, and during the hit that
// starts at frame 900.
TEST(Soundtrack, BlocksContinueOneAnother) {
    std::vector<mix::Lane> lanes = ramp_lane(0.7f);
    auto track =
        mix::Soundtrack::new_(project({slice(0, 15), slice(500, 540)}), std::move(lanes))
            .with_extras({
                .music = {{.pcm = constant(96000, 0.3f),
                           .at_ms = 5,
                           .in_ms = 0,
                           .dur_ms = 30,
                           .fade_in_ms = 10,
                           .fade_out_ms = 7}},
                .speech = {{12, 20}},
                .hits = {{.sound = constant(2000, 0.2f), .start = 900, .rate = 1.03, .gain = 0.9f}},
                .music_gain = 1.0f,
                .duck_level = 0.3f,
            });
    const auto whole = track.render(0, 1920);
    auto joined = track.render(0, 960);
    const auto second = track.render(960, 960);
    joined.insert(joined.end(), second.begin(), second.end());
    EXPECT_EQ(joined, whole);
    EXPECT_EQ(track.render(0, 1920), whole);
}

// With speech from 10000 to 12000 ms and level 0.25, the gain falls linearly over the 150 ms
// before speech. At 9925 ms, halfway down, it is 0.625. It holds at 0.25 through 12000 ms, then
// rises over 450 ms back to 1 at 12450.
TEST(Soundtrack, DuckingEnvelope) {
    const mix::Ranges speech{{10000, 12000}};
    const struct {
        double tm, gain;
    } cases[] = {{9000, 1},     {9850, 1},      {9925, 0.625}, {10000, 0.25}, {11000, 0.25},
                 {12000, 0.25}, {12225, 0.625}, {12450, 1},    {20000, 1}};
    for (const auto& c : cases)
        EXPECT_NEAR(mix::duck_gain(speech, c.tm, 0.25), c.gain, 1e-12) << c.tm;
    EXPECT_EQ(mix::duck_gain({}, 11000, 0.25), 1.0);

    // Through a soundtrack: the level is clamped to 0.02 .. 1.
    const struct {
        float level;
        float expect;  // music gain at 11 s
    } levels[] = {{0.25f, 0.25f}, {0.0f, 0.02f}, {-3.0f, 0.02f}, {1.5f, 1.0f}};
    for (const auto& l : levels) {
        auto track = mix::Soundtrack::new_(project({}), {})
                         .with_extras({
                             .music = {{.pcm = constant(48000 * 20, 0.5f),
                                        .at_ms = 0,
                                        .in_ms = 0,
                                        .dur_ms = 20000}},
                             .speech = speech,
                             .music_gain = 1.0f,
                             .duck_level = l.level,
                         });
        // Frame 48 × 11000 is 11 s, inside the speech range, so the result is 0.5 times the
        // clamped level. A level of 0 gives 0.5 × 0.02 = 0.01.
        EXPECT_NEAR(track.render(48 * 11000, 1)[0], 0.5f * l.expect, 1e-6) << l.level;
    }
}

TEST(Soundtrack, MusicPlacementAndFades) {
    // Music sample value = its frame index, scaled; the play starts 1 s in,
    // 500 ms into the music, with fades of 1000 and 400 ms.
    auto pcm = std::make_shared<std::vector<float>>(2 * 48000 * 4);
    for (std::size_t i = 0; i < pcm->size() / 2; ++i)
        (*pcm)[2 * i] = (*pcm)[2 * i + 1] = 1e-6f * static_cast<float>(i);
    auto track = mix::Soundtrack::new_(project({}), {})
                     .with_extras({
                         .music = {{.pcm = pcm,
                                    .at_ms = 1000,
                                    .in_ms = 500,
                                    .dur_ms = 2000,
                                    .fade_in_ms = 1000,
                                    .fade_out_ms = 400},
                                   {.pcm = pcm, .at_ms = std::nan(""), .in_ms = 0, .dur_ms = 1e300},
                                   {.pcm = pcm, .at_ms = 0, .in_ms = -1e300, .dur_ms = 1e300},
                                   {.pcm = pcm, .at_ms = 0, .in_ms = std::nan(""), .dur_ms = 1e300},
                                   {.pcm = pcm, .at_ms = 0, .in_ms = 1e300, .dur_ms = 1e300}},
                         .music_gain = 2.0f,
                         .duck_level = 1.0f,
                     });
    // Renders the single frame at t_ms, converted at 48 frames per ms, and returns its left
    // sample.
    const auto value = [&](double t_ms) {
        return track.render(static_cast<std::uint64_t>(t_ms * 48), 1)[0];
    };
    EXPECT_EQ(value(999), 0.0f);
    // At 1500 ms the play is 500 ms in, reading music at 1000 ms (frame 48000 = 0.048). Fade 0.5
    // times gain 2 gives 0.048.
    EXPECT_NEAR(value(1500), 2.0 * 0.5 * 1e-6 * 48 * 1000, 1e-5);   // half way up the fade-in
    EXPECT_NEAR(value(2000), 2.0 * 1e-6 * 48 * 1500, 1e-5);         // full level
    // At 2900 ms, 100 ms of the 400 ms fade-out remain, giving factor 0.25. The music position is
    // 2400 ms.
    EXPECT_NEAR(value(2900), 2.0 * 0.25 * 1e-6 * 48 * 2400, 1e-5);  // fade-out, the smaller one
    EXPECT_EQ(value(3000), 0.0f);
}

TEST(Soundtrack, HitsAndTheirLookBack) {
    auto track =
        mix::Soundtrack::new_(project({}), {})
            .with_extras({
                .hits =
                    {{.sound = constant(200000, 0.5f), .start = 0, .rate = 1.0, .gain = 1.0f},
                     {.sound = constant(1, 0.5f), .start = 150000, .rate = 1.0, .gain = 1.0f},
                     {.sound = constant(100, 0.25f), .start = 150010, .rate = 2.0, .gain = 1.0f}},
            });
    // A hit that began exactly 96000 frames (2 s) before the block is still heard.
    EXPECT_EQ(track.render(96000, 1)[0], 0.5f);
    EXPECT_EQ(track.render(96001, 1)[0], 0.0f);  // began more than 2 s before the block
    const auto block = track.render(150000, 200);
    EXPECT_EQ(block[0], 0.0f);        // a one-frame sound gives nothing
    // The hit field start is an output frame index, so the hit at 150010 appears 10 frames into
    // the block at 150000.
    EXPECT_EQ(block[2 * 10], 0.25f);  // at its start
    EXPECT_EQ(block[2 * 59], 0.25f);  // rate 2: 99 frames last 50 output frames
    EXPECT_EQ(block[2 * 60], 0.0f);
}

// Samples within ±0.9 pass unchanged. Above that the curve bends toward ±1: 1.0 maps to about
// 0.97616, 2.0 lands within 1e-6 of 1, and 1e30 gives exactly 1.
TEST(Soundtrack, SoftLimiter) {
    const struct {
        float in, out, tolerance;
    } cases[] = {{0.9f, 0.9f, 0.0f},      {-0.9f, -0.9f, 0.0f},      {0.5f, 0.5f, 0.0f},
                 {1.0f, 0.97616f, 1e-4f}, {-1.0f, -0.97616f, 1e-4f}, {2.0f, 1.0f, 1e-6f},
                 {-2.0f, -1.0f, 1e-6f},   {1e30f, 1.0f, 0.0f}};
    for (const auto& c : cases)
        EXPECT_NEAR(mix::soft_limit(c.in), c.out, c.tolerance) << c.in;
    EXPECT_LE(mix::soft_limit(2.0f), 1.0f);  // in f32 "just under 1" rounds to 1 at most
}

// The file holds three stereo frames, and its offset is 1.5 frames written in ms. Both output
// channels carry the mean of the file's two channels: frame 0 gives 0.3, frame 1 gives 0.5, frame
// 2 gives −0.3.
TEST(PcmSources, FileAndMonoAverage) {
    auto pcm = std::make_shared<const std::vector<float>>(
        std::vector<float>{0.2f, 0.4f, 1.0f, 0.0f, -0.5f, -0.1f});
    exp_::PcmFile file(pcm, 1000.0 / 48.0 / 1000.0 * 1.5);  // 1.5 frames: rounds to 2 at time 0
    // Reading from −3 frames: −3 + 1.5 = −1.5 rounds to −2, so output frames 0 and 1 fall before
    // the file and file frames 0 and 1 land at outputs 2 and 3.
    EXPECT_EQ(file.read(-1000.0 / 48000.0 * 3, 4),
              (std::vector<float>{0, 0, 0, 0, 0.3f, 0.3f, 0.5f, 0.5f}));  // round(-1.5) = -2
    // At time 0 the index is round(1.5) = 2, so the read returns file frame 2 and then silence
    // past the end.
    EXPECT_EQ(file.read(0, 2), (std::vector<float>{-0.3f, -0.3f, 0, 0}));
    for (double at : {std::nan(""), 1e300, -1e300})
        EXPECT_EQ(file.read(at, 3), std::vector<float>(6, 0.0f));

    // The Ramp's channels are ±pos, so their average is zero.
    exp_::MonoAvg mono(std::make_unique<Ramp>());
    const auto out = mono.read(10, 3);
    ASSERT_EQ(out.size(), 6u);
    for (float x : out)
        EXPECT_EQ(x, 0.0f);  // the ramp's channels cancel
}
