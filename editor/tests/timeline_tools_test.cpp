// The timeline's tools row in the headless harness with scripted clicks,
// and its texts.

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <chrono>
#include <mutex>

#include "fake_clock.hpp"
#include "orvelle_editor/editor_state.hpp"
#include "orvelle_editor/timeline_view.hpp"
#include "orvelle_support/workers.hpp"
#include "orvelle_ui_testing/harness.hpp"

namespace {

using namespace orvelle_editor;
using namespace orvelle_editor::timeline;
using editor_test::clip;
using orvelle_core::project::Project;
using orvelle_ui::PaintOp;

// Levels a test gives, read once `gate` is free.
struct GivenLevels final : AudioAnalysis {
    std::vector<float> levels_db;
    std::mutex gate;
    std::expected<std::vector<float>, std::string> levels(const std::filesystem::path&,
                                                          const Project&) override {
        // Blocks until the test unlocks `gate`, then returns a copy of `levels_db`, so a worker
        // calling this stalls for as long as the test holds the lock.
        std::lock_guard l(gate);
        return levels_db;
    }
    std::optional<std::vector<orvelle_core::pace::Range>> speech(const std::filesystem::path&,
                                                                 const Project&) override {
        // Always reports no speech ranges.
        return std::nullopt;
    }
};

TEST(TimelineTools, Texts) {
    // The label keeps at most as many decimals as the speed needs: 1.004 rounds to "1×", while 1.1
    // and 0.25 keep theirs.
    EXPECT_EQ(speed_choice_label(1.0), "1×");
    EXPECT_EQ(speed_choice_label(1.004), "1×");
    EXPECT_EQ(speed_choice_label(1.1), "1.1×");
    EXPECT_EQ(speed_choice_label(0.25), "0.25×");
    // The removed time is shown in seconds to one decimal: 1234 ms gives "1.2 s" and 4000 ms gives
    // "4.0 s". A count of 1 takes the singular "cut".
    EXPECT_EQ(jump_cut_text(JumpCuts{1, 1234}),
              "1 jump cut found, 1.2 s removed from the final video.");
    EXPECT_EQ(jump_cut_text(JumpCuts{3, 4000}),
              "3 jump cuts found, 4.0 s removed from the final video.");
    // Zero cuts gives advice instead of a count, and an error string is passed through unchanged.
    EXPECT_EQ(jump_cut_text(JumpCuts{0, 0}),
              "No pauses that long. Try a shorter silence or a higher sensitivity.");
    EXPECT_EQ(jump_cut_text(std::unexpected(std::string("no audio"))), "no audio");
    // Slider positions 0..110 map to zoom 1..60 geometrically, so the midpoint 55 gives the square
    // root of 60, about 7.746.
    EXPECT_DOUBLE_EQ(slider_zoom(0, 0, 110), 1);
    EXPECT_DOUBLE_EQ(slider_zoom(110, 0, 110), 60);
    EXPECT_NEAR(slider_zoom(55, 0, 110), 7.746, 1e-3);
}

// Fixture around the tools row: a 900×400 harness, an editor on a fake clock, and the pause
// settings and result line that `tools` takes.
struct Row {
    orvelle_ui_testing::Harness h{{900, 400}};
    EditorState editor;
    // The pace panel's pause settings at their defaults, and its result line.
    orvelle_core::jumpcut::SilenceParams pauses{450, 110, 0.5};
    // Written by `tools`; the jump-cut test reads progress and results from it.
    std::string pause_line;
    explicit Row(Project p)
        : editor(editor_test::editor_on(std::move(p), std::make_shared<editor_test::FakeClock>())) {
        // One frame is drawn at once so the painter already holds ops when the first `rail` or
        // `find_text` query runs.
        gui();
    }
    void gui() {
        // The row takes the top 900×42 strip; `click` passes the same call so the clicked layout
        // matches the drawn one.
        h.frame([&] { tools(editor, h.painter(), {{0, 0}, {900, 42}}, pauses, pause_line); });
    }
    // The slider's rail, from the last frame.
    orvelle_ui::Rect rail() {
        // Picks the rail out of the last frame's filled rectangles by its fill colour and its
        // 4-pixel height.
        for (const auto* op : h.painter().of(PaintOp::Kind::RectFilled))
            if (op->color == orvelle_ui::Color32::straight(0x2A, 0x37, 0x4D) &&
                op->rect.height() == 4)
                return op->rect;
        // Fails the test but returns an empty rect so the caller keeps running.
        ADD_FAILURE() << "no slider";
        return {};
    }
    void click(ImVec2 at) {
        h.click(at, [&] { tools(editor, h.painter(), {{0, 0}, {900, 42}}, pauses, pause_line); });
    }
};

TEST(TimelineTools, ZoomButtonsAndSlider) {
    Row row(Project{});
    const auto rail = row.rail();
    // Both buttons are aimed at 6 + 16 = 22 px beyond each end of the rail, at y 21, the middle of
    // the 42-high row.
    const ImVec2 plus{rail.max.x + 6 + 16, 21}, minus{rail.min.x - 6 - 16, 21};
    std::vector<double> seen;
    // Each plus click multiplies the zoom by 1.6: 1.6, 2.56, … 1.6^8 ≈ 42.9 after eight clicks.
    // The ninth would give about 68.7 and is held at 60.
    for (int i = 0; i < 9; ++i) {
        row.click(plus);
        seen.push_back(row.editor.timeline_view.zoom_factor);
    }
    EXPECT_NEAR(seen[0], 1.6, 1e-9);
    EXPECT_NEAR(seen[1], 2.56, 1e-9);
    EXPECT_NEAR(seen[7], std::pow(1.6, 8), 1e-6);
    EXPECT_EQ(seen[8], 60);
    row.click(minus);
    // Minus divides the clamped value, 60 / 1.6 = 37.5, rather than going back to 1.6^8.
    EXPECT_NEAR(row.editor.timeline_view.zoom_factor, 60 / 1.6, 1e-9);
    // A click on the rail jumps straight to its position: the left end gives 1, the last pixel 60,
    // and the centre about √60.
    row.click({rail.min.x, 21});
    EXPECT_EQ(row.editor.timeline_view.zoom_factor, 1);
    row.click({rail.max.x - 1, 21});
    EXPECT_EQ(row.editor.timeline_view.zoom_factor, 60);
    row.click({rail.center().x, 21});
    EXPECT_NEAR(row.editor.timeline_view.zoom_factor, 7.75, 0.1);
    // Fit asks the body for the whole timeline.
    row.editor.timeline_view.fit_pending = false;
    const auto* fit = row.h.painter().find_text("Fit");
    ASSERT_NE(fit, nullptr);
    row.click(fit->rect.center());
    EXPECT_TRUE(row.editor.timeline_view.fit_pending);
}

TEST(TimelineTools, AutoJumpCutsShowsItsResultOnThePaceTab) {
    Project p;
    p.scene.slices = {clip("a", 0, 1000, 1.1)};
    Row row(p);
    // The levels come from a worker: "Finding pauses…" until they arrive,
    // then the result, on the pace tab. Pauses of 1 s at 1 s and 3 s of a 5 s clip.
    auto analysis = std::make_shared<GivenLevels>();
    // Replaced directly after construction, without an edit, so this 5 s clip is what the search
    // sees.
    row.editor.project.scene.slices = {clip("a", 0, 5000)};
    row.editor.project.media.duration_ms = 5000;
    // 250 levels over a 5000 ms clip makes 20 ms per level. Levels 50..99 and 150..199 span
    // 1000..2000 ms and 3000..4000 ms, at -80 dB against -20 dB elsewhere.
    analysis->levels_db.assign(250, -20.0f);
    for (std::size_t w = 0; w < 250; ++w)
        if ((w >= 50 && w < 100) || (w >= 150 && w < 200))
            analysis->levels_db[static_cast<std::size_t>(w)] = -80.0f;
    // Held before the click so the worker blocks in `levels` and the pending text can be checked.
    analysis->gate.lock();
    row.editor.analysis = analysis;
    const auto* cuts = row.h.painter().find_text("Auto jump cuts");
    ASSERT_NE(cuts, nullptr);
    row.click(cuts->rect.center());
    EXPECT_EQ(row.pause_line, "Finding pauses…");
    EXPECT_EQ(row.editor.show_tab, SideTab::Pace);
    // No cut is applied while the levels are still pending.
    EXPECT_EQ(row.editor.project.scene.slices.size(), 1u);
    analysis->gate.unlock();
    // Redraws until `jump_cut_run` clears, giving up after 10 s so a stuck worker fails the test
    // instead of hanging it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (row.editor.jump_cut_run && std::chrono::steady_clock::now() < until)
        row.gui();
    // Only the "2 jump cuts found, " prefix is checked.
    EXPECT_EQ(row.pause_line.rfind("2 jump cuts found, ", 0), 0u) << row.pause_line;
    EXPECT_GT(row.editor.project.scene.slices.size(), 1u);
    // Waits for every app worker before `row` and `analysis` are destroyed.
    orvelle_support::app_workers().join_all();
}

// Opens the speed choice and clicks entry `index` of its pop-up.
void choose_speed(Row& row, std::size_t index) {
    // x 865 is the middle of a 70-wide combo that ends at x 900.
    row.click({900 - 35, 21});  // the combo sits at the right edge, 70 wide
    row.gui();                  // the pop-up's first frame only measures it
    ImGuiWindow* popup = nullptr;
    // The last active pop-up in the context's window list is taken as the speed list.
    for (ImGuiWindow* w : row.h.context()->Windows)
        if ((w->Flags & ImGuiWindowFlags_Popup) && w->Active)
            popup = w;
    ASSERT_NE(popup, nullptr);
    // The entry height is taken from the measured size of a body-style label at 13 points, and
    // entries are assumed to stack at that height plus the item spacing.
    const float h = row.h.painter().text_size("1×", orvelle_ui::theme::TextStyle::Body, 0, 13).y;
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    const ImVec2 top = popup->DC.CursorStartPos;  // where its first entry lies
    // Worked example: index 6 gives top + 6 × (h + spacing) + h / 2, the vertical middle of the
    // seventh entry.
    const float y = top.y + static_cast<float>(index) * (h + spacing) + h / 2;
    row.click({top.x + 20, y});
}

TEST(TimelineTools, TheSpeedChoiceSetsTheSelectedClipsSpeedInOneStep) {
    Project p;
    p.scene.slices = {clip("a", 0, 1000, 1.1)};
    Row row(p);
    // An empty frame is drawn between the constructor's frame and the first click.
    row.h.frame([] {});
    // No clip selected: choosing 2× (entry 6) changes nothing.
    ASSERT_NO_FATAL_FAILURE(choose_speed(row, 6));
    // The clip keeps its 1.1 speed, and no undo step is recorded.
    EXPECT_EQ(row.editor.project.scene.slices[0].time_scale, 1.1);
    EXPECT_TRUE(row.editor.undo_stack.empty());
    // The clip selected: 2× in one step.
    row.editor.select(Sel::of(SelKind::Slice, "a"));
    ASSERT_NO_FATAL_FAILURE(choose_speed(row, 6));
    EXPECT_EQ(row.editor.project.scene.slices[0].time_scale, 2);
    // The change from 1.1 to 2 is a single undo step.
    EXPECT_EQ(row.editor.undo_stack.size(), 1u);
}

}  // namespace
