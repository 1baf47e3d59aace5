// The editing commands on plain projects with a fake clock and fake audio
// analyses.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fake_clock.hpp"
#include "orvelle_editor/editor_state.hpp"
#include "orvelle_editor/ops.hpp"

namespace {

using namespace orvelle_editor;
using editor_test::clip;
using editor_test::FakeClock;
using orvelle_core::jumpcut::SilenceParams;
using orvelle_core::project::IdSupply;
using orvelle_core::project::Project;
using orvelle_core::project::Slice;
using orvelle_core::project::ZoomRegion;

// Levels and speech ranges handed over directly.
struct FakeAnalysis final : AudioAnalysis {
    // Starts as an error, so any test that never sets levels takes the no-audio path with exactly
    // this message.
    std::expected<std::vector<float>, std::string> given_levels =
        std::unexpected(std::string("this recording has no audio to find jump cuts in"));
    // Empty by default, which find_idle treats the same as having no speech.
    std::optional<std::vector<orvelle_core::pace::Range>> given_speech;
    std::expected<std::vector<float>, std::string> levels(const std::filesystem::path&,
                                                          const Project&) override {
        return given_levels;
    }
    std::optional<std::vector<orvelle_core::pace::Range>> speech(const std::filesystem::path&,
                                                                 const Project&) override {
        return given_speech;
    }
};

// 20 ms levels over `ms`: loud, quiet inside each of `quiet` (ms ranges).
std::vector<float> levels(double ms, std::vector<std::pair<double, double>> quiet) {
    // Gives one value per whole 20 ms: -10 when loud, -60 when quiet. Both range ends are floored
    // to a frame, so levels(10'000, {{2000, 3000}}) gives 500 values with indices 100 to 149
    // quiet.
    std::vector<float> out(static_cast<std::size_t>(ms / 20), -10.0f);
    for (const auto& [a, b] : quiet) {
        for (auto i = static_cast<std::size_t>(a / 20); i < static_cast<std::size_t>(b / 20); ++i)
            out[i] = -60.0f;
    }
    return out;
}

// Silences found exactly where the levels are quiet.
const SilenceParams exact{100.0, 0.0, 0.5};

// Builds an editor on a fake clock and swaps in the fake analysis. Both are kept shared so a test
// can change the levels or speech after construction.
struct Fixture {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeAnalysis> analysis = std::make_shared<FakeAnalysis>();
    EditorState editor;
    explicit Fixture(Project p) : editor(editor_test::editor_on(std::move(p), clock)) {
        editor.analysis = analysis;
    }
    // Commands follow each other a second apart: each change is its own step.
    EditorState* operator->() {
        // Calls through f.editor skip this advance; the tests use them for setup and for checks
        // that must not count as a step.
        clock->advance_ms(1000);
        return &editor;
    }
    auto& scene() { return editor.project.scene; }
};

// A single clip a spanning the whole recording of end ms.
Project one_clip(double end = 10'000) {
    Project p;
    p.media.duration_ms = end;
    p.scene.slices = {clip("a", 0, end)};
    return p;
}

// A zoom region with only its id and source span set; everything else keeps its defaults.
ZoomRegion zoom(std::string id, double start, double end) {
    ZoomRegion z;
    z.id = std::move(id);
    z.source_start_ms = start;
    z.source_end_ms = end;
    return z;
}

// A set, so equal ids collapse; comparing its size with the clip count shows that every id is
// distinct.
std::set<std::string> all_ids(const Project& p) {
    std::set<std::string> ids;
    for (const auto& s : p.scene.slices)
        ids.insert(s.id);
    return ids;
}

// --- Split, delete, duplicate ---------------------------------------------------

TEST(Split, WithNothingSelectedCutsClipZoomAndMusicInOneStep) {
    Project p = one_clip();
    p.scene.zooms = {zoom("z", 1000, 5000)};
    p.scene.zooms.edit()[0].ease_out_ms = 300;
    // Music placed at 1000, reading from 500, lasting 4000. Cut at 3000, the left piece keeps 2000
    // ms. The right piece starts at 3000, reads from 500 + 2000 = 2500, and lasts the remaining
    // 2000.
    p.scene.music_clips = {{"m", "m.m4a", "", 1000, 500, 4000, 9000, 0, 0}};
    const Project before = p;
    Fixture f(p);
    f->seek(3000);
    f->split_at_playhead();
    const auto& sc = f.scene();
    ASSERT_EQ(sc.slices.size(), 2u);
    EXPECT_EQ(sc.slices[0].source_end_ms, 3000);
    EXPECT_EQ(sc.slices[1].source_start_ms, 3000);
    EXPECT_EQ(sc.slices[1].source_end_ms, 10'000);
    ASSERT_EQ(sc.zooms.size(), 2u);
    // The zoom's ease at the cut shrinks to 1 ms on both sides, while the right piece keeps the
    // original 300 ms ease-out.
    EXPECT_EQ(sc.zooms[0].ease_out_ms, 1.0);
    EXPECT_EQ(sc.zooms[1].ease_in_ms, 1.0);
    EXPECT_EQ(sc.zooms[1].ease_out_ms, 300.0);
    EXPECT_EQ(sc.zooms[1].source_start_ms, 3000);
    ASSERT_EQ(sc.music_clips.size(), 2u);
    EXPECT_EQ(sc.music_clips[0].offset_ms, 1000);
    EXPECT_EQ(sc.music_clips[0].dur_ms, 2000);
    EXPECT_EQ(sc.music_clips[1].offset_ms, 3000);
    EXPECT_EQ(sc.music_clips[1].in_ms, 2500);
    EXPECT_EQ(sc.music_clips[1].dur_ms, 2000);
    // One batch of three, from its end: the clip, the music, the zoom.
    EXPECT_TRUE(sc.slices[1].id.starts_with("split-")) << sc.slices[1].id;
    EXPECT_TRUE(sc.slices[1].id.ends_with("-3")) << sc.slices[1].id;
    EXPECT_TRUE(sc.music_clips[1].id.ends_with("-2"));
    EXPECT_TRUE(sc.zooms[1].id.ends_with("-1"));
    // All three splits form one undo step, and undo restores the project exactly.
    EXPECT_EQ(f.editor.undo_stack.size(), 1u);
    f->undo();
    EXPECT_EQ(f.editor.project, before);
}

// A cut closer than 50 ms to either end of the clip is refused. A refused split makes no step and
// spends no id.
TEST(Split, MarginsSelectionAndTransitions) {
    struct Case {
        const char* name;
        double playhead;
        Sel sel;
        std::size_t clips;  // afterwards
        Sel after;
    };
    Project p = one_clip();
    // Clip b lies at 20'000, away from the playhead, for the case where the selected clip is not
    // under it.
    p.scene.slices.push_back(clip("b", 20'000, 25'000));
    p.scene.slices.edit()[0].transition = orvelle_core::project::Transition{"fade", 500};
    const Case cases[] = {
        {"49 ms after the start", 49, Sel::none(), 2, Sel::none()},
        {"exactly 50 ms after the start", 50, Sel::none(), 2, Sel::none()},
        {"51 ms after the start", 51, Sel::none(), 3, Sel::none()},
        {"49 ms before the end", 9951, Sel::none(), 2, Sel::none()},
        {"exactly 50 ms before the end", 9950, Sel::none(), 2, Sel::none()},
        {"51 ms before the end", 9949, Sel::none(), 3, Sel::none()},
        {"the selected clip", 5000, Sel::of(SelKind::Slice, "a"), 3, Sel::of(SelKind::Slice, "")},
        {"a selected clip not under the playhead", 5000, Sel::of(SelKind::Slice, "b"), 2,
         Sel::of(SelKind::Slice, "b")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(p);
        f->seek(c.playhead);
        f->select(c.sel);
        f->split_at_playhead();
        EXPECT_EQ(f.scene().slices.size(), c.clips);
        // A cut clip's selection moves to its right piece.
        const Sel after = c.after.kind == SelKind::Slice && c.after.id.empty()
                              ? Sel::of(SelKind::Slice, f.scene().slices[1].id)
                              : c.after;
        EXPECT_EQ(f.editor.selection, after);
        EXPECT_EQ(f.editor.undo_stack.size(), c.clips == 3 ? 1u : 0u);
        if (c.clips == 3) {
            // The right piece inherits the cut clip's transition.
            EXPECT_EQ(f.scene().slices[1].transition, p.scene.slices[0].transition);
        } else {
            EXPECT_EQ(f.editor.id_counter, 0u);
        }
    }
}

// With another kind selected, only that item is cut and the clip stays whole.
TEST(Split, SelectedItemsOfEachKind) {
    Project p = one_clip();
    p.scene.zooms = {zoom("z1", 0, 4000), zoom("z2", 1000, 6000), zoom("z3", 4000, 8000)};
    p.scene.annotations = {orvelle_editor::ops::new_annotation("box", "n", 1000, 5000)};
    // The caption has word starts at 2000 and 2500, and both pieces keep them.
    p.scene.subtitles = {{"c", 2000, 4000, "hello", {2000, 2500}}};
    p.scene.camera_layouts = {{"l", 500, 9000, "large", std::nullopt}};
    p.scene.music_clips = {{"m", "m.m4a", "", 1000, 500, 4000, 9000, 0, 0}};
    struct Case {
        Sel sel;
        std::size_t zooms, notes, captions, layouts, music;
    };
    const Case cases[] = {
        {Sel::of(SelKind::Annotation, "n"), 3, 2, 1, 1, 1},
        {Sel::of(SelKind::Caption, "c"), 3, 1, 2, 1, 1},
        {Sel::of(SelKind::Layout, "l"), 3, 1, 1, 2, 1},
        {Sel::of(SelKind::Music, "m"), 3, 1, 1, 1, 2},
        {Sel::of(SelKind::Zoom, "z3"), 3, 1, 1, 1, 1},  // z3 starts after the cut
    };
    for (const Case& c : cases) {
        Fixture f(p);
        f->seek(3000);
        f->select(c.sel);
        f->split_at_playhead();
        EXPECT_EQ(f.scene().slices.size(), 1u);
        EXPECT_EQ(f.scene().zooms.size(), c.zooms);
        EXPECT_EQ(f.scene().annotations.size(), c.notes);
        EXPECT_EQ(f.scene().subtitles.size(), c.captions);
        EXPECT_EQ(f.scene().camera_layouts.size(), c.layouts);
        EXPECT_EQ(f.scene().music_clips.size(), c.music);
    }
    // Both pieces of a caption keep its text and word starts.
    Fixture f(p);
    f->seek(3000);
    f->select(Sel::of(SelKind::Caption, "c"));
    f->split_at_playhead();
    EXPECT_EQ(f.scene().subtitles[1].word_starts, p.scene.subtitles[0].word_starts);
    EXPECT_EQ(f.editor.selection.id, f.scene().subtitles[1].id);
    // Several selected zoom regions: the selection moves to the first one's right piece.
    f->select_all(false);
    f->split_at_playhead();
    // z1 (0..4000) and z2 (1000..6000) cross 3000 but z3 does not, so 3 regions become 5.
    EXPECT_EQ(f.scene().zooms.size(), 5u);
    EXPECT_EQ(f.editor.selection, Sel::of(SelKind::Zoom, f.scene().zooms[1].id));
}

TEST(Delete, ByKind) {
    Project p = one_clip();
    p.scene.zooms = {zoom("z1", 0, 4000), zoom("z2", 1000, 6000), zoom("z3", 4000, 8000)};
    {
        // The only clip stays; the selection is cleared all the same.
        Fixture f(p);
        f->select(Sel::of(SelKind::Slice, "a"));
        f->delete_selected();
        EXPECT_EQ(f.scene().slices.size(), 1u);
        EXPECT_EQ(f.editor.selection, Sel::none());
        EXPECT_TRUE(f.editor.undo_stack.empty());
    }
    {
        // Several zoom regions in one step.
        Fixture f(p);
        f->select_all(false);
        f->delete_selected();
        EXPECT_TRUE(f.scene().zooms.empty());
        // Deleting all the selected zooms is a single step and empties the multi-selection too.
        EXPECT_EQ(f.editor.undo_stack.size(), 1u);
        EXPECT_TRUE(f.editor.multi_selection.empty());
    }
    {
        // A deleted clip pulls the playhead back.
        p.scene.slices.push_back(clip("b", 20'000, 25'000));
        Fixture f(p);
        f->seek(12'000);
        f->select(Sel::of(SelKind::Slice, "b"));
        f->delete_selected();
        EXPECT_EQ(f.scene().slices.size(), 1u);
        // Clip a alone is 10'000 ms long, so the playhead at 12'000 is pulled back to its end.
        EXPECT_EQ(f.editor.playhead, 10'000);
    }
}

TEST(Duplicate, ClipsAndAnnotationsOnly) {
    Project p = one_clip();
    p.scene.slices.push_back(clip("b", 20'000, 25'000));
    auto note = ops::new_annotation("box", "n", 0, 3000);
    note.x = 0.88, note.y = 0.1;
    p.scene.annotations = {note, ops::new_annotation("text", "t", 0, 1000)};
    p.scene.zooms = {zoom("z", 0, 1000)};
    p.scene.subtitles = {{"c", 0, 1000, "x", {}}};
    p.scene.camera_layouts = {{"l", 0, 1000, "large", std::nullopt}};
    p.scene.music_clips = {{"m", "m.m4a", "", 0, 0, 1000, 1000, 0, 0}};
    // Duplicating a zoom, caption, layout or music item changes nothing and spends no id.
    for (const Sel& sel : {Sel::of(SelKind::Zoom, "z"), Sel::of(SelKind::Caption, "c"),
                           Sel::of(SelKind::Layout, "l"), Sel::of(SelKind::Music, "m")}) {
        Fixture f(p);
        f->select(sel);
        f->duplicate_selected();
        EXPECT_EQ(f.editor.project, p);
        EXPECT_EQ(f.editor.id_counter, 0u);
    }
    Fixture f(p);
    f->select(Sel::of(SelKind::Annotation, "n"));
    f->duplicate_selected();
    ASSERT_EQ(f.scene().annotations.size(), 3u);
    const auto& copy = f.scene().annotations[2];
    // The copy is offset: y moves by 0.05, while x goes from 0.88 only to 0.9.
    EXPECT_DOUBLE_EQ(copy.x, 0.9);
    EXPECT_DOUBLE_EQ(copy.y, 0.15);
    EXPECT_EQ(copy.x2, note.x2);
    EXPECT_EQ(f.editor.selection, Sel::of(SelKind::Annotation, copy.id));
    f->select(Sel::of(SelKind::Slice, "a"));
    f->duplicate_selected();
    ASSERT_EQ(f.scene().slices.size(), 3u);
    // The clip copy is inserted right after its original, which is why slices[1] ends at 10'000.
    // The copy takes the selection.
    EXPECT_EQ(f.scene().slices[1].source_end_ms, 10'000);
    EXPECT_EQ(f.editor.selection, Sel::of(SelKind::Slice, f.scene().slices[1].id));
    // Two duplicates make two steps.
    EXPECT_EQ(f.editor.undo_stack.size(), 2u);
}

// --- Adding items ------------------------------------------------------------------------

TEST(Add, ItemsAtThePlayhead) {
    {
        // 100 ms before the end of a 10 s clip: the clip's last 400 ms.
        Fixture f(one_clip());
        f->seek(9900);
        f->add_caption();
        ASSERT_EQ(f.scene().subtitles.size(), 1u);
        EXPECT_EQ(f.scene().subtitles[0].source_start_ms, 9600);
        EXPECT_EQ(f.scene().subtitles[0].source_end_ms, 10'000);
        EXPECT_EQ(f.scene().subtitles[0].text, "Your caption");
        EXPECT_EQ(f.editor.selection, Sel::of(SelKind::Caption, f.scene().subtitles[0].id));
    }
    {
        // A 1300 ms clip. At 1000 only 300 ms remain and no zoom is added. At 500 the zoom takes
        // the remaining 800 ms and the project's default zoom of 2.5.
        Fixture f(one_clip(1300));
        f.editor.project.config.animations.default_zoom = 2.5;
        f->seek(1000);
        f->add_zoom_at_playhead();
        EXPECT_TRUE(f.scene().zooms.empty());
        EXPECT_EQ(f.editor.id_counter, 0u);
        EXPECT_EQ(f.editor.show_tab, std::nullopt);  // nothing added, no switch
        f->seek(500);
        f->add_zoom_at_playhead();
        ASSERT_EQ(f.scene().zooms.size(), 1u);
        EXPECT_EQ(f.scene().zooms[0].source_end_ms - f.scene().zooms[0].source_start_ms, 800);
        EXPECT_EQ(f.scene().zooms[0].zoom, 2.5);
    }
    {
        // Durations depend on the kind: blur lasts 6000 ms, star 3500 (100 to 3600), layout 4000
        // (100 to 4100). Each add switches the side tab and is its own step.
        Fixture f(one_clip(60'000));
        f->seek(100);
        f->add_annotation("blur");
        f->add_annotation("star");
        EXPECT_EQ(f.editor.show_tab, SideTab::Annotate);
        f->add_layout("side-left");
        EXPECT_EQ(f.editor.show_tab, SideTab::Camera);
        const auto& notes = f.scene().annotations;
        ASSERT_EQ(notes.size(), 2u);
        EXPECT_EQ(notes[0].source_end_ms - notes[0].source_start_ms, 6000);
        EXPECT_EQ(notes[0].anim, "none");
        EXPECT_EQ(notes[0].strength, 0.7);
        auto base = ops::new_annotation("star", notes[1].id, 100, 3600);
        EXPECT_EQ(notes[1], base);
        EXPECT_EQ(notes[1].kind, "star");
        EXPECT_EQ(base.space, "content");
        ASSERT_EQ(f.scene().camera_layouts.size(), 1u);
        EXPECT_EQ(f.scene().camera_layouts[0].source_end_ms, 4100);
        EXPECT_EQ(f.editor.undo_stack.size(), 3u);
    }
    // An unknown key comes back as the name itself.
    EXPECT_EQ(ops::layout_name("side-left"), "Side by side \u25c2");
    EXPECT_EQ(ops::layout_name("mystery"), "mystery");
    EXPECT_EQ(ops::note_name("highlight"), "Highlight");
    EXPECT_EQ(ops::note_name("star"), "star");
}

// A clip that ends before it starts (as a hand-edited file may hold, when
// nothing repaired it on opening): what the commands add there never ends
// before it starts.
TEST(Add, NothingEndsBeforeItStartsInAReversedClip) {
    // The playhead only falls in a clip of no length when it is the last
    // clip and the playhead is at the end.
    Project p = one_clip(2000);
    // Clip a covers timeline 0..2000, so the playhead at 2000 falls on the reversed clip. Each
    // added item comes out as the empty span 5000..5000 at that clip's start.
    p.scene.slices.push_back(clip("reversed", 5000, 3000));
    struct Case {
        const char* name;
        std::function<void(EditorState&)> add;
        std::function<std::pair<double, double>(const Project&)> range;
    };
    // Each case pairs a command with a reader of the span of the first item it added to its list.
    const Case cases[] = {
        {"caption", [](EditorState& e) { e.add_caption(); },
         [](const Project& q) {
             return std::pair(q.scene.subtitles[0].source_start_ms,
                              q.scene.subtitles[0].source_end_ms);
         }},
        {"annotation", [](EditorState& e) { e.add_annotation("box"); },
         [](const Project& q) {
             return std::pair(q.scene.annotations[0].source_start_ms,
                              q.scene.annotations[0].source_end_ms);
         }},
        {"layout", [](EditorState& e) { e.add_layout("large"); },
         [](const Project& q) {
             return std::pair(q.scene.camera_layouts[0].source_start_ms,
                              q.scene.camera_layouts[0].source_end_ms);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(p);
        f->seek(2000);
        c.add(f.editor);
        EXPECT_EQ(c.range(f.editor.project), std::pair(5000.0, 5000.0));
    }
}

TEST(Add, AutomaticZoomsReplaceEveryRegion) {
    Project p = one_clip();
    p.scene.zooms = {zoom("hand", 0, 1000)};
    {
        Fixture f(p);
        // Without clicks the run removes every region, the hand-made one included, and clears the
        // selection that pointed at it.
        f->select(Sel::of(SelKind::Zoom, "hand"));
        f->auto_zoom();
        EXPECT_TRUE(f.scene().zooms.empty());
        EXPECT_EQ(f.editor.selection, Sel::none());
    }
    Fixture f(p);
    f.editor.input_log.clicks = {{2000, 10, 10, orvelle_core::input::Button::Left, true},
                                 {7000, 10, 10, orvelle_core::input::Button::Left, true}};
    f->auto_zoom();
    ASSERT_EQ(f.scene().zooms.size(), 2u);
    // A zoom starts 650 ms before its click, so the click at 2000 gives 1350.
    EXPECT_EQ(f.scene().zooms[0].source_start_ms, 2000 - 650);
    // The two regions get distinct ids, both with the zoom- prefix.
    EXPECT_NE(f.scene().zooms[0].id, f.scene().zooms[1].id);
    EXPECT_TRUE(f.scene().zooms[0].id.starts_with("zoom-"));
}

// --- Clip operations ----------------------------------------------------------------------

IdSupply supply(std::string kind = "slice", std::size_t n = 8) {
    // n is the number of prepared ids, as later tests count them; past n, the supply keeps forming
    // more.
    return IdSupply(std::move(kind), 1, 0, n);
}

// Cases cover the 250 ms minimum overlap and a range starting within 1 ms of the clip start, which
// leaves no left piece. They also cover inputs that leave the clip alone: a freeze frame, a NaN
// factor and a range that is not finite.
TEST(ClipOps, IdleSpeedUp) {
    struct Case {
        const char* name;
        Slice clip;
        orvelle_core::pace::Range range;
        double factor;
        std::vector<std::pair<double, double>> pieces;  // spans afterwards
        std::vector<double> speeds;
    };
    Slice frozen = clip("f", 0, 10'000);
    frozen.freeze = true;
    const Case cases[] = {
        {"an overlap of 249 ms", clip("a", 0, 10'000), {9751, 12'000}, 4, {{0, 10'000}}, {1}},
        {"an overlap of 250 ms",
         clip("a", 0, 10'000),
         {9750, 12'000},
         4,
         {{0, 9750}, {9750, 10'000}},
         {1, 4}},
        {"inside",
         clip("a", 0, 10'000, 1.5),
         {2000, 5000},
         3,
         {{0, 2000}, {2000, 5000}, {5000, 10'000}},
         {1.5, 4.5, 1.5}},
        {"0.5 ms after the start",
         clip("a", 0, 10'000),
         {0.5, 5000},
         4,
         {{0.5, 5000}, {5000, 10'000}},
         {4, 1}},
        {"a freeze frame", frozen, {0, 5000}, 4, {{0, 10'000}}, {1}},
        {"a factor that is not a number",
         clip("a", 0, 10'000),
         {0, 5000},
         std::nan(""),
         {{0, 10'000}},
         {1}},
        {"a range that is not finite",
         clip("a", 0, 10'000),
         {1000, INFINITY},
         4,
         {{0, 10'000}},
         {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Slice> slices = {c.clip};
        slices[0].transition = orvelle_core::project::Transition{"fade", 400};
        // A fresh supply per case, so ids never depend on earlier cases.
        auto ids = supply();
        const std::vector<orvelle_core::pace::Range> ranges = {c.range};
        ops::apply_idle(slices, ranges, c.factor, ids);
        ASSERT_EQ(slices.size(), c.pieces.size());
        for (std::size_t i = 0; i < slices.size(); ++i) {
            EXPECT_EQ(slices[i].source_start_ms, c.pieces[i].first);
            EXPECT_EQ(slices[i].source_end_ms, c.pieces[i].second);
            EXPECT_EQ(slices[i].time_scale, c.speeds[i]);
            // Only the first piece keeps the fade, whether that is the untouched left piece or the
            // sped-up one.
            EXPECT_EQ(slices[i].transition.has_value(), i == 0);
        }
    }
}

// The idle speed-up as one pass over the whole list per range.
std::size_t idle_reference(std::vector<Slice>& slices,
                           const std::vector<orvelle_core::pace::Range>& ranges, double factor,
                           IdSupply& ids) {
    std::size_t made = 0;
    for (const auto& [a, b] : ranges) {
        std::vector<Slice> rebuilt;
        for (const Slice& c : slices) {
            const double lo = std::max(a, c.source_start_ms);
            const double hi = std::min(b, c.source_end_ms);
            // Freeze frames, clips outside the range and overlaps under 250 ms are copied as they
            // are.
            if (c.freeze || !(a < c.source_end_ms && c.source_start_ms < b) || hi - lo < 250) {
                rebuilt.push_back(c);
                continue;
            }
            const auto piece = [&](double from, double to) {
                Slice p = c;
                p.id = ids.next();
                p.source_start_ms = from, p.source_end_ms = to;
                p.transition.reset();
                return p;
            };
            // A left or right piece is kept only when it is more than 1 ms long, so a range
            // starting 0.5 ms into a clip speeds it up from the clip's start.
            const bool left = lo > c.source_start_ms + 1;
            if (left) {
                rebuilt.push_back(piece(c.source_start_ms, lo));
                rebuilt.back().transition = c.transition;
            }
            rebuilt.push_back(piece(lo, hi));
            // The factor multiplies the clip's own speed, floored at 0.001 so a speed of 0 or
            // below still gives a positive result before rounding. For example, 1.5 times 3 gives
            // 4.5.
            rebuilt.back().time_scale = ops::round_speed(factor * std::max(c.time_scale, 0.001));
            if (!left)
                rebuilt.back().transition = c.transition;
            // Counts the sped-up pieces, which is the value apply_idle must return.
            ++made;
            if (hi < c.source_end_ms - 1)
                rebuilt.push_back(piece(hi, c.source_end_ms));
        }
        slices = std::move(rebuilt);
    }
    return made;
}

TEST(ClipOps, IdleSpeedUpNamesPiecesAsAPassPerRangeWould) {
    // A fixed seed gives the same 60 clips and 25 ranges on every run. Sources overlap freely, and
    // every 13th clip is a freeze frame.
    std::mt19937_64 random(46);
    std::vector<Slice> slices;
    for (int i = 0; i < 60; ++i) {
        const double start = static_cast<double>(random() % 20'000);
        slices.push_back(clip("c" + std::to_string(i), start,
                              start + 100 + static_cast<double>(random() % 5000),
                              0.5 + static_cast<double>(random() % 4)));
        slices.back().freeze = i % 13 == 0;
    }
    std::vector<orvelle_core::pace::Range> ranges;
    for (int r = 0; r < 25; ++r) {
        const double start = static_cast<double>(random() % 24'000);
        ranges.push_back({start, start + static_cast<double>(random() % 3000)});
    }
    auto want = slices;
    auto ids_want = supply("slice", 50);
    // Both supplies start fresh with 50 prepared ids, so equal lists also mean equal ids.
    const std::size_t made_want = idle_reference(want, ranges, 2.5, ids_want);
    auto ids = supply("slice", 50);
    EXPECT_EQ(ops::apply_idle(slices, ranges, 2.5, ids), made_want);
    EXPECT_GT(made_want, 50u);  // ids formed beyond the prepared ones too
    EXPECT_EQ(slices, want);
}

TEST(ClipOps, SpeedEasing) {
    auto ids = supply("ramp", 64);
    std::vector<Slice> slices = {clip("a", 0, 10'000), clip("b", 10'000, 50'000, 4.0)};
    // One boundary, from speed 1 to speed 4, eased over 400 ms, gives eight ramp steps between the
    // two clips, ten clips in all.
    EXPECT_EQ(ops::ease_speed_changes(slices, 400, ids), 1u);
    ASSERT_EQ(slices.size(), 10u);
    // Each step is about 1.189 times the one before (the eighth root of 4), from 4^(1/16) ≈ 1.091
    // up to 4^(15/16) ≈ 3.668.
    const double want[] = {1.091, 1.297, 1.542, 1.834, 2.181, 2.594, 3.084, 3.668};
    for (std::size_t k = 0; k < 8; ++k) {
        EXPECT_EQ(slices[k + 1].time_scale, want[k]);
        EXPECT_TRUE(slices[k + 1].ramp);
        EXPECT_NEAR(slices[k + 1].source_start_ms, slices[k].source_end_ms, 1e-9);
    }
    // Four steps are taken from the end of a and four from the start of b; they meet at 10'000.
    EXPECT_NEAR(slices[4].source_end_ms, 10'000, 1e-9);
    EXPECT_EQ(slices[5].source_start_ms, 10'000);
    EXPECT_NEAR(slices[8].source_end_ms, slices[9].source_start_ms, 1e-9);

    struct Case {
        const char* name;
        std::vector<Slice> clips;
        double ease;
    };
    Slice frozen = clip("f", 10'000, 20'000, 4.0);
    frozen.freeze = true;
    // Speeds too close together, a freeze frame, clips too short, and an ease that is zero,
    // negative or NaN all leave the list and the count unchanged.
    const Case unchanged[] = {
        {"speeds 1 and 1.2", {clip("a", 0, 10'000), clip("b", 10'000, 20'000, 1.2)}, 400},
        {"a freeze frame", {clip("a", 0, 10'000), frozen}, 400},
        {"clips too short", {clip("a", 0, 30), clip("b", 30, 200, 4.0)}, 400},
        {"an ease of 0", {clip("a", 0, 10'000), clip("b", 10'000, 50'000, 4.0)}, 0},
        {"an ease of -1", {clip("a", 0, 10'000), clip("b", 10'000, 50'000, 4.0)}, -1},
        {"an ease that is not a number",
         {clip("a", 0, 10'000), clip("b", 10'000, 50'000, 4.0)},
         std::nan("")},
    };
    for (const Case& c : unchanged) {
        SCOPED_TRACE(c.name);
        auto s = c.clips;
        auto r = supply("ramp", 64);
        EXPECT_EQ(ops::ease_speed_changes(s, c.ease, r), 0u);
        EXPECT_EQ(s, c.clips);
    }
}

TEST(ClipOps, FreezeFrames) {
    struct Case {
        const char* name;
        Slice clip;
        double t;
        std::optional<double> cut;  // nothing: no freeze frame
    };
    Slice frozen = clip("f", 0, 10'000);
    frozen.freeze = true;
    // With one clip starting at source 1000, t = 1500 cuts at 2500. Cuts stay at least 5 ms from
    // either end, so t = 2 gives 1005 and t = 4000 gives 4995. A 6 ms clip has no room; a 10 ms
    // one cuts at 1005.
    const Case cases[] = {
        {"2 ms after the start", clip("a", 1000, 5000), 2, 1005},
        {"inside", clip("a", 1000, 5000), 1500, 2500},
        {"at the end", clip("a", 1000, 5000), 4000, 4995},
        {"a freeze frame", frozen, 100, std::nullopt},
        {"a clip of 6 ms", clip("a", 1000, 1006), 2, std::nullopt},
        {"a clip of 10 ms", clip("a", 1000, 1010), 2, 1005},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Slice> slices = {c.clip};
        auto ids = supply("freeze", 3);
        // freeze_at returns the new frame's id, or nothing when it refuses.
        const auto made = ops::freeze_at(slices, ids, c.t, 1500);
        ASSERT_EQ(made.has_value(), c.cut.has_value());
        if (!c.cut) {
            EXPECT_EQ(slices.size(), 1u);
            continue;
        }
        ASSERT_EQ(slices.size(), 3u);
        EXPECT_EQ(slices[0].source_end_ms, *c.cut);
        EXPECT_EQ(slices[1].id, *made);
        EXPECT_TRUE(slices[1].freeze);
        EXPECT_EQ(slices[1].source_start_ms, *c.cut);
        // The freeze frame covers 1.5 ms of source but plays for 1500 ms, silently.
        EXPECT_DOUBLE_EQ(slices[1].source_end_ms - *c.cut, 1.5);
        EXPECT_DOUBLE_EQ(orvelle_core::project::output_length(slices[1]), 1500);
        EXPECT_EQ(slices[1].volume, 0);
        EXPECT_EQ(slices[2].source_start_ms, *c.cut);
        EXPECT_EQ(slices[2].source_end_ms, c.clip.source_end_ms);
        // No piece ends before it starts, even where the cut was moved in from an end.
        for (const auto& s : slices)
            EXPECT_LE(s.source_start_ms, s.source_end_ms);
    }
}

TEST(ClipOps, FreezeAndEaseCommands) {
    {
        Fixture f(one_clip());
        f->seek(2000);
        EXPECT_TRUE(f->freeze_at_playhead(1500));
        ASSERT_EQ(f.scene().slices.size(), 3u);
        EXPECT_EQ(f.editor.selection, Sel::of(SelKind::Slice, f.scene().slices[1].id));
        // 10'000 plus the 1500 ms freeze.
        EXPECT_EQ(f.editor.timeline_length(), 11'500);
        // On the freeze frame: nothing.
        f->seek(2500);
        // The playhead at 2500 lies inside the freeze frame's 1500 ms, so nothing is added and the
        // step count stays 1.
        EXPECT_FALSE(f->freeze_at_playhead(1500));
        EXPECT_EQ(f.editor.undo_stack.size(), 1u);
    }
    // Nine boundaries to ease: 72 ramp clips, no id repeated.
    Project p;
    // Ten clips alternating speeds 1 and 4 give nine boundaries; at eight ramp steps each, that is
    // 72 new clips and 82 in all.
    for (int i = 0; i < 10; ++i)
        p.scene.slices.push_back(
            clip("c" + std::to_string(i), i * 10'000, (i + 1) * 10'000, i % 2 ? 4.0 : 1.0));
    Fixture f(p);
    EXPECT_EQ(f->ease_all(400), 9u);
    EXPECT_EQ(f.scene().slices.size(), 82u);
    EXPECT_EQ(all_ids(f.editor.project).size(), 82u);
    // One id per ramp clip; the original clips spend none.
    EXPECT_EQ(f.editor.id_counter, 72u);
    // The ninth boundary eased (the first in the list) took ids formed after
    // the prepared 64.
    EXPECT_TRUE(f.scene().slices[1].id.ends_with("-65")) << f.scene().slices[1].id;
}

// --- Jump cuts and idle stretches ------------------------------------------------------------

TEST(JumpCuts, CutsHealsAndCounts) {
    Project p;
    p.media.duration_ms = 10'000;
    p.scene.slices = {clip("a", 0, 4000), clip("b", 4000, 8000, 2.0), clip("c", 8000, 10'000)};
    p.scene.slices.edit()[0].transition = orvelle_core::project::Transition{"fade", 300};
    Fixture f(p);
    // Quiet spans lie at 0..500, 2000..3000 and 3800..4600; the last crosses from a into b.
    f.analysis->given_levels = levels(10'000, {{0, 500}, {2000, 3000}, {3800, 4600}});
    f->select(Sel::of(SelKind::Slice, "b"));
    const auto once = f->auto_jump_cuts(exact);
    ASSERT_TRUE(once.has_value()) << once.error();
    const auto& s = f.scene().slices;
    // a: [0,500] off (keeps id and fade), [500,2000], [2000,3000] off,
    // [3000,3800], [3800,4000] off; b: [4000,4600] off (keeps "b"), [4600,8000]; c.
    ASSERT_EQ(s.size(), 8u);
    // The first piece of each clip keeps its id, and for a, the fade as well.
    EXPECT_EQ(s[0].id, "a");
    EXPECT_TRUE(s[0].disabled);
    EXPECT_TRUE(s[0].transition.has_value());
    EXPECT_EQ(s[5].id, "b");
    EXPECT_TRUE(s[5].disabled);
    // b's disabled piece keeps the id b and ends where the quiet span ends.
    EXPECT_EQ(s[5].source_end_ms, 4600);
    EXPECT_EQ(once->count, 4u);
    // Removed time is counted in output ms: b's 600 ms of silence at speed 2 counts as 300.
    EXPECT_DOUBLE_EQ(once->removed_ms, 500 + 1000 + 200 + 300);
    // Cutting clears the selection of clip b.
    EXPECT_EQ(f.editor.selection, Sel::none());
    EXPECT_EQ(all_ids(f.editor.project).size(), s.size());

    // Twice is once, with other ids.
    const auto first = s;
    const auto twice = f->auto_jump_cuts(exact);
    ASSERT_TRUE(twice.has_value());
    EXPECT_EQ(twice->count, once->count);
    ASSERT_EQ(s.size(), first.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        EXPECT_EQ(s[i].source_start_ms, first[i].source_start_ms);
        EXPECT_EQ(s[i].disabled, first[i].disabled);
        // Every piece other than those keeping a, b or c gets a new id on each run.
        if (s[i].id != "a" && s[i].id != "b" && s[i].id != "c") {
            EXPECT_NE(s[i].id, first[i].id);
        }
    }
    // A hand-made jump cut goes with the next run; clearing joins every piece.
    f->seek(9500);
    f->toggle_jump_cut();
    EXPECT_TRUE(s.back().disabled);
    // The rerun re-enables c, which lies outside every quiet span.
    ASSERT_TRUE(f->auto_jump_cuts(exact).has_value());
    EXPECT_FALSE(s.back().disabled);
    f->clear_jump_cuts();
    // Clearing restores the exact clip list, ids and transition included.
    EXPECT_EQ(s, p.scene.slices);
}

TEST(JumpCuts, EdgesOfTheCut) {
    struct Case {
        const char* name;
        std::vector<Slice> clips;
        std::size_t pieces;
    };
    Slice frozen = clip("f", 1000, 3000);
    frozen.freeze = true;
    frozen.disabled = true;
    Slice ramp = clip("r", 1000, 3000, 2.0);
    ramp.ramp = true;
    // With quiet at 1000..2000, a clip from 1960 has 40 ms of silence and is cut; one from 1960.1
    // has 39.9 ms and is not.
    const Case cases[] = {
        {"39.9 ms of silence", {clip("a", 1960.1, 5000)}, 1},
        {"40 ms of silence", {clip("a", 1960, 5000)}, 2},
        {"across a boundary", {clip("a", 0, 1500), clip("b", 1500, 3000, 2.0)}, 4},
        {"a freeze frame", {frozen}, 1},
        {"a ramp step", {ramp}, 1},
        {"a plain split is healed", {clip("a", 3000, 4000), clip("b", 4000, 6000)}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Project p;
        p.scene.slices = c.clips;
        Fixture f(p);
        f.analysis->given_levels = levels(6000, {{1000, 2000}});
        ASSERT_TRUE(f->auto_jump_cuts(exact).has_value());
        EXPECT_EQ(f.scene().slices.size(), c.pieces);
        // Exactly the pieces inside the quiet span are disabled. The freeze frame enters disabled
        // but comes out whole and enabled.
        for (const auto& s : f.scene().slices)
            EXPECT_EQ(s.disabled, s.source_start_ms >= 1000 && s.source_end_ms <= 2000);
    }
}

TEST(JumpCuts, NoAudioChangesNothing) {
    Fixture f(one_clip());
    // An earlier edit makes one step, so a stack still at 1 shows that the failed run added none.
    f->edit([](Project& p) { p.name = "x"; });
    f->select(Sel::of(SelKind::Slice, "a"));
    const Project before = f.editor.project;
    const auto result = f->auto_jump_cuts(exact);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "this recording has no audio to find jump cuts in");
    EXPECT_EQ(f.editor.project, before);
    EXPECT_EQ(f.editor.selection, Sel::of(SelKind::Slice, "a"));
    EXPECT_EQ(f.editor.undo_stack.size(), 1u);
}

TEST(JumpCuts, TwoOverlappingCopiesGetFreshIds) {
    Project p;
    p.scene.slices = {clip("a", 0, 10'000), clip("b", 0, 10'000)};
    Fixture f(p);
    f.analysis->given_levels = levels(10'000, {{1000, 2000}, {3000, 4000}, {5000, 6000}});
    ASSERT_TRUE(f->auto_jump_cuts(exact).has_value());
    // Each copy splits into three quiet and four loud pieces; fourteen distinct ids mean neither
    // copy reused the other's.
    EXPECT_EQ(f.scene().slices.size(), 14u);
    EXPECT_EQ(all_ids(f.editor.project).size(), 14u);
}

TEST(JumpCuts, ToggleFollowsTheSelectionOrThePlayhead) {
    Project p;
    p.scene.slices = {clip("a", 0, 1000), clip("b", 1000, 2000), clip("c", 2000, 3000)};
    struct Case {
        double playhead;
        Sel sel;
        const char* toggled;
    };
    // A playhead on a boundary picks the clip starting there. One past the end picks the last
    // clip. A selected clip wins over the playhead.
    for (const Case& c : {Case{1000, Sel::none(), "b"}, Case{5000, Sel::none(), "c"},
                          Case{100, Sel::of(SelKind::Slice, "c"), "c"}}) {
        Fixture f(p);
        f.editor.playhead = c.playhead;
        f->select(c.sel);
        f->toggle_jump_cut();
        for (const auto& s : f.scene().slices)
            EXPECT_EQ(s.disabled, s.id == c.toggled) << s.id;
        EXPECT_EQ(f.editor.selection, Sel::of(SelKind::Slice, c.toggled));
    }
    Fixture none(Project{});
    none->toggle_jump_cut();
    // Without clips there is nothing to toggle, and no step.
    EXPECT_TRUE(none.editor.undo_stack.empty());
}

TEST(JumpCuts, IdleStretches) {
    using orvelle_core::input::Button;
    Fixture f(one_clip(20'000));
    // Clicks at 1 s, 2.6 s and 10 s: 200 ms idle between the first two
    // (after the 250 ms margins), long stretches after the others.
    f.editor.input_log.clicks = {{1000, 1, 1, Button::Left, true},
                                 {2600, 1, 1, Button::Left, true},
                                 {10'000, 1, 1, Button::Left, true}};
    const auto at_200 =
        orvelle_core::pace::idle_segments(f.editor.input_log, std::nullopt, 20'000, 200, 250);
    ASSERT_EQ(at_200.size(), 3u);
    EXPECT_EQ(at_200[0], (orvelle_core::pace::Range{1750, 1950}));
    // A minimum of 200 counts as 500, as does one that is not a number.
    const auto plain = f->find_idle(false, 200);
    EXPECT_EQ(plain, std::vector(at_200.begin() + 1, at_200.end()));
    EXPECT_EQ(f->find_idle(false, std::nan("")), plain);
    // No microphone track: the same as without speech.
    EXPECT_EQ(f->find_idle(true, 200), plain);
    // Speech over the first long stretch keeps it.
    f.analysis->given_speech = std::vector<orvelle_core::pace::Range>{{3000, 9000}};
    EXPECT_EQ(f->find_idle(true, 200), std::vector(at_200.begin() + 2, at_200.end()));
}

// --- Faults, steps and the development selection --------------------------------------------

// Every double of the timeline lists.
std::vector<double> numbers(const Project& p) {
    // Unset eases count as 0, so they never add a non-finite number.
    std::vector<double> out;
    for (const auto& s : p.scene.slices)
        out.insert(out.end(), {s.source_start_ms, s.source_end_ms, s.time_scale, s.volume});
    for (const auto& z : p.scene.zooms)
        out.insert(out.end(), {z.source_start_ms, z.source_end_ms, z.zoom, z.ease_in_ms.value_or(0),
                               z.ease_out_ms.value_or(0)});
    for (const auto& a : p.scene.annotations)
        out.insert(out.end(), {a.source_start_ms, a.source_end_ms, a.x, a.y});
    for (const auto& c : p.scene.subtitles)
        out.insert(out.end(), {c.source_start_ms, c.source_end_ms});
    for (const auto& l : p.scene.camera_layouts)
        out.insert(out.end(), {l.source_start_ms, l.source_end_ms});
    return out;
}

// Counts the non-finite values among those numbers.
std::size_t not_finite(const Project& p) {
    const auto n = numbers(p);
    return static_cast<std::size_t>(
        std::count_if(n.begin(), n.end(), [](double v) { return !std::isfinite(v); }));
}

TEST(Faults, UnsafeValuesNeverBecomeNotFinite) {
    Project p;
    p.media.duration_ms = 30'000;
    // Clips with speed 0, speed -1 and a NaN end. That NaN is the one non-finite number the
    // project starts with, hence the limit of 1 afterwards.
    p.scene.slices = {clip("zero", 0, 3, 0.0), clip("neg", 1000, 5000, -1.0),
                      clip("nan", 6000, std::nan(""), 1.0), clip("ok", 8000, 20'000, 4.0)};
    using Command = std::function<void(EditorState&)>;
    const std::vector<std::pair<const char*, Command>> commands = {
        {"split", [](EditorState& e) { e.split_at_playhead(); }},
        {"add zoom", [](EditorState& e) { e.add_zoom_at_playhead(); }},
        {"add caption", [](EditorState& e) { e.add_caption(); }},
        {"add annotation", [](EditorState& e) { e.add_annotation("arrow"); }},
        {"add layout", [](EditorState& e) { e.add_layout("large"); }},
        {"freeze", [](EditorState& e) { e.freeze_at_playhead(1500); }},
        {"freeze NaN", [](EditorState& e) { e.freeze_at_playhead(std::nan("")); }},
        {"ease", [](EditorState& e) { e.ease_all(400); }},
        {"toggle", [](EditorState& e) { e.toggle_jump_cut(); }},
        {"duplicate",
         [](EditorState& e) {
             e.select(Sel::of(SelKind::Slice, "neg"));
             e.duplicate_selected();
         }},
        {"jump cuts", [](EditorState& e) { (void)e.auto_jump_cuts(exact); }},
        {"idle",
         [](EditorState& e) {
             auto ids = IdSupply("slice", 1, 0, 4);
             e.edit([&](Project& q) {
                 ops::apply_idle(q.scene.slices.edit(), e.find_idle(false, 500), 3.0, ids);
             });
         }},
    };
    // Playheads at clip starts, inside clips, in gaps, and far past the end.
    for (const double playhead : {0.0, 1500.0, 3000.0, 4000.0, 7000.0, 1e9}) {
        for (const auto& [name, command] : commands) {
            SCOPED_TRACE(testing::Message() << name << " at " << playhead);
            Fixture f(p);
            f.analysis->given_levels = levels(30'000, {{500, 2500}, {9000, 12'000}});
            f.editor.playhead = playhead;
            // Called through operator->, so the clock moves and the command is its own step.
            command(*f.operator->());
            EXPECT_LE(not_finite(f.editor.project), 1u);
        }
    }
    // Values that would divide by nothing leave the project as it was.
    Project clean;
    clean.scene.slices = {clip("a", 0, 10'000), clip("b", 10'000, 50'000, 4.0)};
    Fixture f(clean);
    // Eases of 0 and -1 and a NaN idle factor leave the project equal and add no step, even when
    // run through edit.
    EXPECT_EQ(f->ease_all(0), 0u);
    EXPECT_EQ(f->ease_all(-1), 0u);
    auto ids = IdSupply("slice", 1, 0, 4);
    const std::vector<orvelle_core::pace::Range> ranges = {{1000, 5000}};
    f->edit([&](Project& q) { ops::apply_idle(q.scene.slices.edit(), ranges, std::nan(""), ids); });
    EXPECT_EQ(f.editor.project, clean);
    EXPECT_TRUE(f.editor.undo_stack.empty());
}

TEST(Steps, OneStepPerChangeAndNoneForNothing) {
    using Command = std::function<void(EditorState&)>;
    struct Case {
        const char* name;
        Command command;
    };
    const Case cases[] = {
        {"split", [](EditorState& e) { e.split_at_playhead(); }},
        {"delete",
         [](EditorState& e) {
             e.select(Sel::of(SelKind::Annotation, "n"));
             e.delete_selected();
         }},
        {"duplicate",
         [](EditorState& e) {
             e.select(Sel::of(SelKind::Slice, "a"));
             e.duplicate_selected();
         }},
        {"add zoom", [](EditorState& e) { e.add_zoom_at_playhead(); }},
        {"add caption", [](EditorState& e) { e.add_caption(); }},
        {"add annotation", [](EditorState& e) { e.add_annotation("text"); }},
        {"add layout", [](EditorState& e) { e.add_layout("bubble"); }},
        {"auto zoom", [](EditorState& e) { e.auto_zoom(); }},
        {"freeze", [](EditorState& e) { e.freeze_at_playhead(1000); }},
        {"ease", [](EditorState& e) { e.ease_all(400); }},
        {"jump cuts", [](EditorState& e) { (void)e.auto_jump_cuts(exact); }},
        {"clear jump cuts", [](EditorState& e) { e.clear_jump_cuts(); }},
        {"toggle", [](EditorState& e) { e.toggle_jump_cut(); }},
    };
    // Where each has something to do, then where none has.
    Project busy;
    busy.media.duration_ms = 20'000;
    busy.scene.slices = {clip("a", 0, 10'000), clip("b", 10'000, 20'000, 4.0, true)};
    busy.scene.zooms = {zoom("z", 0, 1000)};
    busy.scene.annotations = {ops::new_annotation("box", "n", 0, 1000)};
    const Project idle;
    // Each command must make exactly one step on the busy project and none on the empty one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            Fixture f(busy);
            // One quiet span and a click at 5000 give the jump cuts and the auto zoom something to
            // do; the playhead at 5000 lies inside clip a.
            f.analysis->given_levels = levels(5000, {{2000, 3000}});
            f.editor.input_log.clicks = {{5000, 1, 1, orvelle_core::input::Button::Left, true}};
            f.editor.playhead = 5000;
            c.command(*f.operator->());
            EXPECT_EQ(f.editor.undo_stack.size(), 1u);
        }
        {
            Fixture f(idle);
            // Levels with no quiet span give the jump-cut run nothing to cut.
            f.analysis->given_levels = levels(5000, {});
            c.command(*f.operator->());
            EXPECT_TRUE(f.editor.undo_stack.empty());
        }
    }
    // Without clips nothing that needs the clip under the playhead makes an id.
    Fixture f(Project{});
    for (const Case& c : cases) {
        // Every command except ease runs on the empty project, and none of them may spend an id.
        if (std::string_view(c.name) != "ease")
            c.command(*f.operator->());
    }
    EXPECT_EQ(f.editor.id_counter, 0u);
}

}  // namespace
