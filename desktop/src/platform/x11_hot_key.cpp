// The global hot key Shift+Super+R on X11: the key is grabbed on the root
// window over a connection of its own, once for each state of Caps Lock and
// Num Lock, and the thread "orvelle-hotkey" reads that connection and queues
// presses and releases for the GUI thread.
//
// Escape is grabbed on demand over a second connection (XCB), by the same
// thread: the GUI thread only states the wish and wakes it. XCB answers a
// refused grab as a value; through Xlib it would reach the process's error
// handler, which the window toolkit swaps on the GUI thread.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "orvelle_capture/x11_open.hpp"
#include "orvelle_desktop/desktop.hpp"
#include "orvelle_support/channel.hpp"
#include "orvelle_support/log.hpp"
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

// Escape on the root window of a connection of its own, grabbed and let go
// by the hot key's thread only.
class EscapeGrab {
  public:
    // `key`: Escape's key code; `masks`: the lock states to grab it in.
    EscapeGrab(xcb_keycode_t key, std::array<unsigned, 4> masks) : key_(key), masks_(masks) {
        std::lock_guard lock(orvelle_capture::x11::connect_mutex());
        c_ = xcb_connect(nullptr, nullptr);
    }
    ~EscapeGrab() { xcb_disconnect(c_); }
    EscapeGrab(const EscapeGrab&) = delete;
    EscapeGrab& operator=(const EscapeGrab&) = delete;

    bool usable() const { return key_ != 0 && xcb_connection_has_error(c_) == 0; }
    int fd() const { return usable() ? xcb_get_file_descriptor(c_) : -1; }

    // Grabs or lets go; a grab another client holds is logged once per try.
    void set(bool on) {
        if (!usable() || on == grabbed_)
            return;
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        std::array<xcb_void_cookie_t, 4> cookies{};
        for (std::size_t i = 0; i < masks_.size(); ++i)
            cookies[i] = on ? xcb_grab_key_checked(c_, 0, root, std::uint16_t(masks_[i]), key_,
                                                   XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)
                            : xcb_ungrab_key_checked(c_, key_, root, std::uint16_t(masks_[i]));
        bool refused = false;
        for (const auto cookie : cookies)
            if (xcb_generic_error_t* error = xcb_request_check(c_, cookie)) {
                refused = true;
                std::free(error);
            }
        if (on && refused)
            orvelle_support::log("Escape is held by another program: it cannot cancel here");
        grabbed_ = on;
    }

    // Escape presses read since the last call.
    int take_presses() {
        int presses = 0;
        while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
            if ((event->response_type & 0x7f) == XCB_KEY_PRESS &&
                reinterpret_cast<xcb_key_press_event_t*>(event)->detail == key_)
                ++presses;
            std::free(event);
        }
        return presses;
    }

  private:
    xcb_connection_t* c_ = nullptr;
    xcb_keycode_t key_;
    std::array<unsigned, 4> masks_;
    bool grabbed_ = false;
};

class X11HotKey final : public HotKey {
  public:
    static constexpr std::uint32_t hot_key_id = 1;

    X11HotKey(Display* display, KeyCode key, std::array<unsigned, 4> masks, KeyCode escape,
              std::array<unsigned, 4> escape_masks, Wake wake)
        : display_(display),
          key_(key),
          masks_(masks),
          escape_(escape, escape_masks),
          wake_fd_(::eventfd(0, EFD_CLOEXEC)) {
        auto [tx, rx] = channel::unbounded<HotKeyEvent>();
        rx_ = std::move(rx);
        thread_ = orvelle_support::spawn_named(
            "orvelle-hotkey",
            [this, tx = std::move(tx), wake = std::move(wake)] { run(tx, wake); });
    }

    ~X11HotKey() override {
        stopping_ = true;
        poke();
        thread_.join();
        // A connection whose server went away was closed by the thread that
        // found it gone (Xlib's state on it is that thread's to undo).
        if (display_) {
            const Window root = DefaultRootWindow(display_);
            for (unsigned mask : masks_)
                XUngrabKey(display_, key_, mask, root);
            orvelle_capture::x11::close_display(display_);
        }
        ::close(wake_fd_);
    }

    std::uint32_t id() const override { return hot_key_id; }

    std::optional<HotKeyEvent> try_next() override {
        auto e = rx_.try_recv();
        if (!e)
            return std::nullopt;
        return *e;
    }

    void grab_escape(bool on) override {
        if (escape_wanted_.exchange(on) == on)
            return;
        poke();
        // The grab is in force before the window that needs it shows (a
        // press right after it would otherwise reach the focused window);
        // a thread that cannot grab lets this go after a moment.
        std::unique_lock lock(applied_mutex_);
        applied_cv_.wait_for(lock, std::chrono::milliseconds(250),
                             [&] { return escape_applied_ == on; });
    }

  private:
    void poke() {
        const std::uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
    }

    void run(const channel::Sender<HotKeyEvent>& tx, const Wake& wake) {
        bool down = false;  // a held key repeats its press: only the first counts
        std::array<pollfd, 3> fds{{{ConnectionNumber(display_), POLLIN, 0},
                                   {wake_fd_, POLLIN, 0},
                                   {escape_.fd(), POLLIN, 0}}};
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
            const bool wanted = escape_wanted_.load();
            escape_.set(wanted);
            {
                std::lock_guard lock(applied_mutex_);
                escape_applied_ = wanted;
            }
            applied_cv_.notify_all();
            for (int n = escape_.take_presses(); n > 0; --n) {
                (void)tx.send(HotKeyEvent{escape_id, true});
                queued = true;
            }
            if (queued && wake)
                wake();
            // The server is gone: nothing more will come (and the socket
            // would wake every poll at once). The connection is closed here,
            // on the thread whose call found the loss: closing it on another
            // thread waits for good on the lock that call left behind.
            if (orvelle_capture::x11::display_lost(display_)) {
                orvelle_capture::x11::close_display(std::exchange(display_, nullptr));
                return;
            }
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
                return;
            if (fds[1].revents & POLLIN) {
                std::uint64_t count = 0;
                (void)!::read(wake_fd_, &count, sizeof count);
                if (stopping_)
                    return;
            }
            if (!escape_.usable())
                fds[2].fd = -1;  // a lost server: the hot key's connection says the rest
        }
    }

    Display* display_;  // none once the thread closed a lost connection
    KeyCode key_;
    std::array<unsigned, 4> masks_;
    EscapeGrab escape_;  // used by the thread only
    std::atomic<bool> escape_wanted_{false};
    std::mutex applied_mutex_;
    std::condition_variable applied_cv_;
    bool escape_applied_ = false;  // guarded by applied_mutex_: what the thread last asked for
    std::atomic<bool> stopping_{false};
    int wake_fd_;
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
    const KeyCode escape = XKeysymToKeycode(display, XK_Escape);
    const std::array<unsigned, 4> escape_masks{0, LockMask, num, LockMask | num};
    return std::make_unique<X11HotKey>(display, key, masks, escape, escape_masks, std::move(wake));
}

}  // namespace orvelle::desktop
