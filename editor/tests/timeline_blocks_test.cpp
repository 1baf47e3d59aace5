// The timeline's model: blocks and cuts built from a project, the badge and
// ruler texts, the mapping, the fit and following the playhead.

#include <gtest/gtest.h>

#include "fake_clock.hpp"
#include "orvelle_editor/editor_state.hpp"
#include "orvelle_editor/timeline.hpp"

namespace {

using namespace orvelle_editor;
using namespace orvelle_editor::timeline;
using editor_test::clip;
using orvelle_core::project::Annotation;
using orvelle_core::project::Project;
using orvelle_core::project::Subtitle;
using orvelle_core::project::ZoomRegion;

// Passes an empty peaks lookup and leaves out the window and pixel-size arguments, so every item
// in the project becomes blocks.
Blocks build(const Project& p, const Sel& sel = {}, std::vector<std::string> multi = {}) {
    return build_blocks(p, sel, multi, {});
}

// The pointers point into b.blocks, so they stay valid only while b lives; block order is kept.
std::vector<const Block*> of(const Blocks& b, BlockKind kind) {
    std::vector<const Block*> out;
    for (const auto& block : b.blocks)
        if (block.kind == kind)
            out.push_back(&block);
    return out;
}

// Builds a box annotation over a source range unless another kind is given; every other field
// keeps its default.
Annotation note(std::string id, double start, double end, std::string kind = "box") {
    Annotation a;
    a.id = std::move(id);
    a.kind = std::move(kind);
    a.source_start_ms = start;
    a.source_end_ms = end;
    return a;
}

// Even with no clips the total is 1 ms, not 0.
TEST(TimelineBlocks, AnEmptyProjectHasNoVideoBlocksAndOneMillisecond) {
    const Blocks b = build(Project{});
    EXPECT_TRUE(of(b, BlockKind::Clip).empty());
    EXPECT_TRUE(b.cuts.empty());
    EXPECT_EQ(b.total, 1.0);
    EXPECT_EQ(b.note_rows, 0u);
}

TEST(TimelineBlocks, SpeedBadgesTruncateToTwoDecimals) {
    struct Case {
        double speed;
        const char* text;
    };
    // speed_text cuts after two decimals instead of rounding (1.999 gives 1.99×) and drops
    // trailing zeros (2 gives 2×, 2.3 gives 2.3×).
    for (const Case c :
         {Case{1.333, "1.33×"}, Case{2, "2×"}, Case{1.15, "1.15×"}, Case{2.3, "2.3×"},
          Case{0.29, "0.29×"}, Case{1.999, "1.99×"}, Case{0.5, "0.5×"}})
        EXPECT_EQ(speed_text(c.speed), c.text) << c.speed;
}

TEST(TimelineBlocks, ClipKindsTextsAndCuts) {
    Project p;
    auto& s = p.scene.slices.edit();
    s = {clip("plain", 0, 2500),
         clip("fast", 2500, 4500, 2.0),
         clip("off", 4500, 6500, 2.0, true),
         clip("after", 6500, 7000),
         clip("r1", 7000, 7500, 1.5),
         clip("r2", 7500, 8100, 3.0),
         clip("frozen", 8100, 8101.5, 0.001)};
    s[4].ramp = s[5].ramp = true;
    s[6].freeze = true;
    const Blocks b = build(p, Sel::of(SelKind::Slice, "r2"));
    // Seven slices give six blocks because r1 and r2, both ramp clips, join into one Ramp block.
    // An editing length is source length over speed, so fast's 2000 source ms at 2× take 1000 ms,
    // and frozen's 1.5 source ms at 0.001 last 1500 ms, shown as 1.5s.
    ASSERT_EQ(b.blocks.size(), 6u);
    const auto& plain = b.blocks[0];
    EXPECT_EQ(plain.label, "Clip");
    EXPECT_EQ(plain.detail, "2.5s");
    EXPECT_FALSE(plain.speed);
    const auto& fast = b.blocks[1];
    // Only the plain clip has a label and a length text; a sped-up clip shows only its speed
    // badge.
    EXPECT_EQ(fast.label, "");
    EXPECT_FALSE(fast.detail);
    EXPECT_EQ(fast.speed, "2×");
    EXPECT_EQ(fast.end - fast.start, 1000);
    const auto& off = b.blocks[2];
    EXPECT_EQ(off.label, "Jump cut");
    // The switched-off clip's detail is its editing length, 2000 source ms at 2×, so 1.0s; it
    // shows no speed badge.
    EXPECT_EQ(off.detail, "1.0s");
    EXPECT_FALSE(off.speed);
    EXPECT_TRUE(off.disabled);
    const auto& ramp = b.blocks[4];
    EXPECT_EQ(ramp.kind, BlockKind::Ramp);
    EXPECT_EQ(ramp.id, "r1");
    // A ramp block takes its first clip's id and slice index and counts its clips; its speed text
    // runs from the first clip's speed to the last one's.
    EXPECT_EQ(ramp.index, 4u);
    EXPECT_EQ(ramp.clips, 2u);
    EXPECT_EQ(ramp.speed, "1.5× → 3×");
    EXPECT_TRUE(ramp.selected);  // its second clip is selected
    // The length adds up each clip's part: 500 ms at 1.5× and 600 ms at 3×.
    EXPECT_NEAR(ramp.end - ramp.start, 500 / 1.5 + 200, 1e-9);
    const auto& frozen = b.blocks[5];
    EXPECT_EQ(frozen.label, "Freeze");
    EXPECT_EQ(frozen.detail, "1.5s");
    EXPECT_TRUE(frozen.freeze);
    // Cuts: plain|fast (both on), none around the switched-off clip, the
    // ramp's start, and ramp|freeze.
    std::vector<std::size_t> cut_clips;
    for (const auto& c : b.cuts)
        cut_clips.push_back(c.clip);
    // Each cut names the slice index of the clip after it, and the ramp's cut lies exactly at the
    // ramp block's start.
    EXPECT_EQ(cut_clips, (std::vector<std::size_t>{1, 4, 6}));
    EXPECT_EQ(b.cuts[1].time, ramp.start);
}

TEST(TimelineBlocks, SourceItemsSplitAtCutsAndSpeedChanges) {
    Project p;
    // In editing time a runs 0-1000, b runs 1000-1500 and c runs 1500-2500. z1's part in b, source
    // 1000-1500, takes 250 editing ms and so ends at 1250. z2 meets b and c, which touch at 1500
    // in editing time, yet it splits there because the source jumps from 2000 to 3000.
    p.scene.slices = {clip("a", 0, 1000), clip("b", 1000, 2000, 2.0), clip("c", 3000, 4000)};
    ZoomRegion over_speed;  // runs over a change of speed: two pieces
    over_speed.id = "z1";
    over_speed.source_start_ms = 500;
    over_speed.source_end_ms = 1500;
    ZoomRegion over_jump;  // runs over the jump from 2000 to 3000: two pieces
    over_jump.id = "z2";
    over_jump.source_start_ms = 1800;
    over_jump.source_end_ms = 3200;
    ZoomRegion tiny_piece;  // 0.5 ms in clip a, the rest in b: one block
    tiny_piece.id = "z3";
    tiny_piece.source_start_ms = 999.5;
    tiny_piece.source_end_ms = 1600;
    tiny_piece.kind = orvelle_core::project::ZoomKind::Manual;
    tiny_piece.zoom = 2.25;
    p.scene.zooms = {over_speed, over_jump, tiny_piece};
    // z2 is chosen only through the multi-selection list, not through the single selection.
    const Blocks b = build(p, {}, {"z2"});
    const auto zooms = of(b, BlockKind::Zoom);
    ASSERT_EQ(zooms.size(), 5u);
    EXPECT_EQ(zooms[0]->id, "z1");
    EXPECT_EQ(zooms[1]->id, "z1");
    EXPECT_EQ(zooms[0]->end, 1000);
    EXPECT_EQ(zooms[1]->start, 1000);
    EXPECT_EQ(zooms[1]->end, 1250);
    EXPECT_EQ(zooms[2]->id, "z2");
    EXPECT_EQ(zooms[3]->id, "z2");
    EXPECT_TRUE(zooms[2]->selected);  // through the multi-selection
    // z3's half-millisecond part in a gets no block of its own, which is why there are five zoom
    // blocks. Its zoom 2.25 shows as 2.2×, and z1, left at ZoomRegion's defaults, shows as 2.0× ·
    // Auto.
    EXPECT_EQ(zooms[4]->id, "z3");
    EXPECT_EQ(zooms[4]->detail, "2.2× · Manual");
    EXPECT_EQ(zooms[0]->detail, "2.0× · Auto");
}

// n1 takes row 0; n2 and n3 overlap it and each other, so they take rows 1 and 2. n4 counts as
// starting after n1 and reuses row 0.
TEST(TimelineBlocks, NotesPackIntoRows) {
    Project p;
    p.scene.slices = {clip("a", 0, 10'000)};
    p.scene.annotations = {note("n1", 0, 3000), note("n2", 1000, 4000, "blur"),
                           note("n3", 2000, 5000, "spotlight"),
                           note("n4", 2999.5, 6000, "text")};  // touches n1 within 1 ms
    p.scene.annotations.edit()[3].text = "Hello";
    const Blocks b = build(p, Sel::of(SelKind::Annotation, "n2"));
    const auto notes = of(b, BlockKind::Note);
    ASSERT_EQ(notes.size(), 4u);
    EXPECT_EQ(b.note_rows, 3u);
    EXPECT_EQ(notes_height(b.note_rows), 104.0f);
    EXPECT_EQ(notes[0]->row, 0u);
    EXPECT_EQ(notes[1]->row, 1u);
    EXPECT_EQ(notes[2]->row, 2u);
    EXPECT_EQ(notes[3]->row, 0u);
    // A note's label is the name of its kind, or for a text note its text in curly quotes; each of
    // the four kinds here gets its own fill color.
    EXPECT_EQ(notes[0]->label, "Box");
    EXPECT_EQ(notes[3]->label, "“Hello”");
    EXPECT_TRUE(notes[1]->selected);
    EXPECT_EQ(notes[0]->fill_color, orvelle_ui::Color32::straight(0xB8, 0x48, 0x3C));
    EXPECT_EQ(notes[1]->fill_color, orvelle_ui::Color32::straight(0x5D, 0x6B, 0x82));
    EXPECT_EQ(notes[2]->fill_color, orvelle_ui::Color32::straight(0x8A, 0x6D, 0x12));
    EXPECT_EQ(notes[3]->fill_color, orvelle_ui::Color32::straight(0xC9, 0x79, 0x2A));
    // The Captions track sits below the three Notes rows.
    const Geometry g = geometry(0, 0, 800, 400, View{}, b);
    // notes_height gives 104 points for three rows, and both the Captions track top and the
    // content height move down by exactly that amount.
    EXPECT_EQ(g.track_top(4), 168 + 104);
    EXPECT_EQ(g.content_height(), 254 + 104);
}

TEST(TimelineBlocks, TextLabelsAreCutOnWholeCharacters) {
    Project p;
    p.scene.slices = {clip("a", 0, 10'000)};
    // 30 characters, a four-byte one at position 28.
    const std::string text = std::string(27, 'x') + "\U0001F600" + "yz";
    auto n = note("t", 0, 1000, "text");
    n.text = text;
    p.scene.annotations = {n};
    Subtitle blank{.id = "c1",
                   .source_start_ms = 0,
                   .source_end_ms = 1000,
                   .text = " \t\n ",
                   .word_starts = {}};
    Subtitle spaced{.id = "c2",
                    .source_start_ms = 1000,
                    .source_end_ms = 2000,
                    .text = "  one \t two\n\nthree ",
                    .word_starts = {}};
    Subtitle long_one{.id = "c3",
                      .source_start_ms = 2000,
                      .source_end_ms = 3000,
                      .text = std::string(38, 'a') + " \u00e9\u00e9\u00e9",
                      .word_starts = {}};
    p.scene.subtitles = {blank, spaced, long_one};
    const Blocks b = build(p);
    // Here the note label keeps 28 characters and the caption label 40. Counting is by characters,
    // not bytes, so the four-byte emoji and the two-byte é stay whole.
    EXPECT_EQ(of(b, BlockKind::Note)[0]->label, "“" + std::string(27, 'x') + "\U0001F600”");
    const auto captions = of(b, BlockKind::Caption);
    ASSERT_EQ(captions.size(), 3u);
    // A caption of only whitespace shows (empty). Runs of spaces, tabs and newlines become one
    // space, and both ends are trimmed.
    EXPECT_EQ(captions[0]->label, "(empty)");
    EXPECT_EQ(captions[1]->label, "one two three");
    // Thirty-eight a, a space and one é make 40 characters; the other two é are cut off.
    EXPECT_EQ(captions[2]->label, std::string(38, 'a') + " \u00e9");
}

// An hour of captions, one a second: only those the window meets become
// blocks (a piece touching an end counts), and a large multi-selection
// still marks exactly its own.
TEST(TimelineBlocks, OnlyCaptionsInTheWindowBecomeBlocks) {
    Project p;
    p.scene.slices = {clip("a", 0, 3'600'000)};
    std::vector<std::string> chosen;
    for (int i = 0; i < 3600; ++i) {
        p.scene.subtitles.push_back({.id = "cap-" + std::to_string(i),
                                     .source_start_ms = i * 1000.0,
                                     .source_end_ms = i * 1000.0 + 800,
                                     .text = "words",
                                     .word_starts = {}});
        if (i % 2 == 0)
            chosen.push_back("cap-" + std::to_string(i));
    }
    // With no window every caption becomes a block; the chosen ones are the even indices.
    const Blocks all = build(p, {}, chosen);
    EXPECT_EQ(of(all, BlockKind::Caption).size(), 3600u);
    // The fifth argument is a window in ms. The clip block is still built, while only captions
    // that meet the window become blocks.
    const Blocks shown = build_blocks(p, {}, chosen, {}, std::pair{10'000.0, 12'000.0});
    const auto captions = of(shown, BlockKind::Caption);
    ASSERT_EQ(captions.size(), 3u);  // 9000-9800 misses; 10000, 11000 and 12000 meet it
    EXPECT_EQ(captions[0]->id, "cap-10");
    // Only even indices are chosen, so cap-10 and cap-12 are marked and cap-11 is not.
    EXPECT_TRUE(captions[0]->selected);
    EXPECT_FALSE(captions[1]->selected);
    EXPECT_TRUE(captions[2]->selected);
    EXPECT_EQ(of(shown, BlockKind::Clip).size(), 1u);

    // The whole hour on 1440 pixels (2500 ms a pixel): the captions join
    // into blocks of a few pixels, the chosen ones standing alone.
    const double pixel_ms = 3'600'000.0 / 1440;
    const Blocks packed_blocks =
        build_blocks(p, {}, chosen, {}, std::pair{0.0, 3'600'000.0}, pixel_ms);
    const auto packed = of(packed_blocks, BlockKind::Caption);
    EXPECT_EQ(packed.size(), 3600u);  // every other one chosen: nothing can join
    const Blocks joined_blocks = build_blocks(p, {}, {}, {}, std::pair{0.0, 3'600'000.0}, pixel_ms);
    const auto joined = of(joined_blocks, BlockKind::Caption);
    // The bound 1440 / 3 + 1 = 481 allows about one block for every three pixels of the hour.
    EXPECT_LE(joined.size(), 1440u / 3 + 1);
    EXPECT_EQ(joined.front()->start, 0.0);
    // Joined blocks still run from the first caption's start to the last one's end, 3599 × 1000 +
    // 800, in order and without overlap.
    EXPECT_EQ(joined.back()->end, 3'599'800.0);
    for (std::size_t i = 1; i < joined.size(); ++i)
        EXPECT_GE(joined[i]->start, joined[i - 1]->end) << i;
    // Zoomed in to 10 ms a pixel, each caption keeps its block.
    EXPECT_EQ(of(build_blocks(p, {}, {}, {}, std::pair{0.0, 3'600'000.0}, 10.0), BlockKind::Caption)
                  .size(),
              3600u);
}

// A music block runs from offset_ms for dur_ms, 500 to 2500 here, and carries in_ms and
// file_dur_ms along unchanged.
TEST(TimelineBlocks, MusicBlocksTakeTheirPeaks) {
    Project p;
    orvelle_core::project::MusicClip m{.id = "m1",
                                       .file = "song.mp3",
                                       .name = "",
                                       .offset_ms = 500,
                                       .in_ms = 100,
                                       .dur_ms = 2000,
                                       .file_dur_ms = 9000};
    auto named = m;
    named.id = "m2";
    named.file = "other.mp3";
    named.name = "Intro";
    p.scene.music_clips = {m, named};
    const auto values = std::make_shared<const std::vector<float>>(std::vector<float>{0.5f, 1});
    // The lookup returns peaks only for song.mp3 and null for other.mp3, so the second block has
    // no peaks.
    const Blocks b = build_blocks(
        p, Sel::of(SelKind::Music, "m2"), {},
        [&](const std::string& file) { return file == "song.mp3" ? values : nullptr; });
    const auto music = of(b, BlockKind::Music);
    ASSERT_EQ(music.size(), 2u);
    // An empty name shows as Music after the note sign; a name that is set replaces it.
    EXPECT_EQ(music[0]->label, "♪ Music");
    EXPECT_EQ(music[0]->peaks, values);
    EXPECT_EQ(music[0]->music_in, 100);
    EXPECT_EQ(music[0]->music_file_dur, 9000);
    EXPECT_EQ(music[0]->start, 500);
    EXPECT_EQ(music[0]->end, 2500);
    EXPECT_EQ(music[1]->label, "♪ Intro");
    EXPECT_FALSE(music[1]->peaks);
    EXPECT_EQ(music[1]->music_dur, 0);
    EXPECT_TRUE(music[1]->selected);
}

// ruler_label writes minutes and two-digit seconds and adds one decimal only when the tenths are
// not zero; 59,960 rounds up to 1:00, not 0:60.
TEST(TimelineBlocks, RulerLabelsAndSteps) {
    EXPECT_EQ(ruler_label(0), "0:00");
    EXPECT_EQ(ruler_label(65'000), "1:05");
    EXPECT_EQ(ruler_label(62'500), "1:02.5");
    EXPECT_EQ(ruler_label(59'960), "1:00");
    EXPECT_EQ(ruler_label(600'000), "10:00");
    struct Case {
        double px_per_ms, step;
    };
    // Each expected step spans at least 80 pixels: at 0.4 px per ms, 200 ms is 80 px where 100 ms
    // would be 40, and at 0.0054, 15000 ms is 81 px. A scale of 1e-9 gets the largest step, 300000
    // ms.
    for (const Case c : {Case{1.0, 100}, Case{0.4, 200}, Case{0.1, 1000}, Case{0.0054, 15000},
                         Case{0.0007, 120000}, Case{1e-9, 300000}})
        EXPECT_EQ(ruler_step(c.px_per_ms), c.step) << c.px_per_ms;
}

TEST(TimelineGeometry, MappingAndBlockRectangles) {
    Project p;
    p.scene.slices = {clip("a", 0, 10'000), clip("b", 10'000, 10'001)};
    ZoomRegion z;
    z.id = "z";
    z.source_start_ms = 2000;
    z.source_end_ms = 3000;
    p.scene.zooms = {z};
    const Blocks b = build(p);
    View view;
    view.zoom_factor = 2;
    view.scroll_x = 100;
    // The first 58 points after x0 are not track area, so the tracks start at 68 and are 500 wide;
    // zoom 2 doubles that to a content width of 1000.
    const Geometry g = geometry(10, 0, 10 + 58 + 500, 300, view, b);
    EXPECT_EQ(g.track_x0(), 68);
    EXPECT_EQ(g.track_w(), 500);
    EXPECT_EQ(g.content_width(), 1000);
    // The scale spreads the content width over the total, 10,000 + 1 ms of clips.
    EXPECT_DOUBLE_EQ(g.px_per_ms(), 1000.0 / 10'001);
    EXPECT_NEAR(g.t(g.x(1234.5)), 1234.5, 1e-9);
    // t_clamped holds times between 0 and the total.
    EXPECT_EQ(g.t_clamped(-1e6), 0);
    EXPECT_EQ(g.t_clamped(1e6), 10'001);
    // A 1 ms clip keeps 4 points; the zoom region 14 and its drag span.
    const auto tiny = block_rect(g, b.blocks[1], std::nullopt);
    EXPECT_FLOAT_EQ(tiny.width(), 4);
    const Block& zoom = *of(b, BlockKind::Zoom)[0];
    const auto rest = block_rect(g, zoom, std::nullopt);
    EXPECT_EQ(rest.y0, 74);
    EXPECT_NEAR(rest.x0, g.x(2000), 1e-3);
    // The zoom block sits at y 74 and ends 2 points short of its end time's x.
    EXPECT_NEAR(rest.x1, g.x(3000) - 2, 1e-3);
    const auto dragged = block_rect(g, zoom, TimelineDrag{.id = "z", .start = 5000, .end = 5010});
    EXPECT_NEAR(dragged.x0, g.x(5000), 1e-3);
    // The drag moves the block to 5000. Its 10 ms, about 1 point at this scale, widen to a
    // 14-point minimum.
    EXPECT_FLOAT_EQ(dragged.width(), 14);
    // The drag of a clip does not move the clip's block by id.
    const auto clip_rect = block_rect(g, b.blocks[0], TimelineDrag{.id = "a", .start = 5000});
    EXPECT_NEAR(clip_rect.x0, g.x(0), 1e-3);
}

TEST(TimelineGeometry, FitAndFollowingThePlayhead) {
    Project p;
    p.scene.slices = {clip("a", 0, 100'000)};
    const Blocks b = build(p);
    View view;
    view.zoom_factor = 8;
    view.fit_pending = false;
    // Zoom 8 on a 1000-point track gives 8000 points for 100,000 ms, which is 0.08 points per ms.
    Geometry g = geometry(0, 0, 58 + 1000, 300, view, b);
    settle(view, g.max_scroll());
    // Visible: 0 .. 12.5 s. The playhead inside: nothing moves; not
    // playing: nothing moves; past the right end - 20 while playing: it
    // lands at a fifth of the width.
    EXPECT_FALSE(follow_playhead(view, g, 12'000, true));
    EXPECT_FALSE(follow_playhead(view, g, 20'000, false));
    // 20,000 ms is 1600 points into the content, so putting it 200 points into the track needs a
    // scroll of 1400.
    EXPECT_TRUE(follow_playhead(view, g, 20'000, true));
    // g was built before the follow, so the new scroll is copied in by hand before x is checked.
    g.scroll_x = view.scroll_x;
    EXPECT_NEAR(g.x(20'000), g.track_x0() + 0.2 * g.track_w(), 1e-3);
    // Left of the tracks (after a seek back).
    EXPECT_TRUE(follow_playhead(view, g, 1000, true));
    // 1000 ms is at 80 points, so placing it at 200 would need a scroll of -120, which is held at
    // 0.
    EXPECT_EQ(view.scroll_x, 0);
    // Near the end the scroll stops at its maximum.
    EXPECT_TRUE(follow_playhead(view, g, 99'999, true));
    // 99,999 ms would need a scroll of about 7800 points, more than max_scroll allows.
    EXPECT_EQ(view.scroll_x, g.max_scroll());
    // Zoom 1 never follows.
    View whole;
    whole.fit_pending = false;
    // At zoom 1 the content is exactly as wide as the track, so there is nothing to scroll.
    EXPECT_FALSE(follow_playhead(whole, geometry(0, 0, 1058, 300, whole, b), 99'000, true));
    // A fit puts back zoom 1 and scroll 0, once.
    view.fit_pending = true;
    // A pending fit resets zoom and scroll and clears the flag. The later settle does not reset
    // again; it only holds the scroll at the maximum it is given, 50.
    settle(view, g.max_scroll());
    EXPECT_EQ(view.zoom_factor, 1);
    EXPECT_EQ(view.scroll_x, 0);
    EXPECT_FALSE(view.fit_pending);
    view.scroll_x = 1e9f;
    settle(view, 50);
    EXPECT_EQ(view.scroll_x, 50);
}

}  // namespace
