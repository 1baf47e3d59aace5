// Exports through the `orvelle` program on the private X server: a package
// opened at start-up, the export dialog opened with Ctrl+E and driven by
// xdotool, a stub `zenity` on PATH that answers the save panel with a chosen
// path, and ffprobe reading what was written.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "demo_package.hpp"
#include "desktop_testing.hpp"
#include "media_check.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_testing/services.hpp"
#include "orvelle_ui/theme.hpp"
#include "orvelle_ui_testing/process.hpp"
// Last: it brings Xlib, whose macros clash with gtest.
#include "program_screen.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvelle_desktop_testing::ask_to_close;
using orvelle_desktop_testing::eventually;
using orvelle_desktop_testing::Program;
using orvelle_desktop_testing::shows;
using orvelle_ui_testing::run;

class ExportProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        ORVELLE_NEEDS_SERVICE(xvfb);
        ORVELLE_NEEDS_DEV_HOOKS();
        // 2.5 s of 640 x 360 at 30 fps with a stereo sound track.
        orvelle_core::project::Media media;
        ASSERT_NO_FATAL_FAILURE(
            orvelle_desktop_testing::make_demo_package("export",
                                                       {.width = 640,
                                                        .height = 360,
                                                        .fps = 30,
                                                        .frames = 75,
                                                        .kbps = 800,
                                                        .audio = {{.channels = 2}}},
                                                       home, package, media));
        out = home / "out";
        fs::create_directories(out);
        fs::create_directories(home / "bin");
        media.has_system_audio = true;
        media.system_track = 0;
        const auto project = orvelle_core::project::Project::from_recording("Demo", media);
        ASSERT_TRUE(orvelle_engine::package::Package(package).save_project(project).has_value());
        // The save panel's stand-in: its arguments kept, the answer printed.
        answer = home / "zenity-answer";
        orvelle_desktop_testing::stub_zenity(home / "bin", home / "zenity-args", answer);
    }
    void TearDown() override { fs::remove_all(home); }

    // The program with the package open in its editor, and that window's id.
    Program start() { return orvelle_desktop_testing::open_package(home, package); }

    static std::string window(const Program& program, const std::string& name) {
        return orvelle_desktop_testing::window_of(program, name);
    }

    // Ctrl+E in the editor window; the form shows with MP4 selected.
    void open_dialog(const Program& program) {
        const std::string xid = window(program, "^Demo");
        ASSERT_FALSE(xid.empty()) << program.errors();
        ASSERT_EQ(run({"xdotool", "windowfocus", "--sync", xid, "key", "ctrl+e"}).status, 0);
        ASSERT_TRUE(eventually(
            [&] {
                return shows({770, 287}, orvelle_ui::theme::PRIMARY);
            },
            20s))
            << program.errors();
    }

    static void click(ImVec2 at) { ASSERT_TRUE(orvelle_desktop_testing::click(at)); }
    // Clicks a cell at `at`, then waits until `selected` shows the selected fill.
    static void choose(ImVec2 at, ImVec2 selected) {
        click(at);
        ASSERT_TRUE(eventually([&] { return shows(selected, orvelle_ui::theme::PRIMARY); }, 20s));
    }

    // WebM at 720p and 30 fps chosen in the dialog, and Export clicked.
    void export_webm(const Program& program) {
        ASSERT_NO_FATAL_FAILURE(open_dialog(program));
        ASSERT_NO_FATAL_FAILURE(choose({839, 287}, {818, 329}));  // WebM
        ASSERT_NO_FATAL_FAILURE(choose({729, 371}, {712, 371}));  // 720p
        ASSERT_NO_FATAL_FAILURE(choose({851, 413}, {840, 413}));  // 30 fps
        click({879, 611});                                        // Export
    }

    // The WebM export, started; returns once the dialog's progress bar has
    // passed 10 %. (The file being written has no name until it is complete.)
    void start_webm_export(const Program& program) {
        ASSERT_NO_FATAL_FAILURE(export_webm(program));
        // The bar runs from x 529 to 911 at y 449.
        ASSERT_TRUE(eventually(
            [&] {
                return shows({567, 449}, orvelle_ui::theme::ACCENT);
            },
            60s))
            << program.errors();
    }

    // The names in the output folder, sorted.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(out, ec))
            names.push_back(e.path().filename().native());
        std::ranges::sort(names);
        return names;
    }

    static double duration(const std::string& file) {
        const auto format = orvelle_engine_test::probe(file, "", "format=duration");
        return format.empty() ? 0.0 : std::atof(format[0].at("duration").c_str());
    }

    fs::path home, package, out, answer;
    // The result view's "Done" (primary) once an export has ended.
    const ImVec2 done_button{900, 507};
};

// WebM at 720p (and 30 fps, half the work): VP9 at 1280 x 720 with Opus
// sound, the project's length within one frame; the save panel was asked for "Demo.webm" beside the
// package with one filter.
TEST_F(ExportProgram, WebmAt720p) {
    std::ofstream(answer) << (out / "Demo.webm").native() << "\n";
    Program program = start();
    ASSERT_NO_FATAL_FAILURE(export_webm(program));
    ASSERT_TRUE(eventually([&] { return files() == std::vector<std::string>{"Demo.webm"}; }, 120s))
        << program.errors();
    EXPECT_NE(orvelle_desktop_testing::read_file(home / "zenity-args")
                  .find("--save\n--confirm-overwrite\n--title=Export\n--filename=" +
                        (home / "Demo.webm").native() + "\n--file-filter=WEBM | *.webm\n"),
              std::string::npos)
        << orvelle_desktop_testing::read_file(home / "zenity-args");
    const std::string file = (out / "Demo.webm").native();
    const auto video = orvelle_engine_test::probe(file, "v:0", "stream=codec_name,width,height");
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0].at("codec_name"), "vp9");
    EXPECT_EQ(video[0].at("width"), "1280");
    EXPECT_EQ(video[0].at("height"), "720");
    const auto audio = orvelle_engine_test::probe(file, "a:0", "stream=codec_name");
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].at("codec_name"), "opus");
    EXPECT_NEAR(duration(file), 2.5, 1.0 / 30 + 0.001);  // a frame at 30
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(30s), 0) << program.errors();
}

// A project.json whose clip ends at 1e300 ms (damaged or hand-edited)
// exports the 2.5 s recording, not a timeline as long as that number; the
// dialog then shows its "Done" without further input.
TEST_F(ExportProgram, AClipEndingFarPastTheRecordingExportsTheRecording) {
    const orvelle_engine::package::Package pkg(package);
    auto project = pkg.load_project().value();
    project.scene.slices.edit()[0].source_end_ms = 1e300;
    ASSERT_TRUE(pkg.save_project(project).has_value());
    std::ofstream(answer) << (out / "Demo.webm").native() << "\n";
    Program program = start();
    ASSERT_NO_FATAL_FAILURE(export_webm(program));
    ASSERT_TRUE(eventually([&] { return files() == std::vector<std::string>{"Demo.webm"}; }, 120s))
        << program.errors();
    EXPECT_NEAR(duration((out / "Demo.webm").native()), 2.5, 1.0 / 30 + 0.001);
    EXPECT_TRUE(eventually([&] { return shows(done_button, orvelle_ui::theme::PRIMARY); }, 20s))
        << program.errors();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(30s), 0) << program.errors();
}

// MP4 at 1080p (30 fps) compressed with "Smallest": only "Demo
// compressed.mp4" is left, 720 lines high (the full-size render was a
// temporary file).
TEST_F(ExportProgram, Mp4CompressedSmallest) {
    std::ofstream(answer) << (out / "Demo.mp4").native() << "\n";
    Program program = start();
    ASSERT_NO_FATAL_FAILURE(open_dialog(program));
    ASSERT_NO_FATAL_FAILURE(choose({893, 539}, {715, 527}));  // "Compress after export"
    ASSERT_NO_FATAL_FAILURE(choose({875, 527}, {850, 527}));  // Smallest
    ASSERT_NO_FATAL_FAILURE(choose({851, 317}, {840, 317}));  // 30 fps
    click({879, 707});                                        // Export
    ASSERT_TRUE(eventually(
        [&] { return files() == std::vector<std::string>{"Demo compressed.mp4"}; }, 120s))
        << program.errors();
    const auto video = orvelle_engine_test::probe((out / "Demo compressed.mp4").native(), "v:0",
                                                  "stream=codec_name,width,height");
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0].at("codec_name"), "h264");
    EXPECT_EQ(video[0].at("width"), "1280");
    EXPECT_EQ(video[0].at("height"), "720");
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(30s), 0) << program.errors();
}

// SIGTERM in the middle of an export over an earlier file: the program ends
// within 10 s with status 0, the earlier file is as it was, and nothing
// half-written is left.
TEST_F(ExportProgram, SigtermDuringAnExportKeepsTheEarlierFile) {
    const fs::path chosen = out / "Demo.webm";
    std::ofstream(chosen) << "an earlier export";
    std::ofstream(answer) << chosen.native() << "\n";
    Program program = start();
    ASSERT_NO_FATAL_FAILURE(start_webm_export(program));
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(10s), 0) << program.errors();
    ASSERT_EQ(program.wait(60s), 0) << program.errors();
    EXPECT_TRUE(orvelle_desktop_testing::read_file(chosen) == "an earlier export")
        << program.errors();
    EXPECT_EQ(files(), std::vector<std::string>{"Demo.webm"});
}

// The centre of window `xid` on the screen (none when it has no geometry).
std::optional<ImVec2> centre_of(const std::string& xid) {
    const std::string g = run({"xdotool", "getwindowgeometry", "--shell", xid}).out;
    const auto value = [&](const std::string& key) {
        const auto at = g.find(key + "=");
        return at == std::string::npos ? -1.0f : std::stof(g.substr(at + key.size() + 1));
    };
    if (value("WIDTH") < 0 || value("X") < 0)
        return std::nullopt;
    return ImVec2{value("X") + value("WIDTH") / 2, value("Y") + value("HEIGHT") / 2};
}

// Quitting during an export: the program waits in its "Finishing export"
// window, shown over the middle of the editor, then ends with status 0 and
// a complete file.
TEST_F(ExportProgram, QuittingWaitsForTheExport) {
    std::ofstream(answer) << (out / "Demo.webm").native() << "\n";
    Program program = start();
    ASSERT_NO_FATAL_FAILURE(start_webm_export(program));
    const auto editor = centre_of(window(program, "^Demo"));
    ASSERT_TRUE(editor);
    ask_to_close(window(program, "^Orvelle$"));
    const std::string finishing = window(program, "^Finishing export$");
    EXPECT_FALSE(finishing.empty()) << program.errors();
    const auto shown = centre_of(finishing);
    ASSERT_TRUE(shown);
    EXPECT_NEAR(shown->x, editor->x, 2);
    EXPECT_NEAR(shown->y, editor->y, 2);
    ASSERT_EQ(program.wait(120s), 0) << program.errors();
    EXPECT_EQ(files(), std::vector<std::string>{"Demo.webm"});
    EXPECT_NEAR(duration((out / "Demo.webm").native()), 2.5, 1.0 / 30 + 0.001);  // a frame at 30
}

// "Stop and quit" in that window: the export stops and the program ends at
// once with status 0, leaving nothing behind.
TEST_F(ExportProgram, StopAndQuitEndsTheExport) {
    std::ofstream(answer) << (out / "Demo.webm").native() << "\n";
    Program program = start();
    ASSERT_NO_FATAL_FAILURE(start_webm_export(program));
    ask_to_close(window(program, "^Orvelle$"));
    const std::string finishing = window(program, "^Finishing export$");
    ASSERT_FALSE(finishing.empty()) << program.errors();
    // The button sits at the window's bottom right.
    EXPECT_TRUE(eventually(
        [&] {
            run({"xdotool", "mousemove", "--window", finishing, "280", "97", "click", "1"});
            return program.wait(200ms).has_value();
        },
        20s));
    EXPECT_EQ(program.wait(10s), 0) << program.errors();
    EXPECT_EQ(files(), std::vector<std::string>{});
}

}  // namespace
