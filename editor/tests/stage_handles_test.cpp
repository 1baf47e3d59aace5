// The stage's handles as pure geometry, and their keyed edits.

#include "orvelle_editor/stage_handles.hpp"

#include <gtest/gtest.h>

#include "fake_clock.hpp"
#include "orvelle_editor/editor_state.hpp"
#include "orvelle_editor/stage_view.hpp"
#include "orvelle_ui_testing/harness.hpp"

namespace {

using namespace orvelle_editor::stage::handles;
using orvelle_render::overlay::Bound;

// Only the arrow pair is set, so pick has no box fields to use; the id is never checked in these
// cases.
Bound arrow(float ax, float ay, float bx, float by) {
    Bound b;
    b.id = "a";
    b.arrow = std::pair{orvelle_render::skia::Point{ax, ay}, orvelle_render::skia::Point{bx, by}};
    return b;
}

// g scales every pick distance: with g = 2 the 18 g end radius is 36 pixels and the 14 g line band
// is 28. With the arrow's end at (500, 100), the point (500, 136) is exactly 36 away and still
// picks MoveEnd.
TEST(StageHandles, ModesAtTheirLimits) {
    const double g = 2;  // a 2160-pixel output
    const Bound a = arrow(100, 100, 500, 100);
    struct Case {
        Vec p;
        std::optional<Mode> mode;
    };
    // Each limit is tested on both sides by 0.01 pixel, so these cases pin whether the comparisons
    // are inclusive.
    for (const Case c : {Case{{500, 136}, Mode::MoveEnd},    // exactly 18 g from the end
                         Case{{500, 136.01}, std::nullopt},  // past it, and past the line's 14 g
                         Case{{64, 100}, Mode::MoveStart},   // 18 g before the start
                         Case{{300, 128}, Mode::Move},       // exactly 14 g from the line
                         Case{{300, 128.01}, std::nullopt}})
        EXPECT_EQ(pick(a, "arrow", c.p, g), c.mode) << c.p.x << "," << c.p.y;

    const auto rect = [](float x, float y, float w, float h) {
        Bound b;
        b.id = "b";
        b.x = x;
        b.y = y;
        b.w = w;
        b.h = h;
        return b;
    };
    const Bound box = rect(100, 100, 200, 100);
    // x + w and y + h give the box's other corners, so this covers 100..300 by 100..200, the same
    // area as box; pick has to give both the same answers.
    const Bound flipped = rect(300, 200, -200, -100);  // the same box, signs kept
    for (const Bound& b : {box, flipped}) {
        // (80, 80) lies 20 pixels outside on each axis at once, so the outside margin is measured
        // per axis, not along the diagonal.
        EXPECT_EQ(pick(b, "box", {80, 80}, g), Mode::Move);  // exactly 10 g outside
        EXPECT_EQ(pick(b, "box", {79.9, 150}, g), std::nullopt);
        EXPECT_EQ(pick(b, "box", {300 + 18, 200}, g), Mode::Resize);  // 18 g right of the corner
        EXPECT_EQ(pick(b, "box", {150, 150}, g), Mode::Move);
        EXPECT_EQ(pick(b, "text", {300, 200}, g), Mode::Move);  // text has no resize square
    }
}

TEST(StageHandles, DragsFromTheStartShape) {
    // The fields run x, y, w, h, x2, y2, the same order the AnnotDrag start is built in below.
    const Shape start{0.2, 0.3, 0.2, 0.1, 0.6, 0.7};
    EXPECT_EQ(dragged(start, Mode::Move, "arrow", {0.1, -0.1}),
              (Shape{0.2 + 0.1, 0.3 - 0.1, 0.2, 0.1, 0.6 + 0.1, 0.7 - 0.1}));
    // Moving a box leaves x2 as it was: only an arrow's Move carries both of its ends.
    EXPECT_EQ(dragged(start, Mode::Move, "box", {0.1, 0}).x2, 0.6);
    // A resize by -5 would make the size negative; the result is held at 0.01 on each side.
    const Shape tiny = dragged(start, Mode::Resize, "box", {-5, -5});
    EXPECT_EQ(tiny.w, 0.01);
    EXPECT_EQ(tiny.h, 0.01);
    EXPECT_EQ(dragged(start, Mode::MoveEnd, "arrow", {0.1, 0}).x2, 0.6 + 0.1);
    EXPECT_EQ(dragged(start, Mode::MoveStart, "arrow", {0.1, 0}).x, 0.2 + 0.1);

    // Deltas: screen space follows the output, content space the recording
    // (zoomed in 2x: the recording's rectangle is the output's size, the
    // content scale 0.5).
    orvelle_editor::preview::PreviewGeo geo;
    geo.width = 1920;
    geo.height = 1080;
    geo.recording = {0, 0, 1920, 1080};
    geo.content_x = geo.content_y = 0.5f;
    const double s = 0.5;  // a 960-point picture
    // Screen space: 96 points / 0.5 = 192 output pixels, and 192 / 1920 = 0.1; vertically 54 / 0.5
    // / 1080 = 0.1. In content space the content scale of 0.5 halves both, giving 0.05.
    EXPECT_EQ(drag_delta({96, 54}, s, false, geo), (Vec{0.1, 0.1}));
    EXPECT_EQ(drag_delta({96, 54}, s, true, geo), (Vec{0.05, 0.05}));
    // A zero recording width, a zero picture scale or a zero output width each leave drag_delta
    // with no answer rather than a division by zero.
    geo.recording.w = 0;
    EXPECT_FALSE(drag_delta({96, 54}, s, true, geo));
    EXPECT_FALSE(drag_delta({96, 54}, 0, false, geo));
    geo.width = 0;
    EXPECT_FALSE(drag_delta({96, 54}, s, false, geo));
}

TEST(StageHandles, TheZoomTarget) {
    const View view{.centre = {0.6, 0.4}, .zoom = 2, .crop = {0.8, 1}};
    // The recording's top-left corner: c - 0.5 x crop / z, held to 0.
    const auto corner = target_at({0, 0}, view);
    ASSERT_TRUE(corner);
    // 0.6 - 0.5 × 0.8 / 2 = 0.4; the y line works out to 0.4 - 0.5 × 1 / 2 = 0.15.
    EXPECT_DOUBLE_EQ(corner->x, 0.6 - 0.5 * 0.8 / 2);
    EXPECT_DOUBLE_EQ(corner->y, 0.4 - 0.25);
    // 0.1 - 0.25 = -0.15, which is held to 0.
    EXPECT_EQ(target_at({0, 0}, {.centre = {0.1, 0.1}, .zoom = 2, .crop = {1, 1}})->x, 0);
    EXPECT_FALSE(target_at({0.5, 0.5}, {.centre = {0.5, 0.5}, .zoom = 0, .crop = {1, 1}}));
    // In view where it was placed; a target out of view is not drawn.
    const auto v = target_in_view(*corner, view);
    ASSERT_TRUE(v);
    EXPECT_NEAR(v->x, 0, 1e-12);
    EXPECT_FALSE(target_in_view({0.05, 0.4}, view));
}

TEST(StageHandles, OneDragIsOneStepAndAPauseMakesTwo) {
    auto clock = std::make_shared<editor_test::FakeClock>();
    orvelle_core::project::Project p;
    orvelle_core::project::Annotation a;
    a.id = "n1";
    a.kind = "box";
    p.scene.annotations = {a};
    auto editor = editor_test::editor_on(p, clock);
    orvelle_editor::preview::PreviewGeo geo;
    geo.width = 1920;
    geo.height = 1080;
    const AnnotDrag drag{
        .id = "n1", .pointer = {100, 100}, .start = {a.x, a.y, a.w, a.h, a.x2, a.y2}};
    // Ten moves 100 ms apart end with the pointer at x = 200. That is 100 points at scale 0.5, or
    // 200 output pixels, and it all merges into one undo step.
    for (int k = 1; k <= 10; ++k) {
        drag_annotation(editor, drag, {100.0 + 10 * k, 100}, 0.5, geo);
        clock->advance_ms(100);
    }
    EXPECT_EQ(editor.undo_stack.size(), 1u);
    EXPECT_NEAR(editor.project.scene.annotations[0].x, a.x + 200 / 1920.0, 1e-12);
    // A gap of 1000 ms since the last edit no longer merges, so the next move opens a second step;
    // undoing it returns to the first step's position.
    clock->advance_ms(900);
    drag_annotation(editor, drag, {300, 100}, 0.5, geo);
    EXPECT_EQ(editor.undo_stack.size(), 2u);
    editor.undo();
    EXPECT_NEAR(editor.project.scene.annotations[0].x, a.x + 200 / 1920.0, 1e-12);
}

// The handles over a stage frame in the harness: a 960 x 540 picture at
// (100, 100) of a 1920 x 1080 output, the recording filling it.
struct StageFrame {
    orvelle_ui_testing::Harness h{{1200, 800}};
    std::shared_ptr<editor_test::FakeClock> clock = std::make_shared<editor_test::FakeClock>();
    orvelle_editor::EditorState editor;
    orvelle_editor::stage::StageView view;

    explicit StageFrame(orvelle_core::project::Project p)
        : editor(editor_test::editor_on(std::move(p), clock)) {
        // One frame at zoom 1, centred, so the recording fills the whole output and maps
        // one-to-one onto the picture.
        auto track = std::make_shared<orvelle_core::track::RenderTrack>();
        track->frame_count = 1;
        track->zoom_scale = {1.0};
        track->center_x = {0.5};
        track->center_y = {0.5};
        view.track = track;
        // 960 × 540 points for a 1920 × 1080 output gives a picture scale of 0.5. Output (200,
        // 200) then lands at stage point (200, 200), and the box's size becomes 200 × 100 points.
        view.picture = orvelle_editor::stage::RectPt{100, 100, 960, 540};
        view.recording = orvelle_editor::stage::RectPt{100, 100, 960, 540};
        orvelle_editor::preview::PreviewGeo geo;
        geo.width = 1920;
        geo.height = 1080;
        geo.recording = {0, 0, 1920, 1080};
        Bound box;
        box.id = "n1";
        box.x = 200;
        box.y = 200;
        box.w = 400;
        box.h = 200;
        geo.bounds = {box};
        view.geo = geo;
        view.shown = orvelle_editor::stage::Sent{0, 0, 1920, 1080};
    }
    void gui() { stage_handles(editor, view, h.painter()); }
    // Moving first puts the pointer over the handle before the press. The four steps 50 ms apart
    // keep all the edits within one undo step.
    void drag(ImVec2 from, ImVec2 to) {
        h.move(from);
        h.frame([&] { gui(); });
        h.press();
        h.frame([&] { gui(); });
        for (int k = 1; k <= 4; ++k) {
            h.move({from.x + (to.x - from.x) * k / 4, from.y + (to.y - from.y) * k / 4});
            h.frame([&] { gui(); });
            clock->advance_ms(50);
        }
        h.release();
        h.frame([&] { gui(); });
    }
};

TEST(StageHandles, AnAnnotationDragInTheHarness) {
    orvelle_core::project::Project p;
    orvelle_core::project::Annotation a;
    a.id = "n1";
    a.kind = "box";
    p.scene.annotations = {a};
    StageFrame f(p);
    f.editor.select(orvelle_editor::Sel::of(orvelle_editor::SelKind::Annotation, "n1"));
    f.h.frame([&] { f.gui(); });
    EXPECT_EQ(f.h.painter().of(orvelle_ui::PaintOp::Kind::DashedLine).size(), 4u);
    EXPECT_EQ(f.h.painter().of(orvelle_ui::PaintOp::Kind::RectFilled).size(), 1u);  // the square
    // Its middle, output (400, 300), is at (300, 250): moved by (50, 20) points.
    f.drag({300, 250}, {350, 270});
    const auto& n = f.editor.project.scene.annotations[0];
    // 50 points / 0.5 = 100 output pixels, and 100 / 1920 is the expected change in x; the
    // tolerance absorbs float rounding of the points.
    EXPECT_NEAR(n.x, a.x + 50 / 0.5 / 1920, 0.002);
    EXPECT_NEAR(n.y, a.y + 20 / 0.5 / 1080, 0.002);
    EXPECT_EQ(f.editor.undo_stack.size(), 1u);
    // After the release the drag state is cleared, so a later press starts a new drag.
    EXPECT_FALSE(f.editor.annot_drag.has_value());
    f.editor.undo();
    EXPECT_EQ(f.editor.project.scene.annotations[0].x, a.x);
}

TEST(StageHandles, AClickAtTheRecordingsCornerPlacesTheTarget) {
    orvelle_core::project::Project p;
    auto z = orvelle_core::project::ZoomRegion{};
    z.id = "z";
    z.kind = orvelle_core::project::ZoomKind::Manual;
    p.scene.zooms = {z};
    StageFrame f(p);
    f.editor.select(orvelle_editor::Sel::of(orvelle_editor::SelKind::Zoom, "z"));
    // (100, 100) is the recording rectangle's top-left corner, so the target becomes (0, 0) in
    // recording coordinates.
    f.h.click({100, 100}, [&] { f.gui(); });
    const auto& t = f.editor.project.scene.zooms[0].manual_target_point;
    EXPECT_EQ(t.x, 0);
    EXPECT_EQ(t.y, 0);
    f.h.frame([&] { f.gui(); });
    EXPECT_EQ(f.h.painter().of(orvelle_ui::PaintOp::Kind::CircleStroke).size(), 2u);
    // A zero-size recording rectangle: nothing placed.
    f.view.recording = orvelle_editor::stage::RectPt{100, 100, 0, 0};
    f.h.click({500, 300}, [&] { f.gui(); });
    EXPECT_EQ(f.editor.project.scene.zooms[0].manual_target_point.x, 0);
}

}  // namespace
