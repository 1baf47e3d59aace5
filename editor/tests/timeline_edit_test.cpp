// Pointer editing on the timeline, with no window: clicks, drags and their
// commits, selections with modifiers, the wheel, and the empty clamp ranges.

#include "orvelle_editor/timeline_edit.hpp"

#include <gtest/gtest.h>

#include "fake_clock.hpp"
#include "orvelle_editor/editor_state.hpp"

namespace {

using namespace orvelle_editor;
using namespace orvelle_editor::timeline;
using editor_test::clip;
using orvelle_core::project::Project;

// A panel 858 points wide (800 of tracks) over an editor.
struct Pointer {
    std::shared_ptr<editor_test::FakeClock> clock = std::make_shared<editor_test::FakeClock>();
    EditorState editor;
    Blocks blocks;
    Geometry g;

    explicit Pointer(Project p) : editor(editor_test::editor_on(std::move(p), clock)) {
        editor.timeline_view.fit_pending = false;
        frame();
    }
    void frame() {
        blocks = build_blocks(editor.project, editor.selection, editor.multi_selection, {});
        g = geometry(0, 0, 858, 400, editor.timeline_view, blocks);
    }
    double x(double t) const { return g.x(t); }
    // Press at (x0, y), drag through to x1 in steps, release there.
    void drag(double x0, double x1, float y, bool shift = false, bool toggle = false) {
        const Sample s0{static_cast<float>(x0), y, shift, toggle};
        on_press(editor, blocks, g, s0);
        for (int k = 1; k <= 4; ++k)
            on_drag(editor, blocks, g,
                    {static_cast<float>(x0 + (x1 - x0) * k / 4), y, shift, toggle});
        on_release(editor, blocks, g, {static_cast<float>(x1), y, shift, toggle});
        clock->advance_ms(1000);  // the next drag is a step of its own
        frame();
    }
    void click(double x0, float y, bool shift = false, bool toggle = false) {
        drag(x0, x0, y, shift, toggle);
    }
};

constexpr float video_y = 30 + 19;
constexpr float video_low = 30 + 34;  // clear of the cut markers
constexpr float zoom_y = 74 + 19;
constexpr float camera_y = 118 + 19;

Project clips(std::vector<orvelle_core::project::Slice> list, double duration = 100'000) {
    Project p;
    p.scene.slices = std::move(list);
    p.media.duration_ms = duration;
    return p;
}

orvelle_core::project::ZoomRegion zoom(std::string id, double a, double b) {
    orvelle_core::project::ZoomRegion z;
    z.id = std::move(id);
    z.source_start_ms = a;
    z.source_end_ms = b;
    return z;
}

orvelle_core::project::Subtitle caption(std::string id, double a, double b) {
    return {.id = std::move(id),
            .source_start_ms = a,
            .source_end_ms = b,
            .text = "x",
            .word_starts = {}};
}

TEST(TimelineEdit, ClicksSelectAndSeek) {
    Project p = clips({clip("a", 0, 4000), clip("b", 4000, 8000)});  // 0.1 point per ms
    p.scene.zooms = {zoom("z", 1000, 3000)};
    Pointer t(p);
    t.click(t.x(5000), video_y);
    EXPECT_EQ(t.editor.selection, Sel::of(SelKind::Slice, "b"));
    EXPECT_NEAR(t.editor.playhead, 5000, 10);
    // A 2-point drag is a click: no edit, the playhead moves.
    t.drag(t.x(2000), t.x(2000) + 2, video_y);
    EXPECT_EQ(t.editor.selection, Sel::of(SelKind::Slice, "a"));
    EXPECT_TRUE(t.editor.undo_stack.empty());
    EXPECT_NEAR(t.editor.playhead, 2020, 10);
    // A zoom block: selected, the playhead stays, the zoom tab shows.
    t.click(t.x(2000), zoom_y);
    EXPECT_EQ(t.editor.selection, Sel::of(SelKind::Zoom, "z"));
    EXPECT_NEAR(t.editor.playhead, 2020, 10);
    EXPECT_EQ(t.editor.show_tab, SideTab::Zoom);
    // Empty track space: the selection goes, the playhead moves.
    t.click(t.x(6000), camera_y);
    EXPECT_EQ(t.editor.selection, Sel::none());
    EXPECT_NEAR(t.editor.playhead, 6000, 10);
}

TEST(TimelineEdit, ClipTrimsAndTheirLimits) {
    // Clip a 1000..5000 of a 6000 ms recording; b 5850..6000 (150 ms).
    Pointer t(clips({clip("a", 1000, 5000), clip("b", 5850, 6000)}, 6000));
    const double ppm = t.g.px_per_ms();
    // The end grip dragged 500 ms right: one step, sourceEndMs 5500.
    t.drag(t.x(4000) - 4, t.x(4000) - 4 + 500 * ppm, video_low);
    EXPECT_NEAR(t.editor.project.scene.slices[0].source_end_ms, 5500, 1);
    EXPECT_EQ(t.editor.undo_stack.size(), 1u);
    // Past the recording's end: stops at 6000.
    t.drag(t.x(4500) - 4, t.x(4500) - 4 + 5000 * ppm, video_low);
    EXPECT_NEAR(t.editor.project.scene.slices[0].source_end_ms, 6000, 1e-9);
    // Shorter than 200 ms of source: stops at start + 200.
    t.drag(t.x(5000) - 4, t.x(0) - 50, video_low);
    EXPECT_NEAR(t.editor.project.scene.slices[0].source_end_ms, 1200, 1e-9);
    // The end grip of b: an empty range (its start + 200 ms lies past the
    // recording's end) changes nothing.
    const Project before = t.editor.project;
    const auto br = block_rect(t.g, t.blocks.blocks[1], std::nullopt);
    t.drag(br.x1 - 2, br.x1 - 2 - 20, video_low);
    EXPECT_EQ(t.editor.project, before);
}

TEST(TimelineEdit, ALinkedJumpCutEdgeMovesBothClips) {
    Pointer t(clips({clip("kept", 0, 4000), clip("off", 4000, 6000, 1, true)}, 6000));
    const double ppm = t.g.px_per_ms();
    t.drag(t.x(4000) - 4, t.x(4000) - 4 + 1000 * ppm, video_low);
    const auto& s = t.editor.project.scene.slices;
    EXPECT_NEAR(s[0].source_end_ms, 5000, 1);
    EXPECT_EQ(s[1].source_start_ms, s[0].source_end_ms);
    // Far past the neighbour's end: it keeps 40 ms.
    t.drag(t.x(5000) - 4, t.x(5000) - 4 + 5000 * ppm, video_low);
    EXPECT_NEAR(s[0].source_end_ms, 5960, 1e-9);
    EXPECT_EQ(s[1].source_start_ms, 5960);
}

TEST(TimelineEdit, AFreezeFrameTrimmedHoldsItsOutputLength) {
    auto f = clip("f", 3000, 3001.5, 0.001);  // holds 1.5 s
    f.freeze = true;
    Pointer t(clips({clip("a", 0, 3000), f, clip("b", 3000, 6000)}));
    const double ppm = t.g.px_per_ms();
    t.drag(t.x(4500) - 4, t.x(4500) - 4 + 1000 * ppm, video_low);
    const auto& s = t.editor.project.scene.slices[1];
    EXPECT_NEAR(s.source_end_ms - s.source_start_ms, 2.5, 1e-3);
    EXPECT_EQ(s.source_start_ms, 3000);
    EXPECT_NEAR(orvelle_core::project::output_length(s), 2500, 1);
}

TEST(TimelineEdit, AClipMovesToANewPlace) {
    Pointer t(clips({clip("a", 0, 2000), clip("b", 2000, 4000), clip("c", 4000, 6000)}));
    t.drag(t.x(1000), t.x(5500), video_y);
    const auto& s = t.editor.project.scene.slices;
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].id, "b");
    EXPECT_EQ(s[1].id, "c");
    EXPECT_EQ(s[2].id, "a");
    EXPECT_EQ(t.editor.undo_stack.size(), 1u);
}

TEST(TimelineEdit, OnePieceOfASplitZoomRegionMovesAlone) {
    // A zoom region over three clips with cuts between them: three blocks.
    Project p = clips({clip("a", 0, 2000), clip("b", 3000, 5000), clip("c", 6000, 8000)});
    p.scene.zooms = {zoom("z", 1000, 7000)};
    Pointer t(p);
    ASSERT_EQ(t.blocks.blocks.size(), 6u);
    // Drag the middle piece (output 2000..4000) by 500 ms.
    const double ppm = t.g.px_per_ms();
    t.drag(t.x(3000), t.x(3000) + 500 * ppm, zoom_y);
    const auto& z = t.editor.project.scene.zooms;
    ASSERT_EQ(z.size(), 3u);
    EXPECT_EQ(z[0].id, "z");
    EXPECT_NEAR(z[0].source_start_ms, 3500, 2);
    EXPECT_NEAR(z[0].source_end_ms, 6500, 2);  // output 4500 lies in clip c
    EXPECT_NE(z[1].id, z[2].id);
    EXPECT_TRUE(z[1].id.starts_with("zoom-"));
    EXPECT_NE(z[1].id, "zoom-x");
    EXPECT_EQ(z[1].source_start_ms, 1000);
    EXPECT_EQ(z[1].source_end_ms, 2000);
    EXPECT_EQ(z[2].source_start_ms, 6000);
    EXPECT_EQ(z[2].source_end_ms, 7000);
}

// A split leaves 1 ms eases where the two halves meet, so the zoom runs on
// across the cut; a half dragged elsewhere eases in and out again, and an
// ease of its own stays.
TEST(TimelineEdit, ADraggedHalfOfASplitZoomEasesAgain) {
    Project p = clips({clip("a", 0, 8000)});
    p.scene.zooms = {zoom("left", 1000, 3000), zoom("right", 3000, 5000)};
    p.scene.zooms.edit()[0].ease_out_ms = 1.0;
    p.scene.zooms.edit()[1].ease_in_ms = 1.0;
    p.scene.zooms.edit()[1].ease_out_ms = 300.0;
    Pointer t(p);
    t.drag(t.x(4000), t.x(4000) + 1000 * t.g.px_per_ms(), zoom_y);
    const auto& z = t.editor.project.scene.zooms;
    ASSERT_EQ(z.size(), 2u);
    EXPECT_NEAR(z[1].source_start_ms, 4000, 2);
    EXPECT_EQ(z[1].ease_in_ms, std::nullopt);
    EXPECT_EQ(z[1].ease_out_ms, 300.0);
    EXPECT_EQ(z[0], p.scene.zooms[0]);  // not dragged: its 1 ms ease stays
}

TEST(TimelineEdit, SelectedCaptionsMoveTogetherAndAGripResizesOne) {
    Project p = clips({clip("a", 0, 20'000)});
    p.scene.subtitles = {caption("c1", 1000, 2000), caption("c2", 3000, 4000),
                         caption("c3", 5000, 6000), caption("c4", 8000, 9000)};
    Pointer t(p);
    const float y = 168 + 40 + 19;  // the Captions track under one empty Notes row
    // Click c1, Shift-click c3: the range by start time, c1 first.
    t.click(t.x(1500), y);
    t.click(t.x(5500), y, true);
    EXPECT_EQ(t.editor.selected_caption_ids(), (std::vector<std::string>{"c1", "c2", "c3"}));
    // Dragging c2 moves all three by 1 s.
    const double ppm = t.g.px_per_ms();
    t.drag(t.x(3500), t.x(3500) + 1000 * ppm, y);
    const auto& c = t.editor.project.scene.subtitles;
    EXPECT_NEAR(c[0].source_start_ms, 2000, 2);
    EXPECT_NEAR(c[1].source_start_ms, 4000, 2);
    EXPECT_NEAR(c[2].source_start_ms, 6000, 2);
    EXPECT_EQ(c[3].source_start_ms, 8000);
    EXPECT_EQ(t.editor.undo_stack.size(), 1u);
    // The end grip of c2 resizes it alone and selects it alone.
    const auto r = block_rect(t.g, t.blocks.blocks[2], std::nullopt);
    t.drag(r.x1 - 3, r.x1 - 3 + 500 * ppm, y);
    EXPECT_NEAR(c[1].source_end_ms, 5500, 2);
    EXPECT_NEAR(c[0].source_end_ms, 3000, 2);
    EXPECT_EQ(t.editor.selection, Sel::of(SelKind::Caption, "c2"));
    EXPECT_TRUE(t.editor.multi_selection.empty());
}

TEST(TimelineEdit, ShiftOnZoomRegionsToggles) {
    Project p = clips({clip("a", 0, 20'000)});
    p.scene.zooms = {zoom("z1", 1000, 3000), zoom("z2", 5000, 7000)};
    Pointer t(p);
    t.click(t.x(2000), zoom_y);
    t.click(t.x(6000), zoom_y, true);
    EXPECT_EQ(t.editor.selected_zoom_ids(), (std::vector<std::string>{"z1", "z2"}));
    t.click(t.x(2000), zoom_y, false, true);
    EXPECT_EQ(t.editor.selected_zoom_ids(), (std::vector<std::string>{"z2"}));
    EXPECT_TRUE(t.editor.multi_selection.empty());
}

TEST(TimelineEdit, EmptyClampRangesChangeNothing) {
    // A zoom item longer than the timeline allows (press start + 300 > T)
    // and a 100 ms music clip.
    Project p = clips({clip("a", 0, 1000)});
    p.scene.zooms = {zoom("z", 800, 1000)};
    p.scene.music_clips = {{.id = "m",
                            .file = "m.mp3",
                            .name = "",
                            .offset_ms = 100,
                            .in_ms = 0,
                            .dur_ms = 100,
                            .file_dur_ms = 0}};
    Pointer t(p);
    const Project before = t.editor.project;
    const auto zr = block_rect(t.g, t.blocks.blocks[1], std::nullopt);
    t.drag(zr.x1 - 1, zr.x1 + 40, zoom_y);  // its end grip
    const float music_y = 212 + 40 + 19;
    const auto mr = block_rect(t.g, t.blocks.blocks[2], std::nullopt);
    t.drag(mr.x0 + 1, mr.x0 + 30, music_y);  // its start grip
    t.drag(mr.x1 - 1, mr.x1 + 30, music_y);  // its end grip: no file length, 100 ms only
    EXPECT_EQ(t.editor.project.scene.zooms, before.scene.zooms);
    EXPECT_EQ(t.editor.project.scene.music_clips, before.scene.music_clips);
}

TEST(TimelineEdit, ControlWheelZoomsAroundThePointer) {
    Pointer t(clips({clip("a", 0, 100'000)}));
    View& view = t.editor.timeline_view;
    float scroll_y = 0;
    const float px = 300;
    double under = t.g.t(px);
    for (int notch = 0; notch < 12; ++notch) {
        on_wheel(view, t.g, px, 0, wheel_notch, false, true, scroll_y);
        t.frame();
        EXPECT_NEAR(t.g.t(px), under, 1) << notch;
        under = t.g.t(px);
    }
    EXPECT_EQ(view.zoom_factor, 60);
    for (int notch = 0; notch < 12; ++notch)
        on_wheel(view, t.g, px, 0, -wheel_notch, false, true, scroll_y);
    EXPECT_EQ(view.zoom_factor, 1);
    EXPECT_EQ(view.scroll_x, 0);
}

TEST(TimelineEdit, ScrubbingWhilePlayingStopsAndPlaysAgain) {
    Pointer t(clips({clip("a", 0, 10'000)}));
    t.editor.audio_output = {};  // no sound: the clock runs on the timer
    t.editor.play();
    ASSERT_TRUE(t.editor.playing);
    const float y = 10;  // the ruler
    on_press(t.editor, t.blocks, t.g, {static_cast<float>(t.x(2000)), y});
    EXPECT_FALSE(t.editor.playing);
    on_drag(t.editor, t.blocks, t.g, {static_cast<float>(t.x(6000)), y});
    EXPECT_NEAR(t.editor.playhead, 6000, 15);
    on_release(t.editor, t.blocks, t.g, {static_cast<float>(t.x(6000)), y});
    EXPECT_TRUE(t.editor.playing);
    t.editor.stop_playback();
}

}  // namespace
