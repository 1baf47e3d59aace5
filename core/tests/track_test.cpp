// The render track: frame grid and source time, pointer, zoom and view
// centre, transitions and dissolves, camera layouts, marks, and the limits
// that keep a hand-edited project from breaking it.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "orvelle_core/track/render_track.hpp"
#include "track/track_loop.hpp"

namespace {

using namespace orvelle_core;
using input::Button;
using input::InputLog;
using project::Project;
using project::Slice;
using project::ZoomRegion;
using track::compute_track;

// Used to feed NaN and infinite values where a hand-edited project could hold them.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// A clip of source ms [from_ms, to_ms] played at the given speed; the other Slice fields keep
// their defaults.
Slice clip(double from_ms, double to_ms, double speed = 1.0) {
    Slice s;
    s.source_start_ms = from_ms;
    s.source_end_ms = to_ms;
    s.time_scale = speed;
    return s;
}

Project with_clips(std::vector<Slice> slices) {
    Project p;
    p.scene.slices = std::move(slices);
    return p;
}

// The frame whose output time is t at the given rate.
std::size_t frame_at(double t_ms, double rate) {
    // llround rounds halves away from zero. For example, 1600 ms at 60 fps gives frame 96, and a
    // result of 2.5 frames would give 3.
    return static_cast<std::size_t>(std::llround(t_ms * rate / 1000.0));
}

// ---------------------------------------------------------------- frame grid

TEST(TrackGrid, FrameCountAndSourceTime) {
    struct Case {
        std::vector<Slice> slices;
        double rate;
        std::uint64_t frames;
        double duration_ms;
        std::size_t frame;
        double source_ms;
    };
    // In every case the count is floor(duration × rate / 1000) + 1. For example, 999.9 ms at 30
    // fps gives 29.997, so 30 frames, and frame 29 at output 966.667 ms shows source 966.6667. At
    // speed 2, 10000 source ms last 5000 output ms, and frame 150 (output 2500) shows source 5000.
    const Case cases[] = {
        {{clip(0, 10000)}, 60, 601, 10000, 600, 10000},
        {{clip(0, 10000, 2)}, 60, 301, 5000, 150, 5000},
        {{clip(0, 1000)}, 30, 31, 1000, 30, 1000},
        {{clip(0, 999.9)}, 30, 30, 999.9, 29, 966.6667},
        // Gaps: output 1000 is the start of the second clip, 995 still the first.
        {{clip(0, 1000), clip(5000, 6000)}, 200, 401, 2000, 200, 5000},
        {{clip(0, 1000), clip(5000, 6000)}, 200, 401, 2000, 199, 995},
        // A reversed clip lasts 0 and is skipped.
        {{clip(0, 1000), clip(4000, 1000), clip(7000, 8000)}, 200, 401, 2000, 200, 7000},
        // A still: 3 source ms at speed 0.001 last 3000 ms, advancing 0.001 per ms.
        {{clip(7000, 7003, 0.001)}, 1, 4, 3000, 1, 7001},
        // Speed 0 lasts a thousand times its span but shows its start.
        {{clip(500, 501, 0)}, 1, 2, 1000, 1, 500},
    };
    // Each per-frame list, not just source_ms, must hold exactly frame_count entries.
    for (const auto& c : cases) {
        const auto tr = compute_track(with_clips(c.slices), {}, c.rate);
        EXPECT_EQ(tr.frame_count, c.frames);
        EXPECT_EQ(tr.output_duration_ms, c.duration_ms);
        EXPECT_EQ(tr.frame_rate, c.rate);
        ASSERT_EQ(tr.source_ms.size(), c.frames);
        EXPECT_EQ(tr.source_ms[c.frame], c.source_ms) << "frame " << c.frame;
        for (const auto* list : {&tr.zoom_scale, &tr.center_x, &tr.cursor_alpha, &tr.layout_blend,
                                 &tr.dissolve_weight})
            EXPECT_EQ(list->size(), c.frames);
    }
}

TEST(TrackGrid, ZeroLengthLastClipIsShownAtTheEnd) {
    // Output 1000 ms at 1 fps gives frames 0 and 1. Frame 1 sits on the end of the track, where
    // the zero-length clip starts, so it shows source 3000.
    const auto tr = compute_track(with_clips({clip(0, 1000), clip(3000, 3000)}), {}, 1);
    ASSERT_EQ(tr.frame_count, 2u);
    EXPECT_EQ(tr.source_ms[1], 3000);
}

// The inline max and min: a NaN operand gives the other one, equal values
// (signed zeros included) the first, in every build; the library's fmax and
// fmin leave the sign of a zero open, and g++ answers differently at -O1 and
// -O3.
TEST(TrackGrid, InlineMaxAndMinKeepTheirOwnRules) {
    // Comparing bit patterns tells 0.0 from -0.0, which EXPECT_EQ on doubles treats as equal.
    const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    struct Case {
        double a, b, max, min;
    };
    // Each case lists the expected max and min. With 0.0 and -0.0 both return the first operand,
    // and a NaN on either side yields the other operand.
    for (const Case& c :
         {Case{0.0, -0.0, 0.0, 0.0}, Case{-0.0, 0.0, -0.0, -0.0}, Case{1.0, -1.0, 1.0, -1.0},
          Case{-1.0, 0.5, 0.5, -1.0}, Case{nan, -0.0, -0.0, -0.0}, Case{-0.0, nan, -0.0, -0.0},
          Case{nan, inf, inf, inf}, Case{-inf, nan, -inf, -inf}}) {
        EXPECT_EQ(bits(track::detail::max_num(c.a, c.b)), bits(c.max)) << c.a << " " << c.b;
        EXPECT_EQ(bits(track::detail::min_num(c.a, c.b)), bits(c.min)) << c.a << " " << c.b;
    }
    // With NaN on both sides there is no other operand, so NaN comes back.
    EXPECT_TRUE(std::isnan(track::detail::max_num(nan, nan)));
    EXPECT_TRUE(std::isnan(track::detail::min_num(nan, nan)));
}

TEST(TrackGrid, StoredValuesRoundHalvesAwayFromZero) {
    // Rounds to four decimal places. For example, -0.00125 goes to -0.0013, not -0.0012, while
    // 0.00124 stays at 0.0012.
    EXPECT_EQ(track::detail::round4(0.00125), 0.0013);
    EXPECT_EQ(track::detail::round4(-0.00125), -0.0013);
    EXPECT_EQ(track::detail::round4(0.00035), 0.0004);
    EXPECT_EQ(track::detail::round4(0.00124), 0.0012);
    EXPECT_EQ(track::detail::round4(-0.00126), -0.0013);
    // The inline rounding gives std::round's bits on halves, signed zeros,
    // the edge of exact integers, non-finite values and random values.
    const double edges[] = {0.5,
                            -0.5,
                            1.5,
                            -2.5,
                            0.49999999999999994,
                            -0.3,
                            -0.0,
                            0.0,
                            4503599627370495.5,
                            4503599627370496.0,
                            -4503599627370497.0,
                            9.3e18,
                            -1e300,
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::denorm_min()};
    // Compared by bits, so a sign of zero or a NaN that differs from std::round's also fails.
    // Among the edges, 0.49999999999999994 is the largest double below 0.5, and 4503599627370496
    // is 2^52, from which point every double is an integer.
    const auto same = [](double x) {
        const double a = track::detail::round_half_away(x);
        const double b = std::round(x);
        return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
    };
    for (const double x : edges)
        EXPECT_TRUE(same(x)) << x;
    // Every NaN, whatever its sign and payload, is stored as the same one:
    // which NaN an operation gives depends on the order of its operands.
    const double nans[] = {std::nan(""), -std::nan(""), std::nan("7"),
                           std::bit_cast<double>(std::uint64_t{0xfff8000000000000u})};
    // Each NaN must come out with exactly stored_nan's bits from both round_half_away and round4.
    const auto stored = std::bit_cast<std::uint64_t>(track::detail::stored_nan);
    for (const double x : nans) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(track::detail::round_half_away(x)), stored);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(track::detail::round4(x)), stored);
    }
    // A fixed seed keeps the 100000 values the same on every run.
    std::mt19937_64 random(3);
    std::vector<double> values;
    for (int i = 0; i < 100000; ++i) {
        // random() >> 11 is a 53-bit integer, and subtracting 2^52 centres it on zero. ldexp then
        // scales it by 2^-60 up to 2^19, so magnitudes run from far below 1 to about 2^71, mixing
        // fractions with large exact integers.
        const double x = std::ldexp(static_cast<double>(random() >> 11) - 4503599627370496.0,
                                    static_cast<int>(random() % 80) - 60);
        ASSERT_TRUE(same(x)) << x;
        // Divided by 10000 and kept for the in-place check below.
        values.push_back(x / 10000.0);
    }
    // Rounding a list in place, pairs at a time, gives round4's bits (an odd
    // count leaves one for the single path).
    for (const double x : edges)
        values.push_back(x / 10000.0);
    for (const double x : nans)
        values.push_back(x);
    // Appended after the loop: a huge value, a negative half at four places and a positive one.
    values.push_back(1e300);
    values.push_back(-0.00125);
    values.push_back(0.00035);
    auto rounded = values;
    track::detail::round4_in_place(rounded.data(), rounded.data() + rounded.size());
    // 100000 random values + 16 edges + 4 NaNs + 3 = 100023 values. The count is odd, so the last
    // value goes through the single path.
    ASSERT_EQ(rounded.size() % 2, 1u);
    for (std::size_t i = 0; i < values.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint64_t>(rounded[i]),
                  std::bit_cast<std::uint64_t>(track::detail::round4(values[i])))
            << values[i];

    // Through the track: mark times and positions.
    InputLog log;
    // Time, x and y each sit on a half at four places, and each mark field is rounded like round4,
    // so y becomes -0.0013.
    log.clicks = {{0.00125, 0.00125, -0.00125, Button::Left, true}};
    const auto tr = compute_track(with_clips({clip(0, 10)}), log, 60);
    ASSERT_EQ(tr.click_marks.size(), 1u);
    EXPECT_EQ(tr.click_marks[0].t, 0.0013);
    EXPECT_EQ(tr.click_marks[0].x, 0.0013);
    EXPECT_EQ(tr.click_marks[0].y, -0.0013);
}

// ------------------------------------------------------- limits and faults

TEST(TrackLimits, ProjectWithoutClipsGivesOneEmptyFrame) {
    Project p;
    InputLog log;
    log.moves = {{0, 0.2, 0.2}};
    log.clicks = {{0, 0.1, 0.1, Button::Left, true}};
    log.keys = {{0, "8", true, input::mod_command, "C"}};
    // A project with no clips still gives a single frame at source 0, and events in the log
    // produce no marks.
    const auto tr = compute_track(p, log, 60);
    EXPECT_EQ(tr.frame_count, 1u);
    ASSERT_EQ(tr.source_ms.size(), 1u);
    EXPECT_EQ(tr.source_ms[0], 0.0);
    EXPECT_EQ(tr.cursor_alpha[0], 1.0);  // not hidden by any clip
    EXPECT_EQ(tr.transition_kind[0], 0);
    EXPECT_TRUE(tr.click_marks.empty());
    EXPECT_TRUE(tr.key_marks.empty());
    EXPECT_TRUE(tr.combo_marks.empty());
}

TEST(TrackLimits, FrameRateIsLimitedToOneTo240) {
    const auto p = with_clips({clip(0, 1000)});
    // Rates below 1, including zero, negative and NaN, become 1; rates above 240, including
    // infinity, become 240; rates in range stay as given. For a 1000 ms clip, rate 1 gives 2
    // frames, 240 gives 241, and 29.97 gives floor(29.97) + 1 = 30.
    const struct {
        double given, used;
        std::uint64_t frames;
    } cases[] = {{0, 1, 2},        {-5, 1, 2},      {nan, 1, 2},     {0.5, 1, 2},
                 {1000, 240, 241}, {inf, 240, 241}, {240, 240, 241}, {29.97, 29.97, 30}};
    for (const auto& c : cases) {
        const auto tr = compute_track(p, {}, c.given);
        EXPECT_EQ(tr.frame_rate, c.used) << c.given;
        EXPECT_EQ(tr.frame_count, c.frames) << c.given;
    }
}

TEST(TrackLimits, OutputLengthCoversAtMost24Hours) {
    // 25 hours at 1 fps give 86401 frames, which is 24 × 3600 + 1, so output is cut at one day. An
    // infinite, NaN or overflowing length falls back to a single frame; 1e308 over speed 0.001
    // exceeds the double range.
    const struct {
        Slice slice;
        std::uint64_t frames;
    } cases[] = {
        {clip(0, 25.0 * 3600 * 1000), 86401},  // longer than a day
        {clip(0, inf), 1},                     // infinite
        {clip(0, inf, inf), 1},                // NaN (infinity over infinity)
        {clip(0, 1e308, 0.001), 1},            // overflows to infinity
    };
    for (const auto& c : cases) {
        const auto tr = compute_track(with_clips({c.slice}), {}, 1);
        EXPECT_EQ(tr.frame_count, c.frames);
        EXPECT_EQ(tr.source_ms.size(), c.frames);
    }
}

// A 2x zoom region that jumps in at once over [start, end).
ZoomRegion instant_zoom(double start_ms, double end_ms) {
    ZoomRegion z;
    z.zoom = 2;
    z.instant = true;
    z.source_start_ms = start_ms;
    z.source_end_ms = end_ms;
    return z;
}

TEST(TrackLimits, CropWithoutInsideCountsAsWholePicture) {
    const ZoomRegion z = instant_zoom(0, 10000);
    InputLog log;
    log.moves = {{0, 0.95, 0.05}};
    // Negative width, NaN height and NaN origin each leave the crop without an inside, so the
    // whole picture is used. At zoom 2 half the picture is visible and the centre is held in
    // [0.25, 0.75], so the pointer at (0.95, 0.05) gives (0.75, 0.25).
    for (const project::Rect crop :
         {project::Rect{0.5, 0.5, -0.2, 0.3}, project::Rect{0.1, 0.1, 0.5, nan},
          project::Rect{nan, 0, 1, 1}}) {
        auto p = with_clips({clip(0, 1000)});
        p.scene.zooms = {z};
        p.config.crop = crop;
        const auto tr = compute_track(p, log, 30);
        for (std::size_t i = 0; i < tr.frame_count; ++i) {
            EXPECT_EQ(tr.zoom_scale[i], 2);
            EXPECT_EQ(tr.center_x[i], 0.75);  // the whole picture's clamp at zoom 2
            EXPECT_EQ(tr.center_y[i], 0.25);
        }
    }
}

// ------------------------------------------------------------------ pointer

TEST(TrackCursor, NoMovesRestsInTheMiddleAndHidesWhenIdle) {
    auto p = with_clips({clip(0, 5000)});
    p.config.cursor.hide_not_moving_after_ms = 3000;
    // With no moves, the pointer rests at the middle with kind 0 and angle 0.
    const auto tr = compute_track(p, {}, 60);
    for (std::size_t i = 0; i < tr.frame_count; ++i) {
        EXPECT_EQ(tr.cursor_x[i], 0.5);
        EXPECT_EQ(tr.cursor_y[i], 0.5);
        EXPECT_EQ(tr.cursor_kind[i], 0);
        EXPECT_EQ(tr.cursor_angle[i], 0.0);
    }
    EXPECT_EQ(tr.cursor_alpha[180], 1.0);  // t = 3000: not yet more than 3000
    // From the first frame past the 3000 ms idle limit, alpha drops by 2 / rate per frame and
    // reaches 0 after 0.5 s. At 60 fps, frame 209 is 1 - 29 × 2/60, about 1/30, and frame 211 is
    // 0.
    EXPECT_EQ(tr.cursor_alpha[181], track::detail::round4(1.0 - 2.0 / 60));
    EXPECT_GT(tr.cursor_alpha[209], 0.0);
    EXPECT_EQ(tr.cursor_alpha[211], 0.0);  // 0.5 s after it started fading
}

TEST(TrackCursor, LeftPressShrinksAndSnapsOnTarget) {
    InputLog log;
    // A left press at 1000 and a release at 1200, with a right press between them.
    log.clicks = {{1000, 0, 0, Button::Left, true},
                  {1100, 0, 0, Button::Right, true},
                  {1200, 0, 0, Button::Left, false}};
    const auto tr = compute_track(with_clips({clip(0, 3000)}), log, 60);
    bool reached = false;
    for (std::size_t i = 0; i < tr.frame_count; ++i) {
        const double s = tr.cursor_scale[i];
        const double src = tr.source_ms[i];
        // The scale stays in [0.78, 1]. It is 1 before the press, reaches 0.78 while held, is
        // still below 1 on the release frame as it springs back, and returns to 1 by the end.
        EXPECT_GE(s, 0.78);
        EXPECT_LE(s, 1.0);
        if (src < 1000) {
            EXPECT_EQ(s, 1.0);
        }
        if (src >= 1000 && src < 1200)
            reached = reached || s == 0.78;
    }
    EXPECT_TRUE(reached);
    EXPECT_LT(tr.cursor_scale[frame_at(1200, 60)], 1.0);
    EXPECT_EQ(tr.cursor_scale.back(), 1.0);

    // Right-button presses alone leave the scale alone.
    log.clicks = {{1000, 0, 0, Button::Right, true}, {1500, 0, 0, Button::Other, true}};
    // Neither a right press nor an Other press moves the scale.
    const auto right = compute_track(with_clips({clip(0, 3000)}), log, 60);
    for (const double s : right.cursor_scale)
        EXPECT_EQ(s, 1.0);
}

TEST(TrackCursor, SpringSnapsWhenItCrossesItsTarget) {
    double x = 1.0, v = -50.0;
    // The velocity alone (-50 × 1/60 ≈ -0.83) would carry x well past 0.78 in this step. Crossing
    // the target leaves x on it and v at 0.
    track::detail::spring_step(x, v, 0.78, 500, 30, 1.0 / 60, 4);
    EXPECT_EQ(x, 0.78);
    EXPECT_EQ(v, 0.0);
}

TEST(TrackCursor, TypingHidesThePointerUntilItMoves) {
    // Plain and shifted keys hide the pointer; the same key under command, control or option does
    // not.
    const struct {
        std::string key;
        std::uint8_t mods;
        bool hides;
    } cases[] = {{"0", 0, true},
                 {"0", input::mod_shift, true},
                 {"8", input::mod_command, false},
                 {"8", input::mod_control, false},
                 {"8", input::mod_option, false}};
    for (const auto& c : cases) {
        InputLog log;
        // Only the move at 2001 changes the position. The checked frame at 1600 falls 600 ms after
        // the key press at 1000.
        log.moves = {{0, 0.5, 0.5}, {2000, 0.5, 0.5}, {2001, 0.6, 0.5}};
        log.keys = {{1000, c.key, true, c.mods, ""}};
        auto p = with_clips({clip(0, 4000)});
        p.config.animations.cursor_smooth_ms = 0;
        const auto tr = compute_track(p, log, 60);
        const double hidden = tr.cursor_alpha[frame_at(1600, 60)];
        EXPECT_EQ(hidden, c.hides ? 0.0 : 1.0) << c.key << " " << int(c.mods);
        EXPECT_EQ(tr.cursor_alpha.back(), 1.0);  // the jump at 2001 shows it again
    }
}

TEST(TrackCursor, HiddenClipFadesOutAndIn) {
    auto hidden = clip(1000, 2000);
    hidden.hide_cursor = true;
    for (const double rate : {30.0, 60.0}) {
        const auto tr =
            compute_track(with_clips({clip(0, 1000), hidden, clip(2000, 3000)}), {}, rate);
        // At 30 fps, in = 30 and out = 60. Alpha drops by 2 / rate per frame from the hidden
        // clip's first frame, reaching 0 before its last, and climbs by the same step from the
        // first frame after it.
        const std::size_t in = frame_at(1000, rate);
        const std::size_t out = frame_at(2000, rate);
        EXPECT_EQ(tr.cursor_alpha[in - 1], 1.0);
        EXPECT_EQ(tr.cursor_alpha[in], track::detail::round4(1.0 - 2.0 / rate));
        EXPECT_EQ(tr.cursor_alpha[out - 1], 0.0);
        EXPECT_EQ(tr.cursor_alpha[out], track::detail::round4(2.0 / rate));
    }
}

TEST(TrackCursor, UnsmoothedClipShowsThePointerWhereRecorded) {
    InputLog log;
    // Bounds of 1000 by 1000 at the origin put the move from x 0 at 0 ms to x 1000 at 4000 ms on a
    // normalized 0 to 1 line.
    log.bounds = {0, 0, 1000, 1000};
    log.moves = {{0, 0, 0, input::CursorKind::Arrow}, {4000, 1000, 500, input::CursorKind::IBeam}};
    auto raw = clip(0, 2000);
    raw.disable_smooth_mouse = true;
    const auto tr = compute_track(with_clips({raw, clip(2000, 4000)}), log, 60);
    // Inside the unsmoothed clip, x follows the straight line between the two moves, src / 4000,
    // and the kind stays that of the earlier move.
    for (std::size_t i = 0; i < frame_at(2000, 60); ++i) {
        const double src = tr.source_ms[i];
        EXPECT_NEAR(tr.cursor_x[i], src / 4000, 1e-4);
        EXPECT_EQ(tr.cursor_kind[i], 0);
    }
    // Smoothed again after it: gliding from where it was towards the
    // look-ahead target.
    const std::size_t later = frame_at(2100, 60);
    EXPECT_GT(tr.cursor_x[later], tr.cursor_x[frame_at(2000, 60) - 1]);
    // The upper bound is 2220 / 4000 = 0.555.
    EXPECT_LT(tr.cursor_x[later], 2220.0 / 4000);
    EXPECT_EQ(tr.cursor_kind.back(), 1);  // past the last move: its shape
}

// ------------------------------------------------------------- zoom, centre

TEST(TrackZoom, RegionWeightsAndFactors) {
    project::Animations anim;
    ZoomRegion r;
    r.zoom = 2;
    r.source_start_ms = 1000;
    r.source_end_ms = 5000;
    r.ease_in_ms = 500;
    r.ease_out_ms = 500;
    // The factor is exp of the summed acc, so weights act on the log of the zoom. Halfway through
    // the 500 ms ease-in, at 1250, the factor is 2^0.5.
    const auto factor = [&](std::vector<ZoomRegion> regions, double src) {
        track::detail::ZoomSum sum;
        for (const auto& z : regions)
            if (track::detail::zoom_applies(z, src))
                track::detail::add_zoom(sum, z, src, anim);
        return std::exp(sum.acc);
    };
    EXPECT_NEAR(factor({r}, 1250), std::sqrt(2.0), 1e-12);
    EXPECT_NEAR(factor({r}, 3000), 2.0, 1e-12);
    EXPECT_EQ(factor({r}, 1000), 1.0);  // weight 0 at its start
    EXPECT_EQ(factor({r}, 5000), 1.0);  // the end is excluded
    auto three = r;
    three.zoom = 3;
    // Overlapping regions of 2 and 3 give 3, because the larger one sets the factor rather than
    // the two multiplying. A zoom below 1 and a disabled region both leave 1.
    EXPECT_NEAR(factor({r, three}, 3000), 3.0, 1e-12);  // not 6
    auto small = r;
    small.zoom = 0.5;
    EXPECT_EQ(factor({small}, 3000), 1.0);
    auto off = r;
    off.is_disabled = true;
    EXPECT_EQ(factor({off}, 3000), 1.0);

    // A manual region of weight 0 sets no target.
    auto manual = r;
    manual.kind = project::ZoomKind::Manual;
    manual.manual_target_point = {0.1, 0.9};
    // best and mx start as set here. A weight-0 call at 1000 changes neither, while a full-weight
    // call at 3000 sets best to 1 and mx to the manual target's x.
    track::detail::ZoomSum sum;
    sum.mx = sum.my = 0.5;
    track::detail::add_zoom(sum, manual, 1000, anim);
    EXPECT_EQ(sum.best, 0.0);
    EXPECT_EQ(sum.mx, 0.5);
    track::detail::add_zoom(sum, manual, 3000, anim);
    EXPECT_EQ(sum.best, 1.0);
    EXPECT_EQ(sum.mx, 0.1);
}

TEST(TrackZoom, NoRegionsKeepsTheWholeCrop) {
    InputLog log;
    log.moves = {{0, 0.1, 0.1}, {3000, 0.9, 0.8}};
    auto p = with_clips({clip(0, 3000)});
    p.config.crop = {0.2, 0.2, 0.6, 0.4};
    // Without regions, the view stays at scale 1 on the crop's own centre, 0.2 + 0.6 / 2 = 0.5 and
    // 0.2 + 0.4 / 2 = 0.4, wherever the pointer goes.
    const auto tr = compute_track(p, log, 60);
    for (std::size_t i = 0; i < tr.frame_count; ++i) {
        EXPECT_EQ(tr.zoom_scale[i], 1.0);
        EXPECT_EQ(tr.center_x[i], 0.5);
        EXPECT_EQ(tr.center_y[i], 0.4);
    }
}

TEST(TrackZoom, InstantRegionJumpsAndGlidesBack) {
    const ZoomRegion z = instant_zoom(1000, 2000);
    InputLog log;
    log.moves = {{0, 0.95, 0.95}};
    auto p = with_clips({clip(0, 4000)});
    p.scene.zooms = {z};
    const auto tr = compute_track(p, log, 60);
    // The frame just before 1000 still shows 1, because no ease-in precedes the jump.
    EXPECT_EQ(tr.zoom_scale[frame_at(1000, 60) - 1], 1.0);
    for (std::size_t i = frame_at(1000, 60); i < frame_at(2000, 60); ++i) {
        EXPECT_EQ(tr.zoom_scale[i], 2.0);
        // The visible half stays inside the picture.
        EXPECT_LE(tr.center_x[i], 0.75);
        EXPECT_GE(tr.center_x[i], 0.25);
    }
    // After 2000 the scale eases back down rather than jumping, and it reaches 1 by the end.
    const double after = tr.zoom_scale[frame_at(2000, 60)];
    EXPECT_GT(after, 1.0);
    EXPECT_LT(after, 2.0);
    EXPECT_EQ(tr.zoom_scale.back(), 1.0);
}

TEST(TrackZoom, EdgeFollowingKeepsStillInsideTheDeadZone) {
    const ZoomRegion z = instant_zoom(0, 10000);
    InputLog log;
    // Wanders within 0.1 of the middle: inside the 0.15 dead zone at zoom 2.
    log.moves = {{0, 0.5, 0.5}, {1000, 0.6, 0.45}, {2000, 0.4, 0.55}, {3000, 0.5, 0.5}};
    auto p = with_clips({clip(0, 4000)});
    p.scene.zooms = {z};
    p.config.animations.follow = "edge";
    const auto tr = compute_track(p, log, 60);
    // Under edge following, the centre never changes while the pointer stays inside the dead zone.
    for (std::size_t i = 0; i < tr.frame_count; ++i) {
        EXPECT_EQ(tr.center_x[i], tr.center_x[0]);
        EXPECT_EQ(tr.center_y[i], tr.center_y[0]);
    }
    // Direct following moves with it.
    p.config.animations.follow = "center";
    const auto direct = compute_track(p, log, 60);
    // Under center following, the view has moved by output 1000, where the pointer has shifted to
    // 0.6.
    EXPECT_NE(direct.center_x[frame_at(1000, 60)], direct.center_x[0]);
}

TEST(TrackZoom, CaretIsFollowedWhileTyping) {
    const ZoomRegion z = instant_zoom(0, 100000);
    InputLog log;
    log.moves = {{0, 0.5, 0.5}};
    // The caret stays at (0.3, 0.3) and the pointer at (0.5, 0.5), so the centre shows which one
    // is being followed.
    for (int i = 0; i < 10; ++i)
        log.carets.push_back({i * 1000.0, 0.3, 0.3, 0, 0});
    auto p = with_clips({clip(0, 10000)});
    p.scene.zooms = {z};
    // The view lands on its target almost at once.
    p.config.animations.typing_smooth_ms = 1;
    p.config.animations.follow_smooth_ms = 1;
    // Reassigns log.keys, captured by reference, to a single key press and rebuilds the track at
    // 100 fps.
    const auto centre_at = [&](double key_ms, double frame_ms) {
        log.keys = {{key_ms, "0", true, 0, ""}};
        const auto tr = compute_track(p, log, 100);
        return tr.center_x[frame_at(frame_ms, 100)];
    };
    // Taken together, the four cases show the caret is followed from between 900 and 920 ms before
    // a key until 1500 ms after it, but not at 1510 ms.
    EXPECT_NEAR(centre_at(1000, 2500), 0.3, 5e-3);  // last key 1500 ms before
    EXPECT_NEAR(centre_at(1000, 2510), 0.5, 5e-3);  // more than 1500 after: the pointer
    EXPECT_NEAR(centre_at(3400, 2500), 0.3, 5e-3);  // next key 900 ms after
    EXPECT_NEAR(centre_at(3420, 2500), 0.5, 5e-3);  // 920 ms after: not yet
}

// ------------------------------------------------- transitions and layouts

Slice with_transition(Slice s, std::string kind, double duration_ms) {
    s.transition = project::Transition{std::move(kind), duration_ms};
    return s;
}

TEST(TrackTransition, FadeAroundTheCut) {
    // The cut sits at output 2000, and the 400 ms window spans 1800 to 2200 with both ends
    // excluded.
    const auto p = with_clips({clip(0, 2000), with_transition(clip(2000, 4000), "fade", 400)});
    const auto tr = compute_track(p, {}, 200);  // a frame every 5 ms
    // Before the cut, progress rises as (t - 1800) / 200, so 1900 gives 0.5. From the cut on it
    // runs (t - 2000) / 200 - 1, so 2100 gives -0.5. A fade sets no dissolve weight and leaves
    // dissolve_source_ms on the frame's own source.
    const struct {
        double t;
        std::uint8_t kind;
        double progress;
    } cases[] = {{1795, 0, 0},    {1800, 0, 0},      {1805, 1, 0.025},
                 {1900, 1, 0.5},  {1995, 1, 0.975},  {2000, 1, -1},
                 {2100, 1, -0.5}, {2195, 1, -0.025}, {2200, 0, 0}};
    for (const auto& c : cases) {
        const std::size_t i = frame_at(c.t, 200);
        EXPECT_EQ(tr.transition_kind[i], c.kind) << c.t;
        EXPECT_EQ(tr.transition_progress[i], c.progress) << c.t;
        EXPECT_EQ(tr.dissolve_weight[i], 0.0);
        EXPECT_EQ(tr.dissolve_source_ms[i], tr.source_ms[i]);
    }
}

TEST(TrackTransition, WindowsFirstClipAndUnknownKinds) {
    // 1 ms transition: only frames within 1 ms of the cut.
    auto tr = compute_track(with_clips({clip(0, 1000), with_transition(clip(0, 1000), "flash", 1)}),
                            {}, 240);
    // At 240 fps, frame 240 is output 1000 exactly, the only frame inside a 1 ms window.
    for (std::size_t i = 0; i < tr.frame_count; ++i)
        EXPECT_EQ(tr.transition_kind[i] != 0, i == 240) << i;

    // A transition on the first clip does nothing.
    tr = compute_track(with_clips({with_transition(clip(0, 1000), "fade", 1000), clip(0, 1000)}),
                       {}, 60);
    // The first clip has no cut before it, so its transition is never looked at.
    for (const auto k : tr.transition_kind)
        EXPECT_EQ(k, 0);

    // Unknown kind: code 0 with progress; overlapping windows: the earlier clip wins.
    tr = compute_track(with_clips({clip(0, 1000), with_transition(clip(0, 100), "wipe", 1000),
                                   with_transition(clip(0, 1000), "zoom", 1000)}),
                       {}, 100);
    // The wipe cuts at 1000 with a window of 500 to 1500, and the zoom cuts at 1100 with 600 to
    // 1600. At 900, progress is (900 - 500) / 500 = 0.8. At 1050 the earlier wipe wins with (1050
    // - 1000) / 500 - 1 = -0.9. At 1550 only the zoom's window holds, giving code 5.
    EXPECT_EQ(tr.transition_kind[frame_at(900, 100)], 0);
    EXPECT_EQ(tr.transition_progress[frame_at(900, 100)], 0.8);
    EXPECT_EQ(tr.transition_kind[frame_at(1050, 100)], 0);  // both windows: the wipe's
    EXPECT_EQ(tr.transition_progress[frame_at(1050, 100)], -0.9);
    EXPECT_EQ(tr.transition_kind[frame_at(1550, 100)], 5);
}

TEST(TrackTransition, DissolveWeightsAndSourceTimes) {
    // The cut is at output 5000 with a window of 4500 to 5500, and the media length of 5200 caps
    // source times.
    Project p = with_clips({clip(0, 5000), with_transition(clip(10000, 20000), "dissolve", 1000)});
    p.media.duration_ms = 5200;
    const auto tr = compute_track(p, {}, 200);
    // Before the cut, the other source is the next clip run backwards: 10000 - (5000 - 4750) =
    // 9750. From the cut on, it is the first clip run onward: 5100 at 5100, and min(5300, 5200) =
    // 5200 at 5300. The weight is 0.5 on the cut.
    const struct {
        double t, weight, other_ms;
    } cases[] = {{4500, 0, 0},        {4750, 5.0 / 32, 9750}, {5000, 0.5, 5000},
                 {5100, 0.352, 5100}, {5300, 0.104, 5200},    {5500, 0, 0}};
    for (const auto& c : cases) {
        const std::size_t i = frame_at(c.t, 200);
        EXPECT_NEAR(tr.dissolve_weight[i], c.weight, 1e-4) << c.t;
        if (c.t != 4500 && c.t != 5500) {
            EXPECT_EQ(tr.transition_kind[i], 6);
            EXPECT_EQ(tr.dissolve_source_ms[i], c.other_ms) << c.t;
        } else {
            EXPECT_EQ(tr.dissolve_source_ms[i], tr.source_ms[i]);
        }
    }
    // Run backwards before a slice starting at 100: never below 0.
    p = with_clips({clip(0, 5000), with_transition(clip(100, 2000), "dissolve", 1000)});
    const auto early = compute_track(p, {}, 200);
    // 100 - 200 = -100 is held at 0; at 4950 the value is 100 - 50 = 50.
    EXPECT_EQ(early.dissolve_source_ms[frame_at(4800, 200)], 0.0);
    EXPECT_EQ(early.dissolve_source_ms[frame_at(4950, 200)], 50.0);
}

TEST(TrackLayout, LaterRegionWinsAndBlendsFromThePrevious) {
    Project p = with_clips({clip(0, 4000), clip(2000, 3000)});
    // Region a covers 0 to 10000 as large, and b covers 2000 to 3000 as hidden; their kind codes
    // come out as 2 and 1. On frame 0 the previous region is the current one, with blend 1.
    p.scene.camera_layouts = {{"a", 0, 10000, "large", {}}, {"b", 2000, 3000, "hidden", {}}};
    const auto tr = compute_track(p, {}, 100);
    EXPECT_EQ(tr.layout_region[0], 0);
    EXPECT_EQ(tr.prev_layout_region[0], 0);
    EXPECT_EQ(tr.layout_kind[0], 2);
    EXPECT_EQ(tr.layout_blend[0], 1.0);
    const std::size_t enter = frame_at(2000, 100);
    EXPECT_EQ(tr.layout_region[enter], 1);
    EXPECT_EQ(tr.layout_kind[enter], 1);
    EXPECT_EQ(tr.prev_layout_region[enter], 0);
    EXPECT_EQ(tr.prev_layout_kind[enter], 2);
    EXPECT_EQ(tr.layout_blend[enter], 0.0);
    // Blend climbs by 0.02 per frame at 100 fps, reaching 1 after 50 frames (0.5 s).
    EXPECT_EQ(tr.layout_blend[enter + 1], 0.02);
    EXPECT_EQ(tr.layout_blend[enter + 50], 1.0);
    EXPECT_EQ(tr.layout_region[frame_at(2500, 100)], 1);
    // The span 2000-3000 is shown again by the second clip at output 4000.
    EXPECT_EQ(tr.layout_region[frame_at(3000, 100)], 0);
    // Source 3000 is b's end, which b excludes, so a is back there. The second clip shows source
    // 2000 at output 4000, so b is entered again and the blend restarts from 0 with a as the
    // previous region.
    EXPECT_EQ(tr.layout_region[frame_at(4000, 100)], 1);
    EXPECT_EQ(tr.layout_blend[frame_at(4000, 100)], 0.0);
    EXPECT_EQ(tr.prev_layout_region[frame_at(4000, 100)], 0);
}

// -------------------------------------------------------------------- marks

TEST(TrackMarks, EventsMapThroughTheFirstClipHoldingThem) {
    InputLog log;
    // Bounds of x 100, y 100, 1000 wide and 500 high map (600, 350) to (0.5, 0.5), (100, 100) to
    // (0, 0) and (1100, 600) to (1, 1).
    log.bounds = {100, 100, 1000, 500};
    log.clicks = {{800, 600, 350, Button::Left, true},   {850, 600, 350, Button::Left, false},
                  {1000, 100, 100, Button::Right, true}, {1700, 0, 0, Button::Left, true},
                  {2500, 0, 0, Button::Left, true},      {100, 1100, 600, Button::Other, true}};
    log.keys = {{900, "49", true, 2, "Space"}, {950, "36", true, 0, ""},
                {960, "51", false, 0, "X"},    {1800, "117", true, 1, "Fwd"},
                {1900, "48", true, 0, ""},     {100, "0", true, 0, "A"},
                {1200, "76", true, 0, ""}};
    // Overlapping clips out of source order; 1500-1800 is a gap.
    const auto tr = compute_track(
        with_clips({clip(500, 1000), clip(0, 1000), clip(1000, 1500), clip(1800, 2000, 2)}), log,
        60);

    // Output spans are: clip(500,1000) at 0–500, clip(0,1000) at 500–1500, clip(1000,1500) at
    // 1500–2000 and clip(1800,2000,2) at 2000–2100. Source 800 falls in the first, giving 300;
    // 1000 is the first clip's inclusive end, giving 500; 100 lies only in the second, giving 600.
    const std::vector<track::ClickMark> clicks = {
        {300, 0.5, 0.5}, {500, 0, 0}, {600, 1, 1}};  // 1700 in the gap, 2500 past the end
    // Marks keep log order, not time order, so 600 comes last, and the release at 850 gives no
    // mark.
    EXPECT_EQ(tr.click_marks, clicks);
    // Combos appear only for presses whose last field is non-empty; the release labelled X gives
    // none. Key times map like clicks: 1800 → 2000 and 1900 → 2000 + 100 / 2 = 2050 in the
    // double-speed clip, and 1200 → 1700.
    const std::vector<track::ComboMark> combos = {
        {"Space", 400, 2}, {"Fwd", 2000, 1}, {"A", 600, 0}};
    EXPECT_EQ(tr.combo_marks, combos);
    const std::vector<track::KeyMark> keys = {{400, 1},  {450, 2}, {2000, 3},
                                              {2050, 4}, {600, 0}, {1700, 2}};
    EXPECT_EQ(tr.key_marks, keys);
}

}  // namespace
