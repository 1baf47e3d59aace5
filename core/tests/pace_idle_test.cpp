// Idle stretches from the input log and the speech mask on the 100 ms grid.

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <limits>
#include <optional>
#include <ostream>
#include <vector>

#include "orvelle_core/pace/idle.hpp"

namespace {

using namespace orvelle_core;
using input::Button;
using input::InputLog;
using pace::Range;

// Quiet NaN and infinity feed the cases where event times, durations and speech ends are not
// usable numbers.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

}  // namespace

namespace orvelle_core::pace {
// Declared in the namespace of Range so that argument-dependent lookup finds it and a failed
// EXPECT_EQ prints each range as start..end rather than raw bytes.
std::ostream& operator<<(std::ostream& os, const Range& r) {
    return os << r.start_ms << ".." << r.end_ms;
}
}  // namespace orvelle_core::pace

namespace {

// Each entry differs only in its time; every other field is fixed, so the only thing a case varies
// is when the key happened.
InputLog keys_at(std::initializer_list<double> times) {
    InputLog log;
    for (double t : times)
        log.keys.push_back({t, "0", false, 0, ""});  // releases count too
    return log;
}

// Each sample is time, x and y in that order, unpacked by structured binding; the fourth field is
// left value-initialised.
InputLog moves(std::initializer_list<std::array<double, 3>> samples) {
    InputLog log;
    for (const auto& [t, x, y] : samples)
        log.moves.push_back({t, x, y, {}});
    return log;
}

// Worked example for the first case: a key at 5000 ms falls in bin 50 and marks 4600 to 5500; the
// idle stretches 0..4600 and 5500..20000 each lose the 250 ms margin at both ends, giving
// 250..4350 and 5750..19750.
TEST(IdleSegments, Ranges) {
    InputLog right_release;
    // A right-button click record is enough to mark activity, so the second case can show that the
    // button plays no part.
    right_release.clicks.push_back({1050, 0, 0, Button::Right, false});

    // One table row: the input log, the recording length, the minimum idle length, the margin
    // trimmed from each end, and the ranges idle_segments must return.
    struct Case {
        const char* name;
        InputLog log;
        double duration_ms;
        double min_idle_ms;
        double margin_ms;
        std::vector<Range> expected;
    };
    // The minimum is checked after trimming: 10000 ms less two 250 ms margins leaves 9500, which
    // passes a minimum of 9500 but not 9500.001. With zero margins, the click at 1050 (bin 10)
    // marks bins 6 to 15, so idle is 0..600 and 1600..3000.
    const Case cases[] = {
        {"a key at 5 s marks 4600 to 5500",
         keys_at({5000}),
         20000,
         500,
         250,
         {{250, 4350}, {5750, 19750}}},
        {"a click at 1050 marks bins 6 to 15, whatever its button",
         right_release,
         3000,
         0,
         0,
         {{0, 600}, {1600, 3000}}},
        {"no events: the whole recording", {}, 10000, 500, 250, {{250, 9750}}},
        {"exactly the minimum is returned", {}, 10000, 9500, 250, {{250, 9750}}},
        {"just over the minimum is not", {}, 10000, 9500.001, 250, {}},
        {"the last range ends at the duration, not the last bin",
         {},
         9950,
         500,
         250,
         {{250, 9700}}},
        {"an event before 0 marks from bin 0", keys_at({-100}), 3000, 0, 0, {{400, 3000}}},
        {"an event past the end marks only the last bin",
         keys_at({10300}),
         10000,
         0,
         0,
         {{0, 9900}}},
        {"NaN, huge and infinite event times mark nothing",
         keys_at({nan, 1e300, -1e300, inf}),
         10000,
         500,
         250,
         {{250, 9750}}},
        {"every bin active", keys_at({400, 1200, 2000}), 2000, 0, 0, {}},
        {"pointer moving 5 points per 100 ms marks nothing",
         moves({{1000, 0, 0}, {1100, 3, 4}, {1200, 6, 8}}),
         3000,
         0,
         0,
         {{0, 3000}}},
        {"pointer moving 7 points per 100 ms marks 150 ms around the later samples",
         moves({{1000, 0, 0}, {1100, 7, 0}, {1200, 14, 0}}),
         3000,
         0,
         0,
         {{0, 900}, {1500, 3000}}},
        {"samples at one time are 1 ms apart: 0.07 points is fast",
         moves({{1000, 0, 0}, {1000, 0.07, 0}}),
         3000,
         0,
         0,
         {{0, 800}, {1300, 3000}}},
        {"... and 0.05 points is not",
         moves({{1000, 0, 0}, {1000, 0.05, 0}}),
         3000,
         0,
         0,
         {{0, 3000}}},
        {"a lone sample marks nothing", moves({{1000, 500, 500}}), 3000, 0, 0, {{0, 3000}}},
        {"a duration of 0", {}, 0, 0, 0, {}},
        {"a negative duration", {}, -100, 0, 0, {}},
        {"a NaN duration", {}, nan, 0, 0, {}},
        {"a huge duration stops at 24 hours", {}, 1e300, 500, 250, {{250, 86'400'000 - 250}}},
        {"an infinite duration stops at 24 hours", {}, inf, 500, 250, {{250, 86'400'000 - 250}}},
    };
    // No speech mask is passed here, so only the input log can mark bins; the case name is
    // streamed so a failure says which row broke.
    for (const Case& c : cases)
        EXPECT_EQ(
            pace::idle_segments(c.log, std::nullopt, c.duration_ms, c.min_idle_ms, c.margin_ms),
            c.expected)
            << c.name;
}

TEST(IdleSegments, SpeechMask) {
    // 10000 ms on the 100 ms grid gives 101 bins, 0 through 100, so the last bin starts exactly at
    // the duration.
    const std::vector<bool> mask = pace::speech_mask(std::vector<Range>{{3000, 4000}}, 10000);
    // ASSERT rather than EXPECT: the loop below indexes the mask and must not run on a wrong size.
    ASSERT_EQ(mask.size(), 101u);
    // The speech range 3000..4000 sets bins 30 through 40 inclusive; its end bin is set too, so
    // the idle stretch after it begins at 4100, not 4000.
    for (std::size_t i = 0; i < mask.size(); ++i)
        EXPECT_EQ(mask[i], i >= 30 && i <= 40) << i;

    // Bins 30 to 40 are active without any input there.
    EXPECT_EQ(pace::idle_segments({}, mask, 10000, 0, 0),
              (std::vector<Range>{{0, 3000}, {4100, 10000}}));
    // Entries beyond the recording's bins are ignored.
    std::vector<bool> long_mask(200, false);
    // Index 150 lies past the 101 bins of a 10000 ms recording, so it must not mark anything.
    long_mask[150] = true;
    // A two-entry mask for 1000 ms sets only bin 1 (100..200); bins beyond its length count as
    // silent.
    EXPECT_EQ(pace::idle_segments({}, long_mask, 10000, 0, 0), (std::vector<Range>{{0, 10000}}));
    // A short mask covers only its own bins.
    EXPECT_EQ(pace::idle_segments({}, std::vector<bool>{false, true}, 1000, 0, 0),
              (std::vector<Range>{{0, 100}, {200, 1000}}));
}

// Each row converts speech ranges to a mask and lists the indices that come out set; bins are
// index = time / 100, so 150 ms lands in bin 1 and 850 ms in bin 8.
TEST(IdleSegments, SpeechMaskConversion) {
    struct Case {
        const char* name;
        std::vector<Range> speech;
        double duration_ms;
        std::size_t size;
        std::vector<std::size_t> set;
    };
    // A huge or infinite duration is capped at 24 hours: 86,400,000 / 100 = 864,000 bins plus the
    // one at the end gives 864,001 entries. A zero or NaN duration still yields one entry.
    const Case cases[] = {
        {"negative times count as 0", {{-500, 150}}, 1000, 11, {0, 1}},
        {"the end is clamped to the mask", {{850, 5000}}, 1000, 11, {8, 9, 10}},
        {"a range past the end sets nothing", {{1200, 5000}}, 1000, 11, {}},
        {"a reversed range sets nothing", {{500, 300}}, 1000, 11, {}},
        {"NaN ends set nothing", {{nan, 300}, {200, nan}}, 1000, 11, {}},
        {"a zero duration has one entry", {{0, 50}}, 0, 1, {0}},
        {"a NaN duration has one entry", {}, nan, 1, {}},
        {"a huge duration stops at 24 hours", {{inf, inf}}, 1e300, 864'001, {}},
    };
    // Collecting the set indices into a vector lets one EXPECT_EQ compare the whole mask against
    // the expected positions.
    for (const Case& c : cases) {
        const std::vector<bool> mask = pace::speech_mask(c.speech, c.duration_ms);
        // The size is asserted first because the loop that follows walks the mask by its own size.
        ASSERT_EQ(mask.size(), c.size) << c.name;
        std::vector<std::size_t> set;
        for (std::size_t i = 0; i < mask.size(); ++i)
            if (mask[i])
                set.push_back(i);
        EXPECT_EQ(set, c.set) << c.name;
    }
}

}  // namespace
