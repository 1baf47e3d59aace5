// The keyboard thread "orvelle-keys": key presses and pointer button presses
// and releases from XInput2 raw events on an X connection of its own, each
// at its own server time, the one table from X keysyms to the virtual key
// codes the input log stores, and the keystroke overlay's labels. Presses,
// releases and keys that go to the program's own windows are left out.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "input_shared.hpp"
#include "orvelle_capture/input.hpp"
#include "orvelle_support/log.hpp"
#include "x11_connection.hpp"

namespace orvelle_capture::input {

namespace {

// Modifier bits of the log.
constexpr std::uint8_t kCommand = 1;
constexpr std::uint8_t kShift = 2;
constexpr std::uint8_t kOption = 4;
constexpr std::uint8_t kControl = 8;

struct KeyCode {
    KeySym sym;
    std::uint16_t code;
};

// X keysyms (of a key's first level, as a US layout names them) to the log's
// virtual key codes, which number the keys by their place on the keyboard.
// Super is Command, Alt (and AltGr) is Option.
constexpr std::array kKeyCodes{
    KeyCode{XK_a, 0},
    KeyCode{XK_s, 1},
    KeyCode{XK_d, 2},
    KeyCode{XK_f, 3},
    KeyCode{XK_h, 4},
    KeyCode{XK_g, 5},
    KeyCode{XK_z, 6},
    KeyCode{XK_x, 7},
    KeyCode{XK_c, 8},
    KeyCode{XK_v, 9},
    KeyCode{XK_b, 11},
    KeyCode{XK_q, 12},
    KeyCode{XK_w, 13},
    KeyCode{XK_e, 14},
    KeyCode{XK_r, 15},
    KeyCode{XK_y, 16},
    KeyCode{XK_t, 17},
    KeyCode{XK_1, 18},
    KeyCode{XK_2, 19},
    KeyCode{XK_3, 20},
    KeyCode{XK_4, 21},
    KeyCode{XK_6, 22},
    KeyCode{XK_5, 23},
    KeyCode{XK_equal, 24},
    KeyCode{XK_9, 25},
    KeyCode{XK_7, 26},
    KeyCode{XK_minus, 27},
    KeyCode{XK_8, 28},
    KeyCode{XK_0, 29},
    KeyCode{XK_bracketright, 30},
    KeyCode{XK_o, 31},
    KeyCode{XK_u, 32},
    KeyCode{XK_bracketleft, 33},
    KeyCode{XK_i, 34},
    KeyCode{XK_p, 35},
    KeyCode{XK_Return, 36},
    KeyCode{XK_l, 37},
    KeyCode{XK_j, 38},
    KeyCode{XK_apostrophe, 39},
    KeyCode{XK_k, 40},
    KeyCode{XK_semicolon, 41},
    KeyCode{XK_backslash, 42},
    KeyCode{XK_comma, 43},
    KeyCode{XK_slash, 44},
    KeyCode{XK_n, 45},
    KeyCode{XK_m, 46},
    KeyCode{XK_period, 47},
    KeyCode{XK_Tab, 48},
    KeyCode{XK_ISO_Left_Tab, 48},
    KeyCode{XK_space, 49},
    KeyCode{XK_grave, 50},
    KeyCode{XK_BackSpace, 51},
    KeyCode{XK_Escape, 53},
    KeyCode{XK_Super_R, 54},
    KeyCode{XK_Super_L, 55},
    KeyCode{XK_Shift_L, 56},
    KeyCode{XK_Caps_Lock, 57},
    KeyCode{XK_Alt_L, 58},
    KeyCode{XK_Meta_L, 58},
    KeyCode{XK_Control_L, 59},
    KeyCode{XK_Shift_R, 60},
    KeyCode{XK_Alt_R, 61},
    KeyCode{XK_Meta_R, 61},
    KeyCode{XK_ISO_Level3_Shift, 61},
    KeyCode{XK_Control_R, 62},
    KeyCode{XK_KP_Decimal, 65},
    KeyCode{XK_KP_Delete, 65},
    KeyCode{XK_KP_Multiply, 67},
    KeyCode{XK_KP_Add, 69},
    KeyCode{XK_Num_Lock, 71},
    KeyCode{XK_KP_Divide, 75},
    KeyCode{XK_KP_Enter, 76},
    KeyCode{XK_KP_Subtract, 78},
    KeyCode{XK_KP_Equal, 81},
    KeyCode{XK_KP_0, 82},
    KeyCode{XK_KP_Insert, 82},
    KeyCode{XK_KP_1, 83},
    KeyCode{XK_KP_End, 83},
    KeyCode{XK_KP_2, 84},
    KeyCode{XK_KP_Down, 84},
    KeyCode{XK_KP_3, 85},
    KeyCode{XK_KP_Next, 85},
    KeyCode{XK_KP_4, 86},
    KeyCode{XK_KP_Left, 86},
    KeyCode{XK_KP_5, 87},
    KeyCode{XK_KP_Begin, 87},
    KeyCode{XK_KP_6, 88},
    KeyCode{XK_KP_Right, 88},
    KeyCode{XK_KP_7, 89},
    KeyCode{XK_KP_Home, 89},
    KeyCode{XK_KP_8, 91},
    KeyCode{XK_KP_Up, 91},
    KeyCode{XK_KP_9, 92},
    KeyCode{XK_KP_Prior, 92},
    KeyCode{XK_F5, 96},
    KeyCode{XK_F6, 97},
    KeyCode{XK_F7, 98},
    KeyCode{XK_F3, 99},
    KeyCode{XK_F8, 100},
    KeyCode{XK_F9, 101},
    KeyCode{XK_F11, 103},
    KeyCode{XK_F13, 105},
    KeyCode{XK_F14, 107},
    KeyCode{XK_F10, 109},
    KeyCode{XK_F12, 111},
    KeyCode{XK_F15, 113},
    KeyCode{XK_Insert, 114},
    KeyCode{XK_Help, 114},
    KeyCode{XK_Home, 115},
    KeyCode{XK_Prior, 116},
    KeyCode{XK_Delete, 117},
    KeyCode{XK_F4, 118},
    KeyCode{XK_End, 119},
    KeyCode{XK_F2, 120},
    KeyCode{XK_Next, 121},
    KeyCode{XK_F1, 122},
    KeyCode{XK_Left, 123},
    KeyCode{XK_Right, 124},
    KeyCode{XK_Down, 125},
    KeyCode{XK_Up, 126},
};

std::optional<std::uint16_t> log_code(KeySym sym) {
    if (sym >= XK_A && sym <= XK_Z)
        sym += XK_a - XK_A;
    for (const auto& k : kKeyCodes)
        if (k.sym == sym)
            return k.code;
    return std::nullopt;
}

// The modifier bit a key code holds down, 0 for other keys.
std::uint8_t modifier_bit(std::uint16_t code) {
    switch (code) {
        case 54:
        case 55:
            return kCommand;
        case 56:
        case 60:
            return kShift;
        case 58:
        case 61:
            return kOption;
        case 59:
        case 62:
            return kControl;
        default:
            return 0;
    }
}

// Codes 54 to 63 are the modifier keys, Caps Lock and Fn: never recorded.
bool is_modifier_key(std::uint16_t code) {
    return code >= 54 && code <= 63;
}

// The program's own hot key, Shift+Super+R, which starts and stops
// recordings: pressing it to stop is no keystroke of the recording.
bool is_hot_key(std::uint16_t code, std::uint8_t mods) {
    return code == 15 && mods == (kShift | kCommand);
}

// The first keysym of every key code, from the core keyboard mapping (read
// again when the server announces a change). The server's own table is used
// rather than Xlib's keyboard-extension copy, which other clients' device
// switches keep invalidating.
class KeyMap {
  public:
    void load(Display* d) {
        syms_.fill(NoSymbol);
        int min = 0;
        int max = 0;
        XDisplayKeycodes(d, &min, &max);
        int per = 0;
        KeySym* map = XGetKeyboardMapping(d, static_cast<::KeyCode>(min), max - min + 1, &per);
        if (map == nullptr)
            return;
        for (int k = min; k <= max && k < 256; ++k)
            syms_[static_cast<std::size_t>(k)] = map[(k - min) * per];
        XFree(map);
    }
    KeySym operator[](int keycode) const {
        return keycode >= 0 && keycode < 256 ? syms_[static_cast<std::size_t>(keycode)] : NoSymbol;
    }

  private:
    std::array<KeySym, 256> syms_{};
};

// The keys held down, by X key code, each with the log code it had when
// pressed: a press of a key already down is an automatic repeat.
class HeldKeys {
  public:
    // The log code to record for a press, or nothing (repeat, unknown key).
    std::optional<std::uint16_t> press(int keycode, KeySym sym) {
        if (keycode < 0 || keycode >= 256 || held_[keycode])
            return std::nullopt;
        held_[keycode] = true;
        const auto code = log_code(sym);
        code_[keycode] = code.value_or(kNone);
        return code;
    }
    void release(int keycode) {
        if (keycode >= 0 && keycode < 256)
            held_[keycode] = false;
    }
    std::uint8_t mods() const {
        std::uint8_t m = 0;
        for (std::size_t k = 0; k < held_.size(); ++k)
            if (held_[k] && code_[k] != kNone)
                m |= modifier_bit(code_[k]);
        return m;
    }

  private:
    static constexpr std::uint16_t kNone = 0xffff;
    std::bitset<256> held_;
    std::array<std::uint16_t, 256> code_{};
};

// Which windows a press or a key goes to belong to this program: its bar,
// countdown, menus, toasts and editor are not what the user records, so what
// is done in them is no click or keystroke of the recording. Ownership is
// asked on a connection of its own (the client id the server keeps for a
// window, the way the screen capture finds our windows), once per window.
class OwnWindows {
  public:
    OwnWindows() {
        if (auto opened = x11::Connection::open())
            xcb_ = std::move(*opened);
    }

    // Whether a press at the pointer, now over `child` (a child of the root,
    // 0 over the root itself), goes to a window of ours.
    bool under_pointer(Window child) {
        return child != 0 && xcb_ && xcb_->ours(static_cast<xcb_window_t>(child));
    }

    // Whether the keys go to a window of ours: the focus window's top-level,
    // or the window under the pointer while the focus follows the pointer.
    // Asked through XCB, where a window gone meanwhile is an error reply
    // rather than Xlib's process-wide error handler.
    bool has_focus() {
        if (!xcb_)
            return false;
        xcb_connection_t* c = xcb_->get();
        const xcb_window_t root = xcb_->root();
        const auto answer = [c](auto fn, auto cookie) {
            xcb_generic_error_t* error = nullptr;
            x11::Reply<std::remove_pointer_t<decltype(fn(c, cookie, &error))>> r(
                fn(c, cookie, &error));
            std::free(error);
            return r;
        };
        const auto focus = answer(xcb_get_input_focus_reply, xcb_get_input_focus(c));
        if (!focus || focus->focus == XCB_NONE)
            return false;
        if (focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT || focus->focus == root) {
            const auto pointer = answer(xcb_query_pointer_reply, xcb_query_pointer(c, root));
            return pointer && under_pointer(pointer->child);
        }
        if (auto it = focus_ours_.find(focus->focus); it != focus_ours_.end())
            return it->second;
        // Up to the root's child that holds the focus window.
        xcb_window_t top = focus->focus;
        for (int depth = 0; depth < 32; ++depth) {
            const auto tree = answer(xcb_query_tree_reply, xcb_query_tree(c, top));
            if (!tree)
                return false;  // gone meanwhile: asked again at the next key
            if (tree->parent == root || tree->parent == XCB_NONE)
                break;
            top = tree->parent;
        }
        return focus_ours_[focus->focus] = under_pointer(top);
    }

  private:
    std::unique_ptr<x11::Connection> xcb_;  // null without a connection: nothing is ours
    std::unordered_map<xcb_window_t, bool> focus_ours_;  // focus window: whether it is ours
};

// Appends the keys held back once the focus is known, or drops them while a
// password field has it.
void pass_on(Shared& shared, std::vector<Key>& keys) {
    if (keys.empty() || !shared.focus_known.load(std::memory_order_acquire))
        return;
    if (!shared.secret_focus.load(std::memory_order_acquire)) {
        std::lock_guard lock(shared.mutex);
        for (auto& k : keys)
            shared.buffers.keys.push_back(std::move(k));
    }
    keys.clear();
}

}  // namespace

std::string key_label(std::uint16_t code, std::uint8_t mods) {
    // Named keys, always labelled.
    switch (code) {
        case 36:
        case 76:
            return "Return";
        case 48:
            return "Tab";
        case 51:
            return "Delete";
        case 53:
            return "Esc";
        case 115:
            return "Home";
        case 116:
            return "Page Up";
        case 117:
            return "Fwd Delete";
        case 119:
            return "End";
        case 121:
            return "Page Down";
        case 122:
            return "F1";
        case 120:
            return "F2";
        case 99:
            return "F3";
        case 118:
            return "F4";
        case 96:
            return "F5";
        case 97:
            return "F6";
        case 98:
            return "F7";
        case 100:
            return "F8";
        case 101:
            return "F9";
        case 109:
            return "F10";
        case 103:
            return "F11";
        case 111:
            return "F12";
        case 123:
            return "←";
        case 124:
            return "→";
        case 125:
            return "↓";
        case 126:
            return "↑";
        default:
            break;
    }
    // Character keys and Space: only with Command, Option or Control.
    if ((mods & (kCommand | kOption | kControl)) == 0)
        return {};
    // Codes 0 to 50 in order; blanks have no character.
    static constexpr std::array<std::string_view, 51> kChars{
        "A", "S", "D", "F", "H", "G", "Z", "X", "C",  "V", "",  "B", "Q", "W", "E", "R",     "Y",
        "T", "1", "2", "3", "4", "6", "5", "=", "9",  "7", "-", "8", "0", "]", "O", "U",     "[",
        "I", "P", "",  "L", "J", "'", "K", ";", "\\", ",", "/", "N", "M", ".", "",  "Space", "`",
    };
    if (code < kChars.size())
        return std::string(kChars[code]);
    return {};
}

// Server times (ms, as events carry them) on the steady clock. An event
// reaches the client after it happened, so the smallest gap between arrival
// and server time seen so far is the closest estimate of the clocks' offset;
// times never go back (the estimate only improves).
class ServerClock {
  public:
    Instant at(Time server, Instant arrived) {
        const auto stamped = std::chrono::milliseconds(server);
        const auto gap = arrived.time_since_epoch() - stamped;
        // A gap far above the estimate is the server's clock wrapping
        // (every 49.7 days): start again from it.
        if (!gap_ || gap < *gap_ || gap - *gap_ > std::chrono::seconds(10))
            gap_ = gap;
        const Instant t{stamped + *gap_};
        last_ = std::max(last_, std::min(t, arrived));
        return last_;
    }

    // A first estimate from one round trip: the time the server gives a
    // property change of a window of our own, which answers at once. None
    // when the server is lost meanwhile or gives no answer within a second:
    // Xlib's blocking wait for the event would never end on a lost
    // connection (it spins), so the wait polls and looks for the loss.
    void seed(Display* d, Window root) {
        const Window w = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(d, w, PropertyChangeMask);
        const Atom name = XInternAtom(d, "_ORVELLE_CLOCK", False);
        XChangeProperty(d, w, name, XA_CARDINAL, 32, PropModeReplace, nullptr, 0);
        XFlush(d);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        XEvent ev;
        bool answered = false;
        while (!(answered = XCheckWindowEvent(d, w, PropertyChangeMask, &ev)) &&
               !x11::display_lost(d) && std::chrono::steady_clock::now() < until) {
            pollfd fd{ConnectionNumber(d), POLLIN, 0};
            (void)poll(&fd, 1, 10);
        }
        if (answered)
            (void)at(ev.xproperty.time, std::chrono::steady_clock::now());
        XDestroyWindow(d, w);
        last_ = {};
    }

  private:
    std::optional<std::chrono::steady_clock::duration> gap_;
    Instant last_{};
};

void key_loop(Shared& shared) {
    std::unique_ptr<Display, x11::DisplayCloser> display(x11::open_display());
    if (!display)
        return;
    Display* d = display.get();
    int opcode = 0;
    int event = 0;
    int error = 0;
    int major = 2;
    int minor = 2;
    // Raw events reach every client that selects them from XInput 2.1 on.
    if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(d, &major, &minor) != Success || (major == 2 && minor < 1)) {
        orvelle_support::log("keyboard not recorded: the X server lacks XInput 2.1");
        return;
    }
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
    XISetMask(bits.data(), XI_RawKeyPress);
    XISetMask(bits.data(), XI_RawKeyRelease);
    XISetMask(bits.data(), XI_RawButtonPress);
    XISetMask(bits.data(), XI_RawButtonRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
    const Window root = DefaultRootWindow(d);
    OwnWindows own;
    XISelectEvents(d, root, &mask, 1);
    XSync(d, False);  // the server sends key and button events from here on
    shared.keys_listening.store(true, std::memory_order_release);
    ServerClock clock;
    clock.seed(d, root);

    KeyMap keymap;
    keymap.load(d);
    std::vector<Key> held_back;  // pressed before the focus was known
    HeldKeys held;
    // For each of the two buttons recorded, whether its last press went to
    // a window of ours (and was left out, its release with it); nothing
    // while no press was seen.
    std::array<std::optional<bool>, 2> press_ours;
    std::array<pollfd, 2> fds{pollfd{ConnectionNumber(d), POLLIN, 0},
                              pollfd{shared.wake_fd, POLLIN, 0}};
    // Takes every event that has arrived.
    auto drain = [&] {
        while (XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == MappingNotify) {
                if (ev.xmapping.request == MappingKeyboard)
                    keymap.load(d);
                continue;
            }
            XGenericEventCookie* cookie = &ev.xcookie;
            if (cookie->type != GenericEvent || cookie->extension != opcode ||
                !XGetEventData(d, cookie))
                continue;
            const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
            const int keycode = raw->detail;
            const Instant now = clock.at(raw->time, std::chrono::steady_clock::now());
            if (cookie->evtype == XI_RawButtonPress || cookie->evtype == XI_RawButtonRelease) {
                // Left and right only (the middle button and the wheel's
                // notches are no clicks), where the pointer is now: a raw
                // event carries no position.
                Window root_ret = 0, child = 0;
                int rx = 0, ry = 0, wx = 0, wy = 0;
                unsigned buttons = 0;
                // A press that goes to a window of ours is left out, and
                // its release with it, wherever that is made.
                const bool down = cookie->evtype == XI_RawButtonPress;
                const std::uint8_t button = raw->detail == Button1 ? 0 : 1;
                if ((raw->detail == Button1 || raw->detail == Button3) &&
                    XQueryPointer(d, root, &root_ret, &child, &rx, &ry, &wx, &wy, &buttons)) {
                    std::optional<bool>& pressed = press_ours[button];
                    const bool ours = down || !pressed ? own.under_pointer(child) : *pressed;
                    pressed = down ? std::optional(ours) : std::nullopt;
                    if (!ours) {
                        std::lock_guard lock(shared.mutex);
                        shared.buffers.clicks.push_back(
                            {now, double(rx), double(ry), button, down});
                    }
                }
            } else if (cookie->evtype == XI_RawKeyRelease) {
                held.release(keycode);
            } else if (cookie->evtype == XI_RawKeyPress) {
                const auto code = held.press(keycode, keymap[keycode]);
                const std::uint8_t mods = held.mods();
                if (code && !is_modifier_key(*code) && !is_hot_key(*code, mods) &&
                    !own.has_focus()) {
                    held_back.push_back({key_label(*code, mods), now, *code, mods});
                    pass_on(shared, held_back);
                }
            }
            XFreeEventData(d, cookie);
            shared.events_read.fetch_add(1, std::memory_order_release);
        }
    };
    while (!shared.quit.load(std::memory_order_acquire)) {
        drain();
        pass_on(shared, held_back);
        if (x11::display_lost(d)) {
            orvelle_support::log("keys not recorded further: the X server was lost");
            break;
        }
        // Waits for X events or the wake-up from finish; the 0.1 s limit only
        // guards against a wake-up that could not be written.
        if (poll(fds.data(), shared.wake_fd >= 0 ? 2 : 1, 100) < 0 && errno != EINTR)
            break;
    }
    // Keys pressed before finish are still on their way: a round trip to the
    // server brings them all in.
    if (!x11::display_lost(d)) {
        XSync(d, False);
        drain();
    }
    // finish stops both threads at once: "orvelle-input" may still be finding
    // out the focus the recording started with. The keys held back wait for
    // it, so none is kept or dropped on a guess ("orvelle-input" always marks
    // the focus known as it ends).
    shared.focus_known.wait(false, std::memory_order_acquire);
    pass_on(shared, held_back);
}

}  // namespace orvelle_capture::input
