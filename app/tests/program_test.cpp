// The `orvelle` program itself on the private X server (development build):
// the screenshot hook with and without a compositing manager, where the bar
// sits, SIGTERM at rest and in the middle of a recording, the editor of a
// package opened at start-up, driven by keys, and its recording compressed
// through the compressor window.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop_testing.hpp"
#include "orvelle_core/input/input_log.hpp"
#include "orvelle_dialogs/compressor.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_testing/services.hpp"
#include "orvelle_testing/temp_dir.hpp"
#include "orvelle_ui/image.hpp"
#include "orvelle_ui/theme.hpp"
#include "orvelle_ui_testing/harness.hpp"
#include "orvelle_ui_testing/process.hpp"
#include "preview_package.hpp"
#include "private_x.hpp"
#include "program_runner.hpp"

// Last: it brings Xlib, whose macros (None, Bool, Status) clash with gtest.
#include "program_screen.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvelle_desktop_testing::eventually;
using orvelle_desktop_testing::Program;

class ProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ORVELLE_NEEDS_SERVICE(xvfb);
        ORVELLE_NEEDS_DEV_HOOKS();
        home = orvelle_testing::make_temp_dir("program");
        ASSERT_FALSE(home.empty());
        // The pointer away from where the bar comes, whose hover texts would
        // make it taller.
        ASSERT_EQ(orvelle_ui_testing::run({"xdotool", "mousemove", "0", "0"}).status, 0);
    }
    void TearDown() override { fs::remove_all(home); }

    // The bar's window of `program` as "x y w h", once xdotool finds it.
    std::string bar_geometry(const Program& program) {
        std::string found;
        eventually(
            [&] {
                auto r = orvelle_ui_testing::run({"sh", "-c",
                                                  "for w in $(xdotool search --all --pid " +
                                                      std::to_string(program.pid()) +
                                                      " --name '^Orvelle$'); do "
                                                      "eval $(xdotool getwindowgeometry --shell "
                                                      "$w); echo $X $Y $WIDTH $HEIGHT; done"});
                found = r.out.substr(0, r.out.find('\n'));
                return !found.empty();
            },
            20s);
        return found;
    }

    // Takes the screenshot of the bar after 5 frames; checks the file.
    void shot(bool compositor) {
        const fs::path png = home / "shot.png";
        Program program(home, {{"ORVELLE_SHOT", png.native()}, {"ORVELLE_SHOT_FRAMES", "5"}});
        ASSERT_TRUE(program.started());
        ASSERT_EQ(program.wait(60s), 0) << program.errors();
        auto image = orvelle_ui::read_png(png);
        ASSERT_TRUE(image) << image.error();
        ASSERT_EQ(image->width, 1260);
        ASSERT_EQ(image->height, 76);
        const std::uint8_t* record = image->pixel(1200, 22);  // inside the Record button
        const auto primary = orvelle_ui::theme::PRIMARY;
        EXPECT_NEAR(record[0], primary.r, 2);
        EXPECT_NEAR(record[1], primary.g, 2);
        EXPECT_NEAR(record[2], primary.b, 2);
        if (compositor) {
            EXPECT_EQ(image->pixel(0, 0)[3], 0);
        }
        // No temporary file is left beside the picture.
        for (const auto& e : fs::directory_iterator(home))
            EXPECT_FALSE(e.path().filename().native().starts_with(".shot.png"))
                << e.path().native();
    }

    // Starts xcompmgr and waits until it owns the compositing selection.
    static std::unique_ptr<orvelle_ui_testing::Child> compositor() {
        auto xcompmgr = orvelle_desktop_testing::start_compositor();
        EXPECT_TRUE(xcompmgr) << "xcompmgr did not start";
        return xcompmgr;
    }
    // Whether `program` shows a window named `name` (a regular expression).
    static bool shows(const Program& program, const std::string& name) {
        return !orvelle_ui_testing::run({"xdotool", "search", "--all", "--onlyvisible", "--pid",
                                         std::to_string(program.pid()), "--name", name})
                    .out.empty();
    }

    fs::path home;
};

TEST_F(ProgramTest, ScreenshotOfTheBarWithoutACompositor) {
    shot(false);
}

TEST_F(ProgramTest, ScreenshotOfTheBarWithACompositorIsTransparentInTheCorner) {
    const auto xcompmgr = compositor();
    shot(true);
}

TEST_F(ProgramTest, AnExistingTargetThatIsNotAFileIsRefused) {
    fs::create_directory(home / "shot.png");
    Program program(home,
                    {{"ORVELLE_SHOT", (home / "shot.png").native()}, {"ORVELLE_SHOT_FRAMES", "1"}});
    ASSERT_EQ(program.wait(60s), 0);
    EXPECT_TRUE(fs::is_directory(home / "shot.png"));
    EXPECT_NE(program.errors().find("is not a regular file"), std::string::npos)
        << program.errors();
}

TEST_F(ProgramTest, TheBarSitsCentredAboveTheBottomAndSigtermEndsTheRun) {
    Program program(home, {});
    ASSERT_TRUE(program.started());
    // Home is known once the displays are listed (a moment after the first frame).
    std::string geometry;
    EXPECT_TRUE(eventually(
        [&] {
            geometry = bar_geometry(program);
            return geometry == "330 914 1260 76";
        },
        20s))
        << geometry;
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(30s), 0) << program.errors();
    EXPECT_TRUE(fs::exists(home / "data/Orvelle/settings.json"));
}

// The overlay window of the frame drawn around what is recorded is there,
// hidden, by the time the bar shows: neither the first area picked nor the
// first Record waits for a new window to be made.
TEST_F(ProgramTest, TheFrameWindowIsMadeBeforeTheBarShows) {
    Program program(home, {});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(eventually([&] { return shows(program, "^Orvelle$"); }, 20s));
    EXPECT_FALSE(orvelle_ui_testing::run({"xdotool", "search", "--all", "--pid",
                                          std::to_string(program.pid()), "--name", "^frame$"})
                     .out.empty());
    EXPECT_FALSE(shows(program, "^frame$"));
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(30s), 0) << program.errors();
}

TEST_F(ProgramTest, EscapeCancelsTheAreaPickerUnderACompositor) {
    const auto xcompmgr = compositor();
    Program program(home, {});
    ASSERT_TRUE(eventually([&] { return bar_geometry(program) == "330 914 1260 76"; }, 20s));
    // The Area segment of the idle bar.
    ASSERT_EQ(orvelle_ui_testing::run({"xdotool", "mousemove", "595", "961", "click", "1"}).status,
              0);
    ASSERT_TRUE(eventually([&] { return shows(program, "^Select area$"); }, 20s));
    ASSERT_EQ(orvelle_ui_testing::run({"xdotool", "key", "Escape"}).status, 0);
    EXPECT_TRUE(eventually([&] { return !shows(program, "^Select area$"); }, 20s));
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(30s), 0) << program.errors();
}

// The first package in `recordings` for which `holds` is true, once there
// is one (at most 60 s); empty when none came.
template <typename Holds>
fs::path package_where(const fs::path& recordings, Holds holds) {
    fs::path package;
    eventually(
        [&] {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(recordings, ec))
                if (holds(e.path())) {
                    package = e.path();
                    return true;
                }
            return false;
        },
        60s);
    return package;
}

// Stops the recording with the hot key; the package it saved in
// `recordings` (its project written), or empty when none came in 60 s.
fs::path stop_with_hot_key(const fs::path& recordings) {
    if (orvelle_ui_testing::run({"xdotool", "key", "--clearmodifiers", "shift+super+r"}).status !=
        0)
        return {};
    return package_where(recordings,
                         [](const fs::path& p) { return fs::exists(p / "project.json"); });
}

// The screen's rectangle as a picture among the test's artefacts.
void save_screen(const std::string& name, int x, int y, int width, int height) {
    const auto pixels = orvelle_desktop_testing::screen_pixels(x, y, width, height);
    orvelle_ui::Image image{width, height, {}};
    for (const unsigned long p : pixels)
        image.rgba.insert(image.rgba.end(),
                          {std::uint8_t(p >> 16), std::uint8_t(p >> 8), std::uint8_t(p), 255});
    if (!pixels.empty())
        (void)orvelle_ui::write_png(orvelle_ui_testing::artefact_path(name), image);
}

// The camera is on in the settings (as Camera mode leaves it) but none is
// plugged in: Record on the bar starts a Display recording without waiting
// for a camera, the recording bar says so beside its timer, and the
// package holds no camera file.
TEST_F(ProgramTest, RecordWithTheCameraOnButNoneFoundRecordsWithoutIt) {
    ORVELLE_NEEDS_SERVICE(pulse);
    for (const auto& e : fs::directory_iterator("/dev"))
        if (e.path().filename().native().starts_with("video"))
            GTEST_SKIP() << "a camera device is present: " << e.path().native();
    fs::create_directories(home / "data/Orvelle");
    { std::ofstream(home / "data/Orvelle/settings.json") << R"({"camera":true,"mode":"display"})"; }
    const fs::path recordings = home / "recordings";
    Program program(home, {{"ORVELLE_RECORDINGS_DIR", recordings.native()}});
    ASSERT_TRUE(eventually([&] { return bar_geometry(program) == "330 914 1260 76"; }, 20s));
    save_screen("no_camera_idle.png", 330, 914, 1260, 76);
    // Record, at the bar's right end: not held up by a camera being opened.
    ASSERT_TRUE(orvelle_desktop_testing::click({1540, 952}));
    std::string geometry;
    // Recording, in a bar wider by the note "No camera found".
    EXPECT_TRUE(eventually(
        [&] {
            geometry = bar_geometry(program);
            return geometry.ends_with(" 490 60");
        },
        60s))
        << geometry << program.errors();
    save_screen("no_camera_recording.png", std::stoi(geometry.substr(0, geometry.find(' '))),
                914 + 16, 490, 60);
    const fs::path package = stop_with_hot_key(recordings);
    ASSERT_FALSE(package.empty()) << program.errors();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(30s), 0) << program.errors();
    EXPECT_FALSE(fs::exists(package / "camera.mp4"));
    EXPECT_EQ(program.errors().find("camera not recorded"), std::string::npos) << program.errors();
}

// System sound is on (as it is by default) but no sound server answers:
// Record still records, without the sound, the recording bar says why
// beside its timer (a longer note than the camera's, in a wider bar), and
// "screen.mp4" has no sound track.
TEST_F(ProgramTest, RecordWithoutASoundServerRecordsWithoutSound) {
    fs::create_directories(home / "data/Orvelle");
    { std::ofstream(home / "data/Orvelle/settings.json") << R"({"mode":"display"})"; }
    const fs::path recordings = home / "recordings";
    Program program(home, {{"ORVELLE_RECORDINGS_DIR", recordings.native()},
                           {"PULSE_SERVER", "unix:/nonexistent/native"}});
    ASSERT_TRUE(eventually([&] { return bar_geometry(program) == "330 914 1260 76"; }, 20s));
    ASSERT_TRUE(orvelle_desktop_testing::click({1540, 952}));
    std::string geometry;
    int width = 0;
    EXPECT_TRUE(eventually(
        [&] {
            geometry = bar_geometry(program);
            int x = 0, y = 0, height = 0;
            width = 0;
            std::istringstream(geometry) >> x >> y >> width >> height;
            return height == 60 && width > 340 + 150;
        },
        60s))
        << geometry << program.errors();
    save_screen("no_sound_server_recording.png", std::stoi(geometry.substr(0, geometry.find(' '))),
                914 + 16, width, 60);
    const fs::path package = stop_with_hot_key(recordings);
    ASSERT_FALSE(package.empty()) << program.errors();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(30s), 0) << program.errors();
    EXPECT_NE(program.errors().find("system audio not recorded: no sound server found"),
              std::string::npos)
        << program.errors();
    const auto tracks = [&](const char* kind) {
        return orvelle_ui_testing::run({"ffprobe", "-v", "error", "-select_streams", kind,
                                        "-show_entries", "stream=codec_type", "-of", "csv=p=0",
                                        (package / "screen.mp4").native()})
            .out;
    };
    EXPECT_EQ(tracks("v"), "video\n");
    EXPECT_EQ(tracks("a"), "");
    const auto project = orvelle_engine::package::Package(package).load_project();
    ASSERT_TRUE(project) << project.error();
    EXPECT_FALSE(project->media.has_system_audio);
    EXPECT_EQ(project->media.system_track, std::nullopt);
}

// The bar's hover text gets room above the bar, and a quick click on
// another chip while a menu is open opens that chip's menu (the press closes
// the open one; the release still finds the chip it was made on).
TEST_F(ProgramTest, HoverTextsAboveTheBarAndAQuickClickOnAnotherChip) {
    Program program(home, {});
    // Whether the bar's window comes to stand at `want` ("x y w h"), said when not.
    const auto becomes = [&](const std::string& want) {
        std::string seen;
        const bool ok = eventually([&] { return (seen = bar_geometry(program)) == want; }, 20s);
        EXPECT_TRUE(ok) << seen << " for " << want;
        return ok;
    };
    // Whether the screen shows something other than black at every point.
    const auto drawn = [](std::initializer_list<std::pair<int, int>> points) {
        return std::ranges::all_of(points, [](auto p) {
            return orvelle_desktop_testing::screen_pixels(p.first, p.second, 1, 1) !=
                   std::vector<unsigned long>{0};
        });
    };
    ASSERT_TRUE(becomes("330 914 1260 76"));
    const ImVec2 quality{1160, 961}, projects{1275, 961};  // the chips' centres on the screen
    ASSERT_EQ(orvelle_ui_testing::run({"xdotool", "mousemove", "1160", "961"}).status, 0);
    becomes("330 864 1260 126");  // 50 taller, above the bar
    // Drawn anew at that size: the bar at the bottom, the hover text above it.
    EXPECT_TRUE(eventually([&] { return drawn({{1160, 961}, {1160, 895}}); }, 20s));
    save_screen("hover_text.png", 330, 864, 1260, 126);
    ASSERT_EQ(orvelle_ui_testing::run({"xdotool", "mousemove", "100", "100"}).status, 0);
    becomes("330 914 1260 76");

    ASSERT_TRUE(orvelle_desktop_testing::click(projects));
    becomes("330 714 1260 276");  // the projects menu: 25 + 34 + 25 + 52 + 34 of rows
    ASSERT_TRUE(orvelle_desktop_testing::click(quality));
    becomes("330 584 1260 406");  // the quality menu, its rows held to 300
    EXPECT_TRUE(eventually([&] { return drawn({{700, 985}, {1200, 600}}); }, 20s));
    save_screen("quality_menu.png", 330, 584, 1260, 406);
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(30s), 0) << program.errors();
}

// Ten clicks made with xdotool during a recording started with the hot key
// are in "input.json", in order, each within a frame (30 fps) of when it was
// made, measured from the first.
TEST_F(ProgramTest, TenClicksDuringARecordingAreLoggedInOrderAndOnTime) {
    ORVELLE_NEEDS_SERVICE(pulse);
    using Clock = std::chrono::steady_clock;
    using orvelle_ui_testing::run;
    const fs::path recordings = home / "recordings";
    Program program(home, {{"ORVELLE_RECORDINGS_DIR", recordings.native()}});
    ASSERT_TRUE(eventually([&] { return bar_geometry(program) == "330 914 1260 76"; }, 20s));
    ASSERT_EQ(run({"xdotool", "key", "--clearmodifiers", "shift+super+r"}).status, 0);
    // Recording: the bar has its recording size.
    ASSERT_TRUE(eventually([&] { return bar_geometry(program).ends_with(" 340 60"); }, 60s))
        << program.errors();
    // Each click's moment lies between the start and the end of its xdotool run.
    std::vector<std::pair<Clock::time_point, Clock::time_point>> made;
    for (int i = 0; i < 10; ++i) {
        const auto before = Clock::now();
        ASSERT_EQ(
            run({"xdotool", "mousemove", std::to_string(100 + 40 * i), "200", "click", "1"}).status,
            0);
        made.emplace_back(before, Clock::now());
    }
    const fs::path package = stop_with_hot_key(recordings);
    ASSERT_FALSE(package.empty()) << program.errors();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(30s), 0) << program.errors();

    std::ifstream in(package / "input.json");
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto log = orvelle_core::input::InputLog::deserialize(bytes);
    ASSERT_TRUE(log) << "input.json unreadable";
    std::vector<orvelle_core::input::ClickEvent> presses;
    for (const auto& c : log->clicks)
        if (c.down && c.button == orvelle_core::input::Button::Left)
            presses.push_back(c);
    ASSERT_EQ(presses.size(), 10u);
    const double frame_ms = 1000.0 / 30;
    const auto ms = [](Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count();
    };
    for (size_t i = 0; i < presses.size(); ++i) {
        SCOPED_TRACE(i);
        if (i > 0) {
            EXPECT_GT(presses[i].x, presses[i - 1].x);  // in the order made
            EXPECT_GE(presses[i].t, presses[i - 1].t);
        }
        const double logged = presses[i].t - presses[0].t;
        EXPECT_GE(logged, ms(made[i].first - made[0].second) - frame_ms);
        EXPECT_LE(logged, ms(made[i].second - made[0].first) + frame_ms);
    }
}

TEST_F(ProgramTest, AFailedAutoRecordingEndsWithAFailureStatus) {
    // The recordings folder cannot be made: a file stands in its way.
    const fs::path blocked = home / "blocked";
    { std::ofstream(blocked) << "x"; }
    Program program(home, {{"ORVELLE_AUTORECORD", "1"},
                           {"ORVELLE_RECORDINGS_DIR", (blocked / "recordings").native()}});
    ASSERT_EQ(program.wait(60s), 1) << program.errors();
    EXPECT_NE(program.errors().find("[autorecord] error: "), std::string::npos) << program.errors();
}

TEST_F(ProgramTest, SigtermDuringARecordingLeavesACompleteReadablePackage) {
    ORVELLE_NEEDS_SERVICE(pulse);
    const fs::path recordings = home / "recordings";
    Program program(
        home, {{"ORVELLE_AUTORECORD", "120"}, {"ORVELLE_RECORDINGS_DIR", recordings.native()}});
    ASSERT_TRUE(program.started());
    // Recording: the screen video has grown past its header.
    const fs::path package = package_where(recordings, [](const fs::path& p) {
        std::error_code ec;
        const auto size = fs::file_size(p / "screen.mp4", ec);
        return !ec && size > 20'000;
    });
    ASSERT_FALSE(package.empty()) << program.errors();
    program.signal(SIGTERM);
    ASSERT_EQ(program.wait(60s), 0) << program.errors();
    EXPECT_NE(program.errors().find("[autorecord] finished: "), std::string::npos)
        << program.errors();
    EXPECT_TRUE(fs::exists(package / "project.json"));
    EXPECT_TRUE(fs::exists(package / "input.json"));
    const auto decoded = orvelle_ui_testing::run(
        {"sh", "-c",
         "ffmpeg -v error -xerror -i '" + (package / "screen.mp4").native() + "' -f null - 2>&1"});
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.out, "");
}

// What the program shows on `x`: the ids of its visible windows named like
// `name` (a regular expression).
std::string windows_on(const orvelle_engine_test::PrivateX& x, const Program& program,
                       const std::string& name) {
    return orvelle_ui_testing::run({"env", "DISPLAY=" + x.display(), "xdotool", "search", "--all",
                                    "--onlyvisible", "--pid", std::to_string(program.pid()),
                                    "--name", name})
        .out;
}

// The names of the entries in `folder`.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// What the program runs with once its X server is gone: the GL driver it
// loaded keeps, and never frees, what it held for a server that went away
// (allocations of the unloaded driver, none of ours), so the leak check is
// left out of these runs; every other sanitizer check stays.
const std::pair<const std::string, std::string> no_leak_check{"ASAN_OPTIONS",
                                                              "detect_leaks=0:abort_on_error=1"};

// The X server dies 2 s into a recording made with the hot key: the windows
// go, the recording is stopped and saved as on SIGTERM, and the program
// exits. The package is whole (its video decodes without a word, nothing
// temporary is left) and opens in the editor of the next run.
TEST_F(ProgramTest, LosingTheDisplayDuringARecordingKeepsAPackageThatOpens) {
    ORVELLE_NEEDS_SERVICE(pulse);
    orvelle_engine_test::PrivateX x("1920x1080x24");
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    const fs::path recordings = home / "recordings";
    Program program(
        home,
        {{"DISPLAY", x.display()}, {"ORVELLE_RECORDINGS_DIR", recordings.native()}, no_leak_check});
    ASSERT_TRUE(program.started());
    // The hot key is taken before the bar first shows.
    ASSERT_TRUE(eventually([&] { return !windows_on(x, program, "^Orvelle$").empty(); }, 60s))
        << program.errors();
    ASSERT_EQ(orvelle_ui_testing::run({"env", "DISPLAY=" + x.display(), "xdotool", "key",
                                       "--clearmodifiers", "shift+super+r"})
                  .status,
              0);
    // After the countdown the screen video grows past its header.
    fs::path package;
    ASSERT_TRUE(eventually(
        [&] {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(recordings, ec))
                if (fs::file_size(e.path() / "screen.mp4", ec) > 20'000 && !ec) {
                    package = e.path();
                    return true;
                }
            return false;
        },
        60s))
        << program.errors();
    std::this_thread::sleep_for(2s);  // the recording's length before the server dies
    x.kill();
    ASSERT_EQ(program.wait(60s), 1) << program.errors();
    EXPECT_NE(program.errors().find("the X display went away"), std::string::npos)
        << program.errors();
    EXPECT_EQ(names_in(package),
              (std::vector<std::string>{"input.json", "project.json", "screen.mp4"}));
    const auto decoded = orvelle_ui_testing::run(
        {"sh", "-c",
         "ffmpeg -v error -xerror -i '" + (package / "screen.mp4").native() + "' -f null - 2>&1"});
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.out, "");
    const auto project = orvelle_engine::package::Package(package).load_project();
    ASSERT_TRUE(project) << project.error();
    EXPECT_GE(project->media.duration_ms, 2000.0);

    // The next run opens it in an editor window of its own.
    orvelle_engine_test::PrivateX again("1920x1080x24");
    ASSERT_FALSE(again.display().empty());
    Program reopened(home, {{"DISPLAY", again.display()}, {"ORVELLE_OPEN", package.native()}});
    EXPECT_TRUE(eventually(
        [&] { return !windows_on(again, reopened, "^" + project->name + "$").empty(); }, 60s))
        << reopened.errors();
    reopened.signal(SIGTERM);
    EXPECT_EQ(reopened.wait(30s), 0) << reopened.errors();
}

// An edit not saved yet when the X server dies is in "project.json"
// afterwards, as after SIGTERM.
TEST_F(ProgramTest, LosingTheDisplayKeepsTheEditorsUnsavedEdits) {
    using orvelle_ui_testing::run;
    orvelle_engine_test::PrivateX x("1920x1080x24");
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    const fs::path folder = home / "pixels.orvelle";
    fs::create_directories(folder);
    ASSERT_NO_FATAL_FAILURE(preview_package::make(folder));
    const auto original = orvelle_engine::package::Package(folder).load_project();
    ASSERT_TRUE(original) << original.error();

    Program program(home, {{"DISPLAY", x.display()},
                           {"ORVELLE_OPEN", folder.native()},
                           {"ORVELLE_SEEK", "500"},
                           no_leak_check});
    ASSERT_TRUE(program.started());
    std::string xid;
    ASSERT_TRUE(eventually(
        [&] {
            const std::string found = windows_on(x, program, "^pixels");
            xid = found.substr(0, found.find('\n'));
            return !xid.empty();
        },
        60s))
        << program.errors();
    const auto on_x = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"env", "DISPLAY=" + x.display()});
        return run(std::move(args));
    };
    ASSERT_EQ(on_x({"xdotool", "windowfocus", "--sync", xid, "key", "z"}).status, 0);
    EXPECT_TRUE(eventually(
        [&] {
            return on_x({"xdotool", "getwindowname", xid}).out == "pixels *\n";
        },
        20s));
    x.kill();
    ASSERT_EQ(program.wait(60s), 1) << program.errors();
    const auto saved = orvelle_engine::package::Package(folder).load_project();
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->scene.zooms.size(), original->scene.zooms.size() + 1);
    for (const auto& name : names_in(folder))
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

// A package opened at start-up, as X delivers keys to the program's editor
// window: S splits and the title gets " *", Ctrl+Z and Ctrl+S write the
// clips back and the mark goes; SIGTERM then ends the run cleanly. (Renaming
// through the title is driven in the editor window's own tests, which can
// wait for the field to take the keyboard.)
TEST_F(ProgramTest, TheEditorSplitsUndoesAndSavesThroughItsWindow) {
    using orvelle_ui_testing::run;
    const fs::path folder = home / "pixels.orvelle";
    fs::create_directories(folder);
    ASSERT_NO_FATAL_FAILURE(preview_package::make(folder));
    const auto original = orvelle_engine::package::Package(folder).load_project();
    ASSERT_TRUE(original) << original.error();

    Program program(home, {{"ORVELLE_OPEN", folder.native()}, {"ORVELLE_SEEK", "500"}});
    ASSERT_TRUE(program.started());
    std::string xid;
    ASSERT_TRUE(eventually(
        [&] {
            const auto found = run({"xdotool", "search", "--all", "--onlyvisible", "--pid",
                                    std::to_string(program.pid()), "--name", "^pixels"});
            xid = found.out.substr(0, found.out.find('\n'));
            return !xid.empty();
        },
        60s))
        << program.errors();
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
    EXPECT_TRUE(eventually([&] { return name() == "pixels"; }, 20s)) << name();

    keys({"key", "s"});
    EXPECT_TRUE(eventually([&] { return name() == "pixels *"; }, 20s)) << name();
    keys({"key", "ctrl+z", "key", "ctrl+s"});
    EXPECT_TRUE(eventually([&] { return name() == "pixels"; }, 20s)) << name();
    const auto written = orvelle_engine::package::Package(folder).load_project();
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->scene.slices, original->scene.slices);

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(30s), 0) << program.errors();
}

// An editor's screen recording handed to the compressor window through the
// editor's raw-files menu ("Raw", then "Open raw video in compressor…"):
// 720p picked with the pointer, the output's name from a stand-in zenity,
// the job run to its end, and "Show in folder" reaching a stand-in file
// manager over D-Bus.
TEST_F(ProgramTest, TheCompressorWindowCompressesTheProjectsRecording) {
    using orvelle_ui_testing::run;
    const fs::path folder = home / "noise.orvelle";
    fs::create_directories(folder);
    // Moving noise with sound, written by ffmpeg: a recording worth compressing.
    const auto made = run({"ffmpeg",
                           "-v",
                           "error",
                           "-f",
                           "lavfi",
                           "-i",
                           "testsrc2=size=1920x1080:rate=30",
                           "-f",
                           "lavfi",
                           "-i",
                           "sine=f=440:sample_rate=48000",
                           "-t",
                           "2",
                           "-vf",
                           "noise=alls=12:allf=t",
                           "-c:v",
                           "libx264",
                           "-preset",
                           "ultrafast",
                           "-b:v",
                           "6M",
                           "-c:a",
                           "libopus",
                           "-b:a",
                           "96k",
                           (folder / "screen.mp4").native()});
    ASSERT_EQ(made.status, 0);
    orvelle_core::project::Media media;
    media.width = 1920;
    media.height = 1080;
    media.bounds = {0, 0, 1920, 1080};
    media.duration_ms = 2000;
    const auto project = orvelle_core::project::Project::from_recording("noise", media);
    ASSERT_TRUE(orvelle_engine::package::Package(folder).save_project(project));

    // The stand-ins: zenity answers the output's name, dbus-send notes its call.
    const fs::path bin = home / "bin", output = home / "out" / "small.mp4";
    fs::create_directories(bin);
    fs::create_directories(output.parent_path());
    const auto script = [&](const std::string& name, const std::string& body) {
        std::ofstream(bin / name) << "#!/bin/sh\n" << body;
        fs::permissions(bin / name, fs::perms::owner_all);
    };
    script("zenity", "printf '%s\\n' \"$@\" > '" + (home / "zenity-args").native() +
                         "'\nprintf '%s\\n' '" + output.native() + "'\n");
    script("dbus-send", "printf '%s\\n' \"$@\" > '" + (home / "dbus").native() + "'\n");

    Program program(home, {{"ORVELLE_OPEN", folder.native()},
                           {"PATH", bin.native() + ":" + std::getenv("PATH")}});
    ASSERT_TRUE(program.started());
    const auto window = [&](const std::string& name) {
        const auto found = run({"xdotool", "search", "--all", "--onlyvisible", "--pid",
                                std::to_string(program.pid()), "--name", name});
        return found.out.substr(0, found.out.find('\n'));
    };
    std::string editor;
    ASSERT_TRUE(eventually(
        [&] {
            editor = window("^noise");
            return !editor.empty();
        },
        60s))
        << program.errors();
    int width = 0;
    ASSERT_TRUE(eventually(
        [&] {
            const std::string geometry =
                run({"xdotool", "getwindowgeometry", "--shell", editor}).out;
            const auto at = geometry.find("WIDTH=");
            if (at != std::string::npos)
                width = std::stoi(geometry.substr(at + 6));
            return width > 0;
        },
        20s));
    // The top bar's right group is laid out from the window's right edge:
    // "Raw" 260 points in, its menu 230 points wide under it, and "Open raw
    // video in compressor…" below "Save raw screen video as…" (no camera
    // here, so no camera row). The window takes the
    // pointer's place once a frame, so each click goes in a call of its own
    // once the click before has shown: the menu opening changes the pixel
    // under its row.
    const std::string item_x = std::to_string(width - 356), item_y = "129";
    const auto pixel = [&] {
        return run({"sh", "-c",
                    "import -window " + editor + " -crop 1x1+" + item_x + "+" + item_y + " txt:-"})
            .out;
    };
    const auto click_at = [&](const std::string& x, const std::string& y) {
        run({"xdotool", "windowraise", editor, "windowfocus", "--sync", editor, "mousemove",
             "--window", editor, x, y, "click", "1"});
    };
    std::string xid;
    ASSERT_TRUE(eventually(
        [&] {
            const std::string closed = pixel();
            click_at(std::to_string(width - 260), "24");
            if (!eventually([&] { return pixel() != closed; }, 3s))
                return false;
            click_at(item_x, item_y);
            return eventually(
                [&] {
                    xid = window("^Compress video$");
                    return !xid.empty();
                },
                3s);
        },
        60s))
        << program.errors();
    // Points in the window (900 x 640): the preset "Fast 720p30" (720p, 30 fps,
    // quality 50), "Compress…" and "Show in folder" at the bottom right. The
    // host feeds each press and release in frames of their own, in order.
    const auto click = [&](std::vector<std::pair<int, int>> points) {
        // Above the editor's window, which opened in the same frame.
        std::vector<std::string> args{"xdotool", "windowraise", xid, "windowfocus", "--sync", xid};
        for (const auto& [x, y] : points)
            args.insert(args.end(), {"mousemove", "--window", xid, std::to_string(x),
                                     std::to_string(y), "click", "1"});
        ASSERT_EQ(run(args).status, 0);
    };
    // The window may show before its first picture: the preset is clicked
    // until its row shows the highlight bar (#6AAEE8 along its left edge).
    const auto highlighted = [&] {
        const auto px = run({"sh", "-c", "import -window " + xid + " -crop 1x1+663+225 txt:-"});
        return px.out.find("srgb(106,174,232)") != std::string::npos;
    };
    ASSERT_TRUE(eventually(
        [&] {
            click({{760, 225}});
            return highlighted();
        },
        30s))
        << program.errors();
    click({{578, 591}});
    // The stand-ins' files exist before their arguments are written in them:
    // each wait is for the last argument.
    ASSERT_TRUE(eventually(
        [&] {
            return orvelle_desktop_testing::read_file(home / "zenity-args").find("--file-filter") !=
                   std::string::npos;
        },
        20s))
        << program.errors();
    const std::string asked = orvelle_desktop_testing::read_file(home / "zenity-args");
    EXPECT_NE(asked.find("--filename=" + (folder / "screen (compressed).mp4").native()),
              std::string::npos)
        << asked;
    EXPECT_NE(asked.find("--file-filter=MP4 | *.mp4"), std::string::npos) << asked;

    // Done once "Show in folder" answers (the click lands on nothing before).
    ASSERT_TRUE(eventually(
        [&] {
            click({{477, 591}});
            return orvelle_desktop_testing::read_file(home / "dbus").find("array:string:file://") !=
                   std::string::npos;
        },
        90s))
        << program.errors();
    EXPECT_NE(orvelle_desktop_testing::read_file(home / "dbus")
                  .find("array:string:file://" + output.native()),
              std::string::npos);

    const auto streams = run({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                              "stream=codec_name,height", "-of", "compact=p=0", output.native()});
    EXPECT_EQ(streams.out, "codec_name=h264|height=720\n");
    const auto duration = [&](const fs::path& file) {
        const auto r = run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                            "default=nw=1:nk=1", file.native()});
        return std::atof(r.out.c_str());
    };
    EXPECT_NEAR(duration(output), duration(folder / "screen.mp4"), 1.0 / 30);

    // The size the window showed for these settings.
    orvelle::compressor::Compressor shown({});
    shown.load(folder / "screen.mp4");
    shown.target_height = 720;
    shown.target_fps = 30;
    shown.quality = 50;
    const auto estimate = shown.estimate();
    ASSERT_TRUE(estimate) << shown.message;
    EXPECT_NEAR(double(fs::file_size(output)), estimate->first, estimate->first * 0.15);

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(30s), 0) << program.errors();
}

}  // namespace
