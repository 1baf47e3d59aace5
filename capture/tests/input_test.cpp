// The input tracker against the private X server, driven by XTest.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

// Xlib defines None, which the test framework uses as a name: it comes after.
// clang-format off
#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
// clang-format on

#include "input_a11y.hpp"
#include "input_shared.hpp"
#include "orvelle_capture/input.hpp"
#include "orvelle_support/log.hpp"
#include "orvelle_testing/services.hpp"
#include "tracker_waits.hpp"

namespace {

using namespace std::chrono_literals;
using orvelle_capture::input::InputTracker;
using orvelle_core::input::Button;
using orvelle_core::input::CursorKind;
using orvelle_core::input::InputLog;
using orvelle_core::project::Rect;

// Long enough for several 8 ms polls under the sanitizers.
constexpr auto kSettle = 60ms;

// A test's own X connection, acting as the user through XTest.
class User {
  public:
    // Key codes come from the core keyboard mapping, read once: Xlib's
    // keyboard-extension copy is reloaded after XTest switches devices.
    User() : d_(XOpenDisplay(nullptr)) {
        if (d_ == nullptr)
            return;
        int min = 0;
        int max = 0;
        XDisplayKeycodes(d_, &min, &max);
        int per = 0;
        KeySym* map = XGetKeyboardMapping(d_, static_cast<KeyCode>(min), max - min + 1, &per);
        for (int k = max; k >= min; --k)
            for (int level = per - 1; level >= 0; --level)
                if (map[(k - min) * per + level] != NoSymbol)
                    codes_[map[(k - min) * per + level]] = static_cast<KeyCode>(k);
        XFree(map);
    }
    ~User() {
        if (d_)
            XCloseDisplay(d_);
    }
    User(const User&) = delete;
    User& operator=(const User&) = delete;

    Display* display() const { return d_; }

    // The tracker watching this user, if any.
    const InputTracker* watched_by = nullptr;
    // Waits until the tracker has read the pointer `reads` more times, so
    // what the user just did has been seen (10 s at most: a busy machine).
    void settle(unsigned reads = 2) const {
        if (!watched_by)
            return;
        const auto until = watched_by->pointer_reads() + reads;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (watched_by->pointer_reads() < until && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    }

    void move(int x, int y) {
        XTestFakeMotionEvent(d_, 0, x, y, 0);
        XSync(d_, False);
    }
    void button(unsigned b, bool down) {
        XTestFakeButtonEvent(d_, b, down, 0);
        XSync(d_, False);
    }
    void key(KeySym sym, bool down) {
        XTestFakeKeyEvent(d_, codes_.at(sym), down, 0);
        XSync(d_, False);
    }

  private:
    Display* d_;
    std::map<KeySym, KeyCode> codes_;  // the lowest code and level giving a keysym
};

using capture_test::threads_named;
using capture_test::threads_named_soon;

// The X server resets itself when its last client leaves, which takes a
// while and refuses connections meanwhile: one connection stays open for the
// whole program.
class InputTrackerTest : public testing::Test {
  protected:
    static void SetUpTestSuite() { shared_user_ = new User; }
    static void TearDownTestSuite() {
        delete shared_user_;
        shared_user_ = nullptr;
    }
    void SetUp() override {
        ORVELLE_NEEDS_SERVICE(xvfb);
        ASSERT_NE(user.display(), nullptr) << "cannot connect to the X server";
    }

    static inline User* shared_user_ = nullptr;
    User& user = *shared_user_;
};

InputLog record(User& user, const std::function<void(User&)>& act) {
    const auto origin = std::chrono::steady_clock::now();
    InputTracker tracker = InputTracker::start();
    (void)capture_test::reading_soon(tracker);
    user.watched_by = &tracker;
    act(user);
    user.settle();
    user.watched_by = nullptr;
    return std::move(tracker).finish(origin, Rect{10, 20, 640, 480});
}

TEST_F(InputTrackerTest, RecordsMovesAndButtonEdgesInGlobalPoints) {
    ORVELLE_NEEDS_SERVICE(xvfb);
    const InputLog log = record(user, [](User& u) {
        u.move(100, 200);
        u.settle();
        u.button(1, true);
        u.settle();
        u.button(1, false);
        u.settle();
        u.move(150, 250);
        u.settle();
        u.button(3, true);
        u.settle();
        u.button(3, false);
    });
    EXPECT_EQ(log.bounds, (Rect{10, 20, 640, 480}));
    ASSERT_GE(log.moves.size(), 2u);
    EXPECT_EQ(log.moves.back().x, 150);
    EXPECT_EQ(log.moves.back().y, 250);
    bool saw_first = false;
    for (const auto& m : log.moves)
        saw_first = saw_first || (m.x == 100 && m.y == 200);
    EXPECT_TRUE(saw_first);
    for (std::size_t i = 1; i < log.moves.size(); ++i)
        EXPECT_LE(log.moves[i - 1].t, log.moves[i].t);

    struct Edge {
        Button button;
        bool down;
        double x, y;
    };
    const std::vector<Edge> want{{Button::Left, true, 100, 200},
                                 {Button::Left, false, 100, 200},
                                 {Button::Right, true, 150, 250},
                                 {Button::Right, false, 150, 250}};
    ASSERT_EQ(log.clicks.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(log.clicks[i].button, want[i].button);
        EXPECT_EQ(log.clicks[i].down, want[i].down);
        EXPECT_EQ(log.clicks[i].x, want[i].x);
        EXPECT_EQ(log.clicks[i].y, want[i].y);
        EXPECT_GT(log.clicks[i].t, 0.0);
    }
}

// Presses released at once, as touchpad taps and `xdotool click` make them:
// every one is recorded, in order, where and when it happened.
TEST_F(InputTrackerTest, QuickClicksAreEachRecordedAtTheirTimes) {
    ORVELLE_NEEDS_SERVICE(xvfb);
    // When each press was sent and when the server had taken it (the
    // server stamps it in between; a busy machine can make that long).
    std::vector<std::chrono::steady_clock::time_point> sent, taken;
    const auto origin = std::chrono::steady_clock::now();
    const InputLog log = record(user, [&](User& u) {
        for (int i = 0; i < 10; ++i) {
            u.move(100 + 10 * i, 300);
            sent.push_back(std::chrono::steady_clock::now());
            u.button(i % 2 == 0 ? 1 : 3, true);
            taken.push_back(std::chrono::steady_clock::now());
            u.button(i % 2 == 0 ? 1 : 3, false);
            std::this_thread::sleep_for(40ms);
        }
    });
    ASSERT_EQ(log.clicks.size(), 20u);
    for (std::size_t i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const auto& press = log.clicks[2 * i];
        const auto& release = log.clicks[2 * i + 1];
        EXPECT_EQ(press.button, i % 2 == 0 ? Button::Left : Button::Right);
        EXPECT_EQ(release.button, press.button);
        EXPECT_TRUE(press.down);
        EXPECT_FALSE(release.down);
        EXPECT_EQ(press.x, 100 + 10 * static_cast<double>(i));
        EXPECT_EQ(press.y, 300);
        EXPECT_LE(press.t, release.t);
        // Within a frame at 30 fps of when the click was made (the origin
        // of `record` comes a moment after this test's).
        const auto ms = [&](auto t) {
            return std::chrono::duration<double, std::milli>(t - origin).count();
        };
        EXPECT_GE(press.t, ms(sent[i]) - 34.0);
        EXPECT_LE(press.t, ms(taken[i]) + 34.0);
    }
}

TEST_F(InputTrackerTest, AStillPointerGivesExactlyOneMove) {
    ORVELLE_NEEDS_SERVICE(xvfb);
    user.move(321, 123);
    const InputLog log = record(user, [](User&) { std::this_thread::sleep_for(300ms); });
    ASSERT_EQ(log.moves.size(), 1u);
    EXPECT_EQ(log.moves[0].x, 321);
    EXPECT_EQ(log.moves[0].y, 123);
    EXPECT_EQ(log.moves[0].cursor, CursorKind::Arrow);
}

TEST_F(InputTrackerTest, RecordsKeyPressesWithCodesModifiersAndLabels) {
    ORVELLE_NEEDS_SERVICE(xvfb);
    struct Key {
        std::string key;
        std::uint8_t mods;
        std::string label;
    };
    struct Case {
        std::string name;
        std::vector<KeySym> held;  // modifiers, pressed in order
        KeySym key;                // NoSymbol: only the modifiers
        std::chrono::milliseconds hold;
        std::vector<Key> want;
    };
    const std::vector<Case> cases{
        {"letter alone", {}, XK_a, 0ms, {{"0", 0, ""}}},
        {"shift letter", {XK_Shift_L}, XK_a, 0ms, {{"0", 2, ""}}},
        {"super letter", {XK_Super_L}, XK_a, 0ms, {{"0", 1, "A"}}},
        {"control alt digit", {XK_Control_L, XK_Alt_L}, XK_7, 0ms, {{"26", 12, "7"}}},
        {"return", {}, XK_Return, 0ms, {{"36", 0, "Return"}}},
        {"shift return", {XK_Shift_L}, XK_Return, 0ms, {{"36", 2, "Return"}}},
        {"keypad enter", {}, XK_KP_Enter, 0ms, {{"76", 0, "Return"}}},
        {"space", {}, XK_space, 0ms, {{"49", 0, ""}}},
        {"alt space", {XK_Alt_L}, XK_space, 0ms, {{"49", 4, "Space"}}},
        {"control space", {XK_Control_L}, XK_space, 0ms, {{"49", 8, "Space"}}},
        {"arrow", {}, XK_Left, 0ms, {{"123", 0, "←"}}},
        {"backspace", {}, XK_BackSpace, 0ms, {{"51", 0, "Delete"}}},
        {"shift alone", {XK_Shift_L}, NoSymbol, 0ms, {}},
        {"super alone", {XK_Super_L}, NoSymbol, 0ms, {}},
        {"key held past the repeat delay", {}, XK_b, 900ms, {{"11", 0, ""}}},
        // The program's hot key stops recordings: it is no keystroke of one.
        {"the hot key", {XK_Shift_L, XK_Super_L}, XK_r, 0ms, {}},
        {"super r", {XK_Super_L}, XK_r, 0ms, {{"15", 1, "R"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const InputLog log = record(user, [&](User& u) {
            for (KeySym m : c.held)
                u.key(m, true);
            if (c.key != NoSymbol) {
                u.key(c.key, true);
                std::this_thread::sleep_for(c.hold);
                u.key(c.key, false);
            }
            for (auto m = c.held.rbegin(); m != c.held.rend(); ++m)
                u.key(*m, false);
        });
        ASSERT_EQ(log.keys.size(), c.want.size());
        for (std::size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(log.keys[i].key, c.want[i].key);
            EXPECT_EQ(log.keys[i].mods, c.want[i].mods);
            EXPECT_EQ(log.keys[i].label, c.want[i].label);
            EXPECT_TRUE(log.keys[i].down);
            EXPECT_GT(log.keys[i].t, 0.0);
        }
    }
}

TEST_F(InputTrackerTest, CursorKindFollowsTheNamedCursorUnderThePointer) {
    ORVELLE_NEEDS_SERVICE(xvfb);
    Display* d = user.display();
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 400, 400, 200, 200, 0, 0, 0);
    XMapWindow(d, w);
    XSync(d, False);
    const auto show = [&](unsigned shape, const char* name) {
        const Cursor c = XCreateFontCursor(d, shape);
        XFixesSetCursorName(d, c, name);
        XDefineCursor(d, w, c);
        XFreeCursor(d, c);
        XSync(d, False);
    };

    struct Case {
        unsigned shape;
        const char* name;
        CursorKind want;
    };
    for (const Case& c :
         {Case{XC_xterm, "xterm", CursorKind::IBeam}, Case{XC_hand2, "hand2", CursorKind::Pointer},
          Case{XC_hand2, "pointer", CursorKind::Pointer},
          Case{XC_sb_h_double_arrow, "sb_h_double_arrow", CursorKind::ResizeLeftRight},
          Case{XC_X_cursor, "some-other-name", CursorKind::Arrow}}) {
        SCOPED_TRACE(c.name);
        user.move(10, 10);
        show(c.shape, c.name);
        const InputLog log = record(user, [](User& u) {
            u.move(500, 500);
            u.settle(9);  // the cursor's shape is read every fourth time
        });
        ASSERT_FALSE(log.moves.empty());
        EXPECT_EQ(log.moves.back().x, 500);
        EXPECT_EQ(log.moves.back().cursor, c.want);
    }
    XDestroyWindow(d, w);
    XSync(d, False);
}

// Presses, their releases and keys that go to the program's own windows (here
// a window of this test's process) are no part of the recording: they make
// no click effect and no zoom. The same outside them are kept. Each case
// starts with the pointer and the focus where it says.
TEST_F(InputTrackerTest, PressesAndKeysThatGoToOurOwnWindowsAreLeftOut) {
    ORVELLE_NEEDS_SERVICE(xvfb);
    Display* d = user.display();
    const Window root = DefaultRootWindow(d);
    const Window ours = XCreateSimpleWindow(d, root, 400, 400, 200, 200, 0, 0, 0);
    const Window inner = XCreateSimpleWindow(d, ours, 10, 10, 50, 50, 0, 0, 0);
    XMapWindow(d, inner);
    XMapWindow(d, ours);
    XSync(d, False);
    constexpr int kIn = 500, kOut = 100;  // over our window, over the root
    struct Case {
        std::string name;
        int at;        // where the pointer starts
        Window focus;  // PointerRoot: the keys follow the pointer
        int released;  // where the pointer is at a button's release
        bool key;      // a key instead of a click
        std::size_t kept;
    };
    const std::vector<Case> cases{
        {"click in our window", kIn, PointerRoot, kIn, false, 0},
        {"click outside", kOut, PointerRoot, kOut, false, 2},
        {"press in ours, released outside", kIn, PointerRoot, kOut, false, 0},
        {"press outside, released in ours", kOut, PointerRoot, kIn, false, 2},
        {"key with the focus in our window", kOut, ours, kOut, true, 0},
        {"key with the focus in a window inside ours", kOut, inner, kOut, true, 0},
        {"key at the pointer over our window", kIn, PointerRoot, kIn, true, 0},
        {"key at the pointer outside", kOut, PointerRoot, kOut, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        user.move(c.at, c.at);
        XSetInputFocus(d, c.focus, RevertToPointerRoot, CurrentTime);
        XSync(d, False);
        const InputLog log = record(user, [&](User& u) {
            // The tracker asks where a press or key goes as it reads it: the
            // next change waits for that.
            const auto read = [&](std::uint64_t before) {
                const auto deadline = std::chrono::steady_clock::now() + 10s;
                while (u.watched_by->events_read() <= before &&
                       std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(1ms);
            };
            const std::uint64_t before = u.watched_by->events_read();
            if (c.key) {
                u.key(XK_a, true);
                u.key(XK_a, false);
                return;
            }
            u.button(1, true);
            read(before);
            u.move(c.released, c.released);
            u.settle();
            u.button(1, false);
        });
        EXPECT_EQ(c.key ? log.keys.size() : log.clicks.size(), c.kept);
        EXPECT_TRUE(c.key ? log.clicks.empty() : log.keys.empty());
    }
    XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
    XDestroyWindow(d, ours);
    XSync(d, False);
}

// The focus as a test sets it: a password field or not, known at once.
class FixedFocus final : public orvelle_capture::input::FocusLookup {
  public:
    explicit FixedFocus(bool secret) : secret_(secret) {}
    void pump(orvelle_capture::input::Shared& shared) override {
        shared.secret_focus.store(secret_, std::memory_order_release);
    }
    std::optional<orvelle_capture::input::Box> caret() override { return std::nullopt; }

  private:
    bool secret_;
};

// Keys typed while a password field has the focus are left out of the log;
// the same keys with another focus are kept, including the last ones typed
// just before the finish.
TEST_F(InputTrackerTest, KeysTypedIntoAPasswordFieldAreLeftOut) {
    for (const bool secret : {false, true}) {
        const auto origin = std::chrono::steady_clock::now();
        InputTracker tracker =
            InputTracker::start([secret] { return std::make_unique<FixedFocus>(secret); });
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!tracker.keys_listening() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(tracker.keys_listening());
        for (const KeySym sym : {XK_a, XK_b, XK_c}) {
            user.key(sym, true);
            user.key(sym, false);
        }
        const InputLog log = std::move(tracker).finish(origin, Rect{0, 0, 640, 480});
        EXPECT_EQ(log.keys.size(), secret ? 0u : 3u) << (secret ? "password" : "text");
    }
}

TEST_F(InputTrackerTest, FinishStopsBothThreadsPromptly) {
    ORVELLE_NEEDS_SERVICE(xvfb);
    InputTracker tracker = InputTracker::start();
    std::this_thread::sleep_for(250ms);
    EXPECT_TRUE(threads_named_soon("orvelle-input", 1));
    EXPECT_TRUE(threads_named_soon("orvelle-keys", 1));
    const auto before = std::chrono::steady_clock::now();
    const InputLog log = std::move(tracker).finish(before, Rect{0, 0, 1, 1});
    // About 0.1 s at most; the bound leaves room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
    EXPECT_EQ(threads_named("orvelle-input"), 0);
    EXPECT_EQ(threads_named("orvelle-keys"), 0);
    // Events before the origin count from 0.
    ASSERT_FALSE(log.moves.empty());
    EXPECT_EQ(log.moves.front().t, 0.0);
}

TEST_F(InputTrackerTest, DroppingARunningTrackerStopsItsThreads) {
    ORVELLE_NEEDS_SERVICE(xvfb);
    {
        InputTracker tracker = InputTracker::start();
        std::this_thread::sleep_for(kSettle);
        InputTracker moved = std::move(tracker);
        EXPECT_TRUE(threads_named_soon("orvelle-input", 1));
    }
    EXPECT_EQ(threads_named("orvelle-input"), 0);
    EXPECT_EQ(threads_named("orvelle-keys"), 0);
}

TEST_F(InputTrackerTest, SaysOnceWhenNoAccessibilityBusRuns) {
    ORVELLE_NEEDS_SERVICE(xvfb);
    // No other thread of this test reads the environment now.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("AT_SPI_BUS_ADDRESS");
    unsetenv("XDG_RUNTIME_DIR");
    // Earlier trackers of this process said it already: start a fresh count.
    orvelle_support::flush_log_repeats();
    testing::internal::CaptureStderr();
    const InputLog log = record(user, [](User& u) {
        u.key(XK_a, true);
        u.key(XK_a, false);
        std::this_thread::sleep_for(200ms);
    });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.keys.size(), 1u);
    EXPECT_TRUE(log.carets.empty());
    EXPECT_EQ(err.rfind("[orvelle] no accessibility bus", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(KeyLabel, NamesKeysByTheTables) {
    using orvelle_capture::input::key_label;
    EXPECT_EQ(key_label(0, 0), "");
    EXPECT_EQ(key_label(0, 2), "");
    EXPECT_EQ(key_label(0, 1), "A");
    EXPECT_EQ(key_label(42, 8), "\\");
    EXPECT_EQ(key_label(50, 4), "`");
    EXPECT_EQ(key_label(10, 1), "");
    EXPECT_EQ(key_label(117, 0), "Fwd Delete");
    EXPECT_EQ(key_label(122, 0), "F1");
    EXPECT_EQ(key_label(111, 2), "F12");
    EXPECT_EQ(key_label(200, 1), "");
}

}  // namespace
