// Screen capture against the private X server of the test run.

#include "orvelle_capture/screen.hpp"

#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>

#include "orvelle_testing/services.hpp"
#include "x11_windows.hpp"

namespace {

using namespace std::chrono_literals;
using orvelle_capture::CaptureInfo;
using orvelle_capture::CaptureRequest;
using orvelle_capture::CaptureTarget;
using orvelle_capture::Event;
using orvelle_capture::kCaptureQueueCapacity;
using orvelle_capture::PointRect;
using orvelle_capture::backend_x11::list_sources;
using orvelle_capture::backend_x11::PlatformCapturer;
using orvelle_capture::testing::ForeignWindows;
using orvelle_capture::testing::OwnWindows;
using orvelle_capture::testing::WindowPlan;
using Receiver = orvelle_support::channel::Receiver<Event>;

// The next picture on the queue (fails the test after 20 s: a loaded machine
// running the checked build can take seconds for the first whole screen).
Event::Video next_picture(const Receiver& rx) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto e = rx.recv_for(100ms);
        if (e && std::holds_alternative<Event::Video>(e->value))
            return std::get<Event::Video>(std::move(e->value));
    }
    ADD_FAILURE() << "no picture within 20 s";
    return {};
}

// 0xRRGGBB of a pixel (the fourth byte means nothing).
std::uint32_t rgb_at(const Event::Video& v, std::uint32_t x, std::uint32_t y) {
    if (x >= v.width || y >= v.height) {
        ADD_FAILURE() << "pixel " << x << "," << y << " outside " << v.width << "x" << v.height;
        return 0xdeadbeef;
    }
    const std::uint8_t* p = v.pixels().data() + (std::size_t(y) * v.width + x) * 4;
    return std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

struct Started {
    PlatformCapturer capturer;
    Receiver rx;
    CaptureInfo info;
};

// Starts a capture with its own queue; fails the test when it cannot.
void start(Started& s, const CaptureRequest& request,
           std::size_t capacity = kCaptureQueueCapacity) {
    auto [tx, rx] = orvelle_support::channel::bounded<Event>(capacity);
    auto info = s.capturer.start(request, orvelle_support::start_clock_now(), std::move(tx));
    ASSERT_TRUE(info) << info.error();
    s.rx = std::move(rx);
    s.info = *info;
}

// A request for `target`; pictures are lent, as a recording asks, unless
// `lend` is false.
CaptureRequest request_for(CaptureTarget target, std::optional<std::uint32_t> max_size = {},
                           bool lend = true) {
    CaptureRequest r;
    r.target = target;
    r.max_size = max_size;
    r.lend = lend;
    return r;
}

// Keeps a window of ours changing (a new colour every 5 ms, from a
// connection of its own) until destroyed.
class Repainting {
  public:
    explicit Repainting(xcb_window_t w)
        : thread_([this, w] {
              OwnWindows conn;
              for (std::uint32_t i = 1; painting_; ++i) {
                  conn.paint(w, i & 0xff);
                  std::this_thread::sleep_for(5ms);
              }
          }) {}
    ~Repainting() {
        painting_ = false;
        thread_.join();
    }

  private:
    std::atomic<bool> painting_ = true;
    std::thread thread_;
};

TEST(ScreenSources, ListsDisplaysAndOtherProcessesWindowsByTheRules) {
    ORVELLE_NEEDS_SERVICE(xvfb);
    ForeignWindows foreign({
        WindowPlan::at(1000, 40, 200, 150).titled("Alpha ✓", "alpha-app"),
        WindowPlan::at(1000, 200, 120, 80),   // just large enough
        WindowPlan::at(1000, 300, 119, 100),  // too narrow
        WindowPlan::at(1000, 420, 200, 79),   // too low
        WindowPlan::at(1300, 40, 200, 150).unmapped(),
        WindowPlan::at(1300, 200, 200, 150).unmanaged(),
        WindowPlan::at(1300, 400, 200, 150).typed("_NET_WM_WINDOW_TYPE_DOCK"),
        WindowPlan::at(1300, 600, 200, 150).typed("_NET_WM_WINDOW_TYPE_DIALOG"),
    });
    OwnWindows own;
    const xcb_window_t mine = own.add(WindowPlan::at(1500, 40, 300, 200).titled("ours"));

    auto sources = list_sources();
    ASSERT_TRUE(sources) << sources.error();
    ASSERT_FALSE(sources->displays.empty());
    const auto& main = sources->displays.front();
    EXPECT_FALSE(main.name.empty());
    EXPECT_TRUE(main.main);
    EXPECT_EQ(main.w, 1920);
    EXPECT_EQ(main.h, 1080);

    auto listed = [&](xcb_window_t id) {
        return std::ranges::find(sources->windows, id, &orvelle_capture::WindowInfo::id);
    };
    const auto& ids = foreign.ids();
    const bool want[] = {true, true, false, false, false, false, false, true};
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(listed(ids[i]) != sources->windows.end(), want[i]) << "window " << i;
    EXPECT_EQ(listed(mine), sources->windows.end()) << "our own window is offered";

    const auto alpha = listed(ids[0]);
    ASSERT_NE(alpha, sources->windows.end());
    EXPECT_EQ(alpha->title, "Alpha ✓");
    EXPECT_EQ(alpha->app, "alpha-app");
    EXPECT_EQ((std::array{alpha->x, alpha->y, alpha->w, alpha->h}),
              (std::array{1000.0, 40.0, 200.0, 150.0}));
    EXPECT_EQ(listed(ids[1])->title, "");  // none set
}

// Displays are named as RandR names its monitors, and one is the main
// display even where two start at (0, 0), as a monitor set up over part of
// the screen does.
TEST(ScreenSources, DisplaysTakeTheirRandRNamesAndOneIsMain) {
    ORVELLE_NEEDS_SERVICE(xvfb);
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const char name[] = "ORVELLE-LEFT";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
    ASSERT_NE(atom, nullptr);
    // A monitor with no outputs. The request is put together here: sent
    // through libxcb-randr's xcb_randr_set_monitor it fails libxcb's request
    // length assertion on some runs, which aborts the program.
    xcb_randr_monitor_info_t half{};
    half.name = atom->atom;
    half.width = 960;
    half.height = 1080;
    half.width_in_millimeters = 250;
    half.height_in_millimeters = 280;
    xcb_randr_set_monitor_request_t head{};
    head.window = root;
    iovec parts[4] = {{}, {}, {&head, sizeof head}, {&half, sizeof half}};
    static_assert(sizeof head % 4 == 0 && sizeof half % 4 == 0);
    xcb_protocol_request_t request{};
    request.count = 2;
    request.ext = &xcb_randr_id;
    request.opcode = XCB_RANDR_SET_MONITOR;
    request.isvoid = 1;
    const xcb_void_cookie_t set{xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &request)};
    xcb_generic_error_t* error = xcb_request_check(c, set);
    EXPECT_EQ(error, nullptr);
    std::free(error);

    // The listing may come from the server's state of a moment before: asked
    // again until the new monitor shows, within a deadline.
    auto sources = list_sources();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (sources && sources->displays.size() < 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
        sources = list_sources();
    }
    xcb_randr_delete_monitor(c, root, atom->atom);
    std::free(atom);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
    ASSERT_TRUE(sources) << sources.error();
    const auto& displays = sources->displays;
    ASSERT_EQ(displays.size(), 2u);
    EXPECT_TRUE(std::ranges::any_of(
        displays, [](const auto& d) { return d.name == "ORVELLE-LEFT" && d.w == 960; }));
    EXPECT_NE(displays[0].name, displays[1].name);
    EXPECT_EQ(std::ranges::count_if(displays, [](const auto& d) { return d.main; }), 1);
}

TEST(ScreenCapture, RegionShowsWindowsAtTheirOffsets) {
    ORVELLE_NEEDS_SERVICE(xvfb);
    ForeignWindows foreign({
        WindowPlan::at(1100, 600, 200, 150, 0xd02010),
        WindowPlan::at(1350, 640, 150, 120, 0x10c040),
    });
    Started s;
    start(s, request_for(CaptureTarget::region(std::nullopt, {1080, 590, 500, 201})));
    EXPECT_EQ(s.info.display_id, list_sources()->displays.front().id);
    EXPECT_EQ((std::array{s.info.x, s.info.y, s.info.w, s.info.h}),
              (std::array{1080.0, 590.0, 500.0, 201.0}));
    EXPECT_EQ(s.info.width, 500u);
    EXPECT_EQ(s.info.height, 200u);  // 201 made even
    EXPECT_FALSE(s.info.audio);

    const auto v = next_picture(s.rx);
    ASSERT_EQ(v.width, 500u);
    ASSERT_EQ(v.height, 200u);
    ASSERT_EQ(v.pixels().size(), 500u * 200 * 4);
    // Corners of the red window start at (20, 10) in the picture.
    EXPECT_EQ(rgb_at(v, 20, 10), 0xd02010u);
    EXPECT_EQ(rgb_at(v, 219, 159), 0xd02010u);
    EXPECT_NE(rgb_at(v, 19, 10), 0xd02010u);
    EXPECT_NE(rgb_at(v, 20, 9), 0xd02010u);
    EXPECT_NE(rgb_at(v, 220, 100), 0xd02010u);
    // The green one at (270, 50).
    EXPECT_EQ(rgb_at(v, 270, 50), 0x10c040u);
    EXPECT_EQ(rgb_at(v, 419, 169), 0x10c040u);
    EXPECT_NE(rgb_at(v, 269, 50), 0x10c040u);
}

TEST(ScreenCapture, CoveredWindowIsCapturedWhole) {
    ORVELLE_NEEDS_SERVICE(xvfb);
    ForeignWindows foreign({
        WindowPlan::at(100, 600, 240, 160, 0x2040e0),
        WindowPlan::at(220, 560, 300, 300, 0x808080),  // covers its right half
    });
    Started s;
    start(s, request_for(CaptureTarget::window(foreign.ids()[0])));
    EXPECT_FALSE(s.info.display_id);
    EXPECT_EQ((std::array{s.info.x, s.info.y, s.info.w, s.info.h}),
              (std::array{100.0, 600.0, 240.0, 160.0}));
    const auto v = next_picture(s.rx);
    ASSERT_EQ(v.width, 240u);
    ASSERT_EQ(v.height, 160u);
    std::size_t wrong = 0;
    for (std::uint32_t y = 0; y < v.height; ++y)
        for (std::uint32_t x = 0; x < v.width; ++x)
            wrong += rgb_at(v, x, y) != 0x2040e0u;
    EXPECT_EQ(wrong, 0u) << "pixels not of the window";
}

// Where a compositing manager keeps every window's picture, the part of the
// screen our window covers is rebuilt from the windows beneath it and, where
// none stands, from the colour the manager paints the bare screen with.
// Without one nothing beneath can be read: our window is recorded as it
// stands, never as black.
TEST(ScreenCapture, OwnWindowsAreFilledFromWhatLiesBeneathUnderACompositor) {
    ORVELLE_NEEDS_SERVICE(xvfb);
    ForeignWindows foreign({
        WindowPlan::at(500, 100, 400, 300, 0xc000c0), WindowPlan::at(520, 120, 100, 100, 0x00c0c0),
        WindowPlan::at(640, 240, 40, 40, 0x4080ff),  // wholly beneath ours
    });
    OwnWindows own;
    own.add(WindowPlan::at(560, 160, 200, 150, 0xffff00));  // on top of both
    own.add(WindowPlan::at(850, 350, 100, 100, 0xffff00));  // half on the bare screen
    const auto ours_in = [](const Event::Video& v, std::uint32_t x0, std::uint32_t y0,
                            std::uint32_t w, std::uint32_t h) {
        std::size_t n = 0;
        for (std::uint32_t y = y0; y < y0 + h; ++y)
            for (std::uint32_t x = x0; x < x0 + w; ++x)
                n += rgb_at(v, x, y) == 0xffff00u;
        return n;
    };
    {
        Started s;
        start(s, request_for(CaptureTarget::display()));
        const auto v = next_picture(s.rx);
        EXPECT_EQ(ours_in(v, 560, 160, 200, 150), 200u * 150) << "without a compositor";
    }
    orvelle_capture::testing::Compositor compositor;
    Started s;
    start(s, request_for(CaptureTarget::display()));
    ASSERT_EQ(s.info.width, 1920u);
    const auto v = next_picture(s.rx);
    EXPECT_EQ(ours_in(v, 560, 160, 200, 150), 0u) << "pixels of our own window in the picture";
    EXPECT_EQ(ours_in(v, 850, 350, 100, 100), 0u);
    EXPECT_EQ(rgb_at(v, 600, 200), 0x00c0c0u);  // the small window beneath ours
    EXPECT_EQ(rgb_at(v, 619, 219), 0x00c0c0u);
    EXPECT_EQ(rgb_at(v, 620, 220), 0xc000c0u);  // the large one around it
    EXPECT_EQ(rgb_at(v, 759, 309), 0xc000c0u);
    // Past the large window: the bare screen's colour, as around our window.
    EXPECT_EQ(rgb_at(v, 920, 420), rgb_at(v, 970, 420));
    EXPECT_EQ(rgb_at(v, 660, 260), 0x4080ffu);

    // A change wholly beneath our window, which the screen itself does not
    // show, reaches the recording.
    own.paint(foreign.ids()[2], 0x30a030);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool shown = false;
    while (!shown && std::chrono::steady_clock::now() < deadline)
        shown = rgb_at(next_picture(s.rx), 660, 260) == 0x30a030u;
    EXPECT_TRUE(shown) << "the change beneath our window was not recorded";
}

TEST(ScreenCapture, LimitsTheLongestSideAndScales) {
    ORVELLE_NEEDS_SERVICE(xvfb);
    ForeignWindows foreign({WindowPlan::at(1200, 800, 400, 200, 0x3060f0)});
    Started s;
    start(s, request_for(CaptureTarget::display(), 960));
    EXPECT_EQ(s.info.width, 960u);
    EXPECT_EQ(s.info.height, 540u);
    EXPECT_EQ((std::array{s.info.w, s.info.h}), (std::array{1920.0, 1080.0}));
    const auto v = next_picture(s.rx);
    ASSERT_EQ(v.width, 960u);
    ASSERT_EQ(v.height, 540u);
    EXPECT_EQ(rgb_at(v, 700, 450), 0x3060f0u);  // (1400, 900) on the screen
}

TEST(ScreenCapture, UnchangedScreenSendsNothingAndChangesArrive) {
    ORVELLE_NEEDS_SERVICE(xvfb);
    OwnWindows own;
    const xcb_window_t w = own.add(WindowPlan::at(40, 860, 200, 160, 0x101010));
    Started s;
    start(s, request_for(CaptureTarget::window(w)));
    next_picture(s.rx);
    // Other tests may change the window of ours only; nothing did.
    EXPECT_FALSE(s.rx.recv_for(300ms)) << "pictures of an unchanged window";
    own.paint(w, 0x20f020);
    const auto v = next_picture(s.rx);
    EXPECT_EQ(rgb_at(v, 100, 80), 0x20f020u);
}

TEST(ScreenCapture, FullQueueDropsPicturesWithoutBlocking) {
    ORVELLE_NEEDS_SERVICE(xvfb);
    OwnWindows own;
    const xcb_window_t w = own.add(WindowPlan::at(40, 600, 200, 160, 0));
    Started s;
    CaptureRequest r = request_for(CaptureTarget::window(w));
    r.fps = 60;
    start(s, r, 2);
    // Keep the window changing while nobody takes pictures off the queue.
    auto painter = std::make_unique<Repainting>(w);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(s.rx.size(), 2u);
    // A thread blocked on the full queue would deliver its stale picture
    // first; a dropping one delivers pictures taken after the queue emptied.
    ASSERT_TRUE(s.rx.try_recv());
    ASSERT_TRUE(s.rx.try_recv());
    const auto fresh = next_picture(s.rx);
    painter.reset();
    const auto stop_began = std::chrono::steady_clock::now();
    s.capturer.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stop_began, 500ms);
    EXPECT_GT(fresh.time_ns, 400'000'000u) << "a picture from before the queue emptied";
}

// Captures the display at 60 fps while a window of ours changes all the
// time (the capture fills it from what lies beneath, so every tick grabs);
// the changes go on until the returned painter ends.
std::unique_ptr<Repainting> capture_changing_display(Started& s, OwnWindows& own) {
    const xcb_window_t w = own.add(WindowPlan::at(300, 300, 120, 90, 0));
    CaptureRequest r = request_for(CaptureTarget::display());
    r.fps = 60;
    start(s, r);
    return std::make_unique<Repainting>(w);
}

// A consumer that falls behind holds at most kWaitingPictureBytes of
// pictures, not the queue's room: 4 whole 1920 x 1080 screens of 24.
TEST(ScreenCapture, PicturesWaitingAreBoundedByTheirBytes) {
    ORVELLE_NEEDS_SERVICE(xvfb);
    OwnWindows own;
    Started s;
    auto painter = capture_changing_display(s, own);
    const std::size_t bound = orvelle_capture::pictures_waiting(std::size_t{1920} * 1080 * 4);
    ASSERT_EQ(bound, 4u);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (s.rx.size() < bound && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    // A few more ticks with the screen changing: none of them adds one.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(s.rx.size(), bound);
    // Once the consumer catches up, pictures come again.
    while (s.rx.try_recv()) {
    }
    const auto fresh = next_picture(s.rx);
    painter.reset();
    EXPECT_EQ(fresh.width, 1920u);
}

// Pictures of the delivered size are lent in the memory the server wrote
// them into (an odd last row left out); scaled pictures, and every picture
// when lending is not asked for, come in memory of their own.
TEST(ScreenCapture, PicturesAreLentWhereAsked) {
    ORVELLE_NEEDS_SERVICE(xvfb);
    ForeignWindows foreign({WindowPlan::at(1100, 600, 200, 150, 0xd02010)});
    struct Case {
        const char* name;
        CaptureRequest request;
        bool lent;
        std::uint32_t x, y;  // a pixel of the window in the picture
    };
    const CaptureTarget region = CaptureTarget::region(std::nullopt, {1080, 590, 500, 201});
    const Case cases[] = {
        {"region, lent", request_for(region), true, 20, 10},
        {"region, copied", request_for(region, {}, false), false, 20, 10},
        {"scaled", request_for(CaptureTarget::display(), 960), false, 560, 310},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Started s;
        start(s, c.request);
        auto v = next_picture(s.rx);
        EXPECT_EQ(v.lender != nullptr, c.lent);
        EXPECT_EQ(v.bgra.empty(), c.lent);
        EXPECT_EQ(v.pixels().size(), std::size_t{v.width} * v.height * 4);
        EXPECT_EQ(rgb_at(v, c.x, c.y), 0xd02010u);
        v.give_back();
        EXPECT_TRUE(v.pixels().empty());
    }
}

// The source has a few segments to lend: a consumer that holds every one
// gets no picture until it gives one back, and what it holds stays readable
// after the source has stopped.
TEST(ScreenCapture, AConsumerHoldingEveryLentPictureGetsMoreOnlyOnceItGivesOneBack) {
    ORVELLE_NEEDS_SERVICE(xvfb);
    OwnWindows own;
    Started s;
    auto painter = capture_changing_display(s, own);
    // Those waiting in the queue, one being written and one being read.
    const std::size_t most = orvelle_capture::pictures_waiting(std::size_t{1920} * 1080 * 4) + 2;
    std::vector<Event::Video> held;
    const auto take = [&](auto wait) {
        if (auto e = s.rx.recv_for(wait))
            if (auto* v = std::get_if<Event::Video>(&e->value))
                held.push_back(std::move(*v));
    };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (held.size() < most && std::chrono::steady_clock::now() < deadline)
        take(100ms);
    ASSERT_EQ(held.size(), most);
    // A few more ticks with the screen changing: none brings a picture.
    take(300ms);
    EXPECT_EQ(held.size(), most);
    for (const auto& v : held)
        ASSERT_NE(v.lender, nullptr);
    held.front().give_back();
    held.erase(held.begin());
    const auto fresh = next_picture(s.rx);
    EXPECT_NE(fresh.lender, nullptr);
    painter.reset();
    s.capturer.stop();
    // Still the screen's pixels: the test's own window, painted in shades of
    // blue (no compositing manager runs, so it is recorded as it stands).
    EXPECT_EQ(rgb_at(held.back(), 350, 350) & 0xffff00u, 0u);
    for (auto& v : held)
        v.give_back();
}

TEST(ScreenCapture, RefusesWhatItCannotCapture) {
    ORVELLE_NEEDS_SERVICE(xvfb);
    struct Case {
        CaptureTarget target;
        const char* error;
    };
    const Case cases[] = {
        {CaptureTarget::display(0x7ffffff0), "display not found"},
        {CaptureTarget::region(0x7ffffff0, {0, 0, 10, 10}), "display not found"},
        {CaptureTarget::window(0x7ffffff0), "window not found"},
        {CaptureTarget::camera(false), "the camera is recorded by the camera capturer"},
        {CaptureTarget::region(std::nullopt, {5000, 5000, 100, 100}),
         "the area lies outside the screen"},
        {CaptureTarget::region(std::nullopt, {std::nan(""), 0, 100, 100}),
         "the area to record is not a finite rectangle"},
        {CaptureTarget::region(std::nullopt, {0, 0, HUGE_VAL, 100}),
         "the area to record is not a finite rectangle"},
        {CaptureTarget::region(std::nullopt, {0, 0, 0, 0}),
         "the area to record is too small: 0 x 0 pixels, the least is 16 x 16"},
        {CaptureTarget::region(std::nullopt, {10, 10, -40, 20}),
         "the area to record is too small: 0 x 20 pixels, the least is 16 x 16"},
        // What is left on the screen counts.
        {CaptureTarget::region(std::nullopt, {1910, 0, 100, 100}),
         "the area to record is too small: 10 x 100 pixels, the least is 16 x 16"},
    };
    for (const auto& c : cases) {
        PlatformCapturer capturer;
        auto [tx, rx] = orvelle_support::channel::bounded<Event>(kCaptureQueueCapacity);
        auto info = capturer.start(request_for(c.target), orvelle_support::start_clock_now(), tx);
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error(), c.error);
    }

    PlatformCapturer idle;
    idle.stop();  // nothing to stop

    // An area far beyond the screen is bounded to it before any picture of
    // its size exists.
    {
        Started huge;
        start(huge, request_for(CaptureTarget::region(std::nullopt, {-50, -50, 1e5, 1e5})));
        EXPECT_EQ(huge.info.x, 0.0);
        EXPECT_EQ(huge.info.w, 1920.0);
        EXPECT_EQ(huge.info.height, 1080u);
        EXPECT_EQ(next_picture(huge.rx).width, 1920u);
    }

    Started s;
    start(s, request_for(CaptureTarget::region(std::nullopt, {0, 0, 64, 64})));
    auto [tx, rx] = orvelle_support::channel::bounded<Event>(4);
    auto again = s.capturer.start(request_for(CaptureTarget::display()),
                                  orvelle_support::start_clock_now(), tx);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "already capturing");
    EXPECT_EQ(next_picture(s.rx).width, 64u);  // the first capture goes on
    s.capturer.stop();
    // Started again after a stop.
    auto restarted = s.capturer.start(request_for(CaptureTarget::display()),
                                      orvelle_support::start_clock_now(), tx);
    ASSERT_TRUE(restarted) << restarted.error();
    EXPECT_EQ(next_picture(rx).width, 1920u);
}

}  // namespace
