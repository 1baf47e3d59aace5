// Zoom regions generated from clicks and typing: spans around left presses
// and typing bursts, clamping to the recording, joining and the length filter.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "orvelle_core/zoom/generate.hpp"

namespace {

using namespace orvelle_core;
using input::Button;
using input::InputLog;

// Used to check that NaN times in the log are passed over.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

struct Press {
    enum Kind { Left, LeftRelease, Right, Key, KeyRelease } kind;
    double t;
};

// Every press is placed at (10, 10) or on key code 0 with no modifiers and an empty label, so only
// its kind and time matter.
InputLog log_of(const std::vector<Press>& presses) {
    InputLog log;
    for (const Press& p : presses) {
        switch (p.kind) {
            case Press::Left:
                log.clicks.push_back({p.t, 10, 10, Button::Left, true});
                break;
            case Press::LeftRelease:
                log.clicks.push_back({p.t, 10, 10, Button::Left, false});
                break;
            case Press::Right:
                log.clicks.push_back({p.t, 10, 10, Button::Right, true});
                break;
            case Press::Key:
                log.keys.push_back({p.t, "0", true, 0, ""});
                break;
            case Press::KeyRelease:
                log.keys.push_back({p.t, "0", false, 0, ""});
                break;
        }
    }
    return log;
}

using Spans = std::vector<std::pair<double, double>>;

// Keeps only start and end, the parts the span cases compare.
Spans spans_of(const std::vector<project::ZoomRegion>& regions) {
    Spans spans;
    for (const auto& r : regions)
        spans.emplace_back(r.source_start_ms, r.source_end_ms);
    return spans;
}

// The editor's values for ease-in 0: clicks 150 before, typing 300 before.
zoom::ZoomParams params() {
    zoom::ZoomParams p;
    p.click_pre = 150;
    p.type_pre = 300;
    return p;
}

TEST(ZoomGenerate, Spans) {
    // merge_gap 0 stops bursts from joining, so burst splitting is tested on its own. short_typing
    // shrinks a lone key's span to 200 ms, too short to keep, like the 250 ms span from 9750 to
    // 10000.
    zoom::ZoomParams no_merge = params();
    no_merge.merge_gap = 0;
    zoom::ZoomParams short_typing = params();
    short_typing.type_pre = 100;
    short_typing.type_post = 100;

    struct Case {
        const char* name;
        std::vector<Press> presses;
        zoom::ZoomParams params;
        double duration_ms;
        Spans expected;
    };
    using P = Press;
    // With these params, a click spans 150 ms before to 2500 ms after, so 1000 gives 850 to 3500.
    // A burst spans 300 ms before its first key to 700 ms after its last, so keys 0 to 2200 give 0
    // to 2900 with the start clamped. Spans up to 400 ms apart join: 3500 to 3850 is 350 and
    // joins, while 3500 to 3900.5 is 400.5 and does not.
    const Case cases[] = {
        {"click at 0 clamps the start", {{P::Left, 0}}, params(), 10000, {{0, 2500}}},
        {"click 100 ms before the end is too short", {{P::Left, 9900}}, params(), 10000, {}},
        {"... unless joined to an earlier span",
         {{P::Left, 7000}, {P::Left, 9900}},
         params(),
         10000,
         {{6850, 10000}}},
        {"a click past the end cannot shorten the span it joins",
         {{P::Left, 9000}, {P::Left, 10200}},
         params(),
         10000,
         {{8850, 10000}}},
        {"gaps of 1000 and 1200 ms stay one burst, 1300 starts another",
         {{P::Key, 0}, {P::Key, 1000}, {P::Key, 2200}, {P::Key, 3500}},
         no_merge,
         60000,
         {{0, 2900}, {3200, 4200}}},
        {"keys are sorted before bursts are found",
         {{P::Key, 3500}, {P::Key, 2200}, {P::Key, 0}, {P::Key, 1000}},
         no_merge,
         60000,
         {{0, 2900}, {3200, 4200}}},
        {"clicks 3 s apart join (gap 350)",
         {{P::Left, 1000}, {P::Left, 4000}},
         params(),
         60000,
         {{850, 6500}}},
        {"a gap of exactly 400 ms still joins",
         {{P::Left, 1000}, {P::Left, 4050}},
         params(),
         60000,
         {{850, 6550}}},
        {"a gap of 400.5 ms does not",
         {{P::Left, 1000}, {P::Left, 4050.5}},
         params(),
         60000,
         {{850, 3500}, {3900.5, 6550.5}}},
        {"clicks 3.5 s apart stay apart (gap 850)",
         {{P::Left, 1000}, {P::Left, 4500}},
         params(),
         60000,
         {{850, 3500}, {4350, 7000}}},
        {"a click inside a burst's span joins it",
         {{P::Key, 5000}, {P::Key, 5500}, {P::Left, 5200}},
         params(),
         60000,
         {{4700, 7700}}},
        {"releases, right clicks and key releases give nothing",
         {{P::LeftRelease, 1000}, {P::Right, 5000}, {P::KeyRelease, 9000}},
         params(),
         60000,
         {}},
        {"a dropped short span between two kept ones",
         {{P::Left, 1000}, {P::Key, 10000}, {P::Left, 20000}},
         short_typing,
         60000,
         {{850, 3500}, {19850, 22500}}},
        {"a negative duration keeps nothing", {{P::Left, 1000}}, params(), -5, {}},
        {"NaN times change nothing",
         {{P::Key, nan}, {P::Left, 1000}, {P::Key, nan}, {P::Left, nan}, {P::Key, 1500}},
         params(),
         60000,
         {{850, 3500}}},
        {"only NaN times give nothing", {{P::Key, nan}, {P::Left, nan}}, params(), 60000, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(spans_of(zoom::generate(log_of(c.presses), c.params, c.duration_ms)), c.expected)
            << c.name;
}

TEST(ZoomGenerate, RegionsAreFollowCursorWithIdsInOrder) {
    zoom::ZoomParams p = params();
    p.zoom = 2.5;
    p.type_pre = 100;
    p.type_post = 100;
    // The burst at 10 s is too short and dropped: ids still run without gaps.
    const auto regions = zoom::generate(
        log_of({{Press::Left, 20000}, {Press::Key, 10000}, {Press::Left, 1000}}), p, 60000);
    // The presses are given out of time order, but the kept regions come out in source order.
    ASSERT_EQ(regions.size(), 2u);
    project::ZoomRegion expected;
    expected.id = "zoom-0";
    expected.zoom = 2.5;
    expected.kind = project::ZoomKind::FollowCursor;
    expected.manual_target_point = {0.5, 0.5};
    expected.source_start_ms = 850;
    expected.source_end_ms = 3500;
    EXPECT_EQ(regions[0], expected);
    EXPECT_EQ(regions[1].id, "zoom-1");
    EXPECT_EQ(regions[1].source_start_ms, 19850);
    EXPECT_FALSE(regions[1].ease_in_ms.has_value());
    EXPECT_FALSE(regions[1].ease_out_ms.has_value());

    EXPECT_TRUE(zoom::generate(InputLog{}, p, 60000).empty());
}

TEST(ZoomGenerate, ManyNaNKeyTimesSortSafely) {
    InputLog log;
    for (int i = 0; i < 200; ++i)
        log.keys.push_back({i % 3 == 0 ? nan : 1000.0 + i * 10.0, "0", true, 0, ""});
    const auto regions = zoom::generate(log, params(), 60000);
    ASSERT_EQ(regions.size(), 1u);
    // i = 0 is NaN, so the first real key is i = 1 at 1010, giving 710; the last, i = 199, is at
    // 2990, giving 3690. Keys at most 20 ms apart form a single burst.
    EXPECT_EQ(regions[0].source_start_ms, 1000 + 10 - 300);  // the first key is NaN
    EXPECT_EQ(regions[0].source_end_ms, 1000 + 1990 + 700);
}

}  // namespace
