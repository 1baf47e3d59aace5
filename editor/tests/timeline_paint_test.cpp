// Drawing the timeline panel, recorded: ruler, stripes, grips and texts,
// markers, the playhead, hostile times, and the body in the harness.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "fake_clock.hpp"
#include "orvelle_editor/editor_state.hpp"
#include "orvelle_editor/timeline_view.hpp"
#include "orvelle_ui_testing/harness.hpp"

namespace {

using namespace orvelle_editor;
using namespace orvelle_editor::timeline;
using editor_test::clip;
using orvelle_core::project::Project;
using orvelle_ui::Color32;
using orvelle_ui::PaintOp;
using orvelle_ui::RecordingPainter;

constexpr Color32 playhead_color = Color32::straight(0x6A, 0xAE, 0xE8);

// A panel of 858 x 400 points (800 of tracks) over `project`.
struct Panel {
    orvelle_ui_testing::Harness h{{900, 500}};
    Project project;
    View view;
    Sel sel;
    double playhead = 0;
    std::optional<ImVec2> pointer;
    PeaksLookup peaks;
    Blocks blocks;

    Panel() { view.fit_pending = false; }

    const RecordingPainter& draw(float right = 858, float bottom = 400) {
        blocks = build_blocks(project, sel, {}, peaks);
        h.frame([&] {
            const auto& s = project.scene;
            paint(h.painter(), Frame{.blocks = blocks,
                                     .g = geometry(0, 0, right, bottom, view, blocks),
                                     .view = view,
                                     .slices = s.slices,
                                     .playhead = playhead,
                                     .has_layouts = !s.camera_layouts.empty(),
                                     .has_notes = !s.annotations.empty(),
                                     .has_captions = !s.subtitles.empty(),
                                     .has_music = !s.music_clips.empty(),
                                     .pointer = pointer});
        });
        return h.painter();
    }
    Geometry g() const { return geometry(0, 0, 858, 400, view, blocks); }
};

std::vector<std::string> texts(const RecordingPainter& p) {
    std::vector<std::string> out;
    for (const auto* op : p.of(PaintOp::Kind::Text))
        out.push_back(op->text);
    return out;
}

bool has_text(const RecordingPainter& p, std::string_view t) {
    return p.find_text(t) != nullptr;
}

std::size_t count_color(const RecordingPainter& p, PaintOp::Kind kind, Color32 c) {
    std::size_t n = 0;
    for (const auto* op : p.of(kind))
        n += op->color == c;
    return n;
}

TEST(TimelinePaint, AnEmptyProjectDrawsItsTracksAndOneRulerLabel) {
    Panel panel;
    const auto& p = panel.draw();
    std::vector<std::string> labels;
    for (const auto& t : texts(p))
        if (t.find(':') != std::string::npos && t.size() < 8)
            labels.push_back(t);
    EXPECT_EQ(labels, std::vector<std::string>{"0:00"});
    // Track labels are spaced letters: the V of VIDEO and the M of MUSIC.
    EXPECT_TRUE(has_text(p, "V"));
    EXPECT_TRUE(has_text(p, "M"));
    EXPECT_TRUE(has_text(p, "Captions go here: add them from the Captions tab, or import an SRT."));
    EXPECT_TRUE(has_text(p, "+ Add music"));
    EXPECT_EQ(p.of(PaintOp::Kind::DashedLine).size(), 4u);
}

TEST(TimelinePaint, RulerLabelsInTheVisibleRangeOnly) {
    Panel panel;
    panel.project.scene.slices = {clip("a", 0, 70'000)};
    // Zoom 10: 8000 points for 70 s, a step of 1 s; scrolled to show 58 s on.
    panel.view.zoom_factor = 10;
    panel.view.scroll_x = static_cast<float>(58'000 * 8000.0 / 70'000);
    auto labels = texts(panel.draw());
    EXPECT_TRUE(std::ranges::count(labels, "1:05"));
    EXPECT_TRUE(std::ranges::count(labels, "0:58"));
    EXPECT_FALSE(std::ranges::count(labels, "0:00"));
    EXPECT_FALSE(std::ranges::count(labels, "0:50"));
    // Zoom 20: 16000 points, a step of 500 ms.
    panel.view.zoom_factor = 20;
    panel.view.scroll_x = static_cast<float>(62'000 * 16'000.0 / 70'000);
    labels = texts(panel.draw());
    EXPECT_TRUE(std::ranges::count(labels, "1:02.5"));
    EXPECT_TRUE(std::ranges::count(labels, "1:03"));
}

TEST(TimelinePaint, StripesGripsAndTexts) {
    Panel panel;
    auto& s = panel.project.scene.slices.edit();
    s = {clip("off", 0, 5000, 1, true), clip("frozen", 5000, 5005, 0.001),
         clip("r1", 5005, 7000, 1.5), clip("r2", 7000, 9000, 3), clip("tiny", 9000, 9100)};
    s[1].freeze = true;
    s[2].ramp = s[3].ramp = true;
    orvelle_core::project::ZoomRegion z;
    z.id = "z";
    z.source_start_ms = 0;
    z.source_end_ms = 4000;
    z.is_disabled = true;
    panel.project.scene.zooms = {z};
    const auto& p = panel.draw();
    const auto quads = [&](Color32 c) { return count_color(p, PaintOp::Kind::QuadFilled, c); };
    const auto fills = [&](Color32 c) { return count_color(p, PaintOp::Kind::RectFilled, c); };
    EXPECT_GT(quads(Color32::straight(0x2C, 0x35, 0x46)), 0u);  // disabled clip
    EXPECT_EQ(fills(Color32::straight(0x24, 0x2C, 0x3B)), 1u);
    EXPECT_GT(quads(Color32::straight(0x4F, 0x5C, 0x72)), 0u);  // freeze
    EXPECT_EQ(fills(Color32::straight(0x5D, 0x6B, 0x82)), 1u);
    EXPECT_GT(quads(Color32::straight(0xBE, 0x7D, 0x57)), 0u);  // ramp
    EXPECT_EQ(fills(Color32::straight(0xC9, 0x8A, 0x63)), 1u);
    // Stripes lean at 45°: the bottom edge is the top edge moved h left.
    for (const auto* q : p.of(PaintOp::Kind::QuadFilled)) {
        const float h = q->quad[2].y - q->quad[1].y;
        EXPECT_FLOAT_EQ(q->quad[1].x - q->quad[2].x, h);
    }
    // The disabled zoom region: its fill at 35 %, no stripes of its own.
    EXPECT_EQ(fills(Color32::straight(0x3B, 0x82, 0xC4).faded(0.35f)), 1u);
    EXPECT_EQ(p.of(PaintOp::Kind::QuadFilled).size(),
              quads(Color32::straight(0x2C, 0x35, 0x46)) +
                  quads(Color32::straight(0x4F, 0x5C, 0x72)) +
                  quads(Color32::straight(0xBE, 0x7D, 0x57)));
    // Texts: the jump cut with its length, the ramp's badge; the 5 s freeze
    // clip is wide enough, the 100 ms clip (under 24 points) has no text.
    EXPECT_TRUE(has_text(p, "Jump cut"));
    EXPECT_TRUE(has_text(p, "5.0s"));
    EXPECT_TRUE(has_text(p, "1.5× → 3×"));
    EXPECT_FALSE(has_text(p, "0.1s"));
    // Grips: two bars on each of the disabled clip (grey), the freeze clip
    // (dark) and the zoom region (white); none on the ramp or the tiny clip.
    EXPECT_EQ(fills(Color32::straight(0x7D, 0x8A, 0xA3)), 2u);
    EXPECT_EQ(fills(Color32::straight(0x2D, 0x14, 0x05)), 2u);
    EXPECT_EQ(fills(Color32::straight(0xFF, 0xFF, 0xFF, 235)), 2u);
    EXPECT_EQ(fills(Color32::straight(0, 0, 0, 56)), 6u);
}

TEST(TimelinePaint, PlayheadCutMarkersAndSelection) {
    Panel panel;
    auto& s = panel.project.scene.slices.edit();
    s = {clip("a", 0, 4000), clip("b", 4000, 8000), clip("c", 8000, 10'000)};
    s[2].transition = orvelle_core::project::Transition{};
    panel.sel = Sel::of(SelKind::Slice, "b");
    panel.playhead = 5000;
    auto& p = panel.draw();
    EXPECT_TRUE(has_text(p, "+"));
    EXPECT_TRUE(has_text(p, "\u25d0"));
    EXPECT_EQ(count_color(p, PaintOp::Kind::RectStroke, Color32::straight(0xFF, 0xFF, 0xFF)), 1u);
    EXPECT_EQ(count_color(p, PaintOp::Kind::Line, playhead_color), 1u);
    // Zoomed in with the playhead off to the left: 8 points out is still
    // drawn, 9 is not.
    panel.view.zoom_factor = 4;
    const Geometry g = panel.g();
    for (const auto& [out, drawn] : {std::pair{8.0, true}, std::pair{9.0, false}}) {
        panel.view.scroll_x = static_cast<float>(panel.playhead * g.px_per_ms() + out);
        EXPECT_EQ(count_color(panel.draw(), PaintOp::Kind::Line, playhead_color), drawn ? 1u : 0u)
            << out;
    }
}

// A clip moved over the clip after it is drawn above that clip: its shadow
// and fill come after the neighbour's fill.
TEST(TimelinePaint, AMovedClipIsDrawnAboveItsNeighbours) {
    Panel panel;
    panel.project.scene.slices = {clip("a", 0, 4000), clip("b", 4000, 8000)};
    panel.view.drag =
        TimelineDrag{.reorder = true, .target = 1, .id = "a", .start = 3000, .end = 7000};
    const auto& p = panel.draw();
    const Block& b = panel.blocks.blocks.at(1);
    ASSERT_EQ(b.id, "b");
    const float b_x = static_cast<float>(panel.g().x(b.start));
    const Color32 shadow = Color32::straight(0, 0, 0, 90);
    std::optional<std::size_t> shadow_at, b_fill_at;
    for (std::size_t i = 0; i < p.ops().size(); ++i) {
        const PaintOp& op = p.ops()[i];
        if (op.kind != PaintOp::Kind::RectFilled)
            continue;
        if (op.color == shadow)
            shadow_at = i;
        else if (op.color == b.fill_color && std::abs(op.rect.min.x - b_x) < 1 && !b_fill_at)
            b_fill_at = i;
    }
    ASSERT_TRUE(shadow_at && b_fill_at);
    EXPECT_GT(*shadow_at, *b_fill_at);
}

TEST(TimelinePaint, HostileTimesDrawQuicklyWithFiniteCoordinates) {
    Panel panel;
    panel.project.scene.slices = {clip("a", 0, 1e300), clip("b", 0, 1000)};
    orvelle_core::project::MusicClip m{.id = "m",
                                       .file = "x.mp3",
                                       .name = "x",
                                       .offset_ms = 0,
                                       .in_ms = 0,
                                       .dur_ms = 0,
                                       .file_dur_ms = 0};
    orvelle_core::project::MusicClip far{.id = "far",
                                         .file = "x.mp3",
                                         .name = "far",
                                         .offset_ms = -1e300,
                                         .in_ms = 1e300,
                                         .dur_ms = 1e300,
                                         .file_dur_ms = 1e-300};
    panel.project.scene.music_clips = {m, far};
    const auto values = std::make_shared<const std::vector<float>>(std::vector<float>(3000, 0.5f));
    panel.peaks = [&](const std::string&) { return values; };
    for (const double zoom : {1.0, 60.0}) {
        panel.view.zoom_factor = zoom;
        panel.view.scroll_x = zoom > 1 ? 1e6f : 0.0f;
        const auto start = std::chrono::steady_clock::now();
        const auto& p = panel.draw();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
        for (const auto& op : p.ops()) {
            EXPECT_TRUE(std::isfinite(op.rect.min.x) && std::isfinite(op.rect.max.x) &&
                        std::isfinite(op.rect.min.y) && std::isfinite(op.rect.max.y));
            for (const auto& q : op.quad)
                EXPECT_TRUE(std::isfinite(q.x) && std::isfinite(q.y));
        }
    }
}

TEST(TimelinePaint, WaveformColumnsAndNamePill) {
    Panel panel;
    panel.project.scene.slices = {clip("a", 0, 10'000)};
    // 4 s of an 8 s file from 2 s on: peaks 2 to 6 of 8.
    orvelle_core::project::MusicClip m{.id = "m",
                                       .file = "song.mp3",
                                       .name = "Song",
                                       .offset_ms = 0,
                                       .in_ms = 2000,
                                       .dur_ms = 4000,
                                       .file_dur_ms = 8000};
    panel.project.scene.music_clips = {m};
    std::vector<float> v(8, 0.0f);
    v[2] = 1.0f;  // the first quarter of the clip
    v[5] = 0.5f;  // its last quarter
    const auto values = std::make_shared<const std::vector<float>>(v);
    panel.peaks = [&](const std::string&) { return values; };
    const auto& p = panel.draw();
    std::vector<const PaintOp*> bars;
    for (const auto* op : p.of(PaintOp::Kind::RectFilled))
        if (op->color == Color32::straight(0xFF, 0xFF, 0xFF, 191))
            bars.push_back(op);
    // 4 s of 10 s over 800 points: 320 columns (the block is 2 points short
    // of x(end), so 318).
    ASSERT_EQ(bars.size(), 318u);
    EXPECT_FLOAT_EQ(bars[10]->rect.height(), 38 * 0.9f);
    EXPECT_FLOAT_EQ(bars[120]->rect.height(), 1.0f);
    EXPECT_NEAR(bars[300]->rect.height(), 38 * 0.5f * 0.9f, 1e-3);
    EXPECT_TRUE(has_text(p, "♪ Song"));
    EXPECT_EQ(count_color(p, PaintOp::Kind::RectFilled, Color32::straight(0, 0, 0, 82)), 1u);
    EXPECT_FALSE(has_text(p, "+ Add music"));
}

TEST(TimelineBody, TheAddMusicAreaLightsUpAndPointerShapes) {
    orvelle_ui_testing::Harness h({900, 500});
    Project project;
    project.scene.slices = {clip("a", 0, 10'000)};
    auto editor = editor_test::editor_on(project, std::make_shared<editor_test::FakeClock>());
    const auto gui = [&] { body(editor, h.painter(), {{0, 0}, {858, 400}}); };
    const Color32 green = Color32::straight(0x2F, 0x9A, 0x72);
    h.move({400, 212 + 40 + 19});  // inside the Music track
    h.frames(2, gui);
    EXPECT_EQ(count_color(h.painter(), PaintOp::Kind::DashedLine, green), 4u);
    EXPECT_EQ(h.painter().find_text("+ Add music")->color, Color32::straight(0xD3, 0xF5, 0xE5));
    EXPECT_FALSE(h.requested_cursor().has_value() &&
                 *h.requested_cursor() == orvelle_ui::Cursor::ResizeEW);
    h.move({400, 5});
    h.frame(gui);
    EXPECT_EQ(count_color(h.painter(), PaintOp::Kind::DashedLine, green), 0u);
    // The clip spans x 58 .. 856: its ends resize, its middle grabs.
    h.move({62, 40});
    h.frame(gui);
    EXPECT_EQ(h.requested_cursor(), orvelle_ui::Cursor::ResizeEW);
    h.move({400, 40});
    h.frame(gui);
    EXPECT_EQ(h.requested_cursor(), orvelle_ui::Cursor::Grab);
    // The first frame applied the pending fit.
    EXPECT_FALSE(editor.timeline_view.fit_pending);
}

// Control with a wheel notch over the body zooms by e^0.4 around the
// pointer: the scroll takes the zoom's new range in the same frame.
TEST(TimelineBody, ControlWheelKeepsTheTimeUnderThePointer) {
    orvelle_ui_testing::Harness h({900, 500});
    Project project;
    project.scene.slices = {clip("a", 0, 10'000)};
    auto editor = editor_test::editor_on(project, std::make_shared<editor_test::FakeClock>());
    const auto gui = [&] { body(editor, h.painter(), {{0, 0}, {858, 400}}); };
    const View& view = editor.timeline_view;
    h.move({258, 64});  // 2.5 s at zoom 1: tracks from x 58, 800 wide
    h.frames(2, gui);
    h.key(GLFW_KEY_LEFT_CONTROL, true);
    h.wheel(1);
    h.frame(gui);
    EXPECT_NEAR(view.zoom_factor, std::exp(0.4), 1e-6);
    EXPECT_GT(view.scroll_x, 0);
    const double px_per_ms = 800 * view.zoom_factor / 10'000;
    EXPECT_NEAR((258 - 58 + view.scroll_x) / px_per_ms, 2500, 1);
}

TEST(TimelineBody, AGripDragInTheHarnessIsOneEdit) {
    orvelle_ui_testing::Harness h({900, 500});
    Project project;
    project.scene.slices = {clip("a", 0, 8000), clip("b", 8000, 10'000)};
    project.media.duration_ms = 20'000;
    auto editor = editor_test::editor_on(project, std::make_shared<editor_test::FakeClock>());
    const auto gui = [&] { body(editor, h.painter(), {{0, 0}, {858, 400}}); };
    h.frame(gui);
    // Clip a ends at x(8000) - 2 = 58 + 640 - 2; its end grip, clear of the cut marker.
    const float px_per_ms = 800.0f / 10'000;
    h.move({694, 64});
    h.frame(gui);
    h.press();
    h.frame(gui);
    for (float dx : {2.0f, 30.0f, 60.0f, 100.0f}) {
        h.move({694 + dx, 64});
        h.frame(gui);
    }
    EXPECT_TRUE(editor.timeline_view.drag.has_value());
    EXPECT_EQ(editor.project.scene.slices[0].source_end_ms, 8000);  // only a preview so far
    h.release();
    h.frame(gui);
    EXPECT_NEAR(editor.project.scene.slices[0].source_end_ms, 8000 + 100 / px_per_ms, 1);
    EXPECT_EQ(editor.undo_stack.size(), 1u);
    EXPECT_FALSE(editor.timeline_view.drag.has_value());
    EXPECT_EQ(editor.selection, Sel::of(SelKind::Slice, "a"));
    // A click on empty track space clears the selection and moves the playhead.
    h.click({400, 118 + 19}, gui);
    EXPECT_EQ(editor.selection, Sel::none());
    EXPECT_NEAR(editor.playhead, (400 - 58) / (800.0 / 11'250), 20);
}

}  // namespace
