// Pointer editing through the `orvelle` program on the private X server: a
// package opened at start-up, the pointer driven by xdotool, the result read
// back from the project file after Ctrl+S and from the screen (pictures
// compared with checked-in ones; ORVELLE_UPDATE_GOLDEN=1 rewrites them).
//
// The editor window is 1440 x 900 at the screen's top-left corner: the
// video track's blocks cross the row y 640 from x 74, the stage's picture
// the row y 300.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "demo_package.hpp"
#include "desktop_testing.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_testing/services.hpp"
#include "orvelle_ui/image.hpp"
#include "orvelle_ui_testing/harness.hpp"
#include "orvelle_ui_testing/process.hpp"
// Last: it brings Xlib, whose macros clash with gtest.
#include "program_screen.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvelle_core::project::Annotation;
using orvelle_core::project::Project;
using orvelle_desktop_testing::eventually;
using orvelle_desktop_testing::extent;
using orvelle_desktop_testing::Program;
using orvelle_desktop_testing::screen_column;
using orvelle_desktop_testing::screen_pixels;
using orvelle_desktop_testing::screen_row;
using orvelle_ui_testing::run;

constexpr int track_row = 640;    // through the video track's blocks
constexpr int track_top = 626;    // near their top, above the cut markers
constexpr int picture_row = 300;  // through the stage's picture

int red(unsigned long p) {
    return int(p >> 16) & 0xFF;
}
int green(unsigned long p) {
    return int(p >> 8) & 0xFF;
}
int blue(unsigned long p) {
    return int(p) & 0xFF;
}

// A clip block's fill or its grips' band and handle.
bool clip_fill(unsigned long p) {
    return p == 0xD9895E || p == 0xA96B49 || p == 0x6B3F27 || p == 0x2D1405;
}
// The stage's picture (its recording is black, the wallpaper around it
// bright) against the stage's dark backdrop.
bool on_picture(unsigned long p) {
    return std::max({red(p), green(p), blue(p)}) >= 0x40;
}
// The handles' blue, #6AAEE8.
bool handle_blue(unsigned long p) {
    return std::abs(red(p) - 0x6A) <= 8 && std::abs(green(p) - 0xAE) <= 8 &&
           std::abs(blue(p) - 0xE8) <= 8;
}

// The middle of the handle-blue areas within 12 points of (x, y) (pixels whose
// right and lower neighbours are that blue too: a dot or a square, not the
// thin dashed outline), or none.
std::optional<std::pair<double, double>> handle_near(int x, int y) {
    constexpr int r = 12, side = 2 * r + 1;
    const auto pixels = screen_pixels(x - r, y - r, side, side);
    if (pixels.size() != std::size_t(side * side))
        return std::nullopt;
    double sx = 0, sy = 0;
    int n = 0;
    for (int row = 0; row + 1 < side; ++row)
        for (int col = 0; col + 1 < side; ++col) {
            const int i = row * side + col;
            if (handle_blue(pixels[i]) && handle_blue(pixels[i + 1]) &&
                handle_blue(pixels[i + side])) {
                sx += x - r + col;
                sy += y - r + row;
                ++n;
            }
        }
    if (n == 0)
        return std::nullopt;
    return std::pair{sx / n, sy / n};
}

// The run of `pixels` around index `at` whose pixels all `match`.
template <typename Match>
std::pair<int, int> run_around(const std::vector<unsigned long>& pixels, int at, Match match) {
    int first = at, last = at;
    while (first > 0 && match(pixels[first - 1]))
        --first;
    while (last + 1 < int(pixels.size()) && match(pixels[last + 1]))
        ++last;
    return {first, last};
}

// A rectangle of the screen, in points.
struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

// A rectangle of the screen as a picture.
orvelle_ui::Image screen_image(const Rect& r) {
    const auto pixels = screen_pixels(r.x, r.y, r.w, r.h);
    orvelle_ui::Image image{.width = r.w, .height = r.h, .rgba = {}};
    image.rgba.reserve(pixels.size() * 4);
    for (const unsigned long p : pixels)
        image.rgba.insert(image.rgba.end(), {std::uint8_t(red(p)), std::uint8_t(green(p)),
                                             std::uint8_t(blue(p)), 0xFF});
    return image;
}

// The rectangle `r` of the screen once it has shown `ready` and then stayed
// the same for 100 ms (a frame the program was still drawing, or a picture
// the preview worker was still sending, would change it).
template <typename Ready>
orvelle_ui::Image settled(const Rect& r, Ready ready) {
    orvelle_ui::Image last;
    auto last_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually(
        [&] {
            if (!ready() || std::chrono::steady_clock::now() - last_at < 100ms)
                return false;
            auto now = screen_image(r);
            const bool same = now.rgba == last.rgba;
            last = std::move(now);
            last_at = std::chrono::steady_clock::now();
            return same;
        },
        20s));
    return last;
}

// `got` against the checked-in picture `name`: within 3 per channel on
// 99.5 % of its pixels.
void expect_matches(const orvelle_ui::Image& got, const std::string& name) {
    const auto share = orvelle_ui_testing::compare_with_reference(
        got, std::string(ORVELLE_TEST_DATA) + "/tests/data/" + name + ".png",
        orvelle_ui_testing::artefact_path(name + ".png"), 3);
    ASSERT_TRUE(share) << share.error();
    EXPECT_LE(*share, 0.005) << name << ": see "
                             << orvelle_ui_testing::artefact_path(name + ".png");
}

class EditProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        ORVELLE_NEEDS_SERVICE(xvfb);
        ORVELLE_NEEDS_DEV_HOOKS();
        // 2.5 s of 640 x 360 at 30 fps.
        ASSERT_NO_FATAL_FAILURE(orvelle_desktop_testing::make_demo_package(
            "edit", {.width = 640, .height = 360, .fps = 30, .frames = 75, .kbps = 800}, home,
            package, media));
    }
    void TearDown() override { fs::remove_all(home); }

    // The recording's project: one clip over all of it.
    Project recording() const { return Project::from_recording("Demo", media); }
    // The recording's project with its clip cut at 1.5 s.
    Project two_clips() const {
        Project p = recording();
        auto second = p.scene.slices.at(0);
        second.id = "slice-1";
        second.source_start_ms = 1500;
        p.scene.slices.edit().at(0).source_end_ms = 1500;
        p.scene.slices.push_back(second);
        return p;
    }
    // `project` with `note` over the whole recording, as "annotation-0".
    static Project with_note(Project p, Annotation note) {
        note.id = "annotation-0";
        note.source_end_ms = 2500;
        p.scene.annotations.push_back(note);
        return p;
    }

    // The program on `project` with `select` selected (an
    // ORVELLE_SELECT value), the playhead at `seek` ms; its editor window's
    // id in `xid`.
    Program start(const Project& project, const std::string& select = "",
                  const std::string& seek = "1000") {
        EXPECT_TRUE(orvelle_engine::package::Package(package).save_project(project).has_value());
        Program program(home, {{"ORVELLE_OPEN", package.native()},
                               {"ORVELLE_SEEK", seek},
                               {"ORVELLE_SELECT", select}});
        xid = orvelle_desktop_testing::window_of(program, "^Demo");
        EXPECT_FALSE(xid.empty()) << program.errors();
        return program;
    }
    // xdotool `steps` sent with the editor window focused (keys reach only
    // the focused window, and there is no window manager to give it focus).
    bool in_window(std::vector<std::string> steps) const {
        steps.insert(steps.begin(), {"xdotool", "windowfocus", "--sync", xid});
        return run(steps).status == 0;
    }
    static bool xdotool(std::vector<std::string> steps) {
        steps.insert(steps.begin(), "xdotool");
        return run(steps).status == 0;
    }
    Project saved() const {
        auto p = orvelle_engine::package::Package(package).load_project();
        EXPECT_TRUE(p) << p.error();
        return p ? *p : Project{};
    }
    // Waits until the window's title shows unsaved changes: the edit is
    // made, and a Ctrl+S after it saves it.
    bool edited() const {
        return eventually(
            [&] {
                return run({"xdotool", "getwindowname", xid}).out.ends_with(" *\n");
            },
            20s);
    }
    // Ctrl+S, then the saved project once it shows `done`.
    template <typename Done>
    Project save_until(Done done) const {
        EXPECT_TRUE(in_window({"key", "ctrl+s"}));
        Project p;
        EXPECT_TRUE(eventually([&] { return done(p = saved()); }, 20s));
        return p;
    }
    static void quit(Program& program) {
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait(30s), 0) << program.errors();
    }

    // The first and last x of the video track's clip blocks, once drawn.
    static std::pair<int, int> clips_span() {
        std::pair<int, int> span;
        EXPECT_TRUE(eventually(
            [&] { return (span = extent(screen_row(track_row, 1440), clip_fill)).first > 0; },
            60s));
        return span;
    }
    // The stage's picture, once drawn: the bright wallpaper's extent on the
    // row y 300, and up and down its left edge.
    static Rect picture() {
        Rect r;
        EXPECT_TRUE(eventually(
            [&] {
                auto row = screen_row(picture_row, 1440);
                std::fill(row.begin(), row.begin() + 340, 0);  // the inspector
                const auto [left, right] = extent(row, on_picture);
                if (right - left < 400)
                    return false;
                const auto column = screen_column(left + 3, 900);
                const auto [top, bottom] = run_around(column, picture_row, on_picture);
                r = {left, top, right - left + 1, bottom - top + 1};
                return r.h > 200;
            },
            60s));
        return r;
    }

    fs::path home, package;
    orvelle_core::project::Media media;
    std::string xid;
};

// On two clips cut at 1.5 s, in one run of the program:
// - the second clip dragged before the first: while the button is held the
//   moved block is drawn shifted over its shadow; at release they swap;
// - the last clip's end grip dragged 100 points to the left: it ends
//   100 / px_per_ms earlier;
// each saved with Ctrl+S; then one notch of the wheel with Ctrl held zooms
// the timeline in by e^0.4 around the pointer: the playhead (at 1.2 s) moves
// away from the pointer by that factor.
TEST_F(EditProgram, TimelineDragsSavedAndControlWheelZoom) {
    Program program = start(two_clips(), "", "1200");
    ASSERT_FALSE(xid.empty());
    const auto block = clips_span();
    // The blocks end 2 points before their end times.
    const double px_per_ms = double(block.second - block.first + 3) / 2500;

    ASSERT_TRUE(in_window({"mousemove", "--sync", "1150", std::to_string(track_row)}));
    ASSERT_TRUE(xdotool({"mousedown", "1"}));
    // Left of the first clip's middle, 750 points to the left.
    ASSERT_TRUE(xdotool({"mousemove", "400", std::to_string(track_row)}));
    // The moved block, selected, starts 750 points left of the cut: its
    // white ring shows there.
    const auto shifted = [] {
        const auto row = screen_pixels(120, track_row, 30, 1);
        return std::ranges::any_of(row, [](unsigned long p) {
            return std::min({red(p), green(p), blue(p)}) >= 0xE0;
        });
    };
    expect_matches(settled({60, 600, 1380, 80}, shifted), "edit_clip_move");
    ASSERT_TRUE(xdotool({"mouseup", "1"}));
    ASSERT_TRUE(edited());
    Project p = save_until([](const Project& s) { return s.scene.slices.at(0).id == "slice-1"; });
    ASSERT_EQ(p.scene.slices.size(), 2u);
    EXPECT_EQ(p.scene.slices[1].id, "slice-0");

    const int grip = block.second - 4;  // inside the last block's 11-point end grip
    ASSERT_TRUE(in_window({"mousemove", std::to_string(grip), std::to_string(track_row)}));
    ASSERT_TRUE(xdotool({"mousedown", "1"}));
    ASSERT_TRUE(xdotool({"mousemove", std::to_string(grip - 100), std::to_string(track_row)}));
    // The block's preview follows the pointer while the button is held.
    ASSERT_TRUE(eventually(
        [&] { return extent(screen_row(track_row, 1440), clip_fill).second <= block.second - 99; },
        20s))
        << program.errors();
    ASSERT_TRUE(xdotool({"mouseup", "1"}));
    ASSERT_TRUE(edited());
    p = save_until([](const Project& s) { return s.scene.slices.at(1).source_end_ms < 1500; });
    EXPECT_NEAR(p.scene.slices.at(1).source_end_ms, 1500 - 100 / px_per_ms, 1);

    // The playhead (at 1.2 s) over the clips near their top: the middle of
    // the blue line, from how far each pixel is from the clips' orange.
    const auto playhead_x = [] {
        const auto row = screen_row(track_top, 1440);
        const auto blueness = [&](int x) { return std::max(blue(row[x]) - red(row[x]) + 0x7B, 0); };
        int at = 74;
        for (int x = 74; x < 1420; ++x)
            if (blueness(x) > blueness(at))
                at = x;
        double sum = 0, weight = 0;
        for (int x = at - 3; x <= at + 3; ++x) {
            sum += x * blueness(x);
            weight += blueness(x);
        }
        return sum / weight;
    };
    double before = -1;
    ASSERT_TRUE(eventually([&] { return (before = playhead_x()) > 600; }, 20s));
    const int pointer = 300;
    const double want = pointer + (before - pointer) * std::exp(0.4);
    ASSERT_TRUE(in_window({"mousemove", std::to_string(pointer), std::to_string(track_row),
                           "keydown", "ctrl", "click", "4", "keyup", "ctrl"}));
    double after = 0;
    EXPECT_TRUE(eventually([&] { return std::abs((after = playhead_x()) - want) <= 2; }, 20s))
        << "playhead at " << before << ", then " << after << "; want " << want;
    quit(program);
}

// The selected box note dragged on the stage by (50, 20) points: x and y
// move by those points over the picture's size; Ctrl+Z puts them back.
TEST_F(EditProgram, ANoteDraggedOnTheStageAndUndone) {
    Annotation box;
    box.kind = "box";
    box.x = box.y = box.w = box.h = 0.3;
    Program program = start(with_note(recording(), box), "annot:0");
    ASSERT_FALSE(xid.empty());
    const Rect pic = picture();
    // The box spans 0.3 of the picture's width and height from 0.3: its
    // middle, and the resize square on its bottom-right corner.
    const int mid_x = pic.x + int(0.45 * pic.w), mid_y = pic.y + int(0.45 * pic.h);
    const double corner_x = pic.x + 0.6 * pic.w, corner_y = pic.y + 0.6 * pic.h;
    const auto square_at = [](double x, double y) {
        const auto at = handle_near(int(std::lround(x)), int(std::lround(y)));
        return at && std::abs(at->first - x) <= 2 && std::abs(at->second - y) <= 2;
    };
    ASSERT_TRUE(eventually([&] { return square_at(corner_x, corner_y); }, 20s))
        << pic.x << " " << pic.y << " " << pic.w << " " << pic.h;
    ASSERT_TRUE(in_window({"mousemove", "--sync", std::to_string(mid_x), std::to_string(mid_y)}));
    ASSERT_TRUE(xdotool({"mousedown", "1"}));
    ASSERT_TRUE(xdotool({"mousemove", std::to_string(mid_x + 50), std::to_string(mid_y + 20)}));
    ASSERT_TRUE(eventually([&] { return square_at(corner_x + 50, corner_y + 20); }, 20s))
        << program.errors();
    ASSERT_TRUE(xdotool({"mouseup", "1"}));
    ASSERT_TRUE(edited());

    const Annotation moved = save_until([](const Project& p) {
                                 return p.scene.annotations.at(0).x > 0.31;
                             }).scene.annotations.at(0);
    EXPECT_NEAR(moved.x, 0.3 + 50.0 / pic.w, 0.002);
    EXPECT_NEAR(moved.y, 0.3 + 20.0 / pic.h, 0.002);

    ASSERT_TRUE(in_window({"key", "ctrl+z"}));
    ASSERT_TRUE(edited());
    const Annotation back = save_until([](const Project& p) {
                                return p.scene.annotations.at(0).x < 0.31;
                            }).scene.annotations.at(0);
    EXPECT_EQ(back.x, 0.3);
    EXPECT_EQ(back.y, 0.3);
    quit(program);
}

// The selected arrow's handles on the stage: a dot on each end.
TEST_F(EditProgram, AnArrowsHandles) {
    Annotation arrow;
    arrow.kind = "arrow";
    arrow.x = 0.35;
    arrow.y = 0.4;
    arrow.x2 = 0.6;
    arrow.y2 = 0.7;
    Program program = start(with_note(recording(), arrow), "annot:0");
    ASSERT_FALSE(xid.empty());
    const Rect pic = picture();
    ASSERT_TRUE(xdotool({"mousemove", "1900", "1070"}));  // off the window
    const Rect around{pic.x + int(0.3 * pic.w), pic.y + int(0.33 * pic.h), int(0.35 * pic.w),
                      int(0.45 * pic.h)};
    // A dot on each end: at (0.35, 0.4) and (0.6, 0.7) of the picture.
    const auto dot_at = [&](double fx, double fy) {
        const double x = pic.x + fx * pic.w, y = pic.y + fy * pic.h;
        const auto at = handle_near(int(std::lround(x)), int(std::lround(y)));
        return at && std::abs(at->first - x) <= 2 && std::abs(at->second - y) <= 2;
    };
    const auto dots = [&] { return dot_at(0.35, 0.4) && dot_at(0.6, 0.7); };
    expect_matches(settled(around, dots), "edit_arrow_handles");
    quit(program);
}

}  // namespace
