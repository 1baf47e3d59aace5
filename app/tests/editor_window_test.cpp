// The editor window on the window host under Xvfb, on a package opened the
// way the application opens one (preview worker on the GPU): its pictures
// against checked-in ones (paused at 1.0 s, with the error window, at the
// smallest size), and no frames drawn once a paused editor shows its picture.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "orvelle_app/editor_frame.hpp"
#include "orvelle_testing/services.hpp"
#include "orvelle_ui/window_host.hpp"
#include "orvelle_ui_testing/harness.hpp"
#include "preview_package.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
namespace fe = orvelle::editor;
using orvelle_editor::EditorState;
using orvelle_editor::preview::PreviewWorker;
using orvelle_ui::WindowHost;

class EditorWindowTest : public orvelle_engine_test::TempDirTest {
  protected:
    void SetUp() override {
        ORVELLE_NEEDS_SERVICE(xvfb);
        TempDirTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(preview_package::make(dir_));
        auto started = WindowHost::start({.font = orvelle_ui_testing::dejavu()});
        ASSERT_TRUE(started) << started.error();
        host_ = std::move(*started);
        texture_.emplace(*host_);
    }
    void TearDown() override {
        editor_.reset();
        texture_.reset();
        host_.reset();
        TempDirTest::TearDown();
    }

    // Opens the package as the application does: project, frame table, then
    // the preview worker on the host's repaint handle.
    void open(ImVec2 size) {
        size_ = size;
        orvelle_editor::OpenOptions options;
        options.preview = [this](const std::filesystem::path& package,
                                 const orvelle_core::project::Project& project) {
            return PreviewWorker::spawn(package, project, host_->repaint_handle());
        };
        auto opened = EditorState::open(dir_, std::move(options));
        ASSERT_TRUE(opened) << opened.error();
        editor_.emplace(std::move(*opened));
        window_.repaint = host_->repaint_handle();
        window_.texture = &*texture_;
        window_.worker = dynamic_cast<PreviewWorker*>(editor_->preview.get());
        ASSERT_NE(window_.worker, nullptr);
    }

    void frame() {
        host_->begin_frame();
        host_->show(1,
                    {.title = fe::window_title(*editor_),
                     .size = size_,
                     .min_size = {980, 620},
                     .clear_color = orvelle_ui::theme::BG_DEEP},
                    [&](orvelle_ui::Frame& f) {
                        fe::WindowPainter p(f.fonts());
                        fe::ui(*editor_, window_, {f.size(), f.keys(), f.fonts().pixel_ratio()}, p);
                        if (read_back_)
                            f.request_read_back();
                    });
        host_->end_frame();
    }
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
    int frames_due(std::chrono::milliseconds span) {
        int due = 0;
        const auto until = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < until) {
            if (host_->poll()) {
                ++due;
                frame();
            }
            std::this_thread::sleep_for(1ms);
        }
        return due;
    }
    // The window's picture once the stage shows the frame at the playhead.
    orvelle_ui::Image picture() {
        const auto frame_at = [&] {
            return window_.stage.shown && window_.stage.sent &&
                   window_.stage.shown->frame == window_.stage.sent->frame &&
                   window_.stage.shown->width == window_.stage.sent->width;
        };
        EXPECT_TRUE(run_until(frame_at));
        // Two more frames, so hover and the error window's size settle.
        for (int i = 0; i < 2; ++i)
            frame();
        read_back_ = true;
        std::optional<orvelle_ui::Image> img;
        EXPECT_TRUE(run_until([&] { return (img = host_->take_read_back(1)).has_value(); }));
        read_back_ = false;
        return img ? std::move(*img) : orvelle_ui::Image{};
    }
    void compare(const orvelle_ui::Image& img, const std::string& name) {
        const auto share = orvelle_ui_testing::compare_with_reference(
            img, std::string(ORVELLE_TEST_DATA) + "/tests/data/" + name + ".png",
            ::testing::TempDir() + name + ".png", 3);
        ASSERT_TRUE(share) << share.error();
        EXPECT_LE(*share, 0.005) << name;
    }

    std::unique_ptr<WindowHost> host_;
    std::optional<orvelle_editor::stage::HostTexture> texture_;
    std::optional<EditorState> editor_;
    fe::EditorWindow window_;
    ImVec2 size_{1440, 900};
    bool read_back_ = false;
};

TEST_F(EditorWindowTest, PausedAtOneSecondWithAndWithoutTheErrorWindow) {
    ASSERT_NO_FATAL_FAILURE(open({1440, 900}));
    editor_->seek(1000);
    compare(picture(), "editor_1440x900");

    // Paused and shown: no more frames are asked for.
    frames_due(1s);
    EXPECT_EQ(frames_due(2s), 0);

    editor_->error_message = "could not write project.json: Read-only file system";
    host_->repaint_handle().request();
    compare(picture(), "editor_error");
}

TEST_F(EditorWindowTest, TheSmallestWindow) {
    ASSERT_NO_FATAL_FAILURE(open({980, 620}));
    editor_->timeline_height = 640;  // held to what leaves the stage 200 points
    editor_->seek(1000);
    compare(picture(), "editor_980x620");
}

}  // namespace
