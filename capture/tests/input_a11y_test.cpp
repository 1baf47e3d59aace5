// The input tracker with a private accessibility bus: a session bus and the
// accessibility bus launcher started for this test program, and a small GTK
// entry typed into through XTest on the private X server.

// GSettings' choice of where settings are kept.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orvelle_capture/input.hpp"
#include "orvelle_testing/services.hpp"
#include "orvelle_testing/temp_dir.hpp"

// Xlib defines None, which the test framework uses as a name: it comes after.
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

extern char** environ;

namespace {

using namespace std::chrono_literals;
using orvelle_capture::input::InputTracker;
using orvelle_core::input::InputLog;

// A child process with optional pipes to its stdin and from its stdout.
struct Child {
    pid_t pid = -1;
    int in = -1;   // write end of its stdin
    int out = -1;  // read end of its stdout

    static Child spawn(const std::vector<std::string>& argv) {
        Child c;
        int to[2];
        int from[2];
        if (pipe(to) != 0 || pipe(from) != 0)
            return c;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from[1], 1);
        posix_spawn_file_actions_addclose(&actions, to[1]);
        posix_spawn_file_actions_addclose(&actions, from[0]);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&c.pid, args[0], &actions, nullptr, args.data(), environ) != 0)
            c.pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(to[0]);
        close(from[1]);
        c.in = to[1];
        c.out = from[0];
        return c;
    }

    // One line of its output, waiting at most `limit`.
    std::optional<std::string> line(std::chrono::milliseconds limit) const {
        std::string s;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            char ch = 0;
            if (read(out, &ch, 1) != 1)
                return std::nullopt;
            if (ch == '\n')
                return s;
            s += ch;
        }
        return std::nullopt;
    }

    void stop() {
        if (in >= 0)
            close(in);
        if (out >= 0)
            close(out);
        in = out = -1;
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
};

// The accessibility bus's address as the session bus hands it out.
std::string a11y_address() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr)
        return {};
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus",
                                                  "org.a11y.Bus", "GetAddress", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    std::string address;
    if (reply != nullptr) {
        const gchar* s = nullptr;
        g_variant_get(reply, "(&s)", &s);
        address = s ? s : "";
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return address;
}

// Whether GSettings keeps settings in a store (dconf's database, a key file)
// rather than in each process's memory, as it does without dconf's backend.
bool settings_are_stored() {
    GSettingsBackend* backend = g_settings_backend_get_default();
    const bool stored = std::string_view(G_OBJECT_TYPE_NAME(backend)) != "GMemorySettingsBackend";
    g_object_unref(backend);
    return stored;
}

// Whether `done` holds within 10 s.
template <typename Done>
bool eventually(Done done) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The desktop's accessibility switch (org.a11y.Status IsEnabled).
std::optional<bool> switch_on() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr)
        return std::nullopt;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), nullptr, G_DBUS_CALL_FLAGS_NONE,
        2000, nullptr, nullptr);
    std::optional<bool> on;
    if (reply != nullptr) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        on = g_variant_get_boolean(value) != 0;
        g_variant_unref(value);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return on;
}

class Accessible : public testing::Test {
  protected:
    // Before any thread exists in this program: the buses' addresses go into
    // its environment, which the entry program inherits. So does a home of
    // its own: the accessibility switch is a desktop setting, which the bus
    // launcher keeps through GSettings (dconf's database in the home's
    // configuration), and a test touches nothing of the user's.
    static void SetUpTestSuite() {
        folder_ = orvelle_testing::make_temp_dir("a11y");
        if (folder_.empty())
            return;
        for (const char* sub : {"home", "config", "data", "cache"})
            std::filesystem::create_directory(folder_ / sub);
        setenv("HOME", (folder_ / "home").c_str(), 1);
        setenv("XDG_CONFIG_HOME", config_home().c_str(), 1);
        setenv("XDG_DATA_HOME", (folder_ / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (folder_ / "cache").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
        session_ =
            Child::spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"});
        const auto address = session_.line(10s);
        if (!address)
            return;
        setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
        launcher_ = Child::spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"});
        for (int i = 0; i < 100 && a11y_.empty(); ++i) {
            std::this_thread::sleep_for(50ms);
            a11y_ = a11y_address();
        }
        if (!a11y_.empty())
            setenv("AT_SPI_BUS_ADDRESS", a11y_.c_str(), 1);
    }
    static void TearDownTestSuite() {
        launcher_.stop();
        session_.stop();
        if (!folder_.empty())
            std::filesystem::remove_all(folder_);
    }
    static std::filesystem::path config_home() { return folder_ / "config"; }

    void SetUp() override {
        ORVELLE_NEEDS_SERVICE(xvfb);
        ASSERT_FALSE(a11y_.empty()) << "the private accessibility bus did not start";
        display_ = XOpenDisplay(nullptr);
        ASSERT_NE(display_, nullptr);
    }
    void TearDown() override {
        if (display_ != nullptr)
            XCloseDisplay(display_);
    }

    // Starts the tracker, shows the entry, types `text` (lower-case letters)
    // into it and finishes; `frame` gets the entry's frame on the screen.
    // With `focus_first` the entry has the focus before the tracker starts.
    InputLog type_into_entry(bool password, const std::string& text, double frame[4],
                             bool focus_first = false) {
        const auto origin = std::chrono::steady_clock::now();
        std::optional<InputTracker> tracker;
        if (!focus_first)
            tracker = InputTracker::start();
        std::vector<std::string> argv{"/usr/bin/python3",
                                      std::string(ORVELLE_TEST_DATA) + "/tests/input_entry.py"};
        if (password)
            argv.push_back("password");
        Child entry = Child::spawn(argv);
        const auto ready = entry.line(20s);
        EXPECT_TRUE(ready) << "the entry program did not start";
        if (ready) {
            std::istringstream(*ready) >> frame[0] >> frame[1] >> frame[2] >> frame[3];
            if (!tracker)
                tracker = InputTracker::start();
            // Let the focus change reach the tracker: the accessibility bus
            // reports it asynchronously, slowly when the machine is busy.
            std::this_thread::sleep_for(1s);
            switch_during_ = switch_on();
            for (char ch : text) {
                const KeyCode code = XKeysymToKeycode(display_, static_cast<KeySym>(ch));
                XTestFakeKeyEvent(display_, code, True, 0);
                XTestFakeKeyEvent(display_, code, False, 0);
                XSync(display_, False);
                std::this_thread::sleep_for(120ms);
            }
            std::this_thread::sleep_for(300ms);
        }
        if (!tracker)
            tracker = InputTracker::start();
        InputLog log = std::move(*tracker).finish(origin, {0, 0, 1920, 1080});
        entry.stop();
        return log;
    }

    Display* display_ = nullptr;
    std::optional<bool> switch_during_;
    static inline std::filesystem::path folder_;
    static inline Child session_;
    static inline Child launcher_;
    static inline std::string a11y_;
};

TEST_F(Accessible, TypingGivesCaretsAtTheInsertionPoint) {
    EXPECT_EQ(switch_on(), false);
    double frame[4] = {};
    const InputLog log = type_into_entry(false, "hello", frame);
    // The switch is on only while recording.
    EXPECT_EQ(switch_during_, true);
    EXPECT_EQ(switch_on(), false);
    // Where the desktop's settings are stored, what the switch wrote went to
    // this program's home.
    if (settings_are_stored()) {
        EXPECT_TRUE(eventually([] { return !std::filesystem::is_empty(config_home()); }))
            << "nothing was written in " << config_home();
    }
    EXPECT_EQ(log.keys.size(), 5u);
    ASSERT_FALSE(log.carets.empty());
    for (const auto& c : log.carets) {
        EXPECT_GE(c.x, frame[0]);
        EXPECT_LE(c.x, frame[0] + frame[2]);
        EXPECT_GE(c.y, frame[1]);
        EXPECT_LE(c.y + c.h, frame[1] + frame[3] + 1);
        EXPECT_GT(c.h, 0);
        EXPECT_LE(c.w, 3);
    }
    // The caret walks right as letters go in.
    EXPECT_GT(log.carets.back().x, log.carets.front().x);
}

TEST_F(Accessible, KeysTypedIntoAPasswordFieldAreNotRecorded) {
    double frame[4] = {};
    const InputLog log = type_into_entry(true, "secret", frame);
    EXPECT_TRUE(log.keys.empty());
}

TEST_F(Accessible, APasswordFieldFocusedBeforeTheRecordingIsNoticed) {
    double frame[4] = {};
    const InputLog log = type_into_entry(true, "secret", frame, true);
    EXPECT_TRUE(log.keys.empty());
}

}  // namespace
