// The time axes: the clip under an editing time, the maps between editing,
// effective and source time, new item ranges and the spans of a source range.

#include "orvelle_editor/time_axis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fake_clock.hpp"

namespace {

using namespace orvelle_editor;
using editor_test::clip;
using orvelle_core::project::Project;

// Editing time: a 0-1000, b 1000-1500 (off), c 1500-2500, d 2500-3000,
// e 3000 (reversed, no length), f 3000-4000. Effective length 3500.
const std::vector<Slice> clips = {
    clip("a", 0, 1000),         clip("b", 2000, 3000, 2.0, true),
    clip("c", 5000, 5001, 0.0), clip("d", 7000, 7000.5, 0.0005),
    clip("e", 9000, 8000),      clip("f", 10000, 11000),
};

// Each case checks three maps on one editing time: clip_at gives the clip and its source time, and
// source_at and effective_at must agree with it. For example, 2000 lies 500 ms into c, and 500 ×
// 0.001 gives source 5000.5; its effective time is 1500, which is 2000 less the 500 ms that
// switched-off b takes.
TEST(TimeAxis, MapsOfEveryKindOfPlace) {
    const double nan = std::nan("");
    struct Case {
        const char* where;
        double t;          // editing time
        std::size_t clip;  // the clip under it
        double source;     // source_at
        double effective;  // effective_at
    };
    // A time exactly at a clip's end belongs to the next clip, so 1000 gives b. Inside a
    // switched-off clip the effective time stays at that clip's start, so 1250 still gives 1000. A
    // time before the start gives a at source 0, and one past the end gives f at 11000. A time
    // that is not a number also gives f, at its source start 10000 but effective 3500.
    const Case cases[] = {
        {"before the start", -5, 0, 0, 0},
        {"start", 0, 0, 0, 0},
        {"inside", 999.5, 0, 999.5, 999.5},
        {"exactly at a clip's end", 1000, 1, 2000, 1000},
        {"inside a switched-off clip", 1250, 1, 2500, 1000},
        {"speed 0 counts as 0.001", 2000, 2, 5000.5, 1500},
        {"speed 0.0005 counts as 0.001", 2750, 3, 7000.25, 2250},
        {"a reversed clip takes no time", 3000, 5, 10000, 2500},
        {"at the end", 4000, 5, 11000, 3500},
        {"past the end", 1e9, 5, 11000, 3500},
        {"not a number", nan, 5, 10000, 3500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        const auto at = clip_at(clips, c.t);
        // ASSERT returns from the whole test body, so a missing clip ends every remaining case,
        // not just this one.
        ASSERT_TRUE(at.has_value());
        EXPECT_EQ(at->index, c.clip);
        EXPECT_EQ(at->source_ms, c.source);
        EXPECT_EQ(source_at(clips, c.t), c.source);
        EXPECT_EQ(effective_at(clips, c.t), c.effective);
    }

    struct Back {
        double source;
        std::optional<double> editing;
    };
    // A source time maps back only where a clip covers it. Source 2500 is 500 ms into b, which at
    // speed 2 is 250 editing ms after b's start at 1000, so 1250. Source 1500 falls in the gap
    // between a and b, 8500 and 9000 lie in reversed e's range, and a value that is not a number
    // has no place, so all of these give nothing.
    for (const Back b :
         {Back{500, 500}, Back{1000, 1000}, Back{2500, 1250}, Back{5000.5, 2000},
          Back{7000.25, 2750}, Back{11000, 4000}, Back{1500, std::nullopt},
          Back{8500, std::nullopt}, Back{9000, std::nullopt}, Back{nan, std::nullopt}}) {
        EXPECT_EQ(editing_at(clips, b.source), b.editing) << b.source;
    }
    struct Effective {
        double effective, editing;
    };
    // Effective 1000 is the end of a; b adds no effective time, so the editing time is 1500, the
    // start of c. Values below 0 or not a number give 0, and values past 3500 give the end, 4000.
    for (const Effective e : {Effective{0, 0}, Effective{500, 500}, Effective{1000, 1500},
                              Effective{2500, 3000}, Effective{3499, 3999}, Effective{3500, 4000},
                              Effective{1e9, 4000}, Effective{-3, 0}, Effective{nan, 0}}) {
        EXPECT_EQ(editing_from_effective(clips, e.effective), e.editing) << e.effective;
    }

    // Without clips.
    EXPECT_FALSE(clip_at({}, 10).has_value());
    // With no clips, the maps that return a number give 0 and those that may fail give nothing.
    EXPECT_EQ(source_at({}, 10), 0);
    EXPECT_FALSE(editing_at({}, 10).has_value());
    EXPECT_EQ(effective_at({}, 10), 0);
    EXPECT_EQ(editing_from_effective({}, 10), 0);
    EXPECT_FALSE(ops::region_at(Project{}, 10, 2500).has_value());
    EXPECT_TRUE(ops::spans_out({}, 0, 100).empty());
}

TEST(TimeAxis, NewItemRangesStayInTheirClip) {
    Project p;
    p.scene.slices = {clip("a", 0, 10'000), clip("b", 20'000, 21'000)};
    struct Case {
        double t, length, start, end;
    };
    // region_at turns an editing time and a length into a source range inside the clip under that
    // time. In the expected ranges the start lies no later than 400 ms before that clip's source
    // end, and the end is start plus length, capped at the clip's end. For example, 9900 with 2500
    // gives 9600-10000, and 1e9 lands at b's end, giving 20600-20700.
    for (const Case c : {Case{100, 2500, 100, 2600}, Case{9900, 2500, 9600, 10'000},
                         Case{9999, 100, 9600, 9700}, Case{10'500, 4000, 20'500, 21'000},
                         Case{10'900, 4000, 20'600, 21'000}, Case{1e9, 100, 20'600, 20'700}}) {
        const auto range = ops::region_at(p, c.t, c.length);
        ASSERT_TRUE(range.has_value());
        EXPECT_EQ(*range, std::pair(c.start, c.end)) << c.t;
    }
}

TEST(TimeAxis, SpansJoinOnlyWhatContinues) {
    using ops::Span;
    struct Case {
        const char* name;
        std::vector<Slice> clips;
        std::vector<Span> spans;
    };
    Slice r1 = clip("r1", 1000, 1100, 1.2);
    Slice r2 = clip("r2", 1100, 1200, 1.5);
    r1.ramp = r2.ramp = true;
    // spans_out maps source 500-1500 to spans of out_start, out_end, source_start, source_end. A
    // span continues only while source and output both continue at one speed, but ramp clips join
    // despite their speeds: r1 takes 100 / 1.2 and r2 100 / 1.5 output ms, 150 together, so
    // 1000-1150. At speed 2, source 1000-1500 takes 250 output ms. The source gap 800-900 starts a
    // new span, and a source range played twice gives one span for each play.
    const Case cases[] = {
        {"a plain split", {clip("a", 0, 1000), clip("b", 1000, 2000)}, {{500, 1500, 500, 1500}}},
        {"a change of speed",
         {clip("a", 0, 1000), clip("b", 1000, 2000, 2.0)},
         {{500, 1000, 500, 1000}, {1000, 1250, 1000, 1500}}},
        {"a cut",
         {clip("a", 0, 800), clip("b", 900, 2000)},
         {{500, 800, 500, 800}, {800, 1400, 900, 1500}}},
        {"ramp steps",
         {clip("a", 0, 1000), r1, r2},
         {{500, 1000, 500, 1000}, {1000, 1150, 1000, 1200}}},
        {"a clip played twice",
         {clip("a", 0, 1000), clip("b", 0, 1000)},
         {{500, 1000, 500, 1000}, {1500, 2000, 500, 1000}}},
        {"outside every clip", {clip("a", 2000, 3000)}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto spans = ops::spans_out(c.clips, 500, 1500);
        ASSERT_EQ(spans.size(), c.spans.size());
        for (std::size_t i = 0; i < spans.size(); ++i) {
            // Output ends are compared with a tolerance because ramp speeds give fractions; source
            // ends must match exactly.
            EXPECT_NEAR(spans[i].out_start, c.spans[i].out_start, 1e-9);
            EXPECT_NEAR(spans[i].out_end, c.spans[i].out_end, 1e-9);
            EXPECT_EQ(spans[i].source_start, c.spans[i].source_start);
            EXPECT_EQ(spans[i].source_end, c.spans[i].source_end);
        }
    }
}

TEST(TimeAxis, EachMapUndoesItsPartnerInsideClips) {
    std::mt19937_64 random(45);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Clips in source order with gaps, shuffled, at speeds from "counts as
    // 0.001" to 8, some switched off.
    const double speeds[] = {1.0, 0.0, 0.0005, 0.25, 1.7, 8.0, 3.0, 0.5};
    std::vector<Slice> slices;
    double at = 0;
    // Gaps of at least 10 ms keep any two clips from overlapping in source time. Clips whose speed
    // counts as 0.001 get only 1 to 4 source ms, so at most 4000 editing ms. Clips with i % 5 == 3
    // are switched off.
    for (int i = 0; i < 40; ++i) {
        const double speed = speeds[i % 8];
        const double span = speed < 0.001 ? 1.0 + unit(random) * 3 : 200 + unit(random) * 5000;
        slices.push_back(clip("c" + std::to_string(i), at, at + span, speed, i % 5 == 3));
        at += span + 10 + unit(random) * 500;
    }
    std::shuffle(slices.begin(), slices.end(), random);
    std::vector<double> starts;
    // The entry at index size() is the end of the last clip, so starts[i + 1] - starts[i] is clip
    // i's editing length.
    for (std::size_t i = 0; i <= slices.size(); ++i)
        starts.push_back(orvelle_core::project::output_start(slices, i));

    for (int n = 0; n < 10'000; ++n) {
        const std::size_t i = random() % slices.size();
        const Slice& c = slices[i];
        // Keeping f within 0.001-0.999 keeps samples off clip boundaries, where a time belongs to
        // the next clip and a round trip could change clips.
        const double f = 0.001 + 0.998 * unit(random);
        // Source -> editing -> source.
        const double s = c.source_start_ms + f * (c.source_end_ms - c.source_start_ms);
        const auto t = editing_at(slices, s);
        ASSERT_TRUE(t.has_value());
        EXPECT_NEAR(source_at(slices, *t), s, 1e-6);
        // Editing -> source -> editing.
        const double e = starts[i] + f * (starts[i + 1] - starts[i]);
        EXPECT_NEAR(*editing_at(slices, source_at(slices, e)), e, 1e-6);
        // Editing -> effective -> editing, inside enabled clips.
        if (!c.disabled) {
            EXPECT_NEAR(editing_from_effective(slices, effective_at(slices, e)), e, 1e-6);
        }
    }
}

}  // namespace

TEST(TimeAxis, TheSpanIndexGivesWhatTheWalkGives) {
    // Random clip lists (overlapping, reordered, sped up, ramps, empty and
    // reversed clips) and ranges: the index and the plain walk agree exactly.
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<ops::Span> got;
    for (int list = 0; list < 200; ++list) {
        std::vector<Slice> clips;
        const int n = static_cast<int>(unit(random) * 12);
        double at = 0;
        for (int i = 0; i < n; ++i) {
            // Seven clips in ten start where the last one ended and the rest start anywhere; one
            // in ten gets length -50, a reversed clip.
            const double start = unit(random) < 0.7 ? at : unit(random) * 10'000;
            const double length = unit(random) < 0.1 ? -50 : unit(random) * 3000;
            Slice s = clip("c" + std::to_string(i), start, start + length,
                           unit(random) < 0.5 ? 1.0 : 0.25 + unit(random) * 3);
            s.ramp = unit(random) < 0.2;
            at = s.source_end_ms + (unit(random) < 0.5 ? 0 : unit(random) * 500);
            clips.push_back(s);
        }
        const ops::SpanIndex index(clips);
        for (int r = 0; r < 30; ++r) {
            const double a = unit(random) * 12'000 - 1000;
            // One range in ten is reversed by 10 ms.
            const double b = a + (unit(random) < 0.1 ? -10 : unit(random) * 6000);
            // got is reused across calls and compared whole, so each call must leave only this
            // range's spans in it.
            index.spans_out(a, b, got);
            EXPECT_EQ(got, ops::spans_out(clips, a, b)) << list << " " << a << " " << b;
        }
    }
    // A clip with a time that is not finite: every clip is walked.
    std::vector<Slice> odd = {clip("a", 0, 1000),
                              clip("b", 500, std::numeric_limits<double>::infinity())};
    const ops::SpanIndex index(odd);
    index.spans_out(200, 700, got);
    EXPECT_EQ(got, ops::spans_out(odd, 200, 700));
}
