#include "orvelle_support/x11_loss.hpp"

#include <array>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "orvelle_support/log.hpp"

// Last: Xlibint.h (the error handler in place, the wire-to-error hooks)
// defines min and max as macros.
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#undef min
#undef max

namespace orvelle_support::x11 {

namespace {

struct Connections {
    std::mutex mutex;
    // guarded by mutex:
    std::unordered_map<_XDisplay*, std::function<void()>> ours;
    std::unordered_set<_XDisplay*> lost;
    XIOErrorHandler before = nullptr;       // the process's handler before ours
    XErrorHandler errors_before = nullptr;  // the same for protocol errors
};

Connections& connections() {
    static auto* all = new Connections;  // never destroyed: threads may outlive main
    return *all;
}

// Runs in place of exit() on the thread that found the loss.
void on_lost(Display* display, void*) {
    auto& c = connections();
    std::function<void()> tell;
    {
        std::lock_guard lock(c.mutex);
        if (!c.lost.insert(display).second)
            return;
        if (auto it = c.ours.find(display); it != c.ours.end())
            tell = it->second;
    }
    if (tell)
        tell();
}

// Xlib's process-wide handler runs before the connection's exit handler,
// and the default one exits itself: ours returns for our connections and
// leaves every other connection to the handler before it.
int on_io_error(Display* display) {
    auto& c = connections();
    XIOErrorHandler before = nullptr;
    {
        std::lock_guard lock(c.mutex);
        if (c.ours.contains(display))
            return 0;
        before = c.before;
    }
    return before ? before(display) : 0;
}

constexpr std::array<std::string_view, 18> core_error_names{
    "",          "BadRequest", "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
    "BadCursor", "BadFont",    "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
    "BadColor",  "BadGC",      "BadIDChoice", "BadName",     "BadLength", "BadImplementation"};

// A protocol error answers one request (a window title too long for the
// server, a window already gone); the connection itself goes on. The line
// names the request and the error by their numbers, as the protocol does
// (Xlib's error texts are read from a file, which is not done here, inside
// Xlib's locks).
void log_error(const XErrorEvent& e) {
    const std::string_view name =
        e.error_code < core_error_names.size() ? core_error_names[e.error_code] : "";
    log("X error on our connection, ignored: request {}.{}, error {}{}{}{}, resource 0x{:x}",
        static_cast<unsigned>(e.request_code), static_cast<unsigned>(e.minor_code),
        static_cast<unsigned>(e.error_code), name.empty() ? "" : " (", name,
        name.empty() ? "" : ")", e.resourceid);
}

bool is_ours(Display* display) {
    auto& c = connections();
    std::lock_guard lock(c.mutex);
    return c.ours.contains(display);
}

// The process-wide error handler: Xlib's default prints the error and exits.
// Ours logs an error on our connections and returns; other connections'
// errors go to the handler before ours, or to Xlib's default.
int on_error(Display* display, XErrorEvent* event) {
    if (is_ours(display)) {
        log_error(*event);
        return 0;
    }
    XErrorHandler before = nullptr;
    {
        auto& c = connections();
        std::lock_guard lock(c.mutex);
        before = c.errors_before;
    }
    return before ? before(display, event) : _XDefaultError(display, event);
}

bool is_xlib_default(XErrorHandler handler) {
    return handler == nullptr || handler == &_XDefaultError;
}

// Runs, on our connections, for each error before the process-wide handler.
// A library may put Xlib's default handler back after checking its own
// requests (GLFW 3.3 sets none, which means the default, after each window
// it makes), and an error answering a request sent before the next check
// would then end the process: while the default is in place, the error is
// logged and dropped here. Any other handler (ours, or one a library holds
// around its requests) gets the error as usual.
Bool on_wire_error(Display*, XErrorEvent* event, xError*) {
    if (!is_xlib_default(_XErrorFunction))
        return True;
    log_error(*event);
    return False;
}

}  // namespace

void survive_loss(_XDisplay* display, std::function<void()> tell) {
    if (!display)
        return;
    auto& c = connections();
    {
        std::lock_guard lock(c.mutex);
        c.ours[display] = std::move(tell);
        static const bool installed = [&] {
            c.before = XSetIOErrorHandler(&on_io_error);
            return true;
        }();
        (void)installed;
        // Installed again when a library put the default back meanwhile.
        if (is_xlib_default(_XErrorFunction)) {
            const XErrorHandler before = XSetErrorHandler(&on_error);
            if (!is_xlib_default(before) && before != &on_error)
                c.errors_before = before;
        }
    }
    XSetIOErrorExitHandler(display, &on_lost, nullptr);
    // Error codes an extension converts itself keep their conversion.
    for (int code = 1; code < 256; ++code)
        if (auto* was = XESetWireToError(display, code, &on_wire_error); was != &_XDefaultWireError)
            XESetWireToError(display, code, was);
}

bool connection_lost(_XDisplay* display) {
    auto& c = connections();
    std::lock_guard lock(c.mutex);
    return c.lost.contains(display);
}

void forget_connection(_XDisplay* display) {
    auto& c = connections();
    std::lock_guard lock(c.mutex);
    c.ours.erase(display);
    c.lost.erase(display);
}

}  // namespace orvelle_support::x11
