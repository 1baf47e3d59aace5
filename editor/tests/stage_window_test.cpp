// Editor windows showing the stage on the window host (desktop GL under
// Xvfb) while each preview worker composes on its own EGL context: the
// pictures against checked-in ones, two editors at once, and no frames
// drawn by an idle editor or after the worker's error.

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "orvelle_editor/stage_view.hpp"
#include "orvelle_testing/services.hpp"
#include "orvelle_ui/window_host.hpp"
#include "orvelle_ui_testing/harness.hpp"
#include "preview_package.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using orvelle_core::project::Project;
using orvelle_editor::EditorState;
using orvelle_editor::preview::PreviewWorker;
using orvelle_editor::stage::StageView;
using orvelle_ui::WindowHost;

// One editor window: its state, stage, worker and texture.
struct EditorWindow {
    EditorState editor;
    StageView view;
    std::unique_ptr<PreviewWorker> worker;
    orvelle_editor::stage::HostTexture texture;
    bool read_back = false;

    void content(orvelle_ui::Frame& f) {
        ImGui::SetNextWindowPos({0, 0});
        ImGui::SetNextWindowSize(f.size());
        ImGui::Begin("editor", nullptr, ImGuiWindowFlags_NoDecoration);
        orvelle_ui::DrawListPainter p(*ImGui::GetWindowDrawList(), f.fonts());
        orvelle_editor::stage::draw_stage(editor, view, worker.get(), texture, p,
                                          {0, 0, f.size().x, f.size().y}, f.fonts().pixel_ratio());
        ImGui::End();
        if (read_back)
            f.request_read_back();
    }
};

class StageWindow : public orvelle_engine_test::TempDirTest {
  protected:
    void SetUp() override {
        ORVELLE_NEEDS_SERVICE(xvfb);
        TempDirTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(project_ = preview_package::make(dir_));
        auto started = WindowHost::start({.font = orvelle_ui_testing::dejavu()});
        ASSERT_TRUE(started) << started.error();
        host_ = std::move(*started);
    }

    std::unique_ptr<EditorWindow> open(Project project, const std::filesystem::path& package) {
        auto w = std::unique_ptr<EditorWindow>(
            new EditorWindow{EditorState::with_project(project, {}, package),
                             {},
                             PreviewWorker::spawn(package, project, host_->repaint_handle()),
                             orvelle_editor::stage::HostTexture(*host_)});
        return w;
    }

    // One frame of every window.
    void frame() {
        host_->begin_frame();
        for (auto& [id, w] : windows_)
            host_->show(id, {.title = "Stage", .size = {760, 520}},
                        [&](orvelle_ui::Frame& f) { w->content(f); });
        host_->end_frame();
    }
    // Frames as the host lets them run, until `done` or 60 s.
    template <typename Done>
    bool run_until(Done&& done) {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < until) {
            if (done())
                return true;
            host_->repaint_handle().request_after(100ms);  // a bound on the wait
            host_->wait();
            frame();
        }
        return done();
    }
    // Frames the host wants drawn in the next `span`, drawing each.
    int frames_due(std::chrono::milliseconds span) {
        int due = 0;
        const auto until = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < until) {
            if (host_->poll()) {
                ++due;
                frame();
            }
            std::this_thread::yield();
        }
        return due;
    }

    Project project_;
    std::unique_ptr<WindowHost> host_;
    std::map<orvelle_ui::WindowId, std::unique_ptr<EditorWindow>> windows_;
};

TEST_F(StageWindow, TwoEditorsShowTheirOwnPicturesAndIdleWithoutDrawing) {
    Project tall = project_;
    tall.config.output.aspect_ratio = "9:16";
    windows_[1] = open(project_, dir_);
    windows_[2] = open(tall, dir_);
    ASSERT_TRUE(run_until([&] { return windows_[1]->view.shown && windows_[2]->view.shown; }));
    EXPECT_GT(windows_[1]->view.shown->width, windows_[1]->view.shown->height);
    EXPECT_LT(windows_[2]->view.shown->width, windows_[2]->view.shown->height);

    for (auto& [id, w] : windows_)
        w->read_back = true;
    std::map<orvelle_ui::WindowId, orvelle_ui::Image> pictures;
    ASSERT_TRUE(run_until([&] {
        for (auto& [id, w] : windows_)
            if (auto img = host_->take_read_back(id))
                pictures[id] = std::move(*img);
        return pictures.size() == 2;
    }));
    for (auto& [id, w] : windows_)
        w->read_back = false;
    const char* names[] = {"", "stage_16x9", "stage_9x16"};
    for (const auto& [id, img] : pictures) {
        const std::string name = names[id];
        const auto share = orvelle_ui_testing::compare_with_reference(
            img, std::string(ORVELLE_TEST_DATA) + "/tests/data/" + name + ".png",
            orvelle_ui_testing::artefact_path(name + ".png"), 3);
        ASSERT_TRUE(share) << share.error();
        EXPECT_LE(*share, 0.005) << name;
    }

    // Idle: once the frames after the last answer are drawn, none for 2 s.
    frames_due(1s);
    const auto sent = windows_[1]->view.sent;
    EXPECT_EQ(frames_due(2s), 0);
    EXPECT_EQ(windows_[1]->view.sent, sent);
}

TEST_F(StageWindow, AfterTheWorkersErrorNoFramesAreDrawn) {
    windows_[1] = open(project_, dir_ / "missing.orvelle");
    // The window's first frames (mapping, focus) come before the idle span.
    ASSERT_TRUE(run_until([&] {
        return windows_[1]->editor.error_message.has_value() && host_->frames_drawn() >= 5;
    }));
    frames_due(1s);
    EXPECT_EQ(frames_due(2s), 0);
    EXPECT_FALSE(windows_[1]->view.shown);
}

}  // namespace
