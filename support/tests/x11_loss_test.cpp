// Xlib connections handed over to survive the loss of their X server: the
// server (an Xvfb of the test's own) is killed under two connections, each
// used from a thread of its own as the capture and the window threads use
// theirs; each thread's next call returns, finds its connection lost, and
// the connection's own `on_lost` runs once. A protocol error on such a
// connection is logged and the connection goes on, also while a library has
// put Xlib's default handler (which exits) back.

#include "orvelle_support/x11_loss.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvelle_support/log.hpp"

// After gtest: Xlib defines macros (None, Bool) that its headers use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

namespace x11 = orvelle_support::x11;

// An Xvfb on a display number it picks itself; `display` is empty when it
// did not start.
class OwnX {
  public:
    OwnX() {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // also when a failing test exits
            ::dup2(fds[1], 3);
            ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "64x64x24", "-nolisten",
                     "tcp", "-noreset", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(fds[0]);
        if (!number.empty() && c == '\n')
            display_ = ":" + number;
    }
    ~OwnX() { kill(); }
    const std::string& display() const { return display_; }
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

TEST(X11Loss, EveryHandedOverConnectionLearnsOfTheLoss) {
    OwnX x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    Display* quiet = XOpenDisplay(x.display().c_str());  // no on_lost, as capture's
    Display* told = XOpenDisplay(x.display().c_str());
    ASSERT_TRUE(quiet && told);
    std::atomic<int> tellings = 0;
    x11::survive_loss(quiet);
    x11::survive_loss(told, [&] { ++tellings; });
    XSync(quiet, False);
    XSync(told, False);
    EXPECT_FALSE(x11::connection_lost(quiet));
    EXPECT_FALSE(x11::connection_lost(told));

    x.kill();
    // The calls return instead of ending the process, each on its thread,
    // which then closes its connection.
    std::atomic<bool> quiet_lost = false, told_lost = false;
    std::thread capture([&] {
        XSync(quiet, False);
        XSync(quiet, False);
        quiet_lost = x11::connection_lost(quiet);
        XCloseDisplay(quiet);
        x11::forget_connection(quiet);
    });
    std::thread window([&] {
        XSync(told, False);
        XNoOp(told);
        XSync(told, False);
        told_lost = x11::connection_lost(told);
        XCloseDisplay(told);
        x11::forget_connection(told);
    });
    capture.join();
    window.join();
    EXPECT_TRUE(quiet_lost);
    EXPECT_TRUE(told_lost);
    EXPECT_EQ(tellings.load(), 1);
    EXPECT_FALSE(x11::connection_lost(told));  // forgotten
}

// A window title longer than the server takes a request of (17 MB) is
// refused with BadLength; the error is logged with its numbers, the process
// lives and the connection answers the next request. The second round puts
// Xlib's default handler back, as GLFW does after making a window.
TEST(X11Loss, AProtocolErrorOnAHandedOverConnectionIsLogged) {
    OwnX x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    Display* display = XOpenDisplay(x.display().c_str());
    ASSERT_TRUE(display);
    x11::survive_loss(display);
    std::mutex mutex;
    std::vector<std::string> lines;  // guarded by mutex
    orvelle_support::set_log_sink([&](orvelle_support::LogLevel, std::string_view message) {
        std::lock_guard lock(mutex);
        lines.emplace_back(message);
    });
    const Window window =
        XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
    const std::string title(17 << 20, 'a');
    for (const bool default_put_back : {false, true}) {
        SCOPED_TRACE(default_put_back ? "Xlib's default handler in place" : "ours in place");
        if (default_put_back)
            XSetErrorHandler(nullptr);
        {
            std::lock_guard lock(mutex);
            lines.clear();
        }
        XChangeProperty(display, window, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.data()),
                        static_cast<int>(title.size()));
        XSync(display, False);
        orvelle_support::flush_log_repeats();
        {
            std::lock_guard lock(mutex);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find("error 16 (BadLength), resource 0x"), std::string::npos)
                << lines[0];
        }
        // The connection goes on.
        XStoreName(display, window, "short");
        char* name = nullptr;
        ASSERT_TRUE(XFetchName(display, window, &name));
        EXPECT_STREQ(name, "short");
        XFree(name);
    }
    orvelle_support::set_log_sink({});
    XCloseDisplay(display);
    x11::forget_connection(display);
}

}  // namespace
