// The panel controls on the editor's edit transaction, driven by scripted
// input in the harness with a fake clock: one test per rule of joining,
// recording and what a recorded change causes.

#include <imgui_internal.h>

#include <array>
#include <regex>
#include <string>
#include <utility>

#include "panel_rig.hpp"

namespace {

using namespace panels_test;

constexpr panels::Range size_range{4, 60, 1};
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> styles = {
    {{"macos", "Default"}, {"light", "Light"}, {"dot", "Dot"}}};

// A few controls of the cursor settings: one slider, one choice, one switch.
void cursor_controls(Rig& r) {
    r.gui = [&r] {
        auto& p = r.h.painter();
        const auto cursor = r.editor.project.config.cursor;  // the frame's copy
        panels::slider(r.editor, p, "cur-size", "Size", size_range, cursor.size, panels::px,
                       [](Project& project, double v) { project.config.cursor.size = v; });
        panels::seg<std::string_view>(
            r.editor, p, "Style", styles, cursor.style,
            [](Project& project, std::string_view v) { project.config.cursor.style = v; });
        panels::toggle(r.editor, p, "Highlight", std::nullopt, cursor.highlight,
                       [](Project& project, bool v) { project.config.cursor.highlight = v; });
    };
}

TEST(Transaction, NoChangeRecordsNothing) {
    Rig r;
    cursor_controls(r);
    r.editor.redo_stack.push_back(r.editor.project);
    // The chosen segment again, and the slider pressed where its value is.
    r.click(ProbeKind::Segment, "Default");
    r.drag("Size", size_range, {28, 28});
    // A change function that writes the value already there.
    r.editor.edit_keyed("cur-size", [](Project& p) { p.config.cursor.size = 28; });
    EXPECT_TRUE(r.editor.undo_stack.empty());
    EXPECT_FALSE(r.editor.unsaved);
    EXPECT_FALSE(r.editor.last_edit_key);
    EXPECT_EQ(r.editor.redo_stack.size(), 1u);
}

TEST(Transaction, ThreeSecondDragIsOneStep) {
    Rig r;
    cursor_controls(r);
    const ProbeEntry rail = r.find(ProbeKind::Slider, "Size");
    r.h.move(slider_point(rail, size_range, 28));
    r.h.press();
    for (int i = 0; i < 180; ++i) {  // 3 s at 60 frames per second, a new value every frame
        r.h.move(slider_point(rail, size_range, 10 + (i % 40)));
        r.frame();
    }
    r.h.release();
    r.frame();
    EXPECT_EQ(r.editor.undo_stack.size(), 1u);
    EXPECT_NE(r.editor.project.config.cursor.size, 28);
    EXPECT_EQ(r.h.probe().find(ProbeKind::Slider, "Size")->value,
              panels::px(r.editor.project.config.cursor.size));
    r.editor.undo();
    EXPECT_EQ(r.editor.project.config.cursor.size, 28);
    EXPECT_TRUE(r.editor.undo_stack.empty());

    // A pause of 900 ms without a change starts a new step.
    r.drag("Size", size_range, {28, 30});
    r.clock->advance_ms(900);
    r.drag("Size", size_range, {30, 32});
    EXPECT_EQ(r.editor.undo_stack.size(), 2u);
}

TEST(Transaction, SegmentClicksJoinWithin250ms) {
    for (auto [gap_ms, steps] : {std::pair{200.0, 1u}, std::pair{300.0, 2u}}) {
        Rig r;
        cursor_controls(r);
        r.frame_ms = 0;
        r.click(ProbeKind::Segment, "Light");
        r.clock->advance_ms(gap_ms);
        r.click(ProbeKind::Segment, "Dot");
        EXPECT_EQ(r.editor.project.config.cursor.style, "dot");
        EXPECT_EQ(r.editor.undo_stack.size(), steps) << gap_ms;
        EXPECT_FALSE(r.editor.last_edit_key);
    }
}

TEST(Transaction, ToggleRightAfterADragJoinsIt) {
    Rig r;
    cursor_controls(r);
    r.drag("Size", size_range, {28, 40, 50});
    r.clock->advance_ms(150);  // with the click's frames, within 250 ms of the last move
    r.click(ProbeKind::Toggle, "Highlight");
    EXPECT_TRUE(r.editor.project.config.cursor.highlight);
    ASSERT_EQ(r.editor.undo_stack.size(), 1u);
    r.editor.undo();
    EXPECT_EQ(r.editor.project.config.cursor, orvelle_core::project::CursorConfig{});
    // After an unkeyed change the key is gone: the next drag is a step of its own.
    r.editor.redo();
    r.drag("Size", size_range, {50, 20});
    EXPECT_EQ(r.editor.undo_stack.size(), 2u);
}

TEST(Transaction, TheStackKeeps200Steps) {
    Rig r;
    for (int i = 1; i <= 201; ++i) {
        r.clock->advance_ms(300);
        r.editor.edit([i](Project& p) { p.config.cursor.size = i; });
    }
    EXPECT_EQ(r.editor.undo_stack.size(), 200u);
    for (int i = 0; i < 250; ++i)
        r.editor.undo();
    // The first change is kept for good: its snapshot was dropped.
    EXPECT_EQ(r.editor.project.config.cursor.size, 1);
}

TEST(Transaction, AnyChangeEmptiesRedo) {
    Rig r;
    cursor_controls(r);
    r.drag("Size", size_range, {28, 40});
    r.clock->advance_ms(1000);
    r.click(ProbeKind::Segment, "Dot");
    r.editor.undo();
    r.editor.undo();
    ASSERT_EQ(r.editor.redo_stack.size(), 2u);
    r.click(ProbeKind::Toggle, "Highlight");
    EXPECT_TRUE(r.editor.redo_stack.empty());
    EXPECT_TRUE(r.editor.unsaved);
}

TEST(Transaction, FirstChangeAfterOpeningOpensAStep) {
    Rig r;
    cursor_controls(r);
    r.frame_ms = 0;  // no time passes since the editor opened
    r.click(ProbeKind::Toggle, "Highlight");
    r.click(ProbeKind::Segment, "Dot");  // joins the first (within 250 ms)
    EXPECT_EQ(r.editor.undo_stack.size(), 1u);
    r.editor.undo();
    EXPECT_EQ(r.editor.project.config.cursor, orvelle_core::project::CursorConfig{});
}

TEST(Transaction, ShorterOutputClampsThePlayhead) {
    Rig r(one_clip(10'000));
    constexpr panels::Range speed{0.25, 4, 0.25};
    r.gui = [&r] {
        panels::slider(r.editor, r.h.painter(), "speed", "Speed", speed,
                       r.editor.project.scene.slices[0].time_scale, panels::times1,
                       [](Project& p, double v) { p.scene.slices.edit()[0].time_scale = v; });
    };
    r.editor.playhead = 8000;
    r.drag("Speed", speed, {1, 2});  // 10 s at double speed: 5 s of output
    EXPECT_EQ(r.editor.playhead, 5000);
    r.drag("Speed", speed, {2, 1});  // longer again: the playhead stays
    EXPECT_EQ(r.editor.playhead, 5000);
}

TEST(Transaction, ChangeWhilePlayingRestartsAudio) {
    auto device = std::make_shared<editor_test::FakeDevice>();
    Rig r(one_clip(10'000), {320, 900}, device);
    cursor_controls(r);
    r.editor.play();
    ASSERT_TRUE(r.editor.playing);
    r.frame();
    const int before = device->flushes;
    r.click(ProbeKind::Toggle, "Highlight");
    r.editor.restart_audio_if_wanted();  // what the frame does after its edits
    EXPECT_EQ(device->flushes, before + 1);
    // Nothing changed: no restart.
    r.click(ProbeKind::Segment, "Default");
    r.editor.restart_audio_if_wanted();
    EXPECT_EQ(device->flushes, before + 1);
    r.editor.stop_playback();
}

TEST(Transaction, AChangeAfterUndoIsAStepOfItsOwn) {
    Rig r;
    cursor_controls(r);
    r.drag("Size", size_range, {28, 40});
    r.editor.undo();
    ASSERT_EQ(r.editor.project.config.cursor.size, 28);
    // The same control again, well within 900 ms of the first drag.
    r.drag("Size", size_range, {28, 50});
    EXPECT_EQ(r.editor.project.config.cursor.size, 50);
    EXPECT_EQ(r.editor.undo_stack.size(), 1u);
    r.editor.undo();
    EXPECT_EQ(r.editor.project.config.cursor.size, 28);  // as after the first undo
}

TEST(Transaction, Sec2SliderStoresTheSnappedSecondsExactly) {
    Rig r;
    constexpr panels::Range seconds{0, 2, 0.05};
    r.gui = [&r] {
        const double ms = r.editor.project.config.cursor.hide_not_moving_after_ms.value_or(0);
        panels::slider(
            r.editor, r.h.painter(), "cur-hide", "Hide after", seconds, ms / 1000, panels::sec2,
            [](Project& p, double v) { p.config.cursor.hide_not_moving_after_ms = v * 1000; });
    };
    r.drag("Hide after", seconds, {0, 0.35});
    // 0.05 x 7 is a little more than 0.35, and so is the stored value: no
    // rounding to whole milliseconds.
    EXPECT_EQ(r.editor.project.config.cursor.hide_not_moving_after_ms, 0.05 * 7 * 1000);
    EXPECT_EQ(r.find(ProbeKind::Slider, "Hide after").value, "0.35 s");
}

TEST(Transaction, ColourEditsOfOneRowAreOneStep) {
    Rig r;
    r.gui = [&r] {
        const std::string current = r.editor.project.config.cursor.highlight_color;
        panels::color(
            r.editor, r.h.painter(), "cur-hl", "Halo colour", current,
            [](Project& p, std::string v) { p.config.cursor.highlight_color = std::move(v); });
    };
    r.click(ProbeKind::Color, "Halo colour");
    r.frames(2);  // a new pop-up sizes itself over its first frames
    ImGuiContext& g = *r.h.context();
    ASSERT_FALSE(g.OpenPopupStack.empty());
    const ImRect content = g.OpenPopupStack.back().Window->ContentRegionRect;
    for (float at : {30.0f, 60.0f}) {
        r.h.move({content.Min.x + at, content.Min.y + at});
        r.frame();
        r.h.press();
        r.frame();
        r.h.release();
        r.frame();
    }
    const std::string& colour = r.editor.project.config.cursor.highlight_color;
    EXPECT_TRUE(std::regex_match(colour, std::regex("#[0-9a-f]{6}"))) << colour;
    EXPECT_NE(colour, orvelle_core::project::CursorConfig{}.highlight_color);
    EXPECT_EQ(r.editor.undo_stack.size(), 1u);
    EXPECT_EQ(r.editor.last_edit_key, "cur-hl");
}

}  // namespace
