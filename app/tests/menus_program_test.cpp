// The editor's top-bar menus through the `orvelle` program on the private X
// server: a style preset chosen and saved with the pointer and found again
// after a restart, an export of the preset's look against one of the same
// values written into the project, and the raw recording copied to where a
// stand-in zenity answered while the window keeps drawing.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "demo_package.hpp"
#include "desktop_testing.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_testing/services.hpp"
#include "orvelle_ui/theme.hpp"
#include "orvelle_ui_testing/process.hpp"
// Last: it brings Xlib, whose macros clash with gtest.
#include "program_screen.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvelle_desktop_testing::eventually;
using orvelle_desktop_testing::Program;
using orvelle_ui_testing::run;

class MenusProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        ORVELLE_NEEDS_SERVICE(xvfb);
        ORVELLE_NEEDS_DEV_HOOKS();
        // 1 s of 640 x 360 at 30 fps.
        orvelle_core::project::Media media;
        ASSERT_NO_FATAL_FAILURE(orvelle_desktop_testing::make_demo_package(
            "menus", {.width = 640, .height = 360, .fps = 30, .frames = 30, .kbps = 800}, home,
            package, media));
        fs::create_directories(home / "out");
        plain = orvelle_core::project::Project::from_recording("Demo", media);
        ASSERT_TRUE(orvelle_engine::package::Package(package).save_project(plain).has_value());
        // The save panel's stand-in: its arguments kept, the answer printed.
        answer = home / "zenity-answer";
        orvelle_desktop_testing::stub_zenity(home / "bin", home / "zenity-args", answer);
    }
    void TearDown() override { fs::remove_all(home); }

    Program start() { return orvelle_desktop_testing::open_package(home, package); }

    // The editor's window of `program`, and where it lies on the screen: the
    // top bar's right group is laid out from the window's right edge.
    void find_editor(const Program& program) {
        xid = orvelle_desktop_testing::window_of(program, "^Demo");
        ASSERT_FALSE(xid.empty()) << program.errors();
        ASSERT_TRUE(eventually(
            [&] {
                const std::string g = run({"xdotool", "getwindowgeometry", "--shell", xid}).out;
                const auto value = [&](const std::string& key) {
                    const auto at = g.find(key + "=");
                    return at == std::string::npos ? -1 : std::stoi(g.substr(at + key.size() + 1));
                };
                left = value("X");
                top = value("Y");
                right = left + value("WIDTH");
                // (The window may show at 1 x 1 before it takes its size.)
                return value("WIDTH") >= 1280;
            },
            20s))
            << run({"xdotool", "getwindowgeometry", "--shell", xid}).out;
    }
    // A point `from_right` points left of the window's right edge, `y` below its top.
    ImVec2 at(int from_right, int y) const { return {float(right - from_right), float(top + y)}; }

    std::string title() const {
        std::string out = run({"xdotool", "getwindowname", xid}).out;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        return out;
    }
    void keys(const std::string& keys) const {
        ASSERT_EQ(run({"xdotool", "windowfocus", "--sync", xid, "key", keys}).status, 0);
    }

    // Clicks `where` until `shown` holds: a click the window missed while
    // busy is sent again, one it took is not (each try waits a while first).
    template <typename Shown>
    static bool click_until(ImVec2 where, Shown shown,
                            std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        return eventually(
            [&] {
                if (shown())
                    return true;
                orvelle_desktop_testing::click(where);
                return eventually(shown, 3s);
            },
            limit);
    }

    // Whether the window shows a menu's plain fill at `where`.
    static bool menu_at(ImVec2 where) {
        return orvelle_desktop_testing::shows(where, orvelle_ui::theme::CONTROL, 2);
    }
    // The "Save Preset" button's fill at `where` (a menu's rows can settle a
    // frame after its fill first shows).
    static bool shows_button(ImVec2 where) {
        return orvelle_desktop_testing::shows(where, orvelle_ui::theme::CONTROL_HOVER, 2);
    }

    // The presets menu: its button, a spot of its fill clear of any text,
    // its rows (four built-in presets, then the saved ones, then "Save
    // Preset"), and a spot of the top bar where a click closes it.
    ImVec2 presets_button() const { return at(168, 24); }
    ImVec2 presets_open() const { return at(140, 112); }
    ImVec2 preset_row(int index) const { return at(290, 67 + 30 * index); }
    ImVec2 empty_bar() const { return at(740, 24); }
    void open_presets() const {
        ASSERT_TRUE(click_until(presets_button(), [&] { return menu_at(presets_open()); }));
    }

    // Chooses built-in preset `index` through the menu; the title gains its mark.
    void choose_preset(int index) const {
        ASSERT_NO_FATAL_FAILURE(open_presets());
        ASSERT_TRUE(click_until(preset_row(index), [&] { return title() == "Demo *"; })) << title();
    }

    // Ctrl+S until the title loses its mark.
    void save() const {
        ASSERT_TRUE(eventually(
            [&] {
                keys("ctrl+s");
                return eventually([&] { return title() == "Demo"; }, 3s);
            },
            30s))
            << title();
    }

    // A point of the window, `x` and `y` from its top left.
    ImVec2 in(int x, int y) const { return {float(left + x), float(top + y)}; }

    // Ctrl+E, then an MP4 at 720p and 30 fps exported to `file` (the save
    // panel's answer); returns once the file is there (it takes its name
    // only when complete).
    void export_to(const Program& program, const fs::path& file) {
        std::ofstream(answer) << file.native() << "\n";
        using orvelle_desktop_testing::shows;
        const auto primary = orvelle_ui::theme::PRIMARY;
        // The dialog opens with MP4 selected.
        ASSERT_TRUE(eventually(
            [&] {
                keys("ctrl+e");
                return eventually([&] { return shows(in(770, 287), primary); }, 3s);
            },
            30s))
            << program.errors();
        ASSERT_TRUE(click_until(in(728, 330), [&] { return shows(in(712, 330), primary); }));
        ASSERT_TRUE(click_until(in(851, 371), [&] { return shows(in(840, 371), primary); }));
        ASSERT_TRUE(click_until(in(879, 653), [&] { return fs::exists(home / "zenity-args"); }));
        ASSERT_TRUE(eventually([&] { return fs::exists(file); }, 120s)) << program.errors();
        fs::remove(home / "zenity-args");
    }

    fs::path home, package, answer;
    orvelle_core::project::Project plain;
    std::string xid;
    int left = 0, top = 0, right = 0;
};

bool has_vivid_styles(const orvelle_core::project::Project& p) {
    return p.config.styles.corner_radius == 24 && p.config.styles.background.kind == "gradient" &&
           p.config.styles.background.gradient_from == "#ff6ad5";
}

// "Vivid" chosen with the pointer, then "Save Preset": the file holds "My
// preset 1" with Vivid's look. After a restart with the plain project the
// menu lists it (a row above "Save Preset", which moved down one row and a
// rule), and choosing that row gives the project the preset's look.
TEST_F(MenusProgram, APresetSavedThroughTheMenuIsListedAfterARestart) {
    const fs::path presets = home / "data" / "Orvelle" / "presets.json";
    // The "Save Preset" button alone under the built-in presets, and the
    // same spot one row and a rule lower.
    const auto save_alone = [&] { return at(190, 199); };
    const auto save_below_one = [&] { return at(190, 240); };
    {
        Program program = start();
        ASSERT_NO_FATAL_FAILURE(find_editor(program));
        ASSERT_NO_FATAL_FAILURE(choose_preset(2));  // Vivid
        ASSERT_NO_FATAL_FAILURE(open_presets());
        EXPECT_TRUE(
            orvelle_desktop_testing::eventually([&] { return shows_button(save_alone()); }));
        ASSERT_TRUE(click_until(at(248, 199), [&] { return fs::exists(presets); }))
            << program.errors();
        // The rename view is left as it is: a click on the bar closes the menu.
        ASSERT_TRUE(click_until(empty_bar(), [&] { return !menu_at(presets_open()); }));
        ASSERT_NO_FATAL_FAILURE(save());
        const auto saved = orvelle_engine::package::Package(package).load_project();
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_TRUE(has_vivid_styles(*saved));
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait(30s), 0) << program.errors();
    }
    const std::string text = orvelle_desktop_testing::read_file(presets);
    EXPECT_NE(text.find("\"My preset 1\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"cornerRadius\": 24"), std::string::npos) << text;

    ASSERT_TRUE(orvelle_engine::package::Package(package).save_project(plain).has_value());
    Program program = start();
    ASSERT_NO_FATAL_FAILURE(find_editor(program));
    ASSERT_NO_FATAL_FAILURE(open_presets());
    EXPECT_TRUE(
        orvelle_desktop_testing::eventually([&] { return shows_button(save_below_one()); }));
    EXPECT_TRUE(menu_at(save_alone()));
    ASSERT_TRUE(click_until(at(290, 199), [&] { return title() == "Demo *"; })) << title();
    ASSERT_NO_FATAL_FAILURE(save());
    const auto chosen = orvelle_engine::package::Package(package).load_project();
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_TRUE(has_vivid_styles(*chosen));
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(30s), 0) << program.errors();
}

// "Save raw screen video as…" with the raw-files menu: the save panel is
// asked for "Demo (raw screen).mp4" beside the package, the copy runs while
// the window draws its progress where the menu was, and the file written
// where the panel answered equals the recording byte for byte and is shown
// in the file manager. (A sparse tail makes the recording big enough for
// the copy to take a while; readers stop at the last box.)
TEST_F(MenusProgram, TheRawRecordingIsCopiedWhereThePanelAnswered) {
    const fs::path screen = package / "screen.mp4", copy = home / "out" / "copy.mp4";
    fs::resize_file(screen, std::uintmax_t{320} << 20);
    std::ofstream(answer) << copy.native() << "\n";
    orvelle_desktop_testing::stub_command(
        home / "bin", "dbus-send", "printf '%s\\n' \"$@\" > '" + (home / "dbus").native() + "'");
    Program program = start();
    ASSERT_NO_FATAL_FAILURE(find_editor(program));
    // The menu's fill on its right, clear of text: low down, and in its
    // header row, all the progress popover in its place has.
    const auto menu_low = [&] { return at(250, 140); };
    const auto menu_top = [&] { return at(250, 64); };
    ASSERT_TRUE(click_until(at(260, 24), [&] { return menu_at(menu_low()); }));
    ASSERT_TRUE(click_until(at(360, 89), [&] { return fs::exists(home / "zenity-args"); }))
        << program.errors();
    EXPECT_TRUE(eventually([&] { return menu_at(menu_top()) && !menu_at(menu_low()); }, 20s))
        << "no progress shown while copying";
    // The stand-in's file exists before its arguments are written in it.
    EXPECT_TRUE(eventually(
        [&] {
            return orvelle_desktop_testing::read_file(home / "dbus")
                       .find("array:string:file://" + copy.native()) != std::string::npos;
        },
        60s))
        << program.errors() << orvelle_desktop_testing::read_file(home / "dbus");
    EXPECT_TRUE(eventually([&] { return !menu_at(menu_top()); }, 10s));
    EXPECT_EQ(run({"cmp", screen.native(), copy.native()}).status, 0);
    EXPECT_FALSE(fs::exists(copy.native() + ".part"));
    const std::string asked = orvelle_desktop_testing::read_file(home / "zenity-args");
    EXPECT_NE(asked.find("--filename=" + (home / "Demo (raw screen).mp4").native() + "\n"),
              std::string::npos)
        << asked;
    EXPECT_NE(asked.find("--file-filter=MP4 | *.mp4\n"), std::string::npos) << asked;
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(30s), 0) << program.errors();
}

// "Show in folder" (here after "Save raw screen video as…") on a desktop
// where no file manager answers over D-Bus and xdg-open finds nothing to
// open a folder with: the editor says so in its error window.
TEST_F(MenusProgram, AShowInFolderThatShowsNothingSaysSo) {
    const fs::path copy = home / "out" / "copy.mp4";
    std::ofstream(answer) << copy.native() << "\n";
    orvelle_desktop_testing::stub_command(home / "bin", "dbus-send", "exit 1");
    orvelle_desktop_testing::stub_command(home / "bin", "xdg-open", "exit 3");
    Program program = start();
    ASSERT_NO_FATAL_FAILURE(find_editor(program));
    // Rows through the middle of the window, where the error window opens:
    // one of them mostly its plain fill once it shows (which rows its text
    // covers depends on how long the folder's path is).
    const auto error_shown = [&] {
        const auto panel = orvelle_ui::theme::PANEL;
        for (int y = top + 420; y <= top + 480; y += 4) {
            const auto row = orvelle_desktop_testing::screen_pixels(right - 720 - 100, y, 200, 1);
            const auto filled = std::ranges::count_if(row, [&](unsigned long p) {
                return std::abs(int((p >> 16) & 0xFF) - panel.r) <= 2 &&
                       std::abs(int((p >> 8) & 0xFF) - panel.g) <= 2 &&
                       std::abs(int(p & 0xFF) - panel.b) <= 2;
            });
            if (filled > 100)
                return true;
        }
        return false;
    };
    EXPECT_FALSE(error_shown());
    ASSERT_TRUE(click_until(at(260, 24), [&] { return menu_at(at(250, 140)); }));
    ASSERT_TRUE(click_until(at(360, 89), [&] { return fs::exists(copy); })) << program.errors();
    EXPECT_TRUE(eventually(error_shown, 30s)) << program.errors();
    EXPECT_NE(program.errors().find("Could not show the folder “" + copy.parent_path().native() +
                                    "”: no file manager answered, and xdg-open found no program "
                                    "to open it (status 3)"),
              std::string::npos)
        << program.errors();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(30s), 0) << program.errors();
}

// The picture of an export, frame `index` as 8-bit RGB rows.
std::string frame_rgb(const fs::path& file, int index) {
    return run({"ffmpeg", "-v", "error", "-i", file.native(), "-vf",
                "select=eq(n\\," + std::to_string(index) + ")", "-frames:v", "1", "-f", "rawvideo",
                "-pix_fmt", "rgb24", "-"})
        .out;
}

// "Vivid" chosen in the presets menu and exported, against an export of the
// plain project with Vivid's values written into "project.json": the same
// pictures, each channel within 3, on Vivid's gradient from pink at the top
// left to blue at the bottom right.
TEST_F(MenusProgram, AnExportWithAPresetFromTheMenuEqualsOneWithItsValuesSetDirectly) {
    const fs::path chosen = home / "out" / "chosen.mp4", direct = home / "out" / "direct.mp4";
    {
        Program program = start();
        ASSERT_NO_FATAL_FAILURE(find_editor(program));
        ASSERT_NO_FATAL_FAILURE(choose_preset(2));  // Vivid
        ASSERT_NO_FATAL_FAILURE(export_to(program, chosen));
    }
    orvelle_core::project::Project vivid = plain;
    auto& styles = vivid.config.styles;
    styles.padding_ratio = 0.02;
    styles.corner_radius = 24;
    styles.background.kind = "gradient";
    styles.background.gradient_from = "#ff6ad5";
    styles.background.gradient_to = "#3b82c4";
    styles.background.gradient_angle = 135;
    vivid.config.cursor.click_effect = orvelle_core::project::ClickEffect::Ripple;
    vivid.config.cursor.size = 34;
    ASSERT_TRUE(orvelle_engine::package::Package(package).save_project(vivid).has_value());
    {
        Program program = start();
        ASSERT_NO_FATAL_FAILURE(find_editor(program));
        ASSERT_NO_FATAL_FAILURE(export_to(program, direct));
    }

    for (const fs::path& file : {chosen, direct}) {
        const auto video = run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "stream=codec_name,width,height:format=duration", "-of",
                                "compact=p=0", file.native()});
        EXPECT_TRUE(video.out.starts_with("codec_name=h264|width=1280|height=720\nduration="))
            << file << ": " << video.out;
        const auto at = video.out.find("duration=");
        if (at != std::string::npos) {
            EXPECT_NEAR(std::atof(video.out.c_str() + at + 9), 1.0, 1.0 / 30 + 0.001) << file;
        }
    }
    const std::string a = frame_rgb(chosen, 15), b = frame_rgb(direct, 15);
    ASSERT_EQ(a.size(), std::size_t{1280 * 720 * 3});
    ASSERT_EQ(b.size(), a.size());
    std::size_t apart = 0;
    for (std::size_t i = 0; i < a.size(); i += 3)
        for (std::size_t c = 0; c < 3; ++c)
            if (std::abs(int(std::uint8_t(a[i + c])) - int(std::uint8_t(b[i + c]))) > 3) {
                ++apart;
                break;
            }
    EXPECT_EQ(apart, 0u);
    const auto pixel = [&](std::size_t x, std::size_t y) {
        const std::size_t at = (y * 1280 + x) * 3;
        return std::array<int, 3>{std::uint8_t(a[at]), std::uint8_t(a[at + 1]),
                                  std::uint8_t(a[at + 2])};
    };
    // The gradient's ends: #ff6ad5 and #3b82c4.
    const auto near = [](std::array<int, 3> got, std::array<int, 3> want) {
        for (std::size_t c = 0; c < 3; ++c)
            if (std::abs(got[c] - want[c]) > 40)
                return testing::AssertionFailure() << got[0] << "," << got[1] << "," << got[2];
        return testing::AssertionSuccess();
    };
    EXPECT_TRUE(near(pixel(2, 2), {0xff, 0x6a, 0xd5}));
    EXPECT_TRUE(near(pixel(1277, 717), {0x3b, 0x82, 0xc4}));
}

}  // namespace
