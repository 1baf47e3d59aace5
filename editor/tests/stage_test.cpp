// The stage's decisions without a window: frame index, frame key, picture
// placement and compose size, the aspect choice and when to request.

#include "orvelle_editor/stage.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fake_clock.hpp"
#include "orvelle_editor/preview.hpp"
#include "orvelle_render/scene.hpp"

namespace {

using orvelle_core::project::FrameSize;
using orvelle_core::project::Project;
using orvelle_editor::stage::frame_index;
using orvelle_editor::stage::place_picture;
using orvelle_editor::stage::Placement;
using orvelle_editor::stage::RectPt;

TEST(Stage, FrameIndexRoundsHalvesAwayAndStopsAtTheLastFrame) {
    struct Case {
        double playhead;
        std::uint64_t count;
        std::uint64_t f;
    };
    // 60 frames per second: 10 s has 600 frames, the last is 599.
    const Case cases[] = {
        {0.0, 600, 0},          {-5.0, 600, 0},
        {std::nan(""), 600, 0}, {25.0, 600, 2},
        {24.9, 600, 1},         {1000.0 / 120.0, 600, 1},  // 0.5 frames
        {9999.0, 600, 599},     {10000.0, 600, 599},
        {1e12, 600, 599},       {std::numeric_limits<double>::infinity(), 600, 599},
        {500.0, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(frame_index(c.playhead, c.count), c.f) << c.playhead << " of " << c.count;
}

// The frames a playing request schedules: the playhead moves through the
// enabled clips at the playback rate, steps over a switched-off clip as
// playback does, and stays on the last frame at the end.
TEST(Stage, ThePlayingScheduleStepsOverSwitchedOffClipsAndStopsAtTheEnd) {
    using editor_test::clip;
    // Editing time: a 0-1 s, b 1-2 s (switched off), c 2-3 s; 180 frames.
    const std::vector<orvelle_core::project::Slice> slices{
        clip("a", 0, 1000), clip("b", 1000, 2000, 1.0, true), clip("c", 2000, 3000)};
    struct Case {
        double playhead, rate;
        std::vector<std::uint64_t> frames;
    };
    const Case cases[] = {
        {0, 1, {3, 6, 9}},         // 50 ms steps at 60 frames per second
        {0, 2, {6, 12, 18}},       // twice as fast
        {940, 1, {59, 122, 125}},  // over the switched-off clip: 990, 2040, 2090 ms
        {2900, 1, {177, 179, 179}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(orvelle_editor::stage::playing_schedule(slices, c.playhead, c.rate, 50, 3, 180),
                  c.frames)
            << c.playhead << " at " << c.rate;
}

TEST(Stage, FrameKeyTakesTheSampleAtOrBeforeAndTheDissolveAboveItsThreshold) {
    using orvelle_editor::preview::frame_at;
    const std::vector<double> screen{0, 10, 20, 30};
    EXPECT_EQ(frame_at(screen, -1), 0u);
    EXPECT_EQ(frame_at(screen, 20), 2u);
    EXPECT_EQ(frame_at(screen, 29.99), 2u);
    EXPECT_EQ(frame_at(screen, 1e9), 3u);
    EXPECT_EQ(frame_at({}, 5), 0u);

    orvelle_core::track::RenderTrack track;
    track.frame_count = 2;
    track.source_ms = {12.0, 22.0};
    track.dissolve_source_ms = {31.0, 5.0};
    track.dissolve_weight = {0.003, 0.0031};
    const std::vector<double> camera{0, 15, 30};
    const auto at0 = orvelle_editor::preview::frame_key(track, 0, screen, &camera, 4.0);
    EXPECT_EQ(at0, (orvelle_editor::preview::FrameKey{1, 1, std::nullopt}));
    const auto at1 = orvelle_editor::preview::frame_key(track, 1, screen, nullptr, 4.0);
    EXPECT_EQ(at1, (orvelle_editor::preview::FrameKey{2, std::nullopt, 0}));
    // Past the end: the last frame's key.
    EXPECT_EQ(orvelle_editor::preview::frame_key(track, 9, screen, nullptr, 0.0), at1);
}

TEST(Stage, ThePictureFitsItsBoxAndIsComposedAtItsOwnSizeUpToTheQuality) {
    const FrameSize wide{1280, 720};
    // A wide stage: the box 1364 x 586 points holds a 1041.8 x 586 picture.
    const auto a = place_picture({0, 0, 1400, 700}, 1.0f, wide);
    ASSERT_TRUE(a);
    EXPECT_NEAR(a->picture.h, 586.0f, 1e-3);
    EXPECT_NEAR(a->picture.w, 586.0f * 16 / 9, 1e-2);
    EXPECT_NEAR(a->picture.x + a->picture.w / 2, 700.0f, 1e-3);
    EXPECT_FLOAT_EQ(a->picture.y, 50.0f);
    EXPECT_EQ(a->width, 1040u);
    EXPECT_EQ(a->height, 586u);
    // The same on a 2x window: capped at the output size.
    const auto b = place_picture({0, 0, 1400, 700}, 2.0f, wide);
    ASSERT_TRUE(b);
    EXPECT_EQ(a->picture, b->picture);
    EXPECT_EQ(b->width, 1280u);
    EXPECT_EQ(b->height, 720u);
    // A tall stage: the width decides, the picture is centred vertically.
    const auto c = place_picture({10, 20, 436, 900}, 1.0f, wide);
    ASSERT_TRUE(c);
    EXPECT_FLOAT_EQ(c->picture.w, 400.0f);
    EXPECT_FLOAT_EQ(c->picture.h, 225.0f);
    EXPECT_FLOAT_EQ(c->picture.x, 28.0f);
    EXPECT_NEAR(c->picture.y + c->picture.h / 2, 20 + 50 + (900 - 114) / 2.0f, 1e-3);
    EXPECT_EQ(c->width, 400u);
    EXPECT_EQ(c->height, 224u);
    // Too small: the box is negative (an editor 620 high with a 640 timeline)
    // or under 2 pixels.
    EXPECT_FALSE(place_picture({0, 0, 800, 100}, 1.0f, wide));
    EXPECT_FALSE(place_picture({0, 0, 37.9f, 400}, 1.0f, wide));
    EXPECT_FALSE(place_picture({0, 0, 800, 115.9f}, 1.0f, wide));
    EXPECT_TRUE(place_picture({0, 0, 800, 116}, 1.0f, wide));
}

TEST(Stage, EachQualityCapsTheComposeSize) {
    Project p;  // 1920 x 1080 recording, "auto" aspect
    for (const auto& q : orvelle_editor::stage::quality_choices()) {
        SCOPED_TRACE(q.label);
        const auto out = orvelle_render::scene::output_size(p, q.lines);
        EXPECT_EQ(out.height, q.lines);
        const auto big = place_picture({0, 0, 4000, 3000}, 1.0f, out);
        ASSERT_TRUE(big);
        EXPECT_EQ(big->width, out.width);
        EXPECT_EQ(big->height, out.height);
        const auto small = place_picture({0, 0, 500, 400}, 1.0f, out);
        ASSERT_TRUE(small);
        EXPECT_EQ(small->width, 464u);  // 464 x 261, the box's own size
        EXPECT_EQ(small->height, 260u);
    }
    p.config.output.aspect_ratio = "9:16";
    const auto tall = orvelle_render::scene::output_size(p, 720);
    const auto placed = place_picture({0, 0, 1400, 700}, 1.0f, tall);
    ASSERT_TRUE(placed);
    EXPECT_LT(placed->width, placed->height);
    EXPECT_EQ(placed->height, 586u);
}

TEST(Stage, ChoicesAndTheirLabels) {
    using namespace orvelle_editor::stage;
    EXPECT_EQ(aspect_label("9:16"), "9:16 Vertical");
    EXPECT_EQ(aspect_label("7:3"), "Auto");
    EXPECT_EQ(quality_label(1080), "Full");
    EXPECT_EQ(quality_label(900), "Balanced");
    EXPECT_EQ(aspect_choices().size(), 8u);
}

TEST(Stage, ChoosingTheSameAspectMakesNoUndoStep) {
    auto clock = std::make_shared<editor_test::FakeClock>();
    Project p;
    p.scene.slices = {editor_test::clip("a", 0, 1000)};
    auto editor = editor_test::editor_on(p, clock);
    EXPECT_FALSE(orvelle_editor::stage::set_aspect(editor, "auto"));
    EXPECT_TRUE(editor.undo_stack.empty());
    EXPECT_FALSE(editor.unsaved);
    EXPECT_TRUE(orvelle_editor::stage::set_aspect(editor, "1:1"));
    EXPECT_EQ(editor.project.config.output.aspect_ratio, "1:1");
    EXPECT_EQ(editor.undo_stack.size(), 1u);
    clock->advance_ms(1000);
    EXPECT_FALSE(orvelle_editor::stage::set_aspect(editor, "1:1"));
    EXPECT_EQ(editor.undo_stack.size(), 1u);
}

TEST(Stage, ANewRequestOnlyWhenGenerationFrameOrSizeChanges) {
    using orvelle_editor::stage::needs_request;
    using orvelle_editor::stage::Sent;
    const Sent base{3, 40, 1280, 720};
    EXPECT_TRUE(needs_request(std::nullopt, base));
    EXPECT_FALSE(needs_request(base, base));
    EXPECT_TRUE(needs_request(base, Sent{4, 40, 1280, 720}));
    EXPECT_TRUE(needs_request(base, Sent{3, 41, 1280, 720}));
    EXPECT_TRUE(needs_request(base, Sent{3, 40, 1282, 720}));
    EXPECT_TRUE(needs_request(base, Sent{3, 40, 1280, 722}));
}

}  // namespace
