// The window host against the private X server: input routing between two
// windows, hiding and pooling, the compositor check, transparency,
// click-through, read-back and the repaint handle under many threads.

#include "orvelle_ui/window_host.hpp"

#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) clash with its names.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <fmt/format.h>
#include <imgui_stdlib.h>

#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orvelle_testing/services.hpp"
#include "orvelle_ui/kit.hpp"
#include "orvelle_ui/painter.hpp"
#include "orvelle_ui_testing/harness.hpp"
#include "orvelle_ui_testing/process.hpp"

extern char** environ;

namespace {

using namespace orvelle_ui;
using namespace std::chrono_literals;

using orvelle_ui_testing::Child;
using orvelle_ui_testing::run;

class HostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ORVELLE_NEEDS_SERVICE(xvfb);
        auto started = WindowHost::start({.font = nullptr, .pool_grace = 60s});
        ASSERT_TRUE(started) << started.error();
        host = std::move(*started);
    }

    // Runs frames of `frame` until `done` holds or 30 s pass (sanitizers on a
    // busy machine are slow); a repaint is
    // asked every 10 ms so that the loop also runs without input.
    template <typename Frame, typename Done>
    bool pump(Frame&& frame, Done&& done) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        const RepaintHandle repaint = host->repaint_handle();
        while (std::chrono::steady_clock::now() < deadline) {
            repaint.request_after(10ms);
            host->wait();
            host->begin_frame();
            frame();
            host->end_frame();
            if (done())
                return true;
        }
        return false;
    }

    std::unique_ptr<WindowHost> host;
};

// A window's content: one borderless ImGui window over the whole area.
void fill(const Frame& f, Color32 color) {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(f.size());
    ImGui::PushStyleColor(ImGuiCol_WindowBg, to_imgui_vec4(color));
    ImGui::Begin("content", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::End();
    ImGui::PopStyleColor();
}

struct KitVars {
    bool on = true, off = false;
    std::string color = "#1e90ff";
    int segment = 1;
    double slider = 15;
};

std::string hex(unsigned long v) {
    return std::to_string(v);
}

TEST_F(HostTest, InputGoesToItsWindowAndHiddenWindowsComeBack) {
    WindowSpec root{.title = "Orvelle",
                    .size = {1260, 76},
                    .position = ImVec2{100, 100},
                    .decorated = false,
                    .transparent = true,
                    .floating = true,
                    .resizable = false,
                    .skip_taskbar = true};
    WindowSpec second{.title = "Second window", .size = {400, 300}, .position = ImVec2{300, 400}};
    struct Seen {
        int clicks = 0, escapes = 0;
        ImVec2 at{};
    } in_root, in_second;
    bool show_second = true;
    auto watch = [](Seen& s, const Frame& f) {
        if (ImGui::IsMouseClicked(0)) {
            ++s.clicks;
            s.at = ImGui::GetIO().MousePos;
        }
        if (f.escape())
            ++s.escapes;
    };
    auto frame = [&] {
        host->show(1, root, [&](Frame& f) {
            fill(f, theme::PANEL);
            watch(in_root, f);
        });
        if (show_second)
            host->show(2, second, [&](Frame& f) {
                fill(f, theme::CONTROL);
                watch(in_second, f);
            });
    };
    ASSERT_TRUE(pump(frame, [&] { return host->frames_drawn() >= 6; }));

    ASSERT_EQ(run({"xdotool", "mousemove", "200", "130", "click", "1"}).status, 0);
    ASSERT_TRUE(pump(frame, [&] { return in_root.clicks == 1; }));
    EXPECT_EQ(in_second.clicks, 0);
    EXPECT_NEAR(in_root.at.x, 100, 1);  // window coordinates
    EXPECT_NEAR(in_root.at.y, 30, 1);

    ASSERT_EQ(run({"xdotool", "mousemove", "450", "500", "click", "1"}).status, 0);
    ASSERT_TRUE(pump(frame, [&] { return in_second.clicks == 1; }));
    EXPECT_EQ(in_root.clicks, 1);
    EXPECT_NEAR(in_second.at.x, 150, 1);
    EXPECT_NEAR(in_second.at.y, 100, 1);

    const std::string second_xid = hex(host->x11_window(2));
    ASSERT_EQ(run({"xdotool", "windowfocus", "--sync", second_xid, "key", "Escape"}).status, 0);
    ASSERT_TRUE(pump(frame, [&] { return in_second.escapes >= 1; }));
    const auto drawn = host->frames_drawn();
    ASSERT_TRUE(pump(frame, [&] { return host->frames_drawn() >= drawn + 10; }));
    EXPECT_EQ(in_second.escapes, 1);
    EXPECT_EQ(in_root.escapes, 0);

    auto visible = [] {
        return run({"xdotool", "search", "--onlyvisible", "--name", "^Second window$"}).out;
    };
    EXPECT_EQ(visible(), second_xid + "\n");
    show_second = false;
    ASSERT_TRUE(pump(frame, [&] { return visible().empty(); }));
    EXPECT_EQ(host->window_count(), 2u);  // pooled, not destroyed
    show_second = true;
    ASSERT_TRUE(pump(frame, [&] { return !visible().empty(); }));
    EXPECT_EQ(visible(), second_xid + "\n");  // the same X window came back
}

TEST_F(HostTest, KeyPressedAndReleasedInOnePollIsSeen) {
    WindowSpec spec{.title = "Keys", .size = {200, 100}, .position = ImVec2{50, 50}};
    int pressed = 0, down_frames = 0;
    auto frame = [&] {
        host->show(7, spec, [&](Frame& f) {
            fill(f, theme::PANEL);
            if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Space), false))
                ++pressed;
            if (f.key_pressed(GLFW_KEY_SPACE))
                ++down_frames;
        });
    };
    ASSERT_TRUE(pump(frame, [&] { return host->frames_drawn() >= 3; }));
    const std::string xid = hex(host->x11_window(7));
    // xdotool sends press and release back to back: both arrive in one poll.
    ASSERT_EQ(run({"xdotool", "windowfocus", "--sync", xid, "key", "space"}).status, 0);
    ASSERT_TRUE(pump(frame, [&] { return pressed == 1; }));
    EXPECT_EQ(down_frames, 1);
}

// Ctrl+A tapped in a text field, then typing: the text is replaced, when the
// tap comes in one poll and when a poll ended right after its Ctrl went down
// (X sends a tap as both keys down, then both up in the same order: the next
// poll brings the A's press with Ctrl's release).
TEST_F(HostTest, CtrlATappedInATextFieldSelectsAll) {
    WindowSpec spec{.title = "Text", .size = {300, 150}, .position = ImVec2{50, 50}};
    std::string text;
    bool editing = false, ctrl = false;
    auto frame = [&] {
        host->show(11, spec, [&](Frame& f) {
            ImGui::SetNextWindowPos({0, 0});
            ImGui::SetNextWindowSize(f.size());
            ImGui::Begin("content", nullptr, ImGuiWindowFlags_NoDecoration);
            ImGui::SetCursorPos({20, 20});
            ImGui::InputTextMultiline("##text", &text, {200, 64});
            editing = ImGui::IsItemActive();
            ctrl = ImGui::GetIO().KeyCtrl;
            ImGui::End();
        });
    };
    ASSERT_TRUE(pump(frame, [&] { return host->frames_drawn() >= 3; }));
    const std::string xid = hex(host->x11_window(11));
    const auto xdotool = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"xdotool", "windowfocus", "--sync", xid});
        ASSERT_EQ(run(args).status, 0);
    };
    const auto type_after = [&](const char* way, const std::function<void()>& tap) {
        SCOPED_TRACE(way);
        // Beside the field, then in it after its text.
        xdotool({"mousemove", "--window", xid, "250", "120", "click", "1"});
        ASSERT_TRUE(pump(frame, [&] { return !editing; }));
        text = "Your text";
        xdotool({"mousemove", "--window", xid, "200", "50", "click", "1"});
        ASSERT_TRUE(pump(frame, [&] { return editing; }));
        tap();
        xdotool({"type", "--delay", "20", "Orvelle"});
        ASSERT_TRUE(pump(frame, [&] { return text.ends_with("Orvelle"); })) << text;
        EXPECT_EQ(text, "Orvelle");
    };
    type_after("in one poll", [&] { xdotool({"key", "ctrl+a"}); });
    type_after("a poll ending after Ctrl", [&] {
        xdotool({"keydown", "ctrl"});
        ASSERT_TRUE(pump(frame, [&] { return ctrl; }));
        xdotool({"keydown", "a", "keyup", "ctrl", "keyup", "a"});
    });
}

// A drag in one xdotool call (press, move, release back to back) into a
// window that asks for the next frame at once while the button is held: the
// press lands where it was made, the moves and the release still arrive.
TEST_F(HostTest, ADragArrivesWhileEveryFrameAsksForTheNext) {
    WindowSpec spec{.title = "Drag", .size = {300, 200}, .position = ImVec2{50, 50}};
    const RepaintHandle repaint = host->repaint_handle();
    std::optional<ImVec2> pressed_at, released_at;
    auto frame = [&] {
        host->show(8, spec, [&](Frame& f) {
            fill(f, theme::PANEL);
            const ImGuiIO& io = ImGui::GetIO();
            if (ImGui::IsMouseClicked(0))
                pressed_at = io.MousePos;
            if (ImGui::IsMouseReleased(0))
                released_at = io.MousePos;
            if (ImGui::IsMouseDown(0))
                repaint.request();
        });
    };
    ASSERT_TRUE(pump(frame, [&] { return host->frames_drawn() >= 3; }));
    ASSERT_EQ(run({"xdotool", "mousemove", "--sync", "60", "60"}).status, 0);
    ASSERT_EQ(run({"xdotool", "mousedown", "1", "mousemove", "120", "80", "mouseup", "1"}).status,
              0);
    ASSERT_TRUE(pump(frame, [&] { return released_at.has_value(); }));
    ASSERT_TRUE(pressed_at);
    EXPECT_NEAR(pressed_at->x, 10, 1);
    EXPECT_NEAR(pressed_at->y, 10, 1);
    EXPECT_NEAR(released_at->x, 70, 1);
    EXPECT_NEAR(released_at->y, 30, 1);
}

// Ctrl held in one frame, then a wheel notch and Ctrl's release arriving
// together: the frame with the notch still has Ctrl held.
TEST_F(HostTest, AWheelNotchKeepsTheModifiersItWasMadeWith) {
    WindowSpec spec{.title = "Wheel", .size = {200, 100}, .position = ImVec2{50, 50}};
    bool ctrl = false;
    std::vector<bool> wheel_ctrl;  // Ctrl in each frame with a notch
    auto frame = [&] {
        host->show(9, spec, [&](Frame& f) {
            fill(f, theme::PANEL);
            const ImGuiIO& io = ImGui::GetIO();
            ctrl = io.KeyCtrl;
            if (io.MouseWheel != 0)
                wheel_ctrl.push_back(io.KeyCtrl);
        });
    };
    ASSERT_TRUE(pump(frame, [&] { return host->frames_drawn() >= 3; }));
    const std::string xid = hex(host->x11_window(9));
    ASSERT_EQ(
        run({"xdotool", "windowfocus", "--sync", xid, "mousemove", "100", "100", "keydown", "ctrl"})
            .status,
        0);
    ASSERT_TRUE(pump(frame, [&] { return ctrl; }));
    ASSERT_EQ(run({"xdotool", "click", "4", "keyup", "ctrl"}).status, 0);
    ASSERT_TRUE(pump(frame, [&] { return !wheel_ctrl.empty() && !ctrl; }));
    EXPECT_EQ(wheel_ctrl, std::vector<bool>{true});
}

// A window manager that quit leaves its check property on the root window,
// naming a window that is gone: the host no longer counts it as running, and
// a host started after it opens and draws windows (GLFW would abort).
TEST_F(HostTest, AfterTheWindowManagerQuit) {
    const auto no_window = [] {};
    {
        Child wm({"openbox"});
        ASSERT_GT(wm.pid, 0);
        ASSERT_TRUE(pump(no_window, [&] { return host->window_manager_running(); }));
    }
    ASSERT_TRUE(pump(no_window, [&] { return !host->window_manager_running(); }));
    host.reset();
    auto started = WindowHost::start({.font = nullptr, .pool_grace = 60s});
    ASSERT_TRUE(started) << started.error();
    host = std::move(*started);
    EXPECT_FALSE(host->window_manager_running());
    WindowSpec spec{.title = "After", .size = {200, 100}, .position = ImVec2{50, 50}};
    const auto frame = [&] { host->show(10, spec, [&](Frame& f) { fill(f, theme::PANEL); }); };
    ASSERT_TRUE(pump(frame, [&] { return host->frames_drawn() >= 3; }));
}

TEST_F(HostTest, CompositorTransparencyAndClickThrough) {
    EXPECT_FALSE(host->compositor_running());
    WindowSpec clear{.title = "Transparent",
                     .size = {200, 100},
                     .position = ImVec2{40, 600},
                     .decorated = false,
                     .transparent = true};
    WindowSpec below{.title = "Below", .size = {200, 200}, .position = ImVec2{600, 100}};
    WindowSpec through{.title = "Through",
                       .size = {200, 200},
                       .position = ImVec2{600, 100},
                       .decorated = false,
                       .floating = true,
                       .click_through = true};
    int clicks_below = 0, clicks_through = 0;
    bool want_read_back = false;
    auto frame = [&] {
        host->show(20, clear, [&](Frame& f) {
            ImGui::GetBackgroundDrawList()->AddRectFilled({20, 20}, {180, 80},
                                                          to_imgui(theme::PRIMARY), 12);
            if (want_read_back)
                f.request_read_back();
        });
        host->show(21, below, [&](Frame& f) {
            fill(f, theme::CONTROL);
            clicks_below += ImGui::IsMouseClicked(0);
        });
        host->show(22, through, [&](Frame& f) {
            fill(f, theme::PRIMARY);
            clicks_through += ImGui::IsMouseClicked(0);
        });
    };
    ASSERT_TRUE(pump(frame, [&] { return host->frames_drawn() >= 9; }));

    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    int count = -1, ordering = 0;
    XRectangle* rects =
        XShapeGetRectangles(dpy, host->x11_window(22), ShapeInput, &count, &ordering);
    if (rects)
        XFree(rects);
    EXPECT_EQ(count, 0);
    XCloseDisplay(dpy);
    ASSERT_EQ(run({"xdotool", "mousemove", "700", "200", "click", "1"}).status, 0);
    ASSERT_TRUE(pump(frame, [&] { return clicks_below == 1; }));
    EXPECT_EQ(clicks_through, 0);

    {
        Child compositor({"xcompmgr"});
        ASSERT_GT(compositor.pid, 0);
        ASSERT_TRUE(pump(frame, [&] { return host->compositor_running(); }));
        want_read_back = true;
        std::optional<Image> img;
        ASSERT_TRUE(pump(frame, [&] { return (img = host->take_read_back(20)).has_value(); }));
        ASSERT_EQ(img->width, 200);
        EXPECT_EQ(img->pixel(0, 0)[3], 0);       // transparent corner
        EXPECT_EQ(img->pixel(100, 50)[3], 255);  // painted middle
    }
    EXPECT_TRUE(pump(frame, [&] { return !host->compositor_running(); }));
}

// Under a window manager that frames what it manages (openbox), a
// click-through overlay over the whole screen is left unframed: clicks reach
// the window beneath it, which the manager raises above the overlay's level,
// and the host puts the overlay back on top. Its application windows are
// where the screen shows them, with the manager's frame.
TEST_F(HostTest, OverlaysAreUnmanagedStayOnTopAndLetClicksThrough) {
    Child wm({"openbox"});
    ASSERT_GT(wm.pid, 0);
    ASSERT_TRUE(pump([] {}, [&] { return host->window_manager_running(); }));
    WindowSpec below{.title = "Below", .size = {300, 200}, .position = ImVec2{500, 300}};
    WindowSpec overlay{.title = "Overlay",
                       .size = {1920, 1080},
                       .position = ImVec2{0, 0},
                       .decorated = false,
                       .transparent = true,
                       .resizable = false,
                       .click_through = true,
                       .overlay = true};
    int clicks_below = 0, clicks_overlay = 0;
    auto frame = [&] {
        host->show(40, below, [&](Frame& f) {
            fill(f, theme::CONTROL);
            clicks_below += ImGui::IsMouseClicked(0);
        });
        host->show(41, overlay, [&](Frame&) { clicks_overlay += ImGui::IsMouseClicked(0); });
    };
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    auto on_top = [&] {
        const ::Window over = host->x11_window(41);
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count);
        const bool top = over != 0 && count > 0 && children[count - 1] == over;
        if (children)
            XFree(children);
        return top;
    };
    // Framed windows are children of the manager's frames; the overlay is a
    // child of the root, never framed.
    auto framed = [&](::Window w) {
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        XQueryTree(dpy, w, &root, &parent, &children, &count);
        if (children)
            XFree(children);
        return parent != root;
    };
    ASSERT_TRUE(pump(frame, [&] { return framed(host->x11_window(40)) && on_top(); }));
    const ::Window over = host->x11_window(41);
    XWindowAttributes attributes{};
    XGetWindowAttributes(dpy, over, &attributes);
    EXPECT_TRUE(attributes.override_redirect);
    EXPECT_FALSE(framed(over));

    // The manager raises the window below when it is clicked; the overlay
    // goes back above it.
    ASSERT_EQ(run({"xdotool", "mousemove", "650", "400", "click", "1"}).status, 0);
    ASSERT_TRUE(pump(frame, [&] { return clicks_below == 1 && on_top(); }));
    EXPECT_EQ(clicks_overlay, 0);

    // Where the screen shows the window, its title bar included.
    const auto rects = host->application_rects();
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_GT(rects[0].max.x - rects[0].min.x, 300);
    EXPECT_LT(rects[0].min.y, 300);  // the title bar above the window's inside
    EXPECT_GE(rects[0].max.y, 500);
    XCloseDisplay(dpy);
}

TEST_F(HostTest, ReadBackOfPrimaryMatchesItsColour) {
    WindowSpec spec{.title = "Primary", .size = {320, 80}, .position = ImVec2{900, 600}};
    std::optional<Image> img;
    auto frame = [&] {
        host->show(30, spec, [&](Frame& f) {
            DrawListPainter p(*ImGui::GetBackgroundDrawList(), f.fonts());
            p.rect_filled({{10, 10}, {110, 70}}, theme::PRIMARY, theme::control_radius);
            p.text({60, 40}, Anchor::Center, "Record", theme::TextStyle::Button, theme::WHITE);
            p.text({125, 16}, Anchor::TopLeft, "Orvelle \u2713 \u2014 12\u00b0 \u00d7 \u2026",
                   theme::TextStyle::Heading, theme::TEXT);
            p.text({125, 44}, Anchor::TopLeft, "Hints \u2190 \u2192 \u2022 small",
                   theme::TextStyle::Small, theme::MUTED);
            f.request_read_back();
        });
    };
    ASSERT_TRUE(pump(frame, [&] { return (img = host->take_read_back(30)).has_value(); }));
    const std::string path = orvelle_ui_testing::artefact_path("ui_host_primary.png");
    ASSERT_TRUE(write_png(path, *img));
    const auto back = read_png(path);
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back->width, 320);
    ASSERT_EQ(back->height, 80);
    const std::uint8_t* px = back->pixel(20, 60);
    EXPECT_NEAR(px[0], 0x3B, 2);
    EXPECT_NEAR(px[1], 0x82, 2);
    EXPECT_NEAR(px[2], 0xC4, 2);
    EXPECT_EQ(px[3], 255);
    const std::uint8_t* bg = back->pixel(300, 70);  // the window's clear colour, PANEL
    EXPECT_NEAR(bg[0], 0x0F, 2);
    EXPECT_NEAR(bg[1], 0x15, 2);
    EXPECT_NEAR(bg[2], 0x20, 2);
}

// A texture updated in place, then with a new size: each window frame shows
// the latest pixels, and the texture keeps its id throughout.
TEST_F(HostTest, UpdatedTextureShowsItsNewPixels) {
    auto solid = [](int w, int h, std::array<std::uint8_t, 4> rgba) {
        Image img{w, h, {}};
        for (int i = 0; i < w * h; ++i)
            img.rgba.insert(img.rgba.end(), rgba.begin(), rgba.end());
        return img;
    };
    const ImTextureID texture = host->upload_texture(solid(2, 2, {255, 0, 0, 255}));
    WindowSpec spec{.title = "Texture", .size = {64, 64}, .position = ImVec2{700, 900}};
    // The colour at the window's centre, "r g b".
    auto shown = [&] {
        std::optional<Image> img;
        auto frame = [&] {
            host->show(60, spec, [&](Frame& f) {
                ImGui::GetBackgroundDrawList()->AddImage(texture, {0, 0}, f.size());
                f.request_read_back();
            });
        };
        if (!pump(frame, [&] { return (img = host->take_read_back(60)).has_value(); }))
            return std::string("no read-back");
        const std::uint8_t* px = img->pixel(32, 32);
        return fmt::format("{} {} {}", px[0], px[1], px[2]);
    };
    EXPECT_EQ(shown(), "255 0 0");
    const Image green = solid(2, 2, {0, 255, 0, 255});
    host->update_texture(texture, 2, 2, green.rgba);  // same size: in place
    EXPECT_EQ(shown(), "0 255 0");
    const Image blue = solid(6, 3, {0, 0, 255, 255});
    host->update_texture(texture, 6, 3, blue.rgba);  // new size: new storage
    EXPECT_EQ(shown(), "0 0 255");
    host->update_texture(texture, 6, 4, blue.rgba);  // too few bytes: nothing changes
    EXPECT_EQ(shown(), "0 0 255");
    host->delete_texture(texture);
}

TEST_F(HostTest, NoFrameWithoutInputOrRequest) {
    WindowSpec spec{.title = "Idle", .size = {100, 100}, .position = ImVec2{10, 900}};
    auto frame = [&] { host->show(40, spec, [&](Frame& f) { fill(f, theme::PANEL); }); };
    ASSERT_TRUE(pump(frame, [&] { return host->frames_drawn() >= 5; }));
    // Let the settle frames and any expose of the new window pass.
    const auto settle_end = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < settle_end)
        if (host->poll()) {
            host->begin_frame();
            frame();
            host->end_frame();
        }
    const auto drawn = host->frames_drawn();
    const auto idle_end = std::chrono::steady_clock::now() + 300ms;
    int due = 0;
    while (std::chrono::steady_clock::now() < idle_end) {
        glfwWaitEventsTimeout(0.05);
        due += host->poll();
    }
    EXPECT_EQ(due, 0);
    EXPECT_EQ(host->frames_drawn(), drawn);
}

// A window that nobody sees is kept as it stands: mapped, and not drawn
// with the frames of the others.
TEST_F(HostTest, AKeptWindowStaysMappedAndIsNotDrawn) {
    WindowSpec hidden{.title = "Kept", .size = {1, 1}, .position = ImVec2{-20000, -20000}};
    WindowSpec other{.title = "Other", .size = {200, 100}, .position = ImVec2{10, 10}};
    int hidden_frames = 0;
    bool keep = false;
    auto frame = [&] {
        if (!keep || !host->keep(50))
            host->show(50, hidden, [&](Frame& f) {
                ++hidden_frames;
                fill(f, theme::PANEL);
            });
        host->show(51, other, [&](Frame& f) { fill(f, theme::PANEL); });
    };
    ASSERT_TRUE(pump(frame, [&] { return host->frames_drawn() >= 4; }));
    keep = true;
    const int before = hidden_frames;
    const auto drawn = host->frames_drawn();
    ASSERT_TRUE(pump(frame, [&] { return host->frames_drawn() >= drawn + 10; }));
    EXPECT_EQ(hidden_frames, before);
    EXPECT_EQ(host->frames_drawn(), drawn + 10);  // the other window's frames only
    const auto info = run({"xwininfo", "-id", hex(host->x11_window(50))});
    EXPECT_NE(info.out.find("IsViewable"), std::string::npos) << info.out;
    EXPECT_FALSE(host->keep(52));  // never shown: nothing to keep
}

// A window made ahead waits hidden, shows as the same X window without a
// new one being made, and outlives the pool's grace hidden, before its
// first show and after it, where a window shown and hidden goes.
TEST_F(HostTest, AWindowMadeAheadWaitsHiddenAndOutlivesThePoolGrace) {
    host.reset();
    auto started = WindowHost::start({.font = nullptr, .pool_grace = 0ms});
    ASSERT_TRUE(started) << started.error();
    host = std::move(*started);
    const WindowSpec ahead{.title = "Ahead",
                           .size = {300, 200},
                           .position = ImVec2{40, 40},
                           .decorated = false,
                           .resizable = false,
                           .overlay = true};
    const WindowSpec plain{.title = "Plain", .size = {200, 100}, .position = ImVec2{400, 400}};
    host->make_ahead(80, ahead);
    const unsigned long xid = host->x11_window(80);
    ASSERT_NE(xid, 0u);
    const auto viewable = [&](unsigned long window) {
        return run({"xwininfo", "-id", hex(window)}).out.find("IsViewable") != std::string::npos;
    };
    EXPECT_FALSE(viewable(xid));

    bool show_ahead = false, show_plain = true;
    int ahead_frames = 0;
    auto frame = [&] {
        if (show_ahead)
            host->show(80, ahead, [&](Frame& f) {
                ++ahead_frames;
                fill(f, theme::CONTROL);
            });
        if (show_plain)
            host->show(81, plain, [&](Frame& f) { fill(f, theme::PANEL); });
    };
    ASSERT_TRUE(pump(frame, [&] { return host->frames_drawn() >= 3; }));
    show_plain = false;
    ASSERT_TRUE(pump(frame, [&] { return host->x11_window(81) == 0; }));  // gone
    EXPECT_EQ(host->x11_window(80), xid);

    show_ahead = true;
    ASSERT_TRUE(pump(frame, [&] { return ahead_frames >= 2 && viewable(xid); }));
    EXPECT_EQ(host->x11_window(80), xid);
    EXPECT_EQ(host->window_count(), 1u);
    show_ahead = false;
    const auto drawn = host->frames_drawn();
    ASSERT_TRUE(pump(frame, [&] { return !viewable(xid); }));
    EXPECT_EQ(host->x11_window(80), xid);  // hidden, and kept
    EXPECT_EQ(host->frames_drawn(), drawn);
    host->make_ahead(80, ahead);  // made already: nothing new
    EXPECT_EQ(host->x11_window(80), xid);
}

// The rectangles of window `xid`'s shape on the screen, read once the window
// stands at height `at_y` (none if it never does within 30 s).
std::optional<std::vector<std::array<int, 4>>> shape_on_screen(::Window xid, int at_y) {
    std::optional<std::vector<std::array<int, 4>>> parts;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy)
        return parts;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        XSync(dpy, False);
        int x = 0, y = 0;
        ::Window child = 0;
        XTranslateCoordinates(dpy, xid, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
        if (y != at_y)
            continue;
        int count = 0, ordering = 0;
        XRectangle* rects = XShapeGetRectangles(dpy, xid, ShapeBounding, &count, &ordering);
        parts.emplace();
        for (int i = 0; i < count; ++i)
            parts->push_back({x + rects[i].x, y + rects[i].y, rects[i].width, rects[i].height});
        if (rects)
            XFree(rects);
        break;
    }
    XCloseDisplay(dpy);
    return parts;
}

// A shaped window that `place` moves keeps its parts where they stood on
// the screen until its next frame shapes it for the new place, as the bar
// does when it shrinks back down under the pointer: no hole opens there for
// a click to fall through. Hidden far off the screen it is shaped to
// nothing; back on it, it stands whole until its next frame, so a click
// made at once lands on it, not on what is beneath.
TEST_F(HostTest, AShapedWindowMovedByPlaceKeepsItsPartsOnTheScreen) {
    using Parts = std::vector<std::array<int, 4>>;
    const WindowSpec tall{.title = "Shaped",
                          .size = {300, 126},
                          .position = ImVec2{100, 100},
                          .decorated = false,
                          .resizable = false};
    auto frame = [&] { host->show(90, tall, [&](Frame& f) { fill(f, theme::PANEL); }); };
    ASSERT_TRUE(pump(frame, [&] { return host->frames_drawn() >= 2; }));
    const ImVec4 bar{0, 50, 300, 126};  // the bottom of the window
    host->set_shape(90, std::span<const ImVec4>(&bar, 1));
    host->place(90, {300, 76}, {100, 150});
    const ::Window xid = host->x11_window(90);
    EXPECT_EQ(shape_on_screen(xid, 150), (Parts{{100, 150, 300, 76}}));

    host->place(90, {1, 1}, {-20000, -20000});
    EXPECT_EQ(shape_on_screen(xid, -20000), Parts{});
    host->place(90, {300, 76}, {100, 200});
    EXPECT_EQ(shape_on_screen(xid, 200), (Parts{{100, 200, 300, 76}}));
}

// A window that grows upwards under a pointer at rest (no motion event)
// sees the pointer where it now lies in it, so hover and a click in progress
// follow the content drawn at its bottom.
TEST_F(HostTest, APointerAtRestFollowsAWindowThatGrows) {
    WindowSpec spec{.title = "Grows",
                    .size = {300, 100},
                    .position = ImVec2{100, 300},
                    .decorated = false,
                    .resizable = false};
    ImVec2 seen{};
    auto frame = [&] {
        host->show(60, spec, [&](Frame& f) {
            fill(f, theme::PANEL);
            seen = ImGui::GetIO().MousePos;
        });
    };
    ASSERT_TRUE(pump(frame, [&] { return host->frames_drawn() >= 4; }));
    ASSERT_EQ(run({"xdotool", "mousemove", "200", "380"}).status, 0);
    ASSERT_TRUE(pump(frame, [&] { return std::abs(seen.y - 80) < 1; })) << seen.y;
    spec.size = {300, 200};
    spec.position = ImVec2{100, 200};
    host->place(60, spec.size, *spec.position);
    EXPECT_TRUE(pump(frame, [&] { return std::abs(seen.y - 180) < 1; })) << seen.y;
    EXPECT_NEAR(seen.x, 100, 1);
}

// An overlay mapped over a window under a pointer at rest and taken away
// again leaves the pointer where it was: the window's click there, made
// without a move, lands on the spot instead of nowhere.
TEST_F(HostTest, AClickWhereAnOverlayCameAndWentLandsWithoutAMove) {
    const WindowSpec below{.title = "Below",
                           .size = {300, 100},
                           .position = ImVec2{100, 300},
                           .decorated = false,
                           .resizable = false};
    const WindowSpec overlay{.title = "Overlay",
                             .size = {600, 400},
                             .position = ImVec2{0, 200},
                             .decorated = false,
                             .resizable = false,
                             .overlay = true};
    bool covered = false;
    std::optional<ImVec2> clicked_at;
    ImVec2 seen{};
    auto frame = [&] {
        host->show(70, below, [&](Frame& f) {
            fill(f, theme::PANEL);
            seen = ImGui::GetIO().MousePos;
            if (ImGui::IsMouseClicked(0))
                clicked_at = ImGui::GetIO().MousePos;
        });
        if (covered)
            host->show(71, overlay, [&](Frame& f) { fill(f, theme::CONTROL); });
    };
    ASSERT_TRUE(pump(frame, [&] { return host->frames_drawn() >= 4; }));
    ASSERT_EQ(run({"xdotool", "mousemove", "200", "350"}).status, 0);
    ASSERT_TRUE(pump(frame, [&] { return std::abs(seen.x - 100) < 1; })) << seen.x;
    covered = true;
    // The overlay took the pointer: the window below holds no position.
    const auto known = [&] { return seen.x > -1e6f; };
    ASSERT_TRUE(pump(frame, [&] { return !known(); }));
    covered = false;
    ASSERT_TRUE(pump(frame, known));
    ASSERT_EQ(run({"xdotool", "click", "1"}).status, 0);
    ASSERT_TRUE(pump(frame, [&] { return clicked_at.has_value(); }));
    EXPECT_NEAR(clicked_at->x, 100, 1);
    EXPECT_NEAR(clicked_at->y, 50, 1);
}

TEST_F(HostTest, ManyThreadsAskForRepaintsAndOutliveTheHost) {
    const RepaintHandle handle = host->repaint_handle();
    std::atomic<bool> stop = false;
    std::vector<std::thread> threads;
    for (int t = 0; t < 30; ++t)
        threads.emplace_back([&, t] {
            std::minstd_rand rng(static_cast<unsigned>(t + 1));
            while (!stop.load()) {
                handle.request_after(std::chrono::microseconds(1000 + rng() % 20'000));
                std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 2000));
            }
        });
    int frames = 0, early = 0;
    const auto end = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < end) {
        const Wake wake = host->wait();
        if (wake.reason == Wake::Reason::Repaint && wake.at < wake.deadline)
            ++early;
        host->begin_frame();
        host->end_frame();
        ++frames;
    }
    EXPECT_GT(frames, 10);
    EXPECT_EQ(early, 0);
    host.reset();  // the threads keep asking after the GUI has ended
    std::this_thread::sleep_for(50ms);
    stop = true;
    for (auto& th : threads)
        th.join();
    handle.request();  // and so may anyone later
}

}  // namespace

namespace {

// Every kit widget in its resting, active, selected and disabled states, in a
// real window, compared with the checked-in picture (ORVELLE_UPDATE_GOLDEN=1
// rewrites it).
void kit_gallery(const Frame& f, KitVars& v) {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(f.size());
    ImGui::Begin("gallery", nullptr, ImGuiWindowFlags_NoDecoration);
    DrawListPainter p(*ImGui::GetWindowDrawList(), f.fonts());
    kit::h3(p, "Buttons", true);
    {
        kit::Row row(34);
        kit::pill(p, "monitor", "Display", true, false, true);
        kit::pill(p, "mic", "Microphone", false, false, false);
        kit::pill(p, std::nullopt, "Compact", false, true, true);
    }
    {
        kit::Row row(34);
        kit::primary(p, "export", "Export");
        kit::primary(p, std::nullopt, "Save");
        kit::icon_btn_sized(p, "trash", "Delete", true, 32, 18);
        kit::icon_btn_sized(p, "undo", "Undo", false, 32, 18);
        kit::icon_btn_sized(p, "gear", "", true, 32, 18);
    }
    kit::btn_line_w(p, "Choose folder\u2026", false, kit::available_width());
    kit::btn_line_w(p, "Discard recording", true, 220);
    kit::h3(p, "Rows", false);
    kit::toggle_row(
        p, "Countdown",
        "Three seconds before every recording starts, so the bar can get out of the way", v.on);
    kit::toggle_row(p, "Show clicks", std::nullopt, v.off);
    kit::color_row(p, "Background", v.color);
    kit::field_label(p, "Padding", "48 px");
    kit::hint(p, "Hints wrap at the panel's width and stay muted.");
    kit::muted(p, "Muted label");
    const ImVec2 at = ImGui::GetCursorScreenPos();
    kit::spaced_text(p, "SPACED 1.26", theme::LABEL, at.x, at.y, 10.5f, 1.26f);
    kit::space(18);
    const std::string fitted = kit::fit_text(p, "A very long window name that cannot fit", 13, 160);
    kit::muted(p, fitted);
    kit::h3(p, "Choices", false);
    const std::pair<int, std::string_view> seg[] = {
        {0, "Auto"}, {1, "16:9"}, {2, "4:3"}, {3, "Square"}};
    kit::segmented<int>(p, "Aspect", seg, v.segment);
    kit::slider(p, "Roundness", v.slider, 0, 60, 0.5,
                [](double d) { return fmt::format("{:.1f}", d); });
    kit::grid(p, "layouts", 4, 4, 6, 34, [&](size_t i, const Rect& r, const kit::Response&) {
        static constexpr std::string_view names[] = {"Full", "Side", "Corner", "Hidden"};
        p.text(r.center(), Anchor::Center, names[i], theme::TextStyle::Small, theme::TEXT, 11);
    });
    const std::string_view options[] = {"H.264", "VP9", "AV1"};
    kit::select(p, "codec", "H.264", options, 160);
    kit::pos_grid(p, "Position", 1, 1);
    ImGui::End();
}

}  // namespace

TEST_F(HostTest, KitGalleryMatchesTheReference) {
    KitVars vars;
    WindowSpec spec{.title = "Kit", .size = {420, 1000}, .position = ImVec2{1400, 20}};
    std::optional<Image> img;
    int frames = 0;
    auto frame = [&] {
        host->show(50, spec, [&](Frame& f) {
            kit_gallery(f, vars);
            if (++frames >= 4)  // pop-ups and auto-sizing settle first
                f.request_read_back();
        });
    };
    ASSERT_TRUE(pump(frame, [&] { return (img = host->take_read_back(50)).has_value(); }));
    const auto share = orvelle_ui_testing::compare_with_reference(
        *img, std::string(ORVELLE_TEST_DATA) + "/tests/data/kit_gallery.png",
        orvelle_ui_testing::artefact_path("kit_gallery.png"), 3);
    ASSERT_TRUE(share) << share.error();
    EXPECT_LE(*share, 0.005);
}
