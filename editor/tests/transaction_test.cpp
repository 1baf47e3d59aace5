// The edit transaction, undo and redo, the selection and item ids, on a
// plain project with a fake clock.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fake_clock.hpp"
#include "orvelle_core/track/render_track.hpp"
#include "orvelle_editor/editor_state.hpp"

namespace {

using namespace orvelle_editor;
using editor_test::clip;
using editor_test::FakeClock;
using orvelle_core::project::Project;

Project two_clips() {
    Project p;
    p.media.duration_ms = 10'000;
    // Starting the counted field at 0 means each undo result shows how many changes remain.
    p.config.animations.default_zoom = 0;  // the changes count 1, 2, 3, ...
    p.scene.slices = {clip("a", 0, 4000), clip("b", 5000, 9000)};
    return p;
}

// The field that every scripted change writes.
double value(const EditorState& e) {
    return e.project.config.animations.default_zoom;
}

// One scripted action at a time after the start.
struct Step {
    // Plain goes through `edit`, Keyed through `edit_keyed`, Same is an edit that leaves the
    // project equal, and Undo and Redo call the editor.
    enum Op { Plain, Keyed, Same, Undo, Redo } op;
    // An absolute time, not a gap: `run` advances the clock by the difference from the previous
    // step.
    double at_ms;          // since the first step
    const char* key = "";  // for Keyed
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    // Expected sizes of the undo and redo stacks after the steps.
    std::size_t undo, redo;
    std::vector<double> undo_values;  // what successive undos give, after the steps
};

// Every real change sets the zoom factor to the next number, 1, 2, 3, ...
void run(EditorState& editor, FakeClock& clock, const std::vector<Step>& steps) {
    double now = 0;
    double next = 1;
    for (const Step& s : steps) {
        // Only the fake clock moves time, so whether edits join depends solely on the `at_ms`
        // values.
        clock.advance_ms(s.at_ms - now);
        now = s.at_ms;
        // `next` is captured by value, so each change writes its own number.
        const auto set = [v = next](Project& p) { p.config.animations.default_zoom = v; };
        switch (s.op) {
            case Step::Plain:
                editor.edit(set);
                ++next;
                break;
            case Step::Keyed:
                editor.edit_keyed(s.key, set);
                ++next;
                break;
            case Step::Same:
                // Adding 0 leaves the project equal, and `next` is not advanced.
                editor.edit([](Project& p) { p.config.animations.default_zoom += 0; });
                break;
            case Step::Undo:
                editor.undo();
                break;
            case Step::Redo:
                editor.redo();
                break;
        }
    }
}

// One keyed step every `every` ms from `from` to `to` inclusive. For example, 0..5000 by 16 gives
// steps at 0, 16, … 4992, which is 313 steps.
std::vector<Step> drag(const char* key, double from, double to, double every) {
    std::vector<Step> steps;
    for (double t = from; t <= to; t += every)
        steps.push_back({Step::Keyed, t, key});
    return steps;
}

TEST(Transaction, StepsJoinSplitAndStack) {
    std::vector<Step> many;
    // 201 plain edits 1 s apart; each gap is well beyond the 250 ms joining window, so every edit
    // is its own step.
    for (int i = 0; i < 201; ++i)
        many.push_back({Step::Plain, i * 1000.0});
    // The thresholds shown are 899 ms joining and 900 ms splitting for the same key, and 250 ms
    // joining and 251 ms splitting for plain edits. Different keys, and a plain edit followed by a
    // keyed one, never join. In the 201-edit case the stack keeps 200 snapshots, and the state
    // before the first edit is dropped.
    const std::vector<Case> cases = {
        {"one change", {{Step::Plain, 0}}, 1, 0, {0}},
        {"an equal change keeps redo",
         {{Step::Plain, 0}, {Step::Undo, 2000}, {Step::Same, 3000}},
         0,
         1,
         {}},
        {"a 5 s drag is one step", drag("slider", 0, 5000, 16), 1, 0, {0}},
        {"a pause of 899 ms joins", {{Step::Keyed, 0, "k"}, {Step::Keyed, 899, "k"}}, 1, 0, {0}},
        {"a pause of 900 ms splits",
         {{Step::Keyed, 0, "k"}, {Step::Keyed, 900, "k"}},
         2,
         0,
         {1, 0}},
        {"two keys within 900 ms", {{Step::Keyed, 0, "a"}, {Step::Keyed, 100, "b"}}, 2, 0, {1, 0}},
        {"plain edits 250 ms apart join", {{Step::Plain, 0}, {Step::Plain, 250}}, 1, 0, {0}},
        {"plain edits 251 ms apart split", {{Step::Plain, 0}, {Step::Plain, 251}}, 2, 0, {1, 0}},
        {"a keyed change 100 ms after a plain one",
         {{Step::Plain, 0}, {Step::Keyed, 100, "k"}},
         2,
         0,
         {1, 0}},
        {"undo then an edit empties redo",
         {{Step::Plain, 0}, {Step::Plain, 1000}, {Step::Undo, 2000}, {Step::Plain, 3000}},
         2,
         0,
         {1, 0}},
        {"undo then redo", {{Step::Plain, 0}, {Step::Undo, 1000}, {Step::Redo, 1100}}, 1, 0, {0}},
        // Undo leaves no key to join: the next change of the same control is
        // a step of its own, and undo takes it back.
        {"undo, then the same key within 900 ms",
         {{Step::Plain, 0}, {Step::Keyed, 2000, "k"}, {Step::Undo, 2100}, {Step::Keyed, 2200, "k"}},
         2,
         0,
         {1, 0}},
        {"undo, then a plain edit within 250 ms",
         {{Step::Plain, 0}, {Step::Plain, 2000}, {Step::Undo, 2100}, {Step::Plain, 2200}},
         2,
         0,
         {1, 0}},
        {"201 steps keep 200; the first cannot be undone", many, 200, 0, {200, 199}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<FakeClock>();
        auto editor = editor_test::editor_on(two_clips(), clock);
        run(editor, *clock, c.steps);
        EXPECT_EQ(editor.undo_stack.size(), c.undo);
        EXPECT_EQ(editor.redo_stack.size(), c.redo);
        for (const double v : c.undo_values) {
            // Each undo is spaced 1 s after the previous action.
            clock->advance_ms(1000);
            editor.undo();
            EXPECT_EQ(value(editor), v);
        }
    }
}

TEST(Transaction, TwoHundredUndosAndRedosKeepTheOldestStep) {
    auto clock = std::make_shared<FakeClock>();
    auto editor = editor_test::editor_on(two_clips(), clock);
    // Writes 1..201 one second apart. The 201 snapshots taken before each edit hold 0..200; the
    // cap of 200 drops 0, so a full undo only gets back to 1.
    for (int i = 1; i <= 201; ++i) {
        clock->advance_ms(1000);
        editor.edit([i](Project& p) { p.config.animations.default_zoom = i; });
    }
    ASSERT_EQ(editor.undo_stack.size(), 200u);
    while (!editor.undo_stack.empty())
        editor.undo();
    EXPECT_EQ(value(editor), 1);
    while (!editor.redo_stack.empty())
        editor.redo();
    EXPECT_EQ(value(editor), 201);
    EXPECT_EQ(editor.undo_stack.size(), 200u);
    // The front of the undo stack is its oldest snapshot.
    EXPECT_EQ(editor.undo_stack.front().config.animations.default_zoom, 1);
}

TEST(Transaction, WhatAChangeMarksAndWhatAnEqualChangeLeaves) {
    auto clock = std::make_shared<FakeClock>();
    auto editor = editor_test::editor_on(two_clips(), clock);
    // The track state is set as if freshly computed, so any marking by the edit becomes visible.
    editor.track_stale = false;
    editor.effective_track.emplace();
    // A self-assignment leaves the project equal: nothing is marked unsaved or stale, the track is
    // kept, and no step is pushed.
    editor.edit([](Project& p) { p.name = p.name; });
    EXPECT_FALSE(editor.unsaved);
    EXPECT_FALSE(editor.track_stale);
    EXPECT_TRUE(editor.effective_track.has_value());
    EXPECT_TRUE(editor.undo_stack.empty());

    // A change shortening the timeline pulls the playhead back with it.
    editor.seek(7000);
    // `edit` returns true for a real change.
    EXPECT_TRUE(editor.edit([](Project& p) { p.scene.slices.pop_back(); }));
    EXPECT_TRUE(editor.unsaved);
    EXPECT_TRUE(editor.track_stale);
    EXPECT_FALSE(editor.effective_track.has_value());
    EXPECT_EQ(editor.playhead, 4000);
}

TEST(Transaction, ChangesWhilePlayingWantOneRestart) {
    auto clock = std::make_shared<FakeClock>();
    auto editor = editor_test::editor_on(two_clips(), clock);
    // A real change while stopped does not ask for a restart.
    editor.edit([](Project& p) { p.name = "a"; });
    EXPECT_FALSE(editor.restart_wanted);
    editor.playing = true;
    editor.edit([](Project& p) { p.name = "a"; });  // no change
    EXPECT_FALSE(editor.restart_wanted);
    // Two changes while playing still leave just the one flag, and `restart_audio_if_wanted`
    // clears it.
    for (const char* name : {"c", "d"}) {
        editor.edit([&](Project& p) { p.name = name; });
        EXPECT_TRUE(editor.restart_wanted);
    }
    editor.restart_audio_if_wanted();
    EXPECT_FALSE(editor.restart_wanted);
    // Undo and redo each ask for a restart again while playing.
    editor.undo();
    EXPECT_TRUE(editor.restart_wanted);
    editor.restart_audio_if_wanted();
    editor.redo();
    EXPECT_TRUE(editor.restart_wanted);
}

TEST(Selection, QueriesUndoAndSelectAll) {
    auto clock = std::make_shared<FakeClock>();
    Project p = two_clips();
    for (const char* id : {"z1", "z2", "z3"}) {
        p.scene.zooms.emplace_back();
        p.scene.zooms.edit().back().id = id;
    }
    auto editor = editor_test::editor_on(p, clock);

    // Undo with nothing to undo keeps the selection.
    editor.select(Sel::of(SelKind::Slice, "a"));
    // The undo stack is empty here, so nothing is undone.
    editor.undo();
    EXPECT_EQ(editor.selection, Sel::of(SelKind::Slice, "a"));

    // Ctrl+A with no zoom regions changes nothing, the tab included.
    auto empty = editor_test::editor_on(two_clips(), clock);
    // The argument tells `select_all` whether the Captions tab is showing.
    empty.select_all(false);
    EXPECT_EQ(empty.show_tab, std::nullopt);
    EXPECT_EQ(empty.selection, Sel::none());

    // Ctrl+A outside the Captions tab: every zoom region, and the Zoom tab.
    editor.select_all(false);
    EXPECT_EQ(editor.show_tab, SideTab::Zoom);
    // The first zoom region becomes the primary selection, and all three ids go into the
    // multi-selection.
    EXPECT_EQ(editor.selection, Sel::of(SelKind::Zoom, "z1"));
    EXPECT_EQ(editor.multi_selection, (std::vector<std::string>{"z1", "z2", "z3"}));
    EXPECT_EQ(editor.selected_zoom_ids(), (std::vector<std::string>{"z1", "z2", "z3"}));
    EXPECT_TRUE(editor.is_selected(Sel::of(SelKind::Zoom, "z3")));
    EXPECT_FALSE(editor.is_selected(Sel::of(SelKind::Caption, "z3")));
    EXPECT_TRUE(editor.selected_caption_ids().empty());

    // On the Captions tab with no captions nothing changes.
    editor.select_all(true);
    EXPECT_EQ(editor.selection, Sel::of(SelKind::Zoom, "z1"));
    EXPECT_EQ(editor.multi_selection.size(), 3u);

    // A caption selected while the multi-selection still names zoom
    // regions: no zoom region counts as selected.
    editor.selection = Sel::of(SelKind::Caption, "c1");
    EXPECT_TRUE(editor.selected_zoom_ids().empty());
    EXPECT_FALSE(editor.is_selected(Sel::of(SelKind::Zoom, "z2")));
    EXPECT_EQ(editor.selected_caption_ids(), (std::vector<std::string>{"z1", "z2", "z3"}));

    // One caption: selected alone, the multi-selection empty.
    editor.project.scene.subtitles.emplace_back();
    editor.project.scene.subtitles.edit().back().id = "c1";
    editor.select_all(true);
    EXPECT_EQ(editor.selection, Sel::of(SelKind::Caption, "c1"));
    EXPECT_TRUE(editor.multi_selection.empty());
    EXPECT_EQ(editor.selected_caption_ids(), (std::vector<std::string>{"c1"}));
    EXPECT_TRUE(editor.is_selected(Sel::of(SelKind::Caption, "c1")));
    // `is_selected(Sel::none())` is false while something is selected, and true only once the
    // selection is none.
    EXPECT_FALSE(editor.is_selected(Sel::none()));

    editor.select(Sel::none());
    EXPECT_TRUE(editor.is_selected(Sel::none()));

    // Undo of a real step clears the selection.
    editor.select(Sel::of(SelKind::Slice, "a"));
    // A real change followed by its undo resets the selection to none.
    editor.edit([](Project& q) { q.name = "x"; });
    editor.undo();
    EXPECT_EQ(editor.selection, Sel::none());
}

TEST(Ids, BatchesGoFromTheEndAndNeverRepeat) {
    auto clock = std::make_shared<FakeClock>();
    auto editor = editor_test::editor_on(two_clips(), clock);
    // With a batch of 2, the first two ids count down from 2 to 1, and later ones continue at 3
    // and 4. The counter ends at 4.
    const auto ids = editor.with_ids("split", 2, [](auto& supply) {
        std::vector<std::string> out;
        for (int i = 0; i < 4; ++i)
            out.push_back(supply.next());
        return out;
    });
    EXPECT_EQ(ids, (std::vector<std::string>{"split-5f3a000-2", "split-5f3a000-1",
                                             "split-5f3a000-3", "split-5f3a000-4"}));
    EXPECT_EQ(editor.id_counter, 4u);
    clock->advance_ms(1);
    // The next single id takes counter value 5. Its middle part differs from the batch's because
    // the clock moved 1 ms.
    EXPECT_EQ(editor.new_id("zoom"), "zoom-5f3a3e8-5");
}

TEST(Seek, HeldToTheTimeline) {
    auto clock = std::make_shared<FakeClock>();
    auto editor = editor_test::editor_on(two_clips(), clock);
    // The two clips make the timeline 8000 ms long. Negative values, NaN and -∞ go to 0; values
    // beyond the end and +∞ go to 8000.
    for (const auto& [to, want] : {std::pair{-5.0, 0.0},
                                   {1234.5, 1234.5},
                                   {1e12, 8000.0},
                                   {std::nan(""), 0.0},
                                   {-INFINITY, 0.0},
                                   {INFINITY, 8000.0}}) {
        editor.seek(to);
        EXPECT_EQ(editor.playhead, want) << to;
    }
    // With no slices the length is 0, so any seek lands on 0.
    editor.project.scene.slices.clear();
    editor.seek(50);
    EXPECT_EQ(editor.playhead, 0);
}

TEST(TrackInputs, AnEditTheyMissKeepsTheTrackExactly) {
    // A random sequence of edits; after each one the check says whether the
    // track may differ, and where it says no, a full recompute agrees.
    using orvelle_core::track::RenderTrack;
    // A fixed seed gives the same edit sequence on every run.
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Project p;
    p.media.duration_ms = 6000;
    p.scene.slices = {editor_test::clip("a", 0, 3000), editor_test::clip("b", 3000, 6000)};
    orvelle_core::project::ZoomRegion z;
    z.id = "z";
    z.source_start_ms = 1000;
    z.source_end_ms = 2500;
    p.scene.zooms = {z};
    orvelle_core::project::Annotation n;
    n.id = "n";
    p.scene.annotations = {n};
    p.scene.subtitles = {
        {.id = "c", .source_start_ms = 0, .source_end_ms = 900, .text = "hi", .word_starts = {}}};
    const auto same = [](const RenderTrack& a, const RenderTrack& b) {
        return a.frame_count == b.frame_count && a.source_ms == b.source_ms &&
               a.zoom_scale == b.zoom_scale && a.center_x == b.center_x &&
               a.center_y == b.center_y && a.cursor_x == b.cursor_x && a.cursor_y == b.cursor_y &&
               a.cursor_alpha == b.cursor_alpha && a.cursor_scale == b.cursor_scale &&
               a.transition_kind == b.transition_kind &&
               a.transition_progress == b.transition_progress &&
               a.dissolve_weight == b.dissolve_weight && a.layout_kind == b.layout_kind &&
               a.layout_blend == b.layout_blend && a.click_marks == b.click_marks;
    };
    RenderTrack track = orvelle_core::track::compute_track(p, {}, 60);
    int kept = 0, changed = 0;
    for (int step = 0; step < 60; ++step) {
        Project next = p;
        // `unit` lies in [0, 1), so this picks one of eight cases, 0..7, and 7 lands on `default`.
        switch (static_cast<int>(unit(random) * 8)) {
            case 0:
                next.scene.annotations.edit()[0].x = unit(random);
                break;
            case 1:
                next.scene.subtitles.edit()[0].text = std::to_string(step);
                break;
            case 2:
                next.config.styles.background.color = step % 2 ? "#112233" : "#445566";
                break;
            case 3:
                next.scene.zooms.edit()[0].zoom = 1.5 + unit(random);
                break;
            case 4:
                next.scene.slices.edit()[0].source_end_ms = 2500 + unit(random) * 500;
                break;
            case 5:
                next.config.crop.width = 0.5 + unit(random) / 2;
                break;
            case 6:
                next.config.cursor.size = 1 + unit(random);
                break;
            default:
                next.config.animations.default_zoom = 1.5 + unit(random);
                break;
        }
        const RenderTrack full = orvelle_core::track::compute_track(next, {}, 60);
        // Where the check reports a difference, no comparison is made. Where it reports none, the
        // previous track must equal a full recompute of the edited project.
        if (orvelle_editor::track_inputs_differ(p, next)) {
            ++changed;
        } else {
            ++kept;
            EXPECT_TRUE(same(track, full)) << "step " << step;
        }
        // The next step compares against this edited project and its full track.
        p = std::move(next);
        track = full;
    }
    // Both branches must occur more than 10 times in the 60 steps.
    EXPECT_GT(kept, 10);
    EXPECT_GT(changed, 10);
}

}  // namespace
