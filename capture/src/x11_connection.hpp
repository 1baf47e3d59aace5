#pragma once
// A private XCB connection with the extensions screen capture uses, and the
// window queries shared by the source listing and the capture thread. Each
// connection is used by one thread at a time.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "orvelle_capture/x11_open.hpp"

namespace orvelle_capture::x11 {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
// An XCB reply, freed with free().
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

struct Atoms {
    xcb_atom_t net_client_list_stacking = 0;
    xcb_atom_t net_wm_name = 0;
    xcb_atom_t net_wm_pid = 0;
    xcb_atom_t net_wm_window_type = 0;
    xcb_atom_t net_wm_window_type_normal = 0;
    xcb_atom_t net_wm_window_type_dialog = 0;
    xcb_atom_t utf8_string = 0;
    xcb_atom_t xrootpmap_id = 0;
    xcb_atom_t esetroot_pmap_id = 0;
    xcb_atom_t net_wm_cm = 0;  // _NET_WM_CM_S<screen>: its owner is the compositing manager
};

// Which extensions the server offers (after their version handshake).
struct Extensions {
    bool shm = false;
    bool randr = false;  // 1.5: monitors
    bool composite = false;
    bool damage = false;
    bool res = false;    // client ids
    bool shape = false;  // shaped (non-rectangular) windows
    std::uint8_t damage_event_base = 0;
    std::uint8_t shape_event_base = 0;
};

// A rectangle in root pixels.
struct Rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t w = 0;
    std::int32_t h = 0;

    bool empty() const { return w <= 0 || h <= 0; }
    bool operator==(const Rect&) const = default;
};
Rect intersect(const Rect& a, const Rect& b);

// What the listing and the patching need to know of one window.
struct WindowState {
    xcb_window_t id = 0;
    Rect frame;  // inside the border, in root pixels
    std::uint32_t border = 0;
    bool viewable = false;
    bool override_redirect = false;
    bool input_only = false;
    Rect outer() const {
        const auto b = static_cast<std::int32_t>(border);
        return {frame.x - b, frame.y - b, frame.w + 2 * b, frame.h + 2 * b};
    }
};

class Connection {
  public:
    // Opens the display named by DISPLAY. Errors are plain sentences.
    static std::expected<std::unique_ptr<Connection>, std::string> open();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    xcb_connection_t* get() const { return c_; }
    xcb_window_t root() const { return root_; }
    const xcb_screen_t& screen() const { return *screen_; }
    const Atoms& atoms() const { return atoms_; }
    const Extensions& extensions() const { return ext_; }
    bool broken() const { return xcb_connection_has_error(c_) != 0; }
    // Whether a compositing manager runs on this screen (owns _NET_WM_CM_S<n>).
    bool compositor_running();

    // Geometry, map state and kind of each window (absent: the window is
    // gone), asked for all at once.
    std::vector<std::optional<WindowState>> window_states(std::span<const xcb_window_t> ids);
    // The rectangles of each window's bounding region (what it covers of
    // the screen, its border included) in root pixels, asked for all at
    // once: a window with no shape of its own gives its outer rectangle, as
    // does every window when the server has no Shape extension.
    std::vector<std::vector<Rect>> bounding_shapes(std::span<const WindowState> windows);
    // The root's children, bottom to top.
    std::vector<xcb_window_t> top_levels();
    // The managed client windows bottom to top (the window manager's
    // stacking list), or the root's children when no manager keeps one.
    std::vector<xcb_window_t> client_windows();
    // The process owning the window: the server's client id, else _NET_WM_PID.
    std::optional<std::uint32_t> owner_pid(xcb_window_t window);
    // Whether the window, or a window up to two levels inside it (a window
    // manager's frame and its client), belongs to this process. Cached by id.
    bool ours(xcb_window_t top_level);
    // Forgets cached owners of windows not in `alive`.
    void forget_except(std::span<const xcb_window_t> alive);

    std::optional<std::vector<std::uint32_t>> property32(xcb_window_t w, xcb_atom_t prop,
                                                         xcb_atom_t type);
    std::optional<std::string> property_text(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type);

  private:
    Connection() = default;

    xcb_connection_t* c_ = nullptr;
    const xcb_screen_t* screen_ = nullptr;
    xcb_window_t root_ = 0;
    Atoms atoms_;
    Extensions ext_;
    std::unordered_map<xcb_window_t, bool> ours_;
};

}  // namespace orvelle_capture::x11
