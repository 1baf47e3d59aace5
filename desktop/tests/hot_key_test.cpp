// The hot key on the private X server, pressed through xdotool.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "desktop_testing.hpp"
#include "orvelle_desktop/desktop.hpp"
#include "orvelle_testing/services.hpp"

// Xlib defines macros (None, Bool) that gtest's own names would collide with.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
namespace desktop = orvelle::desktop;

void xdotool(const char* keys) {
    const std::string command = std::string("xdotool key --clearmodifiers ") + keys;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The events of one press and release, waited for up to 10 s.
std::vector<desktop::HotKeyEvent> press_and_release(desktop::HotKey& key) {
    std::vector<desktop::HotKeyEvent> got;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && (got.empty() || got.back().pressed)) {
        if (auto e = key.try_next())
            got.push_back(*e);
        else
            std::this_thread::sleep_for(2ms);
    }
    while (auto e = key.try_next())
        got.push_back(*e);
    return got;
}

class HotKeyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (orvelle_testing::address(orvelle_testing::xvfb).empty())
            GTEST_FAIL() << orvelle_testing::missing_message(orvelle_testing::xvfb);
    }
};

TEST_F(HotKeyTest, OnePressGivesOneEventAlsoWithNumLock) {
    auto wakes = std::make_shared<std::atomic<int>>(0);
    auto key = desktop::grab_hot_key([wakes] { ++*wakes; });
    ASSERT_TRUE(key) << key.error();
    const std::uint32_t id = (*key)->id();
    const std::vector<desktop::HotKeyEvent> one{{id, true}, {id, false}};

    xdotool("shift+super+r");
    EXPECT_EQ(press_and_release(**key), one);
    EXPECT_GE(wakes->load(), 1);

    xdotool("Num_Lock");
    xdotool("shift+super+r");
    EXPECT_EQ(press_and_release(**key), one);
    xdotool("Num_Lock");

    // Other keys and R alone are not taken.
    xdotool("super+r shift+r r");
    xdotool("shift+super+r");
    EXPECT_EQ(press_and_release(**key), one);
}

// Whether another client can grab Escape now (nobody else holds it).
bool escape_free() {
    Display* other = XOpenDisplay(nullptr);
    if (!other)
        return false;
    static bool refused = false;
    refused = false;
    auto* before = XSetErrorHandler([](Display*, XErrorEvent*) {
        refused = true;
        return 0;
    });
    XGrabKey(other, XKeysymToKeycode(other, XK_Escape), 0, DefaultRootWindow(other), False,
             GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    XSetErrorHandler(before);
    XCloseDisplay(other);  // lets go of a grab it made
    return !refused;
}

// Escape reaches the program from any window only while it asks for it, and
// goes back to the other programs after.
TEST_F(HotKeyTest, EscapeIsGrabbedOnlyWhileAsked) {
    auto key = desktop::grab_hot_key({});
    ASSERT_TRUE(key) << key.error();
    EXPECT_TRUE(escape_free());
    (*key)->grab_escape(true);
    // The hot key's thread makes the grab: presses count once it holds it.
    const auto escaped = [&] {
        xdotool("Escape");
        std::optional<desktop::HotKeyEvent> e;
        for (auto until = std::chrono::steady_clock::now() + 100ms;
             !e && std::chrono::steady_clock::now() < until;)
            if (!(e = (*key)->try_next()))
                std::this_thread::yield();
        return e == desktop::HotKeyEvent{desktop::HotKey::escape_id, true};
    };
    ASSERT_TRUE(orvelle_desktop_testing::eventually(escaped, 10s));
    EXPECT_FALSE(escape_free());

    (*key)->grab_escape(false);
    ASSERT_TRUE(orvelle_desktop_testing::eventually(escape_free, 10s));
    while ((*key)->try_next()) {
    }
    xdotool("Escape");
    xdotool("shift+super+r");  // after the Escape on the same server
    const std::uint32_t id = (*key)->id();
    EXPECT_EQ(press_and_release(**key),
              (std::vector<desktop::HotKeyEvent>{{id, true}, {id, false}}));
}

TEST_F(HotKeyTest, AKeyHeldElsewhereFailsToRegister) {
    // Another client holds the key.
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    const KeyCode r = XKeysymToKeycode(other, XK_r);
    XGrabKey(other, r, ShiftMask | Mod4Mask, DefaultRootWindow(other), False, GrabModeAsync,
             GrabModeAsync);
    XSync(other, False);
    auto refused = desktop::grab_hot_key({});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "cannot register the hot key Shift+Super+R: another program holds it");
    XCloseDisplay(other);

    // Free again: it registers, and a second registration of this program fails.
    auto first = desktop::grab_hot_key({});
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(desktop::grab_hot_key({}));
    first->reset();
    EXPECT_TRUE(desktop::grab_hot_key({}));
}

}  // namespace
