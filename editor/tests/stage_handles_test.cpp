// The stage's handles as pure geometry, and their keyed edits.

#include "orvelle_editor/stage_handles.hpp"

#include <gtest/gtest.h>

#include "fake_clock.hpp"
#include "orvelle_editor/editor_state.hpp"

namespace {

using namespace orvelle_editor::stage::handles;
using orvelle_render::overlay::Bound;

Bound arrow(float ax, float ay, float bx, float by) {
    Bound b;
    b.id = "a";
    b.arrow = std::pair{orvelle_render::skia::Point{ax, ay}, orvelle_render::skia::Point{bx, by}};
    return b;
}

TEST(StageHandles, ModesAtTheirLimits) {
    const double g = 2;  // a 2160-pixel output
    const Bound a = arrow(100, 100, 500, 100);
    struct Case {
        Vec p;
        std::optional<Mode> mode;
    };
    for (const Case c : {Case{{500, 136}, Mode::MoveEnd},            // exactly 18 g from the end
                         Case{{500, 136.01}, std::nullopt},          // past it, and past the line's 14 g
                         Case{{64, 100}, Mode::MoveStart},           // 18 g before the start
                         Case{{300, 128}, Mode::Move},               // exactly 14 g from the line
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
    const Bound flipped = rect(300, 200, -200, -100);  // the same box, signs kept
    for (const Bound& b : {box, flipped}) {
        EXPECT_EQ(pick(b, "box", {80, 80}, g), Mode::Move);           // exactly 10 g outside
        EXPECT_EQ(pick(b, "box", {79.9, 150}, g), std::nullopt);
        EXPECT_EQ(pick(b, "box", {300 + 18, 200}, g), Mode::Resize);  // 18 g right of the corner
        EXPECT_EQ(pick(b, "box", {150, 150}, g), Mode::Move);
        EXPECT_EQ(pick(b, "text", {300, 200}, g), Mode::Move);        // text has no resize square
    }
}

TEST(StageHandles, DragsFromTheStartShape) {
    const Shape start{0.2, 0.3, 0.2, 0.1, 0.6, 0.7};
    EXPECT_EQ(dragged(start, Mode::Move, "arrow", {0.1, -0.1}),
              (Shape{0.2 + 0.1, 0.3 - 0.1, 0.2, 0.1, 0.6 + 0.1, 0.7 - 0.1}));
    EXPECT_EQ(dragged(start, Mode::Move, "box", {0.1, 0}).x2, 0.6);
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
    EXPECT_EQ(drag_delta({96, 54}, s, false, geo), (Vec{0.1, 0.1}));
    EXPECT_EQ(drag_delta({96, 54}, s, true, geo), (Vec{0.05, 0.05}));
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
    EXPECT_DOUBLE_EQ(corner->x, 0.6 - 0.5 * 0.8 / 2);
    EXPECT_DOUBLE_EQ(corner->y, 0.4 - 0.25);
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
    const AnnotDrag drag{.id = "n1", .pointer = {100, 100}, .start = {a.x, a.y, a.w, a.h, a.x2, a.y2}};
    for (int k = 1; k <= 10; ++k) {
        drag_annotation(editor, drag, {100.0 + 10 * k, 100}, 0.5, geo);
        clock->advance_ms(100);
    }
    EXPECT_EQ(editor.undo_stack.size(), 1u);
    EXPECT_NEAR(editor.project.scene.annotations[0].x, a.x + 200 / 1920.0, 1e-12);
    clock->advance_ms(900);
    drag_annotation(editor, drag, {300, 100}, 0.5, geo);
    EXPECT_EQ(editor.undo_stack.size(), 2u);
    editor.undo();
    EXPECT_NEAR(editor.project.scene.annotations[0].x, a.x + 200 / 1920.0, 1e-12);
}

}  // namespace
