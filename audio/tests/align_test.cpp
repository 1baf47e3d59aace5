#include "orvelle_audio/align.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "orvelle_support/saturate.hpp"

namespace {

using orvelle_audio::align::StreamAligner;
using orvelle_support::saturate_cast;

constexpr std::uint64_t origin_ns = 1'000'000'000;

// A block `at_us` from the origin, whose sample for (frame, channel) comes
// from `signal`.
struct Block {
    std::int64_t at_us;
    std::size_t frames;
    std::function<float(std::size_t frame, std::size_t channel)> signal;
};

std::vector<float> samples_of(const Block& b, std::size_t channels) {
    std::vector<float> s(b.frames * channels);
    for (std::size_t f = 0; f < b.frames; ++f) {
        for (std::size_t c = 0; c < channels; ++c) {
            s[f * channels + c] = b.signal(f, c);
        }
    }
    return s;
}

float constant(std::size_t, std::size_t) {
    return 0.25f;
}
// Frame index / 4800: tells which input frame an output sample came from.
float ramp(std::size_t f, std::size_t) {
    return static_cast<float>(f) / 4800;
}

using Results = std::vector<std::vector<float>>;  // one result per push

struct Case {
    std::string name;
    std::uint32_t rate;
    std::uint16_t channels;
    std::vector<Block> blocks;
    std::vector<std::size_t> frames;  // output frames of each push
    std::int64_t silence;
    std::int64_t dropped;
    std::function<void(const Results&)> check = [](const Results&) {};
};

bool all_zero(const std::vector<float>& s, std::size_t from, std::size_t to) {
    return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(from),
                       s.begin() + static_cast<std::ptrdiff_t>(to), [](float v) { return v == 0; });
}

TEST(StreamAligner, PlacesBlocksOnTheTimeline) {
    const std::vector<Case> cases = {
        {"first block at the origin: the last two frames wait",
         48000,
         2,
         {{0, 480, constant}},
         {478},
         0,
         0},
        {"first block 100 ms late: 4800 frames of silence first",
         48000,
         2,
         {{100'000, 480, constant}},
         {4800 + 478},
         4800,
         0,
         [](const Results& r) {
             EXPECT_TRUE(all_zero(r[0], 0, 2 * 4800));
             EXPECT_EQ(r[0][2 * 4800], 0.25f);
         }},
        {"20 ms gap: silence of its length, and the buffer restarts",
         48000,
         2,
         {{0, 480, constant}, {30'000, 480, constant}},
         {478, 962 + 478},
         962,
         0,
         [](const Results& r) {
             EXPECT_TRUE(all_zero(r[1], 0, 2 * 962));
             EXPECT_EQ(r[1][2 * 962], 0.25f);
         }},
        {"10 ms gap: left to the drift correction",
         48000,
         2,
         {{0, 480, constant}, {20'000, 480, constant}},
         {478, 482},
         0,
         0,
         [](const Results& r) { EXPECT_FALSE(std::count(r[1].begin(), r[1].end(), 0.0f)); }},
        {"20 ms overlap: about R / 50 input frames skipped",
         48000,
         2,
         {{0, 4800, constant}, {80'000, 4800, ramp}},
         {4798, 3831},
         0,
         958,
         [](const Results& r) {
             // Two frames of the first block, then the second from frame
             // 958 on, at a step of 1.003 (the correction's clamp).
             EXPECT_EQ(r[1][0], 0.25f);
             EXPECT_NEAR(r[1][2 * 3], 959.009f / 4800, 0.25f / 4800);
         }},
        {"entirely before the origin, and ending exactly at it",
         48000,
         2,
         {{-20'000, 480, constant}, {-10'000, 480, constant}, {0, 480, constant}},
         {0, 0, 478},
         0,
         0},
        {"straddling the origin: the part before it is lost",
         48000,
         2,
         {{-5'000, 480, ramp}},
         {238},
         0,
         0,
         [](const Results& r) { EXPECT_NEAR(r[0][0], 240.0f / 4800, 0.5f / 4800); }},
        {"44.1 kHz mono: 48000/44100 frames per frame, equal channels",
         44100,
         1,
         std::vector<Block>(100, Block{0, 441,
                                       [](std::size_t f, std::size_t) {
                                           return 0.8f * std::sin(static_cast<float>(f) * 0.05f);
                                       }}),
         {},
         0,
         0,
         [](const Results& r) {
             std::size_t frames = 0;
             for (const auto& block : r) {
                 frames += block.size() / 2;
                 for (std::size_t i = 0; i < block.size(); i += 2) {
                     ASSERT_EQ(block[i], block[i + 1]);
                 }
             }
             EXPECT_NEAR(static_cast<double>(frames), 48000, 3);
         }},
        {"six channels: only the first two are used",
         48000,
         6,
         {{0, 480,
           [](std::size_t, std::size_t c) { return c == 0   ? 0.25f
                                                   : c == 1 ? -0.5f
                                                            : 0.9f; }}},
         {478},
         0,
         0,
         [](const Results& r) {
             for (std::size_t i = 0; i < r[0].size(); i += 2) {
                 ASSERT_EQ(r[0][i], 0.25f);
                 ASSERT_EQ(r[0][i + 1], -0.5f);
             }
         }},
        {"output clamped to -1 ... 1: loud input and interpolation overshoot",
         44100,
         2,
         {{0, 441,
           [](std::size_t f, std::size_t c) {
               return c == 1 ? -3.0f : (f / 2) % 2 ? 1.0f : -1.0f;
           }}},
         {},
         0,
         0,
         [](const Results& r) {
             const auto [lo, hi] = std::minmax_element(r[0].begin(), r[0].end());
             EXPECT_EQ(*lo, -1.0f);
             EXPECT_EQ(*hi, 1.0f);
             for (std::size_t i = 0; i < r[0].size(); i += 2) {
                 ASSERT_EQ(r[0][i + 1], -1.0f);
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamAligner aligner(origin_ns, c.rate, c.channels);
        Results results;
        // Blocks with no time given (0 after the first) follow one another.
        std::int64_t next_us = 0;
        for (std::size_t i = 0; i < c.blocks.size(); ++i) {
            const Block& b = c.blocks[i];
            const std::int64_t at_us = i > 0 && b.at_us == 0 ? next_us : b.at_us;
            next_us = at_us + static_cast<std::int64_t>(b.frames) * 1'000'000 / c.rate;
            const auto time =
                static_cast<std::uint64_t>(static_cast<std::int64_t>(origin_ns) + at_us * 1000);
            results.push_back(aligner.push(time, samples_of(b, c.channels)));
            if (i < c.frames.size()) {
                EXPECT_EQ(results.back().size(), 2 * c.frames[i]) << "push " << i;
            }
        }
        EXPECT_EQ(aligner.silence_frames, c.silence);
        EXPECT_EQ(aligner.dropped_frames, c.dropped);
        EXPECT_EQ(aligner.frames_out, aligner.out_frames);
        c.check(results);
    }
}

TEST(StreamAligner, IgnoresBlocksShorterThanOneFrame) {
    StreamAligner aligner(origin_ns, 48000, 2);
    const float one = 0.5f;
    EXPECT_TRUE(aligner.push(origin_ns, {&one, 1}).empty());
    EXPECT_FALSE(aligner.started);
    // A zero rate or channel count counts as one.
    StreamAligner zero(origin_ns, 0, 0);
    EXPECT_EQ(zero.sample_rate, 1);
    EXPECT_EQ(zero.channels, 1u);
}

TEST(StreamAligner, PositionsBeyondFourDaysDoNotOverflow) {
    // Five days in, as after the owner padded the track up to then: time x
    // 48000 no longer fits in 64 bits.
    constexpr std::uint64_t five_days_ns = 5ull * 86400 * 1'000'000'000;
    StreamAligner aligner(0, 48000, 2);
    aligner.started = true;
    aligner.out_frames = aligner.frames_out = 5ll * 86400 * 48000;
    const std::vector<float> block(2 * 480, 0.1f);
    EXPECT_EQ(aligner.push(five_days_ns, block).size(), 2u * 478);
    EXPECT_EQ(aligner.push(five_days_ns + 10'000'000, block).size(), 2u * 481);
    EXPECT_EQ(aligner.silence_frames, 0);
    EXPECT_EQ(aligner.dropped_frames, 0);
    EXPECT_LT(aligner.max_offset_ms, 1);
}

// Ten minutes of a device whose clock runs 0.2 % fast or slow, in blocks of
// 1024 frames stamped the way the capture stamps them: the arrival time of the
// last sample minus the block's nominal duration, with up to 2 ms of delivery
// jitter. The drift correction must keep the output on the time stamps
// without inserting silence or skipping input after the first second, and the
// output as long as the audio really lasted.
TEST(StreamAligner, DriftCorrectionFollowsAClockThatRunsFastOrSlow) {
    constexpr std::size_t frames = 1024;
    const struct {
        std::uint32_t rate;
        double drift;
    } clocks[] = {{48000, 0.002}, {44100, -0.002}};
    for (const auto& clock : clocks) {
        SCOPED_TRACE(std::to_string(clock.rate) + " Hz, clock off by " +
                     std::to_string(clock.drift));
        StreamAligner aligner(origin_ns, clock.rate, 2);
        const std::vector<float> block(2 * frames, 0.1f);
        const double true_rate = clock.rate * (1 + clock.drift);
        const std::size_t blocks = 600 * clock.rate / frames;
        const std::uint64_t nominal_ns = frames * 1'000'000'000ull / clock.rate;
        const auto one_second = saturate_cast<std::size_t>(true_rate / frames);
        std::int64_t silence_after_1s = -1, dropped_after_1s = -1;
        std::int64_t produced = 0;
        std::uint64_t random = 12345;
        for (std::size_t k = 0; k < blocks; ++k) {
            random = random * 6364136223846793005ull + 1442695040888963407ull;
            const double jitter_s = k ? static_cast<double>((random >> 33) % 2000) * 1e-6 : 0;
            const double arrival_s = static_cast<double>((k + 1) * frames) / true_rate + jitter_s;
            const std::uint64_t arrival = origin_ns + saturate_cast<std::uint64_t>(arrival_s * 1e9);
            produced +=
                static_cast<std::int64_t>(aligner.push(arrival - nominal_ns, block).size() / 2);
            if (k == one_second) {
                silence_after_1s = aligner.silence_frames;
                dropped_after_1s = aligner.dropped_frames;
            }
        }
        EXPECT_EQ(aligner.silence_frames, silence_after_1s);
        EXPECT_EQ(aligner.dropped_frames, dropped_after_1s);
        EXPECT_EQ(produced, aligner.out_frames);
        const double ideal = static_cast<double>(blocks * frames) * 48000 / true_rate;
        EXPECT_NEAR(static_cast<double>(aligner.out_frames), ideal, frames);
        EXPECT_LT(aligner.max_offset_ms, 15);
    }
}

// A source two seconds ahead of the recording (blocks of 100 ms arriving
// while the video is written 2 s behind them): what lies past the video
// waits and comes as the video gets there; the track handed over is the
// unheld one, sample for sample, and a release at the video's end leaves the
// rest out.
TEST(StreamAligner, SoundAheadOfTheVideoWaitsForIt) {
    constexpr std::size_t frames = 4800;
    StreamAligner held(origin_ns, 48000, 2), plain(origin_ns, 48000, 2);
    std::vector<float> given, all;
    for (std::uint64_t k = 0; k < 50; ++k) {
        std::vector<float> block(2 * frames);
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<float>((k * frames + i / 2) % 977) / 977.0f;
        const std::uint64_t at = origin_ns + k * 100'000'000;
        const std::uint64_t video = at > 2'000'000'000 ? at - 2'000'000'000 : origin_ns;
        const auto out = held.push(at, block, video);
        given.insert(given.end(), out.begin(), out.end());
        const auto unheld = plain.push(at, block);
        all.insert(all.end(), unheld.begin(), unheld.end());
        ASSERT_LE(static_cast<std::int64_t>(given.size() / 2), (video - origin_ns) * 48 / 1'000'000)
            << k;
        EXPECT_EQ(held.given_frames, static_cast<std::int64_t>(given.size() / 2));
    }
    // The video ends at 3.5 s: 1.5 s of what the source rendered is dropped.
    const auto rest = held.release(origin_ns + 3'500'000'000);
    given.insert(given.end(), rest.begin(), rest.end());
    ASSERT_EQ(given.size(), 2u * 3 * 48000 + 2 * 24000);
    EXPECT_TRUE(std::equal(given.begin(), given.end(), all.begin()));
    EXPECT_EQ(held.out_frames, plain.out_frames);
    EXPECT_EQ(held.silence_frames, 0);
    EXPECT_EQ(held.dropped_frames, 0);
}

}  // namespace
