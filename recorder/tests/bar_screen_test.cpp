// The recorder bar in a real host window on the private X server: a picture
// of every state and menu against the checked-in ones (with and without a
// compositor), and moving the window by its drag handle (with and without a
// window manager).
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "flow_fixture.hpp"
#include "orvelle_recorder/bar.hpp"
#include "orvelle_testing/services.hpp"
#include "orvelle_ui/window_host.hpp"
#include "orvelle_ui_testing/harness.hpp"
#include "orvelle_ui_testing/process.hpp"

namespace {

using namespace orvelle_recorder_testing;
using namespace std::chrono_literals;
using orvelle_ui::Frame;
using orvelle_ui::Image;
using orvelle_ui::Rect;
using orvelle_ui::WindowHost;
using orvelle_ui::WindowSpec;
using orvelle_ui_testing::Child;
using orvelle_ui_testing::run;

// The one window id the host shows the bar under; pump, picture, position and the drag callback
// all address the window through it, so they must use the same value.
constexpr orvelle_ui::WindowId bar_id = 1;

// Adds a WindowHost to the Flow fixture's recorder and store; every host frame runs content, which
// draws the recorder's bar over the whole window. Tests drive frames through pump or frames, read
// pixels back with picture and read the on-screen place with position.
class BarScreen : public Flow {
  public:
    void SetUp() override {
        // Skips the test when the xvfb service is missing, before the Flow fixture or a host is
        // set up.
        ORVELLE_NEEDS_SERVICE(xvfb);
        Flow::SetUp();
        // Starting the host can fail, for example with no X display; the error is printed and the
        // test stops here.
        auto started = WindowHost::start({.font = nullptr, .pool_grace = 60s});
        ASSERT_TRUE(started) << started.error();
        host = std::move(*started);
        // The recorder gets its source list and a chosen display before the first frame draws the
        // bar.
        recorder->sources = two_displays();
        recorder->display = 22;
    }
    void TearDown() override {
        // The texture was uploaded through the host, so it is deleted while the host still exists.
        if (texture)
            host->delete_texture(texture);
        // The host is destroyed before the Flow fixture tears down the recorder and store that
        // content refers to.
        host.reset();
        Flow::TearDown();
    }

    // Draws one frame: an ImGui window with no decoration, background, move or saved settings
    // covers the frame, and the bar paints into its draw list. The move callback records each
    // phase and casts it straight to WindowDrag for the host, so both enums must keep matching
    // values.
    void content(Frame& f) {
        ImGui::SetNextWindowPos({0, 0});
        ImGui::SetNextWindowSize(f.size());
        ImGui::Begin("bar", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                         ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
        orvelle_ui::DrawListPainter painter(*ImGui::GetWindowDrawList(), f.fonts());
        orvelle::recorder::BarFrame bar{painter,
                                        *store,
                                        Rect{{0, 0}, f.size()},
                                        live,
                                        {},
                                        [&](orvelle::recorder::MovePhase phase) {
                                            phases.push_back(phase);
                                            host->drag_window(
                                                bar_id, static_cast<orvelle_ui::WindowDrag>(phase));
                                        }};
        recorder->show(bar);
        ImGui::End();
        // Counts frames down to a single read-back request; at zero nothing more is asked, so each
        // picture call captures exactly once.
        if (read_back_after > 0 && --read_back_after == 0)
            f.request_read_back();
    }
    // Frames until `done` holds or 30 s pass; a repaint is asked every 10 ms.
    template <typename Done>
    bool pump(Done&& done) {
        // Each pass arms a repaint 10 ms ahead so host->wait returns even with no input, then runs
        // a whole frame and only afterwards tests done; pump returns false if 30 s pass first.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        const auto repaint = host->repaint_handle();
        while (std::chrono::steady_clock::now() < deadline) {
            repaint.request_after(10ms);
            host->wait();
            host->begin_frame();
            host->show(bar_id, spec, [&](Frame& f) { content(f); });
            host->end_frame();
            if (done())
                return true;
        }
        return false;
    }
    void frames(int n) {
        // Runs exactly n frames for n of 1 or more, since done is tested after each frame: with
        // frames(5), --n reaches 0 after the fifth frame; with n of 0 or less one frame still
        // runs.
        pump([&] { return --n <= 0; });
    }
    std::optional<Image> picture() {
        // The countdown in content asks for the read-back on the fourth frame (3, 2, 1, 0);
        // take_read_back has nothing before that, so pump stops on the first frame that yields an
        // image.
        read_back_after = 4;  // hover and layout settle first
        std::optional<Image> img;
        if (!pump([&] { return (img = host->take_read_back(bar_id)).has_value(); }))
            return std::nullopt;
        return img;
    }
    // The window's position on the screen, from xdotool.
    std::optional<std::pair<int, int>> position() {
        // Runs xdotool getwindowgeometry on the bar's X11 window and parses "Position: x,y",
        // negative values included; a failed run or unmatched output gives nullopt.
        const auto r =
            run({"xdotool", "getwindowgeometry", std::to_string(host->x11_window(bar_id))});
        std::smatch m;
        static const std::regex at(R"(Position: (-?\d+),(-?\d+))");
        if (r.status != 0 || !std::regex_search(r.out, m, at))
            return std::nullopt;
        return std::pair{std::stoi(m[1]), std::stoi(m[2])};
    }

    std::unique_ptr<WindowHost> host;
    // The drag test measures its grab point from this 1260 x 406 size, and it rewrites position
    // between its rounds.
    WindowSpec spec{.title = "Orvelle bar",
                    .size = {1260, 406},
                    .position = ImVec2{10, 200},
                    .decorated = false,
                    .transparent = true,
                    .floating = true,
                    .resizable = false,
                    .skip_taskbar = true};
    orvelle::recorder::LiveView live;
    ImTextureID texture = nullptr;
    // Frames left before a read-back is requested; 0 means none is pending.
    int read_back_after = 0;
    // Every move phase the bar reported, in order; the drag test checks the first entry and that
    // the list stops growing after release.
    std::vector<orvelle::recorder::MovePhase> phases;
};

// A camera picture stand-in: a diagonal blue-to-orange gradient.
Image test_picture() {
    // A 34 x 34 RGBA image, four bytes a pixel in row order: red rises with x, green with y, blue
    // falls with x, alpha is opaque. At x = y = 33, red is 40 + 198 = 238, green 90 + 66 = 156 and
    // blue 220 - 165 = 55, so no channel leaves 0..255.
    Image img{34, 34, std::vector<std::uint8_t>(34 * 34 * 4)};
    for (int y = 0; y < 34; ++y) {
        for (int x = 0; x < 34; ++x) {
            auto* px = img.rgba.data() + (y * 34 + x) * 4;
            px[0] = static_cast<std::uint8_t>(40 + 6 * x);
            px[1] = static_cast<std::uint8_t>(90 + 2 * y);
            px[2] = static_cast<std::uint8_t>(220 - 5 * x);
            px[3] = 255;
        }
    }
    return img;
}

// The cases run in order and each setup builds on the state the ones before it left, with nothing
// reset in between. Each picture is compared with its checked-in reference, first plainly and then
// again under xcompmgr.
TEST_F(BarScreen, EveryStateAndMenuMatchesItsPicture) {
    // A recordings folder whose path and packages read the same on every run.
    const fs::path shots = "/tmp/orvelle-bar-pictures/Recordings";
    // Clearing the parent folder first means the Projects menu lists exactly these three packages
    // on every run.
    fs::remove_all(shots.parent_path());
    for (int i = 0; i < 3; ++i) {
        const fs::path dir = shots / fmt::format("Recording 2024-04-2{} 10.00.00.orvelle", i);
        fs::create_directories(dir);
        std::ofstream(dir / "project.json") << "{";
        // Folder times are set 3, 33 and 63 hours before the fixture clock's unix time, so the
        // menu's age texts come from that clock and not from the real one.
        const auto age = std::chrono::hours(3 + 30 * i);
        fs::last_write_time(dir,
                            fs::file_time_type::clock::from_sys(
                                std::chrono::sys_seconds{std::chrono::seconds{clock->unix}} - age));
    }
    store->choose_recordings_dir(shots);
    recorder->cameras = {{"cam0", "HD Webcam C920"}, {"cam1", "Ben's iPhone Camera"}};
    recorder->devices = {{"pulse:a", "Built-in Audio Analog Stereo", false, true},
                         {"pulse:b", "USB Microphone %s", false, false}};
    texture = host->upload_texture(test_picture());
    auto stats = std::make_shared<orvelle::recorder::LiveStats>();
    stats->mic_level = 0.36f;
    stats->system_level = 0.81f;
    // Parks the pointer at the screen's corner, away from the window placed at (10, 200), so no
    // control is drawn hovered.
    ASSERT_EQ(run({"xdotool", "mousemove", "0", "0"}).status, 0);  // nothing hovered

    struct Case {
        std::string name;
        std::function<void()> setup;
    };
    // Builds a case setup that moves the fixture's clock a second on and then opens the menu.
    // Items are computed when the case runs rather than when the list is built, so they reflect
    // the state the earlier cases left.
    auto menu = [&](MenuKind kind, auto items, float anchor) {
        return [&, kind, items, anchor] {
            clock->advance(1s);
            recorder->open_menu(Menu{kind, items(), anchor});
        };
    };
    const std::vector<Case> cases{
        {"idle", [] {}},
        {"menu_windows", menu(
                             MenuKind::Windows, [&] { return recorder->window_items(); }, 157)},
        {"menu_displays", menu(
                              MenuKind::Displays, [&] { return recorder->display_items(); }, 65)},
        {"menu_camera",
         [&, cameras = recorder->cameras] {
             // Restores the list captured when the cases were built, because
             // menu_camera_none_found clears it and the second check_all pass runs this case again
             // after that.
             recorder->cameras = cameras;
             menu(
                 MenuKind::Camera, [&] { return recorder->camera_items(store->get()); }, 460)();
         }},
        {"menu_camera_none_found",
         [&] {
             recorder->cameras.clear();
             recorder->cameras_known = true;
             clock->advance(1s);
             recorder->open_menu(Menu{MenuKind::Camera, recorder->camera_items(store->get()), 460});
         }},
        {"menu_microphone",
         menu(
             MenuKind::Microphone, [&] { return recorder->mic_items(store->get()); }, 540)},
        {"menu_system_audio",
         menu(
             MenuKind::SystemAudio, [&] { return recorder->sys_items(store->get()); }, 660)},
        {"menu_quality",
         menu(
             MenuKind::Quality, [&] { return recorder->quality_items(store->get()); }, 790)},
        {"menu_projects",
         menu(
             MenuKind::Projects,
             [&] { return orvelle::recorder::project_items(shots, clock->unix); }, 930)},
        {"countdown",
         [&] {
             // Closes the previous case's Projects menu, then starts the countdown 1.2 s before
             // the clock's time.
             recorder->close_menu();
             recorder->state = RecState::Countdown;
             recorder->countdown_from = clock->t - 1200ms;
         }},
        {"recording",
         [&] {
             recorder->state = RecState::Recording;
             // 83 s ago reads as "1:23" in timer_text's minutes:seconds form.
             recorder->recording_from = clock->t - 83s;
             recorder->stats = stats;
             recorder->without.clear();
             live.camera_texture = texture;
         }},
        {"recording_without_camera",
         [&] {
             // Keeps the Recording state from the case before; only the camera picture goes and
             // the note beside the timer appears.
             live.camera_texture.reset();
             recorder->without = "No camera found";
         }},
        {"discard_question", [&] { recorder->state = RecState::ConfirmDiscard; }},
        {"saving", [&] { recorder->state = RecState::Stopping; }},
        {"toast",
         [&] {
             recorder->state = RecState::Idle;
             recorder->set_toast("Could not start the recording: the display went away");
         }},
    };

    // Resets the state, toast and live view once, then runs every case. Both passes compare
    // against the same bar_<name>.png, and the suffix names only the artefact, so the composited
    // bar must look the same as the plain one. The share returned must be at most 0.005.
    auto check_all = [&](std::string_view suffix) {
        recorder->state = RecState::Idle;
        recorder->toast.reset();
        live = {};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + std::string(suffix));
            c.setup();
            const auto img = picture();
            ASSERT_TRUE(img.has_value());
            const auto share = orvelle_ui_testing::compare_with_reference(
                *img, std::string(ORVELLE_TEST_DATA) + "/tests/data/bar_" + c.name + ".png",
                orvelle_ui_testing::artefact_path("bar_" + c.name + std::string(suffix) + ".png"),
                3);
            ASSERT_TRUE(share) << share.error();
            EXPECT_LE(*share, 0.005);
        }
    };
    check_all("");
    {
        // The block confines the compositor to the second pass; pump waits, up to 30 s, until the
        // host reports it running.
        Child compositor({"xcompmgr"});
        ASSERT_GT(compositor.pid, 0);
        ASSERT_TRUE(pump([&] { return host->compositor_running(); }));
        check_all("_composited");
    }
    // Removes the pictures folder so the next run starts empty.
    fs::remove_all(shots.parent_path());
}

TEST_F(BarScreen, TheDragHandleMovesTheWindowByThePointersMovement) {
    // The same drag is run once without a window manager and once under openbox, which the host
    // must see running first.
    for (const bool with_wm : {false, true}) {
        SCOPED_TRACE(with_wm ? "openbox" : "no window manager");
        std::optional<Child> wm;
        if (with_wm) {
            wm.emplace(std::vector<std::string>{"openbox"});
            ASSERT_GT(wm->pid, 0);
            ASSERT_TRUE(pump([&] { return host->window_manager_running(); }));
        }
        frames(5);
        const auto before = position();
        ASSERT_TRUE(before.has_value());
        // A point of the bar that no control covers, between Projects and Record.
        const int x = before->first + 1010, y = before->second + 406 - 72;
        phases.clear();
        ASSERT_EQ(
            run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "mousedown", "1"})
                .status,
            0);
        // Frames between the press and the first motion let the bar see the press before any
        // movement.
        frames(5);
        ASSERT_EQ(
            run({"xdotool", "mousemove", std::to_string(x + 10), std::to_string(y + 5)}).status, 0);
        // The first 10, 5 of motion must make the bar report Begin first.
        ASSERT_TRUE(pump([&] {
            return !phases.empty() && phases.front() == orvelle::recorder::MovePhase::Begin;
        }));
        ASSERT_EQ(
            run({"xdotool", "mousemove", std::to_string(x + 120), std::to_string(y + 40)}).status,
            0);
        // The window must follow the pointer's whole movement of 120, 40 from the press point,
        // including the first 10, 5 before Begin.
        const std::pair want{before->first + 120, before->second + 40};
        EXPECT_TRUE(pump([&] { return position() == want; }))
            << position()->first << "," << position()->second;
        ASSERT_EQ(run({"xdotool", "mouseup", "1"}).status, 0);
        frames(5);
        EXPECT_EQ(position(), want);
        // The handle lets go: the next frames see no drag.
        const size_t seen = phases.size();
        frames(3);
        EXPECT_EQ(phases.size(), seen);
        spec.position = ImVec2{10, with_wm ? 201.0f : 200.0f};  // back home for the next round
    }
}

}  // namespace
