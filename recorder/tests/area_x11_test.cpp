// The picker and the frames as real windows on the test's X server split into two
// 1920 x 1080 RandR monitors side by side, driven with xdotool, with and
// without a compositing manager; pictures read back from the screen.

#include <gtest/gtest.h>

#include "orvelle_engine/recording.hpp"
// After gtest: Xlib's macros (None, Bool) clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvelle_recorder/area.hpp"
#include "orvelle_testing/temp_dir.hpp"
#include "orvelle_ui/image.hpp"
#include "orvelle_ui/window_host.hpp"
#include "orvelle_ui_testing/harness.hpp"
#include "orvelle_ui_testing/process.hpp"

namespace {

using namespace orvelle::recorder;
using namespace std::chrono_literals;
using orvelle_capture::DisplayInfo;
using orvelle_capture::PointRect;
using orvelle_ui_testing::Child;

// Runs an xdotool step (or another program) to its end; its exit status.
int run(std::vector<std::string> args) {
    return orvelle_ui_testing::run(std::move(args)).status;
}

// The test's X server (3840 x 1080, see the CMake declaration), to be split
// into two monitors, the root painted with a gradient that stands for the
// desktop.
class TestScreen {
  public:
    TestScreen() : dpy_(XOpenDisplay(nullptr)) {}
    ~TestScreen() {
        if (dpy_)
            XCloseDisplay(dpy_);
    }
    Display* dpy() const { return dpy_; }

    // Two monitors: the first takes the screen's output, the second none.
    std::string split() {
        ::Window root = DefaultRootWindow(dpy_);
        XRRScreenResources* res = XRRGetScreenResources(dpy_, root);
        if (!res || res->noutput < 1)
            return "no RandR output";
        auto monitor = [&](const char* name, int x, RROutput* outputs, int n) {
            XRRMonitorInfo* m = XRRAllocateMonitor(dpy_, n);
            m->name = XInternAtom(dpy_, name, False);
            m->x = x;
            m->y = 0;
            m->width = 1920;
            m->height = 1080;
            m->mwidth = 508;
            m->mheight = 286;
            m->primary = x == 0;
            for (int i = 0; i < n; ++i)
                m->outputs[i] = outputs[i];
            XRRSetMonitor(dpy_, root, m);
            XRRFreeMonitors(m);
        };
        monitor("LEFT", 0, res->outputs, 1);
        monitor("RIGHT", 1920, nullptr, 0);
        XRRFreeScreenResources(res);
        XSync(dpy_, False);
        int count = 0;
        XRRMonitorInfo* list = XRRGetMonitors(dpy_, root, True, &count);
        XRRFreeMonitors(list);
        return count == 2 ? "" : "the server made " + std::to_string(count) + " monitors";
    }

    void paint_desktop() {
        ::Window root = DefaultRootWindow(dpy_);
        const int w = 3840, h = 1080;
        Pixmap pm = XCreatePixmap(dpy_, root, w, h, 24);
        XImage* img =
            XCreateImage(dpy_, DefaultVisual(dpy_, 0), 24, ZPixmap, 0, nullptr, w, h, 32, 0);
        img->data = static_cast<char*>(std::malloc(static_cast<size_t>(img->bytes_per_line) * h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                XPutPixel(img, x, y, desktop(x, y));
        GC gc = XCreateGC(dpy_, pm, 0, nullptr);
        XPutImage(dpy_, pm, gc, img, 0, 0, 0, 0, w, h);
        XFreeGC(dpy_, gc);
        XDestroyImage(img);
        XSetWindowBackgroundPixmap(dpy_, root, pm);
        XClearWindow(dpy_, root);
        // A compositing manager paints the root from this property.
        XChangeProperty(dpy_, root, XInternAtom(dpy_, "_XROOTPMAP_ID", False), XA_PIXMAP, 32,
                        PropModeReplace, reinterpret_cast<unsigned char*>(&pm), 1);
        if (pixmap_)
            XFreePixmap(dpy_, pixmap_);
        pixmap_ = pm;
        XSync(dpy_, False);
    }
    static unsigned long desktop(int x, int y) {
        const unsigned long r = 40 + (x % 1920) * 180 / 1920, g = 60 + y * 150 / 1080,
                            b = 200 - (x % 1920) * 100 / 1920;
        return (r << 16) | (g << 8) | b;
    }

    // Whether window `w` is (or within 5 s becomes) unmapped, with no frame run.
    bool unmapped_soon(::Window w) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        for (;;) {
            XWindowAttributes a{};
            if (!XGetWindowAttributes(dpy_, w, &a) || a.map_state == IsUnmapped)
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(10ms);
        }
    }

    // The screen as it shows now.
    orvelle_ui::Image screenshot(int x, int y, int w, int h) {
        XSync(dpy_, False);
        XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), x, y, static_cast<unsigned>(w),
                                static_cast<unsigned>(h), AllPlanes, ZPixmap);
        orvelle_ui::Image out{w, h, std::vector<std::uint8_t>(static_cast<size_t>(w) * h * 4)};
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) {
                const unsigned long p = XGetPixel(img, i, j);
                auto* o = &out.rgba[(static_cast<size_t>(j) * w + i) * 4];
                o[0] = static_cast<std::uint8_t>(p >> 16);
                o[1] = static_cast<std::uint8_t>(p >> 8);
                o[2] = static_cast<std::uint8_t>(p);
                o[3] = 255;
            }
        XDestroyImage(img);
        return out;
    }

  private:
    Pixmap pixmap_ = 0;
    Display* dpy_ = nullptr;
};

int channel(unsigned long pixel, int shift) {
    return static_cast<int>((pixel >> shift) & 0xFF);
}

// Whether the screenshot pixel is the desktop's at (gx, gy), darkened by `dim` of 255.
bool desktop_at(const orvelle_ui::Image& shot, int x, int y, int gx, int gy, int dim = 0) {
    const unsigned long want = TestScreen::desktop(gx, gy);
    const auto* p = shot.pixel(x, y);
    for (int c = 0; c < 3; ++c) {
        const int expected = channel(want, 16 - 8 * c) * (255 - dim) / 255;
        if (std::abs(p[c] - expected) > 8)
            return false;
    }
    return true;
}

class AreaX11 : public ::testing::Test {
  public:
    static void SetUpTestSuite() {
        x_ = new TestScreen();
        if (!x_->dpy()) {
            skip_ = "no X server";
            return;
        }
        skip_ = x_->split();
        x_->paint_desktop();
    }
    static void TearDownTestSuite() {
        delete x_;
        x_ = nullptr;
    }
    void SetUp() override {
        if (!skip_.empty())
            GTEST_SKIP() << skip_;
        x_->paint_desktop();  // a compositor that ended may have left its own root
        auto started = orvelle_ui::WindowHost::start({.font = nullptr, .pool_grace = 60s});
        ASSERT_TRUE(started) << started.error();
        host = std::move(*started);
        auto sources = orvelle_capture::backend_x11::list_sources();
        ASSERT_TRUE(sources) << sources.error();
        displays = sources->displays;
        ASSERT_EQ(displays.size(), 2u);
        ASSERT_EQ(displays[1].x, 1920);
    }

    // Frames of `draw` until `done` holds (30 s at most), then `settle` more.
    template <typename Draw, typename Done>
    bool pump(Draw&& draw, Done&& done, int settle = 3) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        const auto repaint = host->repaint_handle();
        int after = -1;
        while (std::chrono::steady_clock::now() < deadline) {
            repaint.request_after(5ms);
            host->wait();
            host->begin_frame();
            draw();
            host->end_frame();
            if (after < 0 && done())
                after = 0;
            if (after >= 0 && after++ >= settle)
                return true;
        }
        return false;
    }
    void save(const orvelle_ui::Image& img, const std::string& name) {
        const auto path = orvelle_ui_testing::artefact_path("orvelle-" + name + ".png");
        (void)orvelle_ui::write_png(path, img);
        std::printf("picture: %s\n", path.c_str());
    }

    static inline TestScreen* x_ = nullptr;
    static inline std::string skip_;
    std::unique_ptr<orvelle_ui::WindowHost> host;
    std::vector<DisplayInfo> displays;
};

void picker_round(AreaX11& t, std::unique_ptr<orvelle_ui::WindowHost>& host,
                  const std::vector<DisplayInfo>& displays, bool composited, TestScreen& x) {
    auto backdrop = composited ? std::nullopt : grab_display(displays[1]);
    if (!composited) {
        ASSERT_TRUE(backdrop);
    }
    Picker picker(displays[1], std::nullopt, std::move(backdrop));
    PickOutcome outcome{PickOutcome::Pending{}};
    auto draw = [&] { outcome = picker.show(*host); };
    int frames = 0;
    ASSERT_TRUE(t.pump(draw, [&] { return ++frames > 5; }));
    if (!composited) {
        // The desktop beneath, dimmed, not a black sheet (the instruction box aside).
        const auto shot = x.screenshot(1920, 0, 1920, 1080);
        t.save(shot, "picker-no-compositor");
        for (auto [px, py] : {std::pair{10, 200}, {960, 540}, {1900, 1070}, {300, 900}})
            EXPECT_TRUE(desktop_at(shot, px, py, 1920 + px, py, 89)) << px << "," << py;
    }
    ASSERT_EQ(run({"xdotool", "mousemove", "2020", "200"}), 0);
    ASSERT_TRUE(t.pump(draw, [&] { return true; }));
    ASSERT_EQ(run({"xdotool", "mousedown", "1"}), 0);
    ASSERT_TRUE(t.pump(draw, [&] { return picker.drag().active; }));
    ASSERT_EQ(run({"xdotool", "mousemove", "2320", "450"}), 0);
    ASSERT_TRUE(t.pump(draw, [&] { return picker.drag().current.x == 400; }));
    if (!composited)
        t.save(x.screenshot(1920, 0, 1920, 1080), "picker-dragging");
    ASSERT_EQ(run({"xdotool", "mouseup", "1"}), 0);
    ASSERT_TRUE(t.pump(
        draw, [&] { return std::holds_alternative<PickOutcome::Selected>(outcome.what); }, 0));
    EXPECT_EQ(std::get<PickOutcome::Selected>(outcome.what).area, (PointRect{2020, 200, 300, 250}));
    // Answered, the picker's window is gone without another frame: it no
    // longer covers the display and takes the next click.
    EXPECT_TRUE(x.unmapped_soon(host->x11_window(Picker::window_id())));

    // Escape cancels.
    Picker second(displays[1], 0.5625f);
    outcome = {};
    auto draw2 = [&] { outcome = second.show(*host); };
    frames = 0;
    ASSERT_TRUE(t.pump(draw2, [&] { return ++frames > 3; }));
    const std::string xid = std::to_string(host->x11_window(Picker::window_id()));
    ASSERT_EQ(run({"xdotool", "windowfocus", "--sync", xid, "key", "Escape"}), 0);
    ASSERT_TRUE(t.pump(
        draw2, [&] { return std::holds_alternative<PickOutcome::Cancelled>(outcome.what); }, 0));
}

TEST_F(AreaX11, PickerSelectsInGlobalPointsAndEscapeCancelsWithoutACompositor) {
    ASSERT_FALSE(host->compositor_running());
    picker_round(*this, host, displays, false, *x_);
}

TEST_F(AreaX11, PickerSelectsInGlobalPointsAndEscapeCancelsWithACompositor) {
    Child compositor({"xcompmgr"});
    ASSERT_GT(compositor.pid, 0);
    ASSERT_TRUE(pump([] {}, [&] { return host->compositor_running(); }, 0));
    picker_round(*this, host, displays, true, *x_);
}

TEST_F(AreaX11, TheRecFrameIsClickThroughAndShowsOnlyItsMarksWithoutACompositor) {
    // A plain window of another client beneath the frame, counting clicks.
    Display* other = XOpenDisplay(nullptr);
    ASSERT_TRUE(other);
    ::Window beneath =
        XCreateSimpleWindow(other, DefaultRootWindow(other), 1200, 600, 200, 150, 0, 0, 0xFFFFFF);
    XSelectInput(other, beneath, ButtonPressMask | ExposureMask);
    XMapWindow(other, beneath);
    XSync(other, False);

    const PointRect area{100, 100, 1600, 900};
    auto draw = [&] { draw_frame(*host, area, "rec", displays); };
    int frames = 0;
    ASSERT_TRUE(pump(draw, [&] { return ++frames > 5; }));
    auto shot = x_->screenshot(0, 0, 1920, 1080);
    save(shot, "rec-frame-no-compositor");
    // Inside, away from the outline and badge, and outside: the desktop, undimmed.
    for (auto [px, py] : {std::pair{500, 500}, {50, 50}, {1850, 1050}, {900, 300}})
        EXPECT_TRUE(desktop_at(shot, px, py, px, py)) << px << "," << py;
    // The badge sits 28 above the area (top 72): red at its right part.
    const auto* badge = shot.pixel(100 + 45, 72 + 11);
    EXPECT_GT(badge[0], 200);
    EXPECT_LT(badge[1], 120);
    EXPECT_TRUE(desktop_at(shot, 145, 60, 145, 60));  // above the badge
    // The outline is drawn (red) on the area's edge; it pulses, and at its
    // faintest (alpha 0.55) its red is still about 140 over a dark desktop.
    EXPECT_GT(shot.pixel(900, 101)[0], 130);

    ASSERT_EQ(run({"xdotool", "mousemove", "1300", "650", "click", "1"}), 0);
    bool clicked = false;
    ASSERT_TRUE(pump(
        draw,
        [&] {
            while (XPending(other)) {
                XEvent e;
                XNextEvent(other, &e);
                clicked |= e.type == ButtonPress;
            }
            return clicked;
        },
        0));
    XDestroyWindow(other, beneath);
    XCloseDisplay(other);

    // A frame whose area starts 10 below the top puts its badge at 4.
    const PointRect high{300, 10, 400, 300};
    auto draw_high = [&] { draw_frame(*host, high, "rec", displays); };
    frames = 0;
    ASSERT_TRUE(pump(draw_high, [&] { return ++frames > 5; }));
    shot = x_->screenshot(0, 0, 1920, 1080);
    EXPECT_GT(shot.pixel(300 + 45, 4 + 11)[0], 200);
    EXPECT_TRUE(desktop_at(shot, 345, 2, 345, 2));
}

// The area's "sel" frame turns into the "rec" frame as Record is clicked:
// the same window, so no new one (a new GL window is slow to make) stands
// between the click and the countdown.
TEST_F(AreaX11, TheFrameKeepsItsWindowFromOneLabelToTheNext) {
    const PointRect area{300, 200, 500, 300};
    std::string label = "sel";
    auto draw = [&] { draw_frame(*host, area, label, displays); };
    int frames = 0;
    ASSERT_TRUE(pump(draw, [&] { return ++frames > 3; }));
    const unsigned long window = host->x11_window(frame_window_id("sel"));
    ASSERT_NE(window, 0u);
    const size_t windows = host->window_count();
    for (const char* next : {"rec", "hl", "sel"}) {
        label = next;
        frames = 0;
        ASSERT_TRUE(pump(draw, [&] { return ++frames > 2; }));
        EXPECT_EQ(host->x11_window(frame_window_id(next)), window) << next;
        EXPECT_EQ(host->window_count(), windows) << next;
    }
}

TEST_F(AreaX11, ARecFrameWithACompositorDimsOutsideItsAreaAndNothingAroundAWholeDisplay) {
    Child compositor({"xcompmgr"});
    ASSERT_GT(compositor.pid, 0);
    ASSERT_TRUE(pump([] {}, [&] { return host->compositor_running(); }, 0));
    const auto& d = displays[1];
    auto draw = [&] { draw_frame(*host, {d.x, d.y, d.w, d.h}, "rec", displays); };
    int frames = 0;
    ASSERT_TRUE(pump(draw, [&] { return ++frames > 8; }));
    const auto shot = x_->screenshot(1920, 0, 1920, 1080);
    save(shot, "rec-whole-display-compositor");
    for (auto [px, py] : {std::pair{960, 540}, {300, 900}, {1800, 100}})
        EXPECT_TRUE(desktop_at(shot, px, py, 1920 + px, py)) << px << "," << py;
    EXPECT_GT(shot.pixel(45, 4 + 11)[0], 200);  // the badge 4 below the top

    // Around part of the display the window's shape holds the dimmed parts
    // too: the outside shows dimmed, the inside as it is.
    const PointRect part{d.x + 400, 300, 800, 400};
    auto draw_part = [&] { draw_frame(*host, part, "rec", displays); };
    frames = 0;
    ASSERT_TRUE(pump(draw_part, [&] { return ++frames > 8; }));
    const auto dimmed = x_->screenshot(1920, 0, 1920, 1080);
    save(dimmed, "rec-area-compositor");
    EXPECT_TRUE(desktop_at(dimmed, 800, 500, 1920 + 800, 500));
    for (auto [px, py] : {std::pair{100, 100}, {1800, 1000}, {800, 900}, {300, 500}})
        EXPECT_TRUE(desktop_at(dimmed, px, py, 1920 + px, py, 46)) << px << "," << py;
}

TEST_F(AreaX11, AHighlightWithACompositorTintsItsRectangleAndLeavesTheRestAlone) {
    Child compositor({"xcompmgr"});
    ASSERT_GT(compositor.pid, 0);
    ASSERT_TRUE(pump([] {}, [&] { return host->compositor_running(); }, 0));
    const PointRect window{1920 + 500, 200, 600, 400};
    auto draw = [&] { draw_frame(*host, window, "hl", displays); };
    int frames = 0;
    ASSERT_TRUE(pump(draw, [&] { return ++frames > 8; }));
    const auto shot = x_->screenshot(1920, 0, 1920, 1080);
    save(shot, "hl-compositor");
    EXPECT_FALSE(desktop_at(shot, 800, 400, 1920 + 800, 400));  // tinted blue
    EXPECT_GT(shot.pixel(800, 400)[2], TestScreen::desktop(1920 + 800, 400) & 0xFF);
    for (auto [px, py] : {std::pair{495, 400}, {800, 195}, {1105, 400}, {800, 605}, {100, 100}})
        EXPECT_TRUE(desktop_at(shot, px, py, 1920 + px, py)) << px << "," << py;
}

}  // namespace

namespace {

// One picture from the middle of a recording of the right display, taken
// while `draw` runs every frame.
template <typename Draw>
std::optional<orvelle_ui::Image> record_middle(AreaX11& t, const DisplayInfo& display,
                                               const std::string& name, Draw&& draw) {
    const auto dir = std::filesystem::temp_directory_path() / ("orvelle-overlay-" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    int frames = 0;
    EXPECT_TRUE(t.pump(draw, [&] { return ++frames > 5; }));
    orvelle_engine::recorder::RecordOptions options;
    options.package = dir;
    options.target = orvelle_capture::CaptureTarget::display(display.id);
    options.fps = 30;
    auto recording = orvelle_engine::recorder::Recording::start(std::move(options));
    EXPECT_TRUE(recording) << (recording ? "" : recording.error());
    if (!recording)
        return std::nullopt;
    const auto until = std::chrono::steady_clock::now() + 3s;
    EXPECT_TRUE(t.pump(
        draw, [&] { return std::chrono::steady_clock::now() >= until; }, 0));
    auto finished = std::move(*recording).stop();
    EXPECT_TRUE(finished) << (finished ? "" : finished.error().text);
    const auto png = dir / "middle.png";
    EXPECT_EQ(run({"ffmpeg", "-v", "error", "-y", "-ss", "1.5", "-i", (dir / "screen.mp4").string(),
                   "-frames:v", "1", png.string()}),
              0);
    auto image = orvelle_ui::read_png(png);
    EXPECT_TRUE(image) << (image ? "" : image.error());
    orvelle_testing::remove_unless_failed(dir);
    if (!image)
        return std::nullopt;
    return std::move(*image);
}

// A plain opaque window standing in for the bar, near the display's bottom.
orvelle_ui::WindowSpec stand_in_bar(const DisplayInfo& d) {
    orvelle_ui::WindowSpec bar;
    bar.title = "bar";
    bar.size = {600, 76};
    bar.position = ImVec2{static_cast<float>(d.x) + 660, 960};
    bar.decorated = false;
    bar.floating = true;
    bar.skip_taskbar = true;
    bar.clear_color = orvelle_ui::theme::PRIMARY;
    return bar;
}

// Where a compositing manager keeps every window's picture, what our windows
// cover is rebuilt from beneath them.
TEST_F(AreaX11, NeitherTheBarNorTheRecFrameNorThePickerAppearsInARecording) {
    Child compositor({"xcompmgr"});
    ASSERT_GT(compositor.pid, 0);
    ASSERT_TRUE(pump([] {}, [&] { return host->compositor_running(); }, 0));
    const DisplayInfo& d = displays[1];
    const PointRect area{d.x + 200, 150, 1200, 700};
    const orvelle_ui::WindowSpec bar = stand_in_bar(d);
    auto with = [&] {
        host->show(1, bar, [](orvelle_ui::Frame&) {});
        draw_frame(*host, area, "rec", displays);
    };
    auto shown = record_middle(*this, d, "with", with);
    // They were on the screen while it recorded.
    const auto screen = x_->screenshot(static_cast<int>(d.x), 0, 1920, 1080);
    save(screen, "overlays-on-screen");
    EXPECT_FALSE(desktop_at(screen, 960, 998, 1920 + 960, 998));  // the bar
    // The picker, dimming the whole display: plain to see if it were captured.
    Picker picker(d, std::nullopt);
    auto picked = record_middle(*this, d, "picker", [&] { (void)picker.show(*host); });
    EXPECT_FALSE(desktop_at(x_->screenshot(static_cast<int>(d.x), 0, 1920, 1080), 1700, 500,
                            1920 + 1700, 500));
    auto plain = record_middle(*this, d, "without", [] {});
    ASSERT_TRUE(shown && plain && picked);
    double picker_total = 0;
    for (std::size_t i = 0; i < picked->rgba.size(); ++i)
        picker_total += std::abs(picked->rgba[i] - plain->rgba[i]);
    EXPECT_LT(picker_total / static_cast<double>(picked->rgba.size()), 2.0);
    ASSERT_EQ(shown->width, plain->width);
    save(*shown, "recording-with-overlays");
    // Over the whole picture and where the bar, the outline and the badge
    // are, the recordings agree.
    double total = 0;
    for (std::size_t i = 0; i < shown->rgba.size(); ++i)
        total += std::abs(shown->rgba[i] - plain->rgba[i]);
    EXPECT_LT(total / static_cast<double>(shown->rgba.size()), 2.0);
    for (auto [px, py] :
         {std::pair{960, 998}, {700, 970}, {800, 151}, {201, 500}, {245, 133}, {1398, 848}}) {
        for (int c = 0; c < 3; ++c)
            EXPECT_LE(std::abs(shown->pixel(px, py)[c] - plain->pixel(px, py)[c]), 8)
                << px << "," << py;
    }
}

// Without a compositing manager nothing beneath our windows can be read:
// they are recorded as they stand, never as black.
TEST_F(AreaX11, WithoutACompositorOurWindowsAreRecordedAsTheyStand) {
    ASSERT_FALSE(host->compositor_running());
    const DisplayInfo& d = displays[1];
    const orvelle_ui::WindowSpec bar = stand_in_bar(d);
    const PointRect area{d.x + 200, 150, 1200, 700};
    auto recorded = record_middle(*this, d, "as-they-stand", [&] {
        host->show(1, bar, [](orvelle_ui::Frame&) {});
        draw_frame(*host, area, "rec", displays);
    });
    ASSERT_TRUE(recorded);
    save(*recorded, "recording-as-they-stand");
    const auto primary = orvelle_ui::theme::PRIMARY;
    const std::uint8_t want[] = {primary.r, primary.g, primary.b};
    for (int c = 0; c < 3; ++c)
        EXPECT_LE(std::abs(recorded->pixel(960, 998)[c] - want[c]), 12);  // the bar
    const auto* badge = recorded->pixel(200 + 45, 150 - 28 + 11);
    EXPECT_GT(badge[0], 200);  // the REC badge, red
    EXPECT_LT(badge[1], 120);
    // The rest as it is (within what the video's colour conversion moves).
    const unsigned long desktop = TestScreen::desktop(1920 + 960, 540);
    for (int c = 0; c < 3; ++c)
        EXPECT_LE(std::abs(recorded->pixel(960, 540)[c] - channel(desktop, 16 - 8 * c)), 16);
}

// A desktop that no background setter publishes (the root's own background
// here, or the grey a compositing manager paints then) is recorded as it
// shows beneath a frame around the whole display, not made black: only the
// frame's outline and badge are taken from beneath it.
TEST_F(AreaX11, ARecFrameAroundAWholeDisplayKeepsAnUnpublishedDesktopInTheRecording) {
    const DisplayInfo& d = displays[1];
    Display* dpy = x_->dpy();
    XDeleteProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_XROOTPMAP_ID", False));
    XSync(dpy, False);
    auto draw = [&] { draw_frame(*host, {d.x, d.y, d.w, d.h}, "rec", displays); };
    for (const bool composited : {false, true}) {
        std::optional<Child> compositor;
        if (composited) {
            compositor.emplace(std::vector<std::string>{"xcompmgr"});
            ASSERT_GT(compositor->pid, 0);
            ASSERT_TRUE(pump(draw, [&] { return host->compositor_running(); }));
        }
        const auto name = composited ? "unpublished-compositor" : "unpublished";
        auto recorded = record_middle(*this, d, name, draw);
        const auto screen = x_->screenshot(static_cast<int>(d.x), 0, 1920, 1080);
        ASSERT_TRUE(recorded);
        save(*recorded, std::string("recording-") + name);
        // Within what the round trip through the video's colours leaves.
        for (auto [px, py] : {std::pair{960, 540}, {300, 900}, {1800, 100}, {100, 60}})
            for (int c = 0; c < 3; ++c)
                EXPECT_LE(std::abs(recorded->pixel(px, py)[c] - screen.pixel(px, py)[c]), 16)
                    << (composited ? "with" : "without") << " a compositor, at " << px << "," << py;
        if (!composited)
            continue;
        // The outline and the badge are rebuilt with the colour the
        // compositing manager paints where no window stands.
        for (auto [px, py] : {std::pair{960, 0}, {1919, 540}, {30, 15}})
            for (int c = 0; c < 3; ++c)
                EXPECT_LE(std::abs(recorded->pixel(px, py)[c] - screen.pixel(960, 540)[c]), 16)
                    << "at " << px << "," << py;
    }
}

}  // namespace
