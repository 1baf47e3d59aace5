#pragma once
// What a test sees and does on the private X server while the `orvelle`
// program runs: pixels of the screen, the program's windows by name, clicks,
// a window manager's close request, and stand-in commands on a PATH of the
// test's own. Include this header last: Xlib's macros (None, Bool, Status)
// clash with gtest's names.

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <imgui.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "desktop_testing.hpp"
#include "orvelle_ui/theme.hpp"
#include "orvelle_ui_testing/process.hpp"
#include "program_runner.hpp"

namespace orvelle_desktop_testing {

// The screen's pixels in a rectangle, row by row, as 0xRRGGBB (empty when
// the server cannot be reached or the rectangle leaves the screen).
inline std::vector<unsigned long> screen_pixels(int x, int y, int width, int height) {
    std::vector<unsigned long> pixels;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy)
        return pixels;
    if (XImage* image = XGetImage(dpy, DefaultRootWindow(dpy), x, y, unsigned(width),
                                  unsigned(height), AllPlanes, ZPixmap)) {
        pixels.reserve(std::size_t(width) * std::size_t(height));
        for (int r = 0; r < height; ++r)
            for (int c = 0; c < width; ++c)
                pixels.push_back(XGetPixel(image, c, r) & 0xFFFFFF);
        XDestroyImage(image);
    }
    XCloseDisplay(dpy);
    return pixels;
}

// One row of the screen from x 0 to `width`; one column from y 0 to `height`.
inline std::vector<unsigned long> screen_row(int y, int width) {
    return screen_pixels(0, y, width, 1);
}
inline std::vector<unsigned long> screen_column(int x, int height) {
    return screen_pixels(x, 0, 1, height);
}

// The first and last index of `pixels` that `match`, or (-1, -1).
template <typename Match>
std::pair<int, int> extent(const std::vector<unsigned long>& pixels, Match match) {
    int first = -1, last = -1;
    for (int i = 0; i < int(pixels.size()); ++i)
        if (match(pixels[i])) {
            if (first < 0)
                first = i;
            last = i;
        }
    return {first, last};
}

// Whether the screen shows `color` at `at`, each channel within `tolerance`.
inline bool shows(ImVec2 at, orvelle_ui::Color32 color, int tolerance = 4) {
    const auto p = screen_pixels(int(at.x), int(at.y), 1, 1);
    return !p.empty() && std::abs(int((p[0] >> 16) & 0xFF) - color.r) <= tolerance &&
           std::abs(int((p[0] >> 8) & 0xFF) - color.g) <= tolerance &&
           std::abs(int(p[0] & 0xFF) - color.b) <= tolerance;
}

// The first visible window of `program` whose name matches `name` (a
// regular expression), once it shows; empty when none did within `limit`.
inline std::string window_of(const Program& program, const std::string& name,
                             std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::string xid;
    eventually(
        [&] {
            const auto found =
                orvelle_ui_testing::run({"xdotool", "search", "--all", "--onlyvisible", "--pid",
                                         std::to_string(program.pid()), "--name", name});
            xid = found.out.substr(0, found.out.find('\n'));
            return !xid.empty();
        },
        limit);
    return xid;
}

// xcompmgr, started and waited for until it owns the compositing selection;
// null when it did not within the deadline.
inline std::unique_ptr<orvelle_ui_testing::Child> start_compositor() {
    auto xcompmgr =
        std::make_unique<orvelle_ui_testing::Child>(std::vector<std::string>{"xcompmgr"});
    Display* dpy = XOpenDisplay(nullptr);
    if (xcompmgr->pid <= 0 || !dpy) {
        if (dpy)
            XCloseDisplay(dpy);
        return nullptr;
    }
    const Atom cm = XInternAtom(dpy, "_NET_WM_CM_S0", False);
    const bool owned = eventually([&] { return XGetSelectionOwner(dpy, cm) != None; });
    XCloseDisplay(dpy);
    return owned ? std::move(xcompmgr) : nullptr;
}

// A left click at `at` (screen points), in one xdotool call. (A move right
// after it could reach the window before the release.)
inline bool click(ImVec2 at) {
    return orvelle_ui_testing::run({"xdotool", "mousemove", std::to_string(int(at.x)),
                                    std::to_string(int(at.y)), "click", "1"})
               .status == 0;
}

// Asks window `xid` to close as a window manager's close button does.
inline void ask_to_close(const std::string& xid) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy)
        return;
    const Window w = std::stoul(xid);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, w, False, NoEventMask, &e);
    XCloseDisplay(dpy);
}

// The program with `package` open in its editor, the commands in `home`/bin
// found first on PATH (the stand-ins), and `vars` besides.
inline Program open_package(const std::filesystem::path& home, const std::filesystem::path& package,
                            std::map<std::string, std::string> vars = {}) {
    vars.emplace("ORVELLE_OPEN", package.native());
    const char* path = std::getenv("PATH");
    vars.emplace("PATH", (home / "bin").native() + ":" + (path ? path : ""));
    return Program(home, std::move(vars));
}

// Writes an executable shell script `name` with `body` into `bin` (made if
// missing), for a stand-in of a desktop command found first on PATH.
inline void stub_command(const std::filesystem::path& bin, const std::string& name,
                         const std::string& body) {
    std::filesystem::create_directories(bin);
    const std::filesystem::path script = bin / name;
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

// --- A stand-in save panel -------------------------------------------------

// A `zenity` in `bin` that writes its arguments, one a line, to `asked` and
// answers with the contents of `answer` (a path and a new line; none cancels).
inline void stub_zenity(const std::filesystem::path& bin, const std::filesystem::path& asked,
                        const std::filesystem::path& answer) {
    stub_command(bin, "zenity",
                 "printf '%s\\n' \"$@\" > '" + asked.native() + "'\ncat '" + answer.native() + "'");
}

}  // namespace orvelle_desktop_testing
