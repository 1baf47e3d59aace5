// Caret lookup (near and smooth) and the refinement of text-field frames
// into caret rectangles.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "orvelle_core/input/input_log.hpp"

namespace {

using namespace orvelle_core::input;
using orvelle_core::project::Point;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// A log of 100 x 100 points whose carets are 0-sized points at (x, y).
InputLog log_with_points(std::initializer_list<std::array<double, 3>> samples) {
    InputLog log;
    log.bounds = {0, 0, 100, 100};
    for (const auto& [t, x, y] : samples)
        log.carets.push_back({t, x, y, 0, 0});
    return log;
}

TEST(CaretLookup, Near) {
    const InputLog empty;
    EXPECT_FALSE(empty.caret_near(0));
    EXPECT_FALSE(empty.caret_smooth(0));

    const InputLog log = log_with_points({{0, 10, 20}, {1001, 50, 60}});
    struct Case {
        double t;
        std::optional<Point> expected;
    };
    const Case cases[] = {
        {-2500, Point{0.1, 0.2}},  // first sample at most 2500 ms after
        {-2500.5, std::nullopt},   // beyond 2500 ms before the first
        {1000, Point{0.1, 0.2}},   // the latest sample before wins though the next is nearer
        {1001, Point{0.5, 0.6}},  {3501, Point{0.5, 0.6}},  // exactly 2500 ms after the last
        {3501.001, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(log.caret_near(c.t), c.expected) << c.t;
}

TEST(CaretLookup, SmoothInterpolatesOnlyBetweenCloseSamples) {
    InputLog close = log_with_points({{0, 10, 20}, {500, 50, 60}});
    EXPECT_EQ(close.caret_smooth(250), (Point{0.3, 0.4}));
    EXPECT_EQ(close.caret_smooth(600), (Point{0.5, 0.6}));  // after the last: near
    EXPECT_EQ(close.caret_smooth(-10), (Point{0.1, 0.2}));  // before the first: near

    const InputLog far = log_with_points({{0, 10, 20}, {1001, 50, 60}});
    EXPECT_EQ(far.caret_smooth(1000), (Point{0.1, 0.2}));
    const InputLog gap_700 = log_with_points({{0, 10, 20}, {700, 50, 60}});
    EXPECT_EQ(gap_700.caret_smooth(350), (Point{0.1, 0.2}));
    const InputLog same_time = log_with_points({{0, 10, 20}, {0, 50, 60}, {10, 90, 90}});
    EXPECT_EQ(same_time.caret_smooth(0), (Point{0.5, 0.6}));
}

TEST(CaretLookup, CentreIsNormalisedToTheBounds) {
    InputLog log;
    log.bounds = {100, 200, 400, 0.5};  // height below 1 divides by 1
    log.carets = {{0, 180, 210, 40, 20}};
    EXPECT_EQ(log.caret_near(0), (Point{0.25, 20.0}));
    log.bounds = {0, 0, nan, 0};
    EXPECT_EQ(log.caret_near(0), (Point{200.0, 220.0}));
}

// On an unsorted list with a NaN time every lookup answers with one of the
// samples or nothing (no neighbours here are close enough in ascending time
// to interpolate), and refinement keeps every sample's time and settles.
TEST(CaretLookup, UnsortedAndNonFiniteTimesStayInBounds) {
    InputLog log = log_with_points({{5000, 1, 1}, {nan, 2, 2}, {0, 3, 3}, {-1, 4, 4}});
    const auto is_sample = [](const std::optional<Point>& p) {
        if (!p)
            return true;
        for (const double c : {0.01, 0.02, 0.03, 0.04}) {
            if (*p == Point{c, c})
                return true;
        }
        return false;
    };
    for (const double t :
         {-1e300, -1.0, 0.0, 2500.0, 1e300, nan, std::numeric_limits<double>::infinity()}) {
        EXPECT_TRUE(is_sample(log.caret_near(t))) << t;
        EXPECT_TRUE(is_sample(log.caret_smooth(t))) << t;
    }
    EXPECT_EQ(log.caret_near(0.0), (Point{0.04, 0.04}));

    log.keys = {{nan, "0", true, 0, ""}, {-5, "1", true, 0, ""}};
    log.carets.push_back({nan, 0, 0, 300, 20});
    log.refine_carets();
    ASSERT_EQ(log.carets.size(), 5u);
    const double times[] = {5000, nan, 0, -1, nan};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_TRUE(log.carets[i].t == times[i] ||
                    (std::isnan(log.carets[i].t) && std::isnan(times[i])))
            << i;
    }
    const std::string once = log.serialize();
    log.refine_carets();
    EXPECT_EQ(log.serialize(), once);
}

// The halving moves past an element unless it is later than T, so a NaN time
// in the middle is stepped over: with {0, NaN, 500} and T = 1000 the newest
// sample at or before T is the one at 500, not the one at 0.
TEST(CaretLookup, HalvingStepsOverNaNTimes) {
    const InputLog log = log_with_points({{0, 10, 10}, {nan, 20, 20}, {500, 30, 30}});
    EXPECT_EQ(count_until(log.carets, 1000.0), 3u);
    EXPECT_EQ(log.caret_near(1000.0), (Point{0.3, 0.3}));
    EXPECT_EQ(log.caret_smooth(1000.0), (Point{0.3, 0.3}));
}

CaretEvent box(double t, double x = 100, double w = 300, double h = 22) {
    return {t, x, 50, w, h};
}

KeyEvent key(double t, const char* code) {
    return {t, code, true, 0, ""};
}

TEST(CaretRefinement, CaretWalksRightByTypedCharacters) {
    InputLog log;
    // A, B, Delete, C typed after the run started.
    log.carets = {box(1000), box(1100), box(1200), box(1300), box(1400)};
    log.keys = {key(1050, "0"), key(1150, "11"), key(1250, "51"), key(1350, "8")};
    log.refine_carets();
    const double step = 22 * 0.38;
    const double expected[] = {106, 106 + step, 106 + 2 * step, 106 + step, 106 + 2 * step};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_DOUBLE_EQ(log.carets[i].x, expected[i]) << i;
        EXPECT_EQ(log.carets[i].y, 50);
        EXPECT_EQ(log.carets[i].w, 2);
        EXPECT_EQ(log.carets[i].h, 22);
        EXPECT_EQ(log.carets[i].t, 1000 + 100.0 * static_cast<double>(i));
    }
    EXPECT_DOUBLE_EQ(log.carets[4].x, 122.72);

    // Running it again changes nothing.
    const std::string once = log.serialize();
    log.refine_carets();
    EXPECT_EQ(log.serialize(), once);
}

TEST(CaretRefinement, NarrowBoxStopsAtItsRightLimit) {
    InputLog log;
    for (int i = 0; i < 8; ++i)
        log.carets.push_back(box(1000 + 10 * i, 100, 41, 12));
    for (int i = 0; i < 8; ++i)
        log.keys.push_back(key(1000 + 10 * i, "0"));
    log.refine_carets();
    // step 6, right limit x + 37: after five characters x + 36, then x + 37.
    EXPECT_EQ(log.carets[4].x, 136);
    EXPECT_EQ(log.carets[5].x, 137);
    EXPECT_EQ(log.carets[7].x, 137);
}

TEST(CaretRefinement, CaretsAndTallOrNarrowFramesAreLeftAlone) {
    InputLog log;
    log.carets = {box(0, 100, 40, 22), box(10, 100, 300, 81), box(20, 100, 300, 80)};
    log.refine_carets();
    EXPECT_EQ(log.carets[0].w, 40);
    EXPECT_EQ(log.carets[1].w, 300);
    EXPECT_EQ(log.carets[2].w, 2);    // 80 high is still a frame
    EXPECT_EQ(log.carets[2].h, 80);   // keeps the unclamped height
    EXPECT_EQ(log.carets[2].x, 106);  // no keys: text start
}

TEST(CaretRefinement, EachRunCountsFromItsOwnStart) {
    InputLog log;
    log.carets = {box(5000), box(5100), {5200, 0, 0, 2, 10}, box(9000)};
    // One key too early for the first run, two inside it; the second run
    // sees only keys from 7500 ms on.
    log.keys = {key(3000, "0"), key(4000, "1"), key(5050, "2"), key(7600, "3")};
    log.refine_carets();
    const double step = 22 * 0.38;
    EXPECT_DOUBLE_EQ(log.carets[0].x, 106 + step);      // the key at 4000
    EXPECT_DOUBLE_EQ(log.carets[1].x, 106 + 2 * step);  // 4000 and 5050
    EXPECT_EQ(log.carets[2].x, 0);
    EXPECT_DOUBLE_EQ(log.carets[3].x, 106 + step);  // 7600 only
    // Named keys leave the count alone.
    InputLog named;
    named.carets = {box(0), box(100)};
    named.keys = {key(10, "36"),  key(20, "76"),  key(30, "48"),  key(40, "53"),
                  key(50, "117"), key(60, "123"), key(70, "126"), key(80, "51")};
    named.refine_carets();
    EXPECT_EQ(named.carets[1].x, 106);
}

}  // namespace
