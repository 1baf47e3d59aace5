// The editor window on the window host under Xvfb, on a package opened the
// way the application opens one (preview worker on the GPU): its pictures
// against checked-in ones (paused at 1.0 s, with the error window, at the
// smallest size), and no frames drawn once a paused editor shows its picture.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "orvelle_app/editor_frame.hpp"
#include "orvelle_dialogs/export_ui.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_testing/services.hpp"
#include "orvelle_ui/window_host.hpp"
#include "orvelle_ui_testing/harness.hpp"
#include "orvelle_ui_testing/process.hpp"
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
    void open(ImVec2 size) { open(size, dir_); }
    void open(ImVec2 size, const std::filesystem::path& folder) {
        size_ = size;
        orvelle_editor::OpenOptions options;
        options.preview = [this](const std::filesystem::path& package,
                                 const orvelle_core::project::Project& project) {
            return PreviewWorker::spawn(package, project, host_->repaint_handle());
        };
        auto opened = EditorState::open(folder, std::move(options));
        ASSERT_TRUE(opened) << opened.error();
        editor_.emplace(std::move(*opened));
        window_.repaint = host_->repaint_handle();
        window_.texture = &*texture_;
        window_.worker = dynamic_cast<PreviewWorker*>(editor_->preview.get());
        ASSERT_NE(window_.worker, nullptr);
    }

    void frame() {
        host_->begin_frame();
        if (!editor_) {  // between editors: no window
            host_->end_frame();
            return;
        }
        host_->show(1,
                    {.title = fe::window_title(*editor_),
                     .size = size_,
                     .min_size = {980, 620},
                     .clear_color = orvelle_ui::theme::BG_DEEP},
                    [&](orvelle_ui::Frame& f) {
                        for (const orvelle_ui::KeyEvent& k : f.keys())
                            if (k.key == GLFW_KEY_SPACE)
                                space_events_.push_back(k.down);
                        fe::WindowPainter p(f.fonts());
                        fe::ui(*editor_, window_, {f.size(), f.keys(), f.fonts().pixel_ratio()}, p);
                        if (read_back_)
                            f.request_read_back();
                    });
        host_->end_frame();
        if (editor_)
            fastest_ = std::max(fastest_, editor_->playback_rate);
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
    std::vector<bool> space_events_;  // Space presses (true) and releases seen by the window
    double fastest_ = 1.0;            // the highest playback rate seen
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

// The export dialog over the editor: the form with its defaults, with
// compression and "Export both", the progress of a job at 37 % and both
// results.
TEST_F(EditorWindowTest, ExportDialogPictures) {
    ASSERT_NO_FATAL_FAILURE(open({980, 620}));
    editor_->seek(1000);
    auto& st = editor_->export_state;
    st.open = true;
    compare(picture(), "export_form");

    st.compress = true;
    st.both = true;
    host_->repaint_handle().request();
    compare(picture(), "export_form_compression");

    auto job = std::make_shared<orvelle_editor::ExportJob>();
    job->set_progress(370);
    job->set_status("Rendering… 37%");
    st.job = job;
    host_->repaint_handle().request();
    compare(picture(), "export_progress");

    job->finish(orvelle_editor::ExportSuccess{dir_ / "pixels.mp4",
                                              "Saved 1.23 MB · 1920×1080 · 240 frames · libx264"});
    host_->repaint_handle().request();
    compare(picture(), "export_success");
    EXPECT_FALSE(st.job);

    st.result = orvelle_editor::ExportFailure{"cannot write pixels.mp4: No space left on device"};
    host_->repaint_handle().request();
    compare(picture(), "export_failure");
}

// The window the program shows while it finishes an export on its way out,
// at 37 %.
TEST_F(EditorWindowTest, FinishingExportWindow) {
    std::optional<orvelle_ui::Image> img;
    for (int i = 0; i < 60 && !img; ++i) {
        host_->repaint_handle().request_after(20ms);
        host_->wait();
        host_->begin_frame();
        host_->show(2, {.title = "Finishing export", .size = {360, 136}, .resizable = false},
                    [&](orvelle_ui::Frame& f) {
                        fe::WindowPainter p(f.fonts());
                        EXPECT_FALSE(orvelle::editor::export_ui::finishing(p, f.size(), 370));
                        if (i >= 2)  // the layout has settled
                            f.request_read_back();
                    });
        host_->end_frame();
        img = host_->take_read_back(2);
    }
    ASSERT_TRUE(img);
    compare(*img, "finishing_export");
}

// The top bar's menus, the About dialog and the save prompt over the
// editor: the presets list with two user presets and its rename view, the
// raw-files and projects menus, About without an update site and with an
// offer from a fake service, and the prompt.
TEST_F(EditorWindowTest, MenuAndDialogPictures) {
    ASSERT_NO_FATAL_FAILURE(open({980, 620}));
    editor_->seek(1000);
    auto& services = window_.dialogs;
    services.env.home = dir_.string();
    services.env.xdg_data_home = (dir_ / "data").string();
    services.env.recordings_override = (dir_ / "none").string();
    ASSERT_EQ(fe::dialogs::save_user_presets({{"Talk", 1}, {"Demo look", 2}}, services.env),
              std::nullopt);
    auto& d = editor_->dialogs;
    const auto show = [&](const std::string& name) {
        host_->repaint_handle().request();
        compare(picture(), name);
    };

    d.presets_open = true;
    show("menu_presets");
    d.presets_manage = true;
    show("menu_presets_rename");
    d.presets_open = false;
    d.presets_manage = false;

    d.raw_files_open = true;
    d.raw_files_anchor = orvelle_core::project::Rect{780, 8, 64, 32};
    show("menu_raw");
    d.raw_files_open = false;

    d.projects_open = true;
    d.projects_anchor = orvelle_core::project::Rect{10, 8, 90, 32};
    show("menu_projects");
    d.projects_open = false;

    d.about_open = true;
    show("about_not_configured");
    d.about_open = false;
    frame();

    orvelle::prefs::PrefsStore store(services.env,
                                     [](const std::filesystem::path&, std::string_view,
                                        mode_t) -> std::expected<void, std::string> { return {}; });
    services.prefs = &store;
    services.updates.configured = true;
    services.updates.host = "updates.example.org";
    services.updates.fetch = [] {
        orvelle::updates::UpdateInfo u;
        u.latest = "0.5.0";
        u.notes = {"Faster exports", "Captions in more languages"};
        u.is_newer = true;
        return u;
    };
    services.spawn = [](std::string, std::function<void(std::stop_token)> work) { work({}); };
    d.about_open = true;
    show("about_offer");
    d.about_open = false;

    services.prefs = nullptr;

    editor_->pending = orvelle_editor::CloseRequest{};
    show("save_prompt");
    editor_->pending = {};
}

// Keys, the title and renaming as X delivers them (xdotool), with and
// without a window manager.
TEST_F(EditorWindowTest, KeysSaveAndRenameThroughTheWindow) {
    using orvelle_ui_testing::Child;
    using orvelle_ui_testing::run;
    for (const bool with_wm : {false, true}) {
        SCOPED_TRACE(with_wm ? "openbox" : "no window manager");
        const auto folder = dir_ / (with_wm ? "second" : "first") / "pixels.orvelle";
        std::filesystem::create_directories(folder);
        ASSERT_NO_FATAL_FAILURE(preview_package::make(folder));
        std::optional<Child> wm;
        if (with_wm) {
            wm.emplace(std::vector<std::string>{"openbox"});
            ASSERT_GT(wm->pid, 0);
            ASSERT_TRUE(run_until([&] { return host_->window_manager_running(); }));
        }
        ASSERT_NO_FATAL_FAILURE(open({1100, 700}, folder));
        const auto original = editor_->project.scene.slices;
        ASSERT_TRUE(run_until([&] { return window_.stage.shown.has_value(); }));
        const std::string xid = std::to_string(host_->x11_window(1));
        const auto name = [&] {
            std::string out = run({"xdotool", "getwindowname", xid}).out;
            while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
                out.pop_back();
            return out;
        };
        const auto keys = [&](std::vector<std::string> args) {
            args.insert(args.begin(), {"xdotool", "windowfocus", "--sync", xid});
            ASSERT_EQ(run(std::move(args)).status, 0);
        };
        EXPECT_TRUE(run_until([&] { return name() == "pixels"; })) << name();

        // S splits and the title gets " *"; Ctrl+Z and Ctrl+S write the clips back.
        editor_->seek(500);
        keys({"key", "s"});
        EXPECT_TRUE(run_until([&] { return name() == "pixels *"; })) << name();
        EXPECT_EQ(editor_->project.scene.slices.size(), original.size() + 1);
        keys({"key", "ctrl+z", "key", "ctrl+s"});
        EXPECT_TRUE(run_until([&] { return name() == "pixels"; })) << name();
        const auto written = orvelle_engine::package::Package(folder).load_project();
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(written->scene.slices, original);

        // A save that fails shows the error and keeps " *".
        window_.write = [](const auto&, const auto&) -> std::expected<void, std::string> {
            return std::unexpected("Read-only file system");
        };
        keys({"key", "s"});
        ASSERT_TRUE(run_until([&] { return name() == "pixels *"; }));
        keys({"key", "ctrl+s"});
        EXPECT_TRUE(run_until([&] { return editor_->error_message.has_value(); }));
        EXPECT_EQ(name(), "pixels *");
        window_.write = fe::package_writer();
        editor_->error_message.reset();
        keys({"key", "ctrl+z"});

        // A click on the title, a name and Return rename the folder; Escape keeps it.
        const auto click_title = [&] {
            ASSERT_EQ(
                run({"xdotool", "mousemove", "--window", xid, "130", "24", "click", "1"}).status,
                0);
            ASSERT_TRUE(run_until([&] { return editor_->title_edit.has_value(); }));
            for (int i = 0; i < 3; ++i)
                frame();
        };
        click_title();
        keys({"type", "--delay", "20", "Other"});
        keys({"key", "Escape"});
        EXPECT_TRUE(run_until([&] { return !editor_->title_edit.has_value(); }));
        EXPECT_EQ(editor_->project.name, "pixels");
        click_title();
        keys({"type", "--delay", "20", "Demo / One"});
        keys({"key", "Return"});
        EXPECT_TRUE(run_until([&] { return name() == "Demo / One"; })) << name();
        EXPECT_EQ(editor_->package_path.filename(), "Demo - One.orvelle");
        EXPECT_TRUE(std::filesystem::exists(folder.parent_path() / "Demo - One.orvelle"));

        // Space held 600 ms reaches the editor as one press and one release:
        // a hold (double speed) that stops on release, as it started paused.
        space_events_.clear();
        fastest_ = 1.0;
        frame();
        keys({"keydown", "space"});
        const auto until = std::chrono::steady_clock::now() + 600ms;
        run_until([&] { return std::chrono::steady_clock::now() >= until; });
        keys({"keyup", "space"});
        EXPECT_TRUE(run_until([&] { return space_events_.size() >= 2; }));
        for (int i = 0; i < 3; ++i)
            frame();
        EXPECT_EQ(space_events_, (std::vector<bool>{true, false}));
        EXPECT_EQ(fastest_, 2.0);
        EXPECT_FALSE(editor_->playing);

        // The next round starts on a new host, as a program would.
        editor_.reset();
        window_ = {};
        texture_.reset();
        host_.reset();
        auto started = WindowHost::start({.font = orvelle_ui_testing::dejavu()});
        ASSERT_TRUE(started) << started.error();
        host_ = std::move(*started);
        texture_.emplace(*host_);
    }
}

}  // namespace
