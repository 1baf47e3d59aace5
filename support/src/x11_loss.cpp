#include "orvelle_support/x11_loss.hpp"

#include <X11/Xlib.h>

#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace orvelle_support::x11 {

namespace {

struct Connections {
    std::mutex mutex;
    // guarded by mutex:
    std::unordered_map<_XDisplay*, std::function<void()>> ours;
    std::unordered_set<_XDisplay*> lost;
    XIOErrorHandler before = nullptr;  // the process's handler before ours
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
    }
    XSetIOErrorExitHandler(display, &on_lost, nullptr);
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
