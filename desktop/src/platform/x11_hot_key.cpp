// The global hot key Shift+Super+R on X11: the key is grabbed on the root
// window over a connection of its own, once for each state of Caps Lock and
// Num Lock, and the thread "orvelle-hotkey" reads that connection and queues
// presses and releases for the GUI thread.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "orvelle_capture/x11_open.hpp"
#include "orvelle_desktop/desktop.hpp"
#include "orvelle_support/channel.hpp"
#include "orvelle_support/thread.hpp"

namespace orvelle::desktop {

namespace {

namespace channel = orvelle_support::channel;

// Xlib reports protocol errors through one process-wide handler. While a
// grab is checked, this one notes a refused grab on the connection being
// checked and passes every other error to the handler it replaced.
std::mutex grab_check_mutex;
Display* checked_display = nullptr;  // guarded by grab_check_mutex
std::atomic<bool> grab_refused{false};
XErrorHandler previous_handler = nullptr;  // guarded by grab_check_mutex

int note_grab_error(Display* display, XErrorEvent* error) {
    if (display == checked_display && error->request_code == X_GrabKey) {
        grab_refused = true;
        return 0;
    }
    return previous_handler ? previous_handler(display, error) : 0;
}

// The modifier bit Num Lock sets (Mod2 on most keymaps).
unsigned num_lock_mask(Display* display) {
    unsigned mask = 0;
    const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map)
        return Mod2Mask;
    for (int mod = 0; mod < 8 && num_lock != 0; ++mod) {
        for (int k = 0; k < map->max_keypermod; ++k) {
            if (map->modifiermap[mod * map->max_keypermod + k] == num_lock)
                mask = 1u << mod;
        }
    }
    XFreeModifiermap(map);
    return mask ? mask : Mod2Mask;
}

class X11HotKey final : public HotKey {
  public:
    static constexpr std::uint32_t hot_key_id = 1;

    X11HotKey(Display* display, KeyCode key, std::array<unsigned, 4> masks, Wake wake)
        : display_(display), key_(key), masks_(masks), stop_fd_(::eventfd(0, EFD_CLOEXEC)) {
        auto [tx, rx] = channel::unbounded<HotKeyEvent>();
        rx_ = std::move(rx);
        thread_ = orvelle_support::spawn_named(
            "orvelle-hotkey",
            [this, tx = std::move(tx), wake = std::move(wake)] { run(tx, wake); });
    }

    ~X11HotKey() override {
        const std::uint64_t one = 1;
        (void)!::write(stop_fd_, &one, sizeof one);
        thread_.join();
        const Window root = DefaultRootWindow(display_);
        for (unsigned mask : masks_)
            XUngrabKey(display_, key_, mask, root);
        orvelle_capture::x11::close_display(display_);
        ::close(stop_fd_);
    }

    std::uint32_t id() const override { return hot_key_id; }

    std::optional<HotKeyEvent> try_next() override {
        auto e = rx_.try_recv();
        if (!e)
            return std::nullopt;
        return *e;
    }

  private:
    void run(const channel::Sender<HotKeyEvent>& tx, const Wake& wake) {
        bool down = false;  // a held key repeats its press: only the first counts
        std::array<pollfd, 2> fds{{{ConnectionNumber(display_), POLLIN, 0}, {stop_fd_, POLLIN, 0}}};
        for (;;) {
            bool queued = false;
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if ((event.type != KeyPress && event.type != KeyRelease) ||
                    event.xkey.keycode != key_) {
                    continue;
                }
                const bool pressed = event.type == KeyPress;
                if (pressed == down)
                    continue;
                down = pressed;
                (void)tx.send(HotKeyEvent{hot_key_id, pressed});
                queued = true;
            }
            if (queued && wake)
                wake();
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
                return;
            if (fds[1].revents & POLLIN)
                return;
        }
    }

    Display* display_;
    KeyCode key_;
    std::array<unsigned, 4> masks_;
    int stop_fd_;
    channel::Receiver<HotKeyEvent> rx_;
    std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<HotKey>, std::string> grab_hot_key(Wake wake) {
    Display* display = orvelle_capture::x11::open_display();
    if (!display)
        return std::unexpected("cannot register the hot key: no X display");
    // With detectable auto-repeat a held key sends presses without releases.
    XkbSetDetectableAutoRepeat(display, True, nullptr);
    const KeyCode key = XKeysymToKeycode(display, XK_r);
    const unsigned base = ShiftMask | Mod4Mask;
    const unsigned num = num_lock_mask(display);
    const std::array<unsigned, 4> masks{base, base | LockMask, base | num, base | LockMask | num};
    const Window root = DefaultRootWindow(display);
    bool refused = false;
    {
        std::lock_guard lock(grab_check_mutex);
        checked_display = display;
        grab_refused = false;
        previous_handler = XSetErrorHandler(note_grab_error);
        for (unsigned mask : masks)
            XGrabKey(display, key, mask, root, False, GrabModeAsync, GrabModeAsync);
        XSync(display, False);  // every grab answered (or refused) by now
        XSetErrorHandler(previous_handler);
        checked_display = nullptr;
        refused = grab_refused;
    }
    if (key == 0 || refused) {
        for (unsigned mask : masks)
            XUngrabKey(display, key, mask, root);
        orvelle_capture::x11::close_display(display);
        return std::unexpected(
            key == 0 ? std::string("cannot register the hot key: the keymap has no R key")
                     : std::string("cannot register the hot key Shift+Super+R: another "
                                   "program holds it"));
    }
    return std::make_unique<X11HotKey>(display, key, masks, std::move(wake));
}

}  // namespace orvelle::desktop
