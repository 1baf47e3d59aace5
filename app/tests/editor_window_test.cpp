// The editor window on the window host under Xvfb, on a package opened the
// way the application opens one (preview worker on the GPU): its pictures
// against checked-in ones (paused at 1.0 s, with the error window, at the
// smallest size), and no frames drawn once a paused editor shows its picture.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "orvelle_app/editor_frame.hpp"
#include "orvelle_desktop/desktop.hpp"
#include "orvelle_dialogs/export_ui.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_testing/services.hpp"
#include "orvelle_ui/probe.hpp"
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
                        if (probe_)  // where the kit's widgets lie, for xdotool
                            probe_->clear();
                        orvelle_ui::context_slots()->probe = probe_;
                        fe::ui(*editor_, window_, {f.size(), f.keys(), f.fonts().pixel_ratio()}, p);
                        orvelle_ui::context_slots()->probe = nullptr;
                        if (read_back_)
                            f.request_read_back();
                    });
        host_->end_frame();
        if (editor_)
            fastest_ = std::max(fastest_, editor_->playback_rate);
    }
    template <typename Done>
    bool run_until(Done&& done, std::chrono::seconds limit = 60s) {
        const auto until = std::chrono::steady_clock::now() + limit;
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
            orvelle_ui_testing::artefact_path(name + ".png"), 3);
        ASSERT_TRUE(share) << share.error();
        EXPECT_LE(*share, 0.005) << name;
    }

    std::unique_ptr<WindowHost> host_;
    std::optional<orvelle_editor::stage::HostTexture> texture_;
    std::optional<EditorState> editor_;
    fe::EditorWindow window_;
    ImVec2 size_{1440, 900};
    bool read_back_ = false;
    std::vector<bool> space_events_;      // Space presses (true) and releases seen by the window
    double fastest_ = 1.0;                // the highest playback rate seen
    orvelle_ui::Probe* probe_ = nullptr;  // set: each frame's widgets are recorded there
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
    window_.timeline_height = 640;  // held to what leaves the stage 200 points
    editor_->seek(1000);
    compare(picture(), "editor_980x620");
}

// The export dialog over the editor: the form with its defaults, with
// compression and "Export both", the progress of a job at 37 % and both
// results.
TEST_F(EditorWindowTest, ExportDialogPictures) {
    ASSERT_NO_FATAL_FAILURE(open({980, 620}));
    editor_->seek(1000);
    auto& st = window_.dialog_state.export_;
    st.open = true;
    compare(picture(), "export_form");

    st.compress = true;
    st.both = true;
    host_->repaint_handle().request();
    compare(picture(), "export_form_compression");

    auto job = std::make_shared<orvelle::editor::export_ui::ExportJob>();
    job->set_progress(370);
    job->set_status("Rendering… 37%");
    st.job = job;
    host_->repaint_handle().request();
    compare(picture(), "export_progress");

    job->finish(orvelle::editor::export_ui::ExportSuccess{
        dir_ / "pixels.mp4", "Saved 1.23 MB · 1920×1080 · 240 frames · libx264"});
    host_->repaint_handle().request();
    compare(picture(), "export_success");
    EXPECT_FALSE(st.job);

    st.result = orvelle::editor::export_ui::ExportFailure{
        "cannot write pixels.mp4: No space left on device"};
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
    auto& d = window_.dialog_state.menus;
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

    window_.dialog_state.prompt.pending = orvelle::editor::dialogs::CloseRequest{};
    show("save_prompt");
    window_.dialog_state.prompt.pending = {};
}

// What the inspector's panels change reaches the export: on a package with
// a camera, the bubble's "Size" dragged and a text annotation "Hello" added
// with the X pointer and keys, then exported through the dialog with a stub
// zenity. The frame after 1 s differs from an export made before the change
// where the annotation lies, and matches it away from the annotation and the
// bubble. (It runs before the test that starts a window manager: a host
// started after openbox has quit aborts in GLFW's X error handling.)
TEST_F(EditorWindowTest, PanelChangesReachTheExport) {
    using orvelle_ui::ProbeKind;
    using orvelle_ui_testing::run;
    // zenity answers with the path in the file "answer".
    const auto bin = dir_ / "bin";
    std::filesystem::create_directories(bin);
    {
        std::ofstream script(bin / "zenity");
        script << "#!/bin/sh\ncat '" << (dir_ / "answer").native() << "'\n";
    }
    std::filesystem::permissions(bin / "zenity", std::filesystem::perms::owner_all);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.native() + ":" + old_path).c_str(), 1);

    orvelle_ui::Probe probe;
    probe_ = &probe;
    // Tall enough that the text field lies above the timeline.
    ASSERT_NO_FATAL_FAILURE(open({1200, 1000}));
    auto save = std::shared_ptr<orvelle::desktop::SaveDialog>(
        orvelle::desktop::zenity_save_dialog([r = host_->repaint_handle()] { r.request(); }));
    window_.exports.save = {[save](const fe::export_ui::SaveRequest& r) {
                                save->ask({r.folder, r.name, r.filter_name, r.extension});
                            },
                            [save] { return save->try_answer(); }};
    ASSERT_TRUE(run_until([&] { return window_.stage.shown.has_value(); }));
    const std::string xid = std::to_string(host_->x11_window(1));

    // The last control of `kind` labelled `label` in the last frame.
    const auto find = [&](ProbeKind kind, std::string_view label) -> const orvelle_ui::ProbeEntry* {
        const orvelle_ui::ProbeEntry* found = nullptr;
        for (const auto& e : probe.entries())
            if (e.kind == kind && e.label == label)
                found = &e;
        return found;
    };
    const auto at = [&](ImVec2 p) {
        return std::vector<std::string>{"xdotool",
                                        "mousemove",
                                        "--window",
                                        xid,
                                        std::to_string(static_cast<int>(p.x)),
                                        std::to_string(static_cast<int>(p.y))};
    };
    // Frames for a while, so the window sees what X sent.
    const auto settle = [&] {
        const auto until = std::chrono::steady_clock::now() + 150ms;
        run_until([&] { return std::chrono::steady_clock::now() >= until; });
    };
    // Press and release in frames of their own.
    const auto click = [&](ImVec2 p) {
        auto args = at(p);
        args.insert(args.end(), {"mousedown", "1"});
        ASSERT_EQ(run(args).status, 0);
        settle();
        ASSERT_EQ(run({"xdotool", "mouseup", "1"}).status, 0);
        settle();
    };
    const auto click_control = [&](ProbeKind kind, std::string_view label) {
        ASSERT_TRUE(run_until([&] { return find(kind, label) != nullptr; })) << label;
        settle();  // a new window takes a few frames to find its size and place
        ASSERT_TRUE(find(kind, label)) << label;
        click(find(kind, label)->rect.center());
    };
    const auto keys = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"xdotool", "windowfocus", "--sync", xid});
        ASSERT_EQ(run(std::move(args)).status, 0);
    };
    const auto export_to = [&](const std::filesystem::path& file) {
        { std::ofstream(dir_ / "answer") << file.native() << "\n"; }
        auto& st = window_.dialog_state.export_;
        st.height = 720;  // quick: 720p at 30 fps without motion blur
        st.fps = 30;
        st.motion_blur = false;
        keys({"key", "ctrl+e"});
        ASSERT_TRUE(run_until([&] { return find(ProbeKind::Button, "Cancel") != nullptr; }));
        click_control(ProbeKind::Button, "Export");
        // The export renders on the GPU worker: minutes on a loaded machine.
        ASSERT_TRUE(run_until([&] { return find(ProbeKind::Button, "Done") != nullptr; }, 180s))
            << "open " << window_.dialog_state.export_.open << ", asking "
            << window_.dialog_state.export_.save_pending << ", running "
            << (window_.dialog_state.export_.job != nullptr) << ", exists "
            << std::filesystem::exists(file);
        click_control(ProbeKind::Button, "Done");
        ASSERT_TRUE(run_until([&] { return !window_.dialog_state.export_.visible(); }));
    };

    const auto before = dir_ / "before.mp4", after = dir_ / "after.mp4";
    ASSERT_NO_FATAL_FAILURE(export_to(before));

    // The camera tab: no layout block, so "Size" sets the whole video's bubble.
    // (The tab rail is the frame's own, tested with it: the tabs are set here.)
    window_.panel_state.tab = orvelle_editor::SideTab::Camera;
    ASSERT_TRUE(run_until([&] { return find(ProbeKind::Slider, "Size") != nullptr; }));
    const orvelle_ui::Rect rail = find(ProbeKind::Slider, "Size")->rect;
    const auto on_rail = [&](double v) {  // the knob's travel is the rail less 7 at each end
        return ImVec2{rail.min.x + 7 + static_cast<float>((v - 0.1) / 0.5) * (rail.width() - 14),
                      rail.center().y};
    };
    const double size_before = editor_->project.config.camera.size_ratio;
    auto drag = at(on_rail(size_before));
    drag.insert(drag.end(), {"mousedown", "1"});
    ASSERT_EQ(run(drag).status, 0);
    settle();
    auto move = at(on_rail(0.5));
    move.insert(move.end(), {"mouseup", "1"});
    ASSERT_EQ(run(move).status, 0);
    // The pointer lands on whole pixels: 0.5 give or take a step.
    ASSERT_TRUE(run_until([&] {
        return std::abs(editor_->project.config.camera.size_ratio - 0.5) < 0.015;
    })) << editor_->project.config.camera.size_ratio;
    EXPECT_EQ(editor_->last_edit_key, "cam-size");

    // The annotate tab: a text annotation at the playhead.
    editor_->seek(0);
    window_.panel_state.tab = orvelle_editor::SideTab::Annotate;
    ASSERT_TRUE(run_until([&] {
        for (const auto& e : probe.entries())
            if (e.kind == ProbeKind::Tile && e.label == "add" && e.value == "0") {
                click(e.rect.center());
                return true;
            }
        return false;
    }));
    ASSERT_TRUE(run_until([&] { return editor_->project.scene.annotations.size() == 2; }));
    click_control(ProbeKind::Label, "Text field");
    keys({"key", "ctrl+a", "BackSpace", "type", "--delay", "30", "Hello"});
    ASSERT_TRUE(run_until([&] {
        return editor_->project.scene.annotations.back().text == "Hello";
    })) << editor_->project.scene.annotations.back().text;
    // A click beside the field ends its editing, so keys reach the editor again.
    click_control(ProbeKind::Heading, "Annotate");
    EXPECT_EQ(editor_->project.scene.annotations.back().text, "Hello");
    const auto note = editor_->project.scene.annotations.back();

    ASSERT_NO_FATAL_FAILURE(export_to(after));
    probe_ = nullptr;
    ::setenv("PATH", old_path.c_str(), 1);

    // Both files read back; the frames after 1 s compared.
    for (const auto& file : {before, after}) {
        const auto probed =
            run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                 "stream=codec_name,width,height", "-of", "csv=p=0", file.native()});
        EXPECT_EQ(probed.out, "h264,1280,720\n") << file;
    }
    const auto frame_at_1s = [&](const std::filesystem::path& file) {
        return run({"ffmpeg", "-v", "error", "-ss", "1.1", "-i", file.native(), "-frames:v", "1",
                    "-f", "rawvideo", "-pix_fmt", "rgb24", "-"})
            .out;
    };
    const std::string a = frame_at_1s(before), b = frame_at_1s(after);
    constexpr int W = 1280, H = 720;
    ASSERT_EQ(a.size(), std::size_t{W} * H * 3);
    ASSERT_EQ(b.size(), a.size());
    // The annotation's box (its text grows to the right of x and below y),
    // and the bubble's corner (bottom right, as large as 0.5 of the height
    // plus its padding).
    const auto in_note = [&](int x, int y) {
        return x >= (note.x - 0.02) * W && x <= (note.x + note.w + 0.02) * W &&
               y >= (note.y - 0.04) * H;
    };
    const auto in_bubble = [&](int x, int y) { return x >= W - 0.62 * H && y >= H - 0.62 * H; };
    double note_diff = 0, sq = 0;
    std::size_t note_n = 0, rest_n = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < 3; ++c) {
                const std::size_t i = (static_cast<std::size_t>(y) * W + x) * 3 + c;
                const double d =
                    static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]);
                if (in_note(x, y)) {
                    note_diff += d * d;
                    ++note_n;
                } else if (!in_bubble(x, y)) {
                    sq += d * d;
                    ++rest_n;
                }
            }
    const auto psnr = [](double sum, std::size_t n) {
        const double mse = sum / static_cast<double>(n);
        return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
    };
    const double inside = psnr(note_diff, note_n), outside = psnr(sq, rest_n);
    EXPECT_LT(inside, 30.0);   // the annotation shows in its box
    EXPECT_GT(outside, 35.0);  // and nothing else changed away from the bubble
    std::printf("PSNR in the annotation's box %.1f dB, elsewhere %.1f dB\n", inside, outside);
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
            ASSERT_TRUE(run_until([&] { return window_.title_edit.has_value(); }));
            for (int i = 0; i < 3; ++i)
                frame();
        };
        click_title();
        keys({"type", "--delay", "20", "Other"});
        keys({"key", "Escape"});
        EXPECT_TRUE(run_until([&] { return !window_.title_edit.has_value(); }));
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
        // Held 600 ms from when the window saw the press: on a loaded machine
        // X may deliver it well after xdotool sent it.
        ASSERT_TRUE(run_until([&] { return !space_events_.empty(); }));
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
