// The `orvelle` program on a desktop as a user meets it, under the openbox
// window manager on the private X server, driven with xdotool: what a
// recording holds where the program's own windows stood, Escape with the
// keyboard focus in another program's window, a second start, and a project
// whose name runs to megabytes.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "demo_package.hpp"
#include "desktop_testing.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_testing/services.hpp"
#include "orvelle_ui/image.hpp"
#include "orvelle_ui_testing/process.hpp"
// Last: it brings Xlib, whose macros clash with gtest.
#include <X11/Xatom.h>

#include "program_screen.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvelle_desktop_testing::eventually;
using orvelle_desktop_testing::Program;
using orvelle_ui_testing::Child;
using orvelle_ui_testing::run;

// The bar's window of `program` as "W x H", once it shows.
std::string bar_size(const Program& program) {
    const std::string xid = orvelle_desktop_testing::window_of(program, "^Orvelle$", 20s);
    if (xid.empty())
        return "";
    const auto info = run({"xwininfo", "-id", xid}).out;
    const auto value = [&](const std::string& key) {
        const auto at = info.find(key);
        return at == std::string::npos ? std::string("?")
                                       : std::to_string(std::atoi(info.c_str() + at + key.size()));
    };
    return value("Width: ") + " x " + value("Height: ");
}

class DesktopProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        ORVELLE_NEEDS_SERVICE(xvfb);
        home = orvelle_testing::make_temp_dir("desktop-program");
        ASSERT_FALSE(home.empty());
        // No sound: the recordings need no sound server.
        fs::create_directories(home / "data" / "Orvelle");
        std::ofstream(home / "data" / "Orvelle" / "settings.json") << R"({"system_audio": false})";
        wm = std::make_unique<Child>(std::vector<std::string>{"openbox"});
        ASSERT_TRUE(eventually([] { return run({"xdotool", "get_desktop"}).status == 0; }, 30s));
    }
    void TearDown() override {
        wm.reset();
        fs::remove_all(home);
    }

    // xcompmgr, once it owns the compositing selection.
    static std::unique_ptr<Child> compositor() {
        auto xcompmgr = orvelle_desktop_testing::start_compositor();
        EXPECT_TRUE(xcompmgr) << "xcompmgr did not start";
        return xcompmgr;
    }

    // An xterm at (x, y) with a still page of text and no cursor, once it shows.
    static std::unique_ptr<Child> xterm(int x, int y) {
        auto child = std::make_unique<Child>(std::vector<std::string>{
            "xterm", "-geometry", "40x10+" + std::to_string(x) + "+" + std::to_string(y), "-bg",
            "#204060", "-fg", "white", "-title", "covered", "-e", "sh", "-c",
            "printf '\\033[?25l'; for i in 1 2 3 4 5 6 7 8; do echo \"line $i ##############\"; "
            "done; exec sleep 1000"});
        EXPECT_TRUE(eventually(
            [] {
                return !run({"xdotool", "search", "--onlyvisible", "--name", "^covered$"})
                            .out.empty();
            },
            30s));
        return child;
    }

    fs::path home;
    std::unique_ptr<Child> wm;
};

// The recording's case records through ORVELLE_AUTORECORD, which only a
// program built with the development hooks reads: it exists only there.
#if ORVELLE_PROGRAM_DEV_HOOKS

// A gradient published as the desktop picture (_XROOTPMAP_ID), as
// background setters do; the server keeps the picture when we leave.
void publish_wallpaper() {
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    const ::Window root = DefaultRootWindow(dpy);
    const int w = DisplayWidth(dpy, 0), h = DisplayHeight(dpy, 0);
    Pixmap pm = XCreatePixmap(dpy, root, unsigned(w), unsigned(h), 24);
    XImage* img = XCreateImage(dpy, DefaultVisual(dpy, 0), 24, ZPixmap, 0, nullptr, unsigned(w),
                               unsigned(h), 32, 0);
    img->data = static_cast<char*>(std::malloc(std::size_t(img->bytes_per_line) * std::size_t(h)));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            XPutPixel(img, x, y,
                      (static_cast<unsigned long>(40 + x * 180 / w) << 16) |
                          (static_cast<unsigned long>(60 + y * 150 / h) << 8) |
                          static_cast<unsigned long>(200 - x * 100 / w));
    GC gc = XCreateGC(dpy, pm, 0, nullptr);
    XPutImage(dpy, pm, gc, img, 0, 0, 0, 0, unsigned(w), unsigned(h));
    XFreeGC(dpy, gc);
    XDestroyImage(img);
    XSetWindowBackgroundPixmap(dpy, root, pm);
    XClearWindow(dpy, root);
    XChangeProperty(dpy, root, XInternAtom(dpy, "_XROOTPMAP_ID", False), XA_PIXMAP, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&pm), 1);
    XSetCloseDownMode(dpy, RetainPermanent);
    XCloseDisplay(dpy);
}

// Mean difference per channel of a rectangle of the screen and the same
// rectangle of a picture (RGBA).
double mean_difference(const orvelle_ui::Image& picture, int x, int y, int w, int h) {
    const auto screen = orvelle_desktop_testing::screen_pixels(x, y, w, h);
    if (screen.size() != std::size_t(w) * std::size_t(h))
        return 255;
    double total = 0;
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
            const unsigned long s = screen[std::size_t(j) * std::size_t(w) + std::size_t(i)];
            const std::uint8_t* p = picture.pixel(x + i, y + j);
            total += std::abs(int((s >> 16) & 0xFF) - p[0]) +
                     std::abs(int((s >> 8) & 0xFF) - p[1]) + std::abs(int(s & 0xFF) - p[2]);
        }
    return total / (3.0 * w * h);
}

// A Display recording made while the bar (340 x 60 at 790, 930 while
// recording), the REC frame's badge (top left) and its outline show: where
// they stood it holds the published wallpaper and the xterm they covered,
// as the screen shows them once the program is gone.
TEST_F(DesktopProgram, ARecordingHoldsTheDesktopWhereOurWindowsStood) {
    const auto xcompmgr = compositor();
    ASSERT_NO_FATAL_FAILURE(publish_wallpaper());
    // Under the bar's left part; its title bar (whose colour follows the
    // focus) above the bar.
    const auto covered = xterm(620, 880);
    Program program(home, {{"ORVELLE_AUTORECORD", "2"}});
    ASSERT_TRUE(program.started());
    ASSERT_EQ(program.wait(120s), 0) << program.errors();
    std::vector<fs::path> packages;
    for (const auto& e : fs::directory_iterator(home / "Videos" / "Orvelle"))
        packages.push_back(e.path());
    ASSERT_EQ(packages.size(), 1u);
    const fs::path png = home / "middle.png";
    ASSERT_EQ(run({"ffmpeg", "-v", "error", "-y", "-ss", "1.2", "-i",
                   (packages[0] / "screen.mp4").native(), "-frames:v", "1", png.native()})
                  .status,
              0);
    const auto recorded = orvelle_ui::read_png(png);
    ASSERT_TRUE(recorded) << recorded.error();
    ASSERT_EQ(recorded->width, 1920);
    // As close to the screen as a place none of our windows covered: the
    // video's colour conversion moves every place alike.
    const double elsewhere = mean_difference(*recorded, 200, 400, 340, 60);
    EXPECT_LT(elsewhere, 12);
    EXPECT_LT(mean_difference(*recorded, 790, 930, 340, 60), elsewhere + 3)
        << "where the bar stood";
    EXPECT_LT(mean_difference(*recorded, 0, 0, 60, 30), elsewhere + 3) << "where the badge stood";
    EXPECT_LT(mean_difference(*recorded, 0, 0, 1920, 4), elsewhere + 3) << "along the outline";
    // The bar's panel colour is nowhere in its place.
    const auto* middle = recorded->pixel(960, 960);
    EXPECT_GT(middle[0] + middle[1] + middle[2], 3 * 40);
}

#endif  // ORVELLE_PROGRAM_DEV_HOOKS

// Escape cancels a countdown started with the hot key, and closes the area
// picker, while the keyboard focus is in another program's window; after
// that Escape belongs to the other programs again.
TEST_F(DesktopProgram, EscapeCancelsTheCountdownAndThePickerWithoutTheFocus) {
    const auto other = xterm(100, 100);
    Program program(home, {});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(eventually([&] { return bar_size(program) == "1260 x 76"; }, 60s))
        << program.errors();
    const std::string xid = run({"xdotool", "search", "--name", "^covered$"}).out;
    const auto focus_other = [&] {
        ASSERT_EQ(run({"xdotool", "windowfocus", "--sync", xid.substr(0, xid.find('\n'))}).status,
                  0);
    };
    focus_other();
    ASSERT_EQ(run({"xdotool", "key", "--clearmodifiers", "shift+super+r"}).status, 0);
    ASSERT_TRUE(eventually([&] { return bar_size(program) == "240 x 60"; }, 20s));
    // The grab is taken a moment after the window shows: a press before it
    // goes to the focused window, as it would for a user that quick.
    const auto escape_until = [&](const auto& done) {
        return eventually(
            [&] {
                return run({"xdotool", "key", "Escape"}).status == 0 && done();
            },
            10s);
    };
    EXPECT_TRUE(escape_until([&] { return bar_size(program) == "1260 x 76"; })) << program.errors();

    // The picker: Area on the bar (the bar at home: 330, 914).
    ASSERT_TRUE(orvelle_desktop_testing::click({606, 960}));
    const auto picker = [&] {
        return !orvelle_desktop_testing::window_of(program, "^Select area$", 1s).empty();
    };
    ASSERT_TRUE(eventually(picker, 20s)) << program.errors();
    focus_other();
    EXPECT_TRUE(escape_until([&] { return !picker(); })) << program.errors();

    // Nobody holds Escape now: another client may grab it.
    EXPECT_TRUE(eventually(
        [] {
            Display* dpy = XOpenDisplay(nullptr);
            static bool refused;
            refused = false;
            auto* before = XSetErrorHandler([](Display*, XErrorEvent*) {
                refused = true;
                return 0;
            });
            XGrabKey(dpy, XKeysymToKeycode(dpy, XStringToKeysym("Escape")), 0,
                     DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeAsync);
            XSync(dpy, False);
            XSetErrorHandler(before);
            XCloseDisplay(dpy);
            return !refused;
        },
        10s));
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(30s), 0) << program.errors();
}

// A second start while the program runs hands its request over and ends:
// without arguments the bar shows (also over an open editor), with a
// package that package opens in the running program's editor.
TEST_F(DesktopProgram, ASecondStartHandsItsRequestToTheRunningProgram) {
    fs::path demo, other_home, other;
    orvelle_core::project::Media media;
    ASSERT_NO_FATAL_FAILURE(orvelle_desktop_testing::make_demo_package(
        "second-start", {.width = 320, .height = 180, .fps = 30, .frames = 15, .kbps = 400},
        other_home, other, media));
    const fs::path renamed = other_home / "Other.orvelle";
    fs::rename(other, renamed);
    ASSERT_TRUE(orvelle_engine::package::Package(renamed)
                    .save_project(orvelle_core::project::Project::from_recording("Other", media))
                    .has_value());
    // The first program shows its bar and nothing else, so nothing but the
    // request wakes it: the editor it opens must show all the same.
    Program first(home, {});
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(eventually([&] { return bar_size(first) == "1260 x 76"; }, 60s)) << first.errors();
    Program open_other(home, {}, {renamed.native()});
    EXPECT_EQ(open_other.wait(20s), 0) << open_other.errors();
    ASSERT_FALSE(orvelle_desktop_testing::window_of(first, "^Other", 30s).empty())
        << first.errors();
    ASSERT_TRUE(eventually([&] { return bar_size(first) == "1 x 1"; }, 20s));

    Program show(home, {});
    EXPECT_EQ(show.wait(20s), 0) << show.errors();
    EXPECT_TRUE(eventually([&] { return bar_size(first) == "1260 x 76"; }, 20s));

    // A package of its own for the request: the demo one, under another name.
    ASSERT_NO_FATAL_FAILURE(orvelle_desktop_testing::make_demo_package(
        "second-start-open", {.width = 320, .height = 180, .fps = 30, .frames = 15, .kbps = 400},
        demo, other, media));
    ASSERT_TRUE(orvelle_engine::package::Package(other)
                    .save_project(orvelle_core::project::Project::from_recording("Second", media))
                    .has_value());
    Program open(home, {}, {other.native()});
    EXPECT_EQ(open.wait(20s), 0) << open.errors();
    EXPECT_FALSE(orvelle_desktop_testing::window_of(first, "^Second", 30s).empty())
        << first.errors();
    // One bar, the first program's. xdotool gives up on an X error when a
    // window it listed goes away before it reads it: it is asked again then.
    std::string bars;
    eventually(
        [&] {
            const auto found = run({"xdotool", "search", "--onlyvisible", "--name", "^Orvelle$"});
            bars = found.out;
            return found.status == 0;
        },
        10s);
    EXPECT_EQ(std::ranges::count(bars, '\n'), 1) << bars;
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(30s), 0) << first.errors();
    fs::remove_all(demo);
    fs::remove_all(other_home);
}

// A recording stopped from the bar, with one click on the desktop before:
// the click on the bar's Stop is not in its input log, the one on the
// desktop is, and the editor's automatic zoom follows that click alone, not
// the Stop at the end onto a bar the picture leaves out.
TEST_F(DesktopProgram, ClicksOnTheBarAreNotPartOfTheRecording) {
    Program program(home, {});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(eventually([&] { return bar_size(program) == "1260 x 76"; }, 60s))
        << program.errors();
    ASSERT_EQ(run({"xdotool", "key", "--clearmodifiers", "shift+super+r"}).status, 0);
    // Recording: the bar at its recording size, 340 x 60 at 790, 930.
    ASSERT_TRUE(eventually([&] { return bar_size(program) == "340 x 60"; }, 60s))
        << program.errors();
    ASSERT_TRUE(orvelle_desktop_testing::click({300, 300}));
    // Far enough from the click that its zoom would not reach the Stop's.
    std::this_thread::sleep_for(4s);
    ASSERT_TRUE(orvelle_desktop_testing::click({1090, 960}));  // Stop

    // The editor opens the recording and saves the zoom it made.
    const fs::path folder = home / "Videos" / "Orvelle";
    std::optional<orvelle_core::project::Project> project;
    fs::path package;
    EXPECT_TRUE(eventually(
        [&] {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(folder, ec)) {
                auto loaded = orvelle_engine::package::Package(e.path()).load_project();
                if (loaded && !loaded->scene.zooms.empty()) {
                    project = std::move(*loaded);
                    package = e.path();
                    return true;
                }
            }
            return false;
        },
        60s))
        << program.errors();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(30s), 0) << program.errors();
    ASSERT_TRUE(project);

    const auto log = orvelle_engine::package::Package(package).load_input(*project);
    ASSERT_FALSE(log.clicks.empty());
    EXPECT_EQ(log.clicks.size(), 2u);  // the desktop click's press and release
    for (const auto& c : log.clicks) {
        EXPECT_EQ(c.x, 300);
        EXPECT_EQ(c.y, 300);
    }
    EXPECT_FALSE(log.moves.empty());  // the pointer is still followed
    const double at = log.clicks[0].t;
    for (const auto& z : project->scene.zooms) {
        EXPECT_LE(z.source_start_ms, at);
        EXPECT_GE(z.source_end_ms, at);
        EXPECT_LT(z.source_end_ms, project->media.duration_ms - 500);
    }
}

// Whether the screen at `at` shows grey `level` on every channel, within 8.
bool grey_at(ImVec2 at, int level) {
    const auto p = orvelle_desktop_testing::screen_pixels(int(at.x), int(at.y), 1, 1);
    return !p.empty() && std::abs(int((p[0] >> 16) & 0xFF) - level) <= 8 &&
           std::abs(int((p[0] >> 8) & 0xFF) - level) <= 8 &&
           std::abs(int(p[0] & 0xFF) - level) <= 8;
}

// Clicks the bar's chip at `chip` until the bar's window has grown for the
// chip's menu. The pointer's move onto the chip shows its hover text first
// (the window grows to 126), so only a taller window is the menu. Clicked
// again only while no menu is open, and only after a wait long enough for a
// loaded machine: a second click would close the menu the first one opens.
bool open_chip_menu(const Program& program, ImVec2 chip) {
    const auto menu_open = [&] {
        const std::string size = bar_size(program);
        return size.starts_with("1260 x ") && size != "1260 x 76" && size != "1260 x 126";
    };
    return eventually(
        [&] {
            if (!menu_open())
                orvelle_desktop_testing::click(chip);
            return eventually(menu_open, 10s);
        },
        60s);
}

// Whether the screen shows grey `level` at every point of `points`. A window
// that has just grown shows its last picture, or none, until its first frame
// at the new size is drawn (some hundreds of milliseconds on a busy machine),
// so callers wait for this rather than read one moment.
bool grey_everywhere(std::initializer_list<ImVec2> points, int level) {
    return std::ranges::all_of(points, [&](ImVec2 at) { return grey_at(at, level); });
}

// Window mode with a window chosen dims the rest of the screen (under a
// compositing manager). The quality menu makes the bar's window taller: what
// of it the bar and the menu leave see-through, and the bar's rounded
// corners, are dimmed with the rest of the screen.
TEST_F(DesktopProgram, TheBarWindowsSeeThroughPartsAreDimmedWithTheScreen) {
    const auto xcompmgr = compositor();
    ASSERT_EQ(run({"hsetroot", "-solid", "#c0c0c0"}).status, 0);
    const auto chosen = xterm(200, 150);
    // Grey 192 dimmed by black at alpha 77.
    const int bright = 192, dimmed = 134;
    Program program(home, {});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(eventually([&] { return bar_size(program) == "1260 x 76"; }, 60s))
        << program.errors();
    // The bar at 330, 914: "Window" opens the window menu, whose one entry
    // is the xterm's.
    ASSERT_TRUE(grey_at({100, 600}, bright));
    ASSERT_TRUE(open_chip_menu(program, {529, 960})) << program.errors();
    orvelle_desktop_testing::click({548, 874});
    ASSERT_TRUE(eventually([&] { return grey_at({100, 600}, dimmed); }, 20s)) << program.errors();
    // The quality chip's menu.
    ASSERT_TRUE(eventually([&] { return bar_size(program) == "1260 x 76"; }, 20s));
    ASSERT_TRUE(open_chip_menu(program, {1160, 960})) << program.errors();
    ASSERT_EQ(bar_size(program), "1260 x 406");
    // Above the bar, left of the menu; the bar's top left corner; beside the
    // bar's window.
    EXPECT_TRUE(eventually(
        [&] {
            return grey_everywhere({{400, 700}, {331, 915}, {100, 700}}, dimmed);
        },
        10s));
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(30s), 0) << program.errors();
}

// Without a compositing manager nothing shows through a window: the bar's
// window, grown for the quality menu, is cut to the bar and the menu, so the
// desktop stays in view beside them and around the bar's rounded corners.
TEST_F(DesktopProgram, WithoutACompositorTheDesktopShowsBesideTheBarAndItsMenu) {
    ASSERT_EQ(run({"hsetroot", "-solid", "#c0c0c0"}).status, 0);
    // Away from where the bar opens, whose hover text would make it taller.
    ASSERT_EQ(run({"xdotool", "mousemove", "100", "100"}).status, 0);
    Program program(home, {});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(eventually([&] { return bar_size(program) == "1260 x 76"; }, 60s))
        << program.errors();
    ASSERT_TRUE(open_chip_menu(program, {1160, 960})) << program.errors();
    ASSERT_EQ(bar_size(program), "1260 x 406");
    // Above the bar, left of the menu; the bar's top left corner.
    EXPECT_TRUE(eventually([&] { return grey_everywhere({{400, 700}, {331, 915}}, 192); }, 10s));
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(30s), 0) << program.errors();
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// The window's _NET_WM_NAME as the window manager reads it.
std::string net_wm_name(const std::string& xid) {
    std::string name;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy)
        return name;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, std::stoul(xid), XInternAtom(dpy, "_NET_WM_NAME", False), 0,
                           1 << 20, False, XInternAtom(dpy, "UTF8_STRING", False), &type, &format,
                           &count, &after, &data) == Success &&
        data) {
        name.assign(reinterpret_cast<const char*>(data), count);
        XFree(data);
    }
    XCloseDisplay(dpy);
    return name;
}

// A package whose project is named `prefix` and then 17 MB of "é", opened
// at start-up and handed over by a second start: the X server takes no title
// of that size, and refusing one ended the program. The name is cut to 255
// bytes as it is read, which falls inside an "é".
TEST_F(DesktopProgram, AProjectNameOfMegabytesShowsABoundedTitle) {
    const auto make = [&](const std::string& name, const std::string& prefix) {
        fs::path demo_home, package;
        orvelle_core::project::Media media;
        orvelle_desktop_testing::make_demo_package(
            name, {.width = 320, .height = 180, .fps = 30, .frames = 15, .kbps = 400}, demo_home,
            package, media);
        const fs::path moved = home / (name + ".orvelle");
        fs::rename(package, moved);
        fs::remove_all(demo_home);
        const auto project = orvelle_core::project::Project::from_recording(
            prefix + repeat("\xc3\xa9", 17 << 19), media);
        EXPECT_TRUE(orvelle_engine::package::Package(moved).save_project(project).has_value());
        return moved;
    };
    const fs::path opened = make("huge-name", "Huge");
    const fs::path handed = make("handed-name", "Handed");
    ASSERT_FALSE(HasFatalFailure());

    Program first(home, {}, {opened.native()});
    ASSERT_TRUE(first.started());
    const std::string xid = orvelle_desktop_testing::window_of(first, "^Huge");
    ASSERT_FALSE(xid.empty()) << first.errors();
    EXPECT_EQ(net_wm_name(xid), "Huge" + repeat("\xc3\xa9", 125));

    // Handed over by a second start, it opens in the running program.
    Program second(home, {}, {handed.native()});
    EXPECT_EQ(second.wait(30s), 0) << second.errors();
    const std::string handed_xid = orvelle_desktop_testing::window_of(first, "^Handed");
    ASSERT_FALSE(handed_xid.empty()) << first.errors();
    EXPECT_EQ(net_wm_name(handed_xid), "Handed" + repeat("\xc3\xa9", 124));

    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(30s), 0) << first.errors();
    EXPECT_EQ(first.errors().find("X Error"), std::string::npos) << first.errors();
}

}  // namespace
