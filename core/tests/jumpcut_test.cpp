// Silence detection from audio levels, splitting a clip at silences, and
// healing clips back together.

#include "orvelle_core/jumpcut/jumpcut.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "orvelle_core/project/item_id.hpp"

namespace {

using namespace orvelle_core;
using jumpcut::SilentSpan;
using project::Slice;

// Used as invalid window lengths and sensitivities.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Levels built from runs of (window count, dB).
std::vector<float> levels(std::initializer_list<std::pair<int, float>> runs) {
    // Each run adds count copies of its dB value, so {{2,-20},{1,-60}} gives -20, -20, -60.
    std::vector<float> out;
    for (const auto& [count, db] : runs)
        out.insert(out.end(), static_cast<std::size_t>(count), db);
    return out;
}

// 2 s loud, 1 s quiet, 2 s loud in 20 ms windows.
const std::vector<float> speech_pause_speech = levels({{100, -20}, {50, -60}, {100, -20}});

// With 20 ms windows, quiet windows 100 to 149 span 2000 to 3000 ms; each span is trimmed at both
// ends by the second parameter, 110 ms, giving 2110 to 2890, and is kept only if the quiet run
// reaches the first parameter in length.
TEST(FindSilences, Spans) {
    // NaN levels placed inside the loud runs must change nothing.
    std::vector<float> with_nan = speech_pause_speech;
    with_nan[10] = std::numeric_limits<float>::quiet_NaN();
    with_nan[200] = std::numeric_limits<float>::quiet_NaN();

    const jumpcut::SilenceParams editor{450, 110, 0.5};
    const jumpcut::SilenceParams short_pauses{200, 110, 0.5};
    struct Case {
        const char* name;
        std::vector<float> levels;
        jumpcut::SilenceParams params;
        std::vector<SilentSpan> expected;
    };
    // One loud window inside a pause is absorbed while three split it into 1110 to 1890 and 2170
    // to 2890. A pause touching either end is still trimmed on both sides. 200 ms of quiet less 2
    // × 110 ms leaves nothing, 400 ms leaves 910 to 1090. 22 windows are 440 ms, short of 450,
    // while 23 windows meet 460 exactly. A range of 7.9 dB finds nothing.
    const Case cases[] = {
        {"a 1 s pause between speech", speech_pause_speech, editor, {{2110, 2890}}},
        {"NaN levels count as loud", with_nan, editor, {{2110, 2890}}},
        {"one loud window inside a pause is quiet",
         levels({{50, -20}, {50, -60}, {1, -20}, {49, -60}, {50, -20}}),
         editor,
         {{1110, 2890}}},
        {"three loud windows split the pause",
         levels({{50, -20}, {50, -60}, {3, -20}, {47, -60}, {50, -20}}),
         editor,
         {{1110, 1890}, {2170, 2890}}},
        {"a short loud run at the very start stays loud",
         levels({{1, -20}, {40, -60}, {40, -20}}),
         editor,
         {{130, 710}}},
        {"a short loud run at the very end stays loud",
         levels({{40, -20}, {40, -60}, {1, -20}}),
         editor,
         {{910, 1490}}},
        {"a pause at the end reaches the last window",
         levels({{40, -20}, {40, -60}}),
         editor,
         {{910, 1490}}},
        {"a 200 ms pause is too short after padding",
         levels({{40, -20}, {10, -60}, {40, -20}}),
         short_pauses,
         {}},
        {"a 400 ms pause leaves 180 ms",
         levels({{40, -20}, {20, -60}, {40, -20}}),
         short_pauses,
         {{910, 1090}}},
        {"a pause just under the minimum", levels({{40, -20}, {22, -60}, {40, -20}}), editor, {}},
        {"a pause of exactly the minimum counts (as 460 ms in 20 ms windows)",
         levels({{40, -20}, {23, -60}, {40, -20}}),
         {460, 110, 0.5},
         {{910, 1150}}},
        {"under 8 dB of range finds nothing",
         levels({{100, -20}, {50, -27.9f}, {100, -20}}),
         editor,
         {}},
        {"fewer than 4 levels", levels({{1, -20}, {1, -60}, {1, -20}}), editor, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(jumpcut::find_silences(c.levels, c.params, 20), c.expected) << c.name;
}

// Sensitivity 5.0 acts like 1.0, and 0.0, -3.0 and NaN act like 0.5 here; with the middle windows
// quiet the span runs from 2000 to 3600 ms and trims to 2110 to 3490, without them 2000 to 2600
// gives 2110 to 2490.
TEST(FindSilences, SensitivityMovesTheThreshold) {
    // L -60, H -20; the 50 windows at -45 are quiet only when the threshold
    // lies above -45 (sensitivity 1 puts it at -40, 0.5 at -47.6).
    const auto lv = levels({{100, -20}, {30, -60}, {50, -45}, {70, -20}});
    const std::vector<SilentSpan> with_middle{{2110, 3490}};
    const std::vector<SilentSpan> without_middle{{2110, 2490}};
    struct Case {
        double sensitivity;
        std::vector<SilentSpan> expected;
    };
    const Case cases[] = {
        {1.0, with_middle},    {5.0, with_middle},     {0.5, without_middle},
        {0.0, without_middle}, {-3.0, without_middle}, {nan, without_middle},
    };
    for (const Case& c : cases)
        EXPECT_EQ(jumpcut::find_silences(lv, {450, 110, c.sensitivity}, 20), c.expected)
            << c.sensitivity;
}

TEST(FindSilences, WindowLengthMustBePositiveAndFinite) {
    // Zero of either sign, negative, NaN and infinite lengths each return no spans.
    for (double window_ms : {0.0, -0.0, -20.0, nan, inf, -inf})
        EXPECT_TRUE(jumpcut::find_silences(speech_pause_speech, {}, window_ms).empty())
            << window_ms;
    // 10 ms windows halve every time.
    EXPECT_EQ(jumpcut::find_silences(speech_pause_speech, {}, 10),
              (std::vector<SilentSpan>{{1110, 1390}}));
}

// A clip with every setting away from its default.
Slice styled_slice(double start, double end) {
    // "slice-0" is the id the first piece keeps; speed, volume, the two pointer settings and the
    // transition are what each piece is checked for.
    Slice s;
    s.id = "slice-0";
    s.source_start_ms = start;
    s.source_end_ms = end;
    s.time_scale = 1.5;
    s.volume = 0.8;
    s.hide_cursor = true;
    s.disable_smooth_mouse = true;
    s.transition = project::Transition{"dissolve", 300};
    return s;
}

// Flattens the fields the checks compare, so a mismatch prints one line per piece.
struct Piece {
    std::string id;
    double start;
    double end;
    bool disabled;
    bool has_transition;
    friend bool operator==(const Piece&, const Piece&) = default;
};

// Lets gtest print Pieces in failure messages.
std::ostream& operator<<(std::ostream& os, const Piece& p) {
    return os << p.id << " " << p.start << ".." << p.end << (p.disabled ? " off" : "")
              << (p.has_transition ? " +transition" : "");
}

TEST(ApplyJumpCuts, Pieces) {
    struct Case {
        const char* name;
        std::vector<SilentSpan> silences;
        std::size_t cuts;
        std::vector<Piece> expected;
    };
    // The clip covers 1000 to 9000 ms. Silences are cut to the clip and become disabled pieces;
    // the first piece keeps the clip's id and transition, and later pieces take ids from next_id
    // without a transition. An overlap under 40 ms, such as 1000 to 1039.9, makes no cut, and a
    // silence starting inside the previous one is skipped, so cuts counts only the silences used.
    const Case cases[] = {
        {"two silences",
         {{2110, 2890}, {5000, 6000}},
         2,
         {{"slice-0", 1000, 2110, false, true},
          {"new-1", 2110, 2890, true, false},
          {"new-2", 2890, 5000, false, false},
          {"new-3", 5000, 6000, true, false},
          {"new-4", 6000, 9000, false, false}}},
        {"unsorted silences are sorted",
         {{5000, 6000}, {2110, 2890}},
         2,
         {{"slice-0", 1000, 2110, false, true},
          {"new-1", 2110, 2890, true, false},
          {"new-2", 2890, 5000, false, false},
          {"new-3", 5000, 6000, true, false},
          {"new-4", 6000, 9000, false, false}}},
        {"a silence at the start: the disabled piece keeps id and transition",
         {{500, 1500}},
         1,
         {{"slice-0", 1000, 1500, true, true}, {"new-1", 1500, 9000, false, false}}},
        {"a silence at the end leaves no empty piece",
         {{8500, 9500}},
         1,
         {{"slice-0", 1000, 8500, false, true}, {"new-1", 8500, 9000, true, false}}},
        {"a silence starting inside the one before is skipped",
         {{2000, 3000}, {2500, 3500}},
         1,
         {{"slice-0", 1000, 2000, false, true},
          {"new-1", 2000, 3000, true, false},
          {"new-2", 3000, 9000, false, false}}},
        {"back-to-back silences",
         {{2000, 3000}, {3000, 4000}},
         2,
         {{"slice-0", 1000, 2000, false, true},
          {"new-1", 2000, 3000, true, false},
          {"new-2", 3000, 4000, true, false},
          {"new-3", 4000, 9000, false, false}}},
        {"39.9 ms inside the clip does not cut",
         {{0, 1039.9}, {8960.1, 12000}},
         0,
         {{"slice-0", 1000, 9000, false, true}}},
        {"40 ms inside the clip cuts",
         {{8960, 12000}},
         1,
         {{"slice-0", 1000, 8960, false, true}, {"new-1", 8960, 9000, true, false}}},
        {"no silences", {}, 0, {{"slice-0", 1000, 9000, false, true}}},
    };
    for (const Case& c : cases) {
        int counter = 0;
        // Numbers new ids from 1 within each case.
        const std::function<std::string()> next_id = [&] {
            return "new-" + std::to_string(++counter);
        };
        std::vector<Slice> out{Slice{}};  // pieces are appended after what is there
        const Slice slice = styled_slice(1000, 9000);
        EXPECT_EQ(jumpcut::apply_jump_cuts(slice, c.silences, next_id, out), c.cuts) << c.name;
        ASSERT_FALSE(out.empty());
        // The element already in out is left as it was.
        EXPECT_EQ(out.front(), Slice{}) << c.name;
        std::vector<Piece> pieces;
        for (std::size_t i = 1; i < out.size(); ++i) {
            const Slice& p = out[i];
            pieces.push_back(
                {p.id, p.source_start_ms, p.source_end_ms, p.disabled, p.transition.has_value()});
            // Every piece keeps the clip's settings.
            EXPECT_EQ(p.time_scale, 1.5);
            EXPECT_EQ(p.volume, 0.8);
            EXPECT_TRUE(p.hide_cursor && p.disable_smooth_mouse);
            // freeze and ramp stay off in every piece, as in the clip.
            EXPECT_FALSE(p.freeze || p.ramp);
        }
        EXPECT_EQ(pieces, c.expected) << c.name;
    }
}

TEST(ApplyJumpCuts, CutClearAndHealGivesBackTheClips) {
    // Two clips that touch but differ in speed stay two clips.
    Slice second = styled_slice(9000, 20000);
    second.id = "slice-9";
    second.time_scale = 1.0;
    second.transition.reset();
    const std::vector<Slice> original{styled_slice(1000, 9000), second};
    const std::vector<SilentSpan> silences{
        {500, 1500}, {2110, 2890}, {5000, 6000}, {8800, 9400}, {15000, 16000}};

    project::IdSupply supply("slice", 0x5f3a0c, 41, 2 * silences.size() + 2);
    std::vector<Slice> cut;
    std::size_t cuts = 0;
    for (const Slice& s : original)
        cuts += jumpcut::apply_jump_cuts(
            s, silences, [&] { return supply(); }, cut);
    // Four silences touch the first clip (500 to 1500, 2110 to 2890, 5000 to 6000, 8800 to 9400)
    // and two the second (8800 to 9400, 15000 to 16000), giving 7 plus 4 pieces.
    EXPECT_EQ(cuts, 6u);
    EXPECT_EQ(cut.size(), 11u);

    // Cleared because a disabled piece next to an enabled one is not joined.
    for (Slice& s : cut)
        s.disabled = false;
    // The pieces of each clip join back, but no join is made at 9000 ms because the speeds are 1.5
    // and 1.0.
    jumpcut::heal(cut);
    EXPECT_EQ(cut, original);
}

TEST(Heal, JoinsOnlyContinuingClips) {
    struct Case {
        const char* name;
        void (*change)(Slice& earlier, Slice& later);
        bool joined;
    };
    // A join needs ends less than 0.5 ms apart, speeds equal within a very small tolerance, the
    // same volume, pointer and smoothing settings, equal disabled flags, no freeze or ramp, no
    // transition into the later clip and a later clip that does not run backwards; a transition on
    // the earlier clip is kept, an empty later clip is absorbed and a NaN end blocks the join.
    const Case cases[] = {
        {"identical neighbours", [](Slice&, Slice&) {}, true},
        {"a 0.4 ms gap", [](Slice&, Slice& l) { l.source_start_ms += 0.4; }, true},
        {"a 0.4 ms overlap", [](Slice&, Slice& l) { l.source_start_ms -= 0.4; }, true},
        {"a 0.5 ms gap", [](Slice&, Slice& l) { l.source_start_ms += 0.5; }, false},
        {"speeds 1.0 and 1.5", [](Slice&, Slice& l) { l.time_scale = 1.5; }, false},
        {"speeds 1e-10 apart", [](Slice&, Slice& l) { l.time_scale += 1e-10; }, true},
        {"volumes differ", [](Slice&, Slice& l) { l.volume = 0.5; }, false},
        {"one disabled", [](Slice&, Slice& l) { l.disabled = true; }, false},
        {"both disabled", [](Slice& e, Slice& l) { e.disabled = l.disabled = true; }, true},
        {"earlier frozen", [](Slice& e, Slice&) { e.freeze = true; }, false},
        {"later a ramp step", [](Slice&, Slice& l) { l.ramp = true; }, false},
        {"a transition into the later", [](Slice&, Slice& l) { l.transition.emplace(); }, false},
        {"a transition into the earlier", [](Slice& e, Slice&) { e.transition.emplace(); }, true},
        {"pointer hidden in one", [](Slice&, Slice& l) { l.hide_cursor = true; }, false},
        {"smoothing off in one", [](Slice&, Slice& l) { l.disable_smooth_mouse = true; }, false},
        {"the later runs backwards", [](Slice&, Slice& l) { l.source_end_ms = 900; }, false},
        {"the later is empty", [](Slice&, Slice& l) { l.source_end_ms = 1000; }, true},
        {"NaN end", [](Slice& e, Slice&) { e.source_end_ms = nan; }, false},
    };
    for (const Case& c : cases) {
        Slice earlier;
        earlier.id = "a";
        earlier.source_start_ms = 0;
        earlier.source_end_ms = 1000;
        Slice later = earlier;
        later.id = "b";
        later.source_start_ms = 1000;
        later.source_end_ms = 2000;
        c.change(earlier, later);
        std::vector<Slice> list{earlier, later};
        jumpcut::heal(list);
        if (c.joined) {
            // A join keeps the earlier clip and takes only the later clip's end.
            Slice expected = earlier;
            expected.source_end_ms = later.source_end_ms;
            EXPECT_EQ(list, std::vector<Slice>{expected}) << c.name;
        } else {
            // Ids and ends (NaN compares unequal to itself).
            ASSERT_EQ(list.size(), 2u) << c.name;
            EXPECT_EQ(list[0].id, "a");
            EXPECT_EQ(list[1].id, "b");
            EXPECT_EQ(list[1].source_end_ms, later.source_end_ms) << c.name;
        }
    }
}

TEST(Heal, JoinsRunsIntoTheFirstAndKeepsTheRestInOrder) {
    std::vector<Slice> list;
    const auto add = [&](const char* id, double start, double end, bool disabled) {
        Slice s;
        s.id = id;
        s.source_start_ms = start;
        s.source_end_ms = end;
        s.disabled = disabled;
        list.push_back(s);
    };
    add("a", 0, 100, false);
    add("b", 100, 200, false);
    add("c", 200, 300, false);
    add("d", 300, 400, true);
    add("e", 400, 500, true);
    add("f", 5000, 6000, true);
    // a, b and c join into a ending at 300; d and e, both disabled, join into d ending at 500; f
    // stays apart after the 4500 ms gap.
    jumpcut::heal(list);
    std::vector<std::string> ids;
    std::vector<double> ends;
    for (const Slice& s : list) {
        ids.push_back(s.id);
        ends.push_back(s.source_end_ms);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "d", "f"}));
    EXPECT_EQ(ends, (std::vector<double>{300, 500, 6000}));

    std::vector<Slice> empty;
    // An empty list is left empty.
    jumpcut::heal(empty);
    EXPECT_TRUE(empty.empty());
}

}  // namespace
