// The inspector column on the window host under Xvfb: an editor opened on a
// package, its crop panel drawn the way the editor window draws the column
// (a scroll area at the column's width, item spacing 8 across and 2 down):
// the picture against a checked-in one, and a drag with the X pointer that
// reaches the project and its saved file.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "column_frame.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_panels/panels.hpp"
#include "orvelle_testing/services.hpp"
#include "orvelle_ui/probe.hpp"
#include "orvelle_ui/window_host.hpp"
#include "orvelle_ui_testing/harness.hpp"
#include "orvelle_ui_testing/process.hpp"
#include "recorded_media.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using orvelle_editor::EditorState;
namespace panels = orvelle::editor::panels;

// A one-second recording, cut 12.5 % from the left and 20 % from the bottom
// unless `whole`.
void write_package(const std::filesystem::path& dir, bool whole = false) {
    recorded_media::write(dir / "screen.mp4",
                          {.width = 320, .height = 180, .fps = 30, .frames = 30, .kbps = 500});
    orvelle_core::project::Media media;
    media.width = 320;
    media.height = 180;
    media.bounds = {0, 0, 320, 180};
    media.duration_ms = 1000;
    auto project = orvelle_core::project::Project::from_recording("column", media);
    if (!whole)
        project.config.crop = {0.125, 0, 0.875, 0.8};
    ASSERT_TRUE(orvelle_engine::package::Package(dir).save_project(project).has_value());
}

using panels_window_test::column;

// An editor on a fresh package showing its crop tab in a host window at the
// screen's top-left corner (no window manager: window points are screen
// points), with a probe recording where the controls lie.
class ColumnWindow : public orvelle_engine_test::TempDirTest {
  protected:
    void open(bool whole) {
        ASSERT_NO_FATAL_FAILURE(write_package(dir_, whole));
        auto opened = EditorState::open(dir_);
        ASSERT_TRUE(opened) << opened.error();
        editor_.emplace(std::move(*opened));
        panels_.tab = orvelle_editor::SideTab::Crop;
        auto started = orvelle_ui::WindowHost::start({.font = orvelle_ui_testing::dejavu()});
        ASSERT_TRUE(started) << started.error();
        host_ = std::move(*started);
    }

    // Frames until `done` (after the frame), at most 30 s; with `read_back`
    // each frame's picture is kept.
    template <typename Done>
    bool frames_until(Done&& done, bool read_back = false) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < until) {
            host_->repaint_handle().request_after(20ms);  // a bound on the wait
            host_->wait();
            host_->begin_frame();
            host_->show(1,
                        {.title = "Inspector",
                         .size = {340, 330},
                         .position = ImVec2{0, 0},
                         .resizable = false},
                        [&](orvelle_ui::Frame& f) {
                            probe_.clear();
                            orvelle_ui::context_slots()->probe = &probe_;
                            column(*editor_, panels_, f);
                            orvelle_ui::context_slots()->probe = nullptr;
                            if (read_back)
                                f.request_read_back();
                        });
            host_->end_frame();
            if (done())
                return true;
        }
        return false;
    }

    std::optional<EditorState> editor_;
    orvelle::editor::panels::PanelsState panels_;
    std::unique_ptr<orvelle_ui::WindowHost> host_;
    orvelle_ui::Probe probe_;
};

TEST_F(ColumnWindow, CropPanelMatchesItsPicture) {
    ORVELLE_NEEDS_SERVICE(xvfb);
    ASSERT_NO_FATAL_FAILURE(open(false));
    // The first frames map the window; a later one is the settled picture.
    std::optional<orvelle_ui::Image> picture;
    ASSERT_TRUE(frames_until(
        [&] { return host_->frames_drawn() >= 4 && (picture = host_->take_read_back(1)); }, true));
    const auto share = orvelle_ui_testing::compare_with_reference(
        *picture, std::string(ORVELLE_TEST_DATA) + "/tests/data/crop_column.png",
        orvelle_ui_testing::artefact_path("crop_column.png"), 3);
    ASSERT_TRUE(share) << share.error();
    EXPECT_LE(*share, 0.005);
    EXPECT_FALSE(editor_->unsaved);
}

TEST_F(ColumnWindow, DraggingLeftWithThePointerCropsAndSaves) {
    ORVELLE_NEEDS_SERVICE(xvfb);
    ASSERT_NO_FATAL_FAILURE(open(true));
    EditorState& editor = *editor_;
    const orvelle_ui::ProbeEntry* left = nullptr;
    ASSERT_TRUE(frames_until([&] {
        left = probe_.find(orvelle_ui::ProbeKind::Slider, "Left");
        return left && host_->frames_drawn() >= 4;
    }));
    // 25 % of the 0..60 rail, which leaves 7 points for the knob at each end.
    const orvelle_ui::Rect rail = left->rect;
    const auto x = [&](double percent) {
        return std::to_string(
            static_cast<int>(std::lround(rail.min.x + 7 + percent / 60 * (rail.width() - 14))));
    };
    const std::string y = std::to_string(static_cast<int>(rail.center().y));
    using orvelle_ui_testing::run;
    ASSERT_EQ(run({"xdotool", "mousemove", x(5), y, "mousedown", "1"}).status, 0);
    ASSERT_TRUE(frames_until([&] { return editor.project.config.crop.x > 0; }));
    ASSERT_EQ(run({"xdotool", "mousemove", x(25), y}).status, 0);
    ASSERT_TRUE(frames_until([&] { return editor.project.config.crop.x == 0.25; }));
    ASSERT_EQ(run({"xdotool", "mouseup", "1"}).status, 0);
    ASSERT_TRUE(frames_until(
        [&] { return probe_.find(orvelle_ui::ProbeKind::Slider, "Left")->value == "25.0%"; }));
    EXPECT_EQ(editor.project.config.crop, (orvelle_core::project::Rect{0.25, 0, 0.75, 1}));
    EXPECT_EQ(editor.undo_stack.size(), 1u);  // one drag, one step
    EXPECT_TRUE(editor.unsaved);

    const orvelle_engine::package::Package package(dir_);
    ASSERT_TRUE(package.save_project(editor.project).has_value());
    const auto saved = package.load_project();
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->config.crop.x, 0.25);
}

}  // namespace
