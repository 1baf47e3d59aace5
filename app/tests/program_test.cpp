// The `orvelle` program itself on the private X server (development build):
// the screenshot hook with and without a compositing manager, where the bar
// sits, SIGTERM at rest and in the middle of a recording, and the editor of a
// package opened at start-up, driven by keys.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_testing.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_testing/services.hpp"
#include "orvelle_ui/image.hpp"
#include "orvelle_ui/theme.hpp"
#include "orvelle_ui_testing/process.hpp"
#include "preview_package.hpp"

// Xlib last: its macros (None, Bool, Status) clash with gtest.
#include <X11/Xlib.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvelle_app_testing::eventually;

// The program running with extra variables, its standard error in a file.
class Program {
  public:
    Program(const fs::path& home, std::map<std::string, std::string> vars) {
        vars.emplace("HOME", home.native());
        vars.emplace("ORVELLE_NO_LIVE", "1");
        vars.emplace("XDG_DATA_HOME", (home / "data").native());
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            if (!vars.contains(entry.substr(0, entry.find('='))))
                env.push_back(entry);
        }
        for (const auto& [k, v] : vars)
            env.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = ORVELLE_PROGRAM;
        char* argv[] = {program.data(), nullptr};
        stderr_file_ = home / "stderr.txt";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, stderr_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv, envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Program() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void signal(int sig) { ::kill(pid_, sig); }
    // The exit status once it ended within `limit` (-1: ended by a signal).
    std::optional<int> wait(std::chrono::milliseconds limit) {
        eventually(
            [&] {
                int st = 0;
                if (::waitpid(pid_, &st, WNOHANG) == pid_)
                    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                return status_.has_value();
            },
            limit);
        return status_;
    }
    std::string errors() const { return orvelle_app_testing::read_file(stderr_file_); }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    fs::path stderr_file_;
};

class ProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ORVELLE_NEEDS_SERVICE(xvfb);
        char pattern[] = "/tmp/orvelle-program-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        home = pattern;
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
        auto xcompmgr =
            std::make_unique<orvelle_ui_testing::Child>(std::vector<std::string>{"xcompmgr"});
        EXPECT_GT(xcompmgr->pid, 0);
        Display* dpy = XOpenDisplay(nullptr);
        EXPECT_NE(dpy, nullptr);
        if (dpy) {
            const Atom cm = XInternAtom(dpy, "_NET_WM_CM_S0", False);
            EXPECT_TRUE(eventually([&] { return XGetSelectionOwner(dpy, cm) != None; }));
            XCloseDisplay(dpy);
        }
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
    fs::path package;
    ASSERT_TRUE(eventually(
        [&] {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(recordings, ec)) {
                const auto size = fs::file_size(e.path() / "screen.mp4", ec);
                if (!ec && size > 20'000) {
                    package = e.path();
                    return true;
                }
            }
            return false;
        },
        60s))
        << program.errors();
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

// The presets menu through the real program: "Vivid" chosen with the
// pointer, "Save Preset", Ctrl+S; the preset file and the project hold
// Vivid's values.
TEST_F(ProgramTest, APresetChosenAndSavedThroughTheWindow) {
    using orvelle_ui_testing::run;
    const fs::path folder = home / "pixels.orvelle";
    fs::create_directories(folder);
    ASSERT_NO_FATAL_FAILURE(preview_package::make(folder));

    Program program(home, {{"ORVELLE_OPEN", folder.native()}});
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
    int width = 0;
    ASSERT_TRUE(eventually(
        [&] {
            const std::string geometry = run({"xdotool", "getwindowgeometry", "--shell", xid}).out;
            const auto at = geometry.find("WIDTH=");
            if (at != std::string::npos)
                width = std::stoi(geometry.substr(at + 6));
            return width > 0;
        },
        20s));
    // The right group is laid out from the window's right edge: the presets
    // button, then the menu's rows below it.
    // The window samples the pointer once a frame: the move, the press and
    // the release each get frames of their own.
    const auto click = [&](int from_right, int y) {
        for (std::vector<std::string> step :
             {std::vector<std::string>{"mousemove", "--window", xid,
                                       std::to_string(width - from_right), std::to_string(y)},
              {"mousedown", "1"},
              {"mouseup", "1"}}) {
            step.insert(step.begin(), "xdotool");
            ASSERT_EQ(run(step).status, 0);
            std::this_thread::sleep_for(400ms);
        }
    };
    // The first frames (the preview starting) are slow on a busy machine:
    // the window is given time to settle before it is clicked.
    EXPECT_TRUE(eventually(
        [&] {
            return run({"xdotool", "getwindowname", xid}).out.starts_with("pixels");
        },
        20s));
    std::this_thread::sleep_for(1500ms);
    const fs::path presets = home / "data" / "Orvelle" / "presets.json";
    click(168, 24);   // "Presets"
    click(312, 127);  // "Vivid"
    EXPECT_TRUE(eventually(
        [&] {
            return run({"xdotool", "getwindowname", xid}).out.starts_with("pixels *");
        },
        20s));
    click(168, 24);
    click(251, 200);  // "Save Preset" (no user presets above it)
    ASSERT_TRUE(eventually([&] { return fs::exists(presets); }, 20s)) << program.errors();
    // A click on the stage closes the menu (and ends the name field's focus);
    // then Ctrl+S, sent again until the project on disk has Vivid's values.
    click(700, 300);
    const auto saved = [&] {
        run({"xdotool", "windowfocus", "--sync", xid, "key", "ctrl+s"});
        std::this_thread::sleep_for(200ms);
        const auto p = orvelle_engine::package::Package(folder).load_project();
        return p && p->config.styles.corner_radius == 24 &&
               p->config.styles.background.kind == "gradient";
    };
    EXPECT_TRUE(eventually(saved, 30s));
    const std::string text = orvelle_app_testing::read_file(presets);
    EXPECT_NE(text.find("\"My preset 1\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"cornerRadius\": 24"), std::string::npos) << text;
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(30s), 0) << program.errors();
}

}  // namespace
