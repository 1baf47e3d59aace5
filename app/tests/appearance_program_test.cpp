// The appearance panel through the `orvelle` program on the private X
// server: a package opened at start-up, the background's "Color" chosen and
// "Padding" dragged to 10 % with xdotool, an MP4 exported through the export
// dialog with a stub `zenity` answering the save panel, and the exported
// picture read back with ffprobe and ffmpeg.

#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "demo_package.hpp"
#include "desktop_testing.hpp"
#include "media_check.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_testing/services.hpp"
#include "orvelle_ui/theme.hpp"
#include "orvelle_ui_testing/process.hpp"
#include "run_program.hpp"
// Last: it brings Xlib, whose macros clash with gtest.
#include "program_screen.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvelle_desktop_testing::eventually;
using orvelle_desktop_testing::Program;
using orvelle_desktop_testing::shows;
using orvelle_ui_testing::run;

class AppearanceProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        ORVELLE_NEEDS_SERVICE(xvfb);
        ORVELLE_NEEDS_DEV_HOOKS();
        // 2 s of 640 x 360 at 30 fps: numbered blocks over the top half, the
        // bottom half black.
        orvelle_core::project::Media media;
        ASSERT_NO_FATAL_FAILURE(orvelle_desktop_testing::make_demo_package(
            "appearance", {.width = 640, .height = 360, .fps = 30, .frames = 60, .kbps = 800}, home,
            package, media));
        const auto project = orvelle_core::project::Project::from_recording("Demo", media);
        ASSERT_TRUE(orvelle_engine::package::Package(package).save_project(project).has_value());
        const fs::path answer = home / "zenity-answer";
        std::ofstream(answer) << (home / "Demo.mp4").native() << "\n";
        orvelle_desktop_testing::stub_command(home / "bin", "zenity",
                                              "cat '" + answer.native() + "'");
    }
    void TearDown() override { fs::remove_all(home); }

    // xdotool moves the pointer to `at`, then presses or releases the left
    // button ("mousedown", "mouseup"; empty: only the move).
    static bool pointer(ImVec2 at, const std::string& button) {
        std::vector<std::string> args{"xdotool", "mousemove", std::to_string(int(at.x)),
                                      std::to_string(int(at.y))};
        if (!button.empty())
            args.insert(args.end(), {button, "1"});
        return run(args).status == 0;
    }
    static void click(ImVec2 at) { ASSERT_TRUE(orvelle_desktop_testing::click(at)); }
    // Clicks a cell at `at`, then waits until `selected` shows the selected fill.
    static void choose(ImVec2 at, ImVec2 selected) {
        click(at);
        ASSERT_TRUE(eventually([&] { return shows(selected, orvelle_ui::theme::PRIMARY); }, 20s));
    }

    Program start() { return orvelle_desktop_testing::open_package(home, package); }

    fs::path home, package;
};

// The background's "Color" and a 10 % padding, set in the panel, are what
// the exported MP4 shows: the colour in the corners and the recording inset
// by a tenth of the width on each side.
TEST_F(AppearanceProgram, ColourAndPaddingReachTheExport) {
    Program program = start();
    const std::string editor = orvelle_desktop_testing::window_of(program, "^Demo");
    ASSERT_FALSE(editor.empty()) << program.errors();

    // The panel shows "Wallpaper" chosen; a click on "Color" turns the
    // preview's corner to the new project's colour.
    const orvelle_ui::Color32 blue = orvelle_ui::Color32::straight(0x47, 0x76, 0xe6);
    ASSERT_TRUE(eventually(
        [] {
            return shows({40, 175}, orvelle_ui::theme::PRIMARY, 16);
        },
        30s))
        << program.errors();
    click({189, 175});
    ASSERT_TRUE(eventually([&] { return shows({552, 104}, blue, 12); }, 20s)) << program.errors();

    // "Padding" from its knob at 2 % to 10 % of its rail (x 25 to 307 for
    // 0 to 30 %) in one drag, each step once the knob follows the pointer;
    // the preview's picture then leaves the colour where it began.
    ASSERT_TRUE(pointer({44, 406}, "mousedown"));
    for (const ImVec2 at : {ImVec2{80, 406}, ImVec2{119, 406}}) {
        ASSERT_TRUE(pointer(at, ""));
        ASSERT_TRUE(eventually([&] { return shows(at, orvelle_ui::theme::WHITE); }, 20s)) << at.x;
    }
    ASSERT_TRUE(pointer({119, 406}, "mouseup"));
    ASSERT_TRUE(eventually([&] { return shows({575, 292}, blue, 12); }, 20s)) << program.errors();

    // The export dialog: MP4 at 720p and 30 fps.
    ASSERT_EQ(run({"xdotool", "windowfocus", "--sync", editor, "key", "ctrl+e"}).status, 0);
    ASSERT_TRUE(eventually(
        [] {
            return shows({770, 287}, orvelle_ui::theme::PRIMARY);
        },
        20s))
        << program.errors();
    ASSERT_NO_FATAL_FAILURE(choose({729, 330}, {712, 330}));  // 720p
    ASSERT_NO_FATAL_FAILURE(choose({851, 371}, {840, 371}));  // 30 fps
    click({879, 653});                                        // Export
    const fs::path file = home / "Demo.mp4";
    ASSERT_TRUE(eventually([&] { return fs::exists(file); }, 120s)) << program.errors();

    const auto video =
        orvelle_engine_test::probe(file.native(), "v:0", "stream=codec_name,width,height");
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0].at("codec_name"), "h264");
    EXPECT_EQ(video[0].at("width"), "1280");
    EXPECT_EQ(video[0].at("height"), "720");

    // A frame from the middle, as RGB.
    const auto frame = orvelle_encode_test::run_program({"ffmpeg", "-v", "error", "-ss", "1", "-i",
                                                         file.native(), "-frames:v", "1", "-f",
                                                         "rawvideo", "-pix_fmt", "rgb24", "-"});
    ASSERT_EQ(frame.status, 0) << frame.err;
    ASSERT_EQ(frame.out.size(), std::size_t{1280} * 720 * 3);
    auto pixel = [&](int x, int y) {
        const auto* p =
            reinterpret_cast<const unsigned char*>(frame.out.data()) + (y * 1280 + x) * 3;
        return std::array<int, 3>{p[0], p[1], p[2]};
    };
    for (const auto& [x, y] : {std::pair{4, 4}, {1275, 4}, {4, 715}, {1275, 715}}) {
        const auto rgb = pixel(x, y);
        EXPECT_NEAR(rgb[0], blue.r, 6) << x << ", " << y;
        EXPECT_NEAR(rgb[1], blue.g, 6) << x << ", " << y;
        EXPECT_NEAR(rgb[2], blue.b, 6) << x << ", " << y;
    }
    // Across the recording's black lower half: the picture spans the middle
    // eight tenths (a padding of 72 of 720 lines; a 16:9 picture 1024 wide).
    int first = -1, last = -1;
    for (int x = 0; x < 1280; ++x) {
        const auto rgb = pixel(x, 540);
        if (rgb[0] < 48 && rgb[1] < 48 && rgb[2] < 48) {
            first = first < 0 ? x : first;
            last = x;
        }
    }
    EXPECT_NEAR(first, 128, 4);
    EXPECT_NEAR(1279 - last, 128, 4);

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(30s), 0) << program.errors();
}

}  // namespace
