#pragma once
// Test windows on the X server in DISPLAY, plain coloured rectangles: made by
// this process (`OwnWindows`) or by a child process, so another owner
// (`ForeignWindows`); and a compositing manager (`Compositor`).

#include <sys/types.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orvelle_capture::testing {

struct WindowPlan {
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::uint16_t w = 200;
    std::uint16_t h = 150;
    std::uint32_t rgb = 0xff0000;  // the background, 0xRRGGBB
    std::string title;             // _NET_WM_NAME
    std::string app;               // WM_CLASS class
    bool map = true;
    bool override_redirect = false;
    std::string type;  // a _NET_WM_WINDOW_TYPE_... atom name, empty: none

    static WindowPlan at(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h,
                         std::uint32_t rgb = 0xff0000) {
        WindowPlan s;
        s.x = x;
        s.y = y;
        s.w = w;
        s.h = h;
        s.rgb = rgb;
        return s;
    }
    WindowPlan titled(std::string t, std::string a = "") const {
        WindowPlan s = *this;
        s.title = std::move(t);
        s.app = std::move(a);
        return s;
    }
    WindowPlan unmapped() const {
        WindowPlan s = *this;
        s.map = false;
        return s;
    }
    WindowPlan unmanaged() const {
        WindowPlan s = *this;
        s.override_redirect = true;
        return s;
    }
    WindowPlan typed(std::string t) const {
        WindowPlan s = *this;
        s.type = std::move(t);
        return s;
    }
};

class OwnWindows {
  public:
    OwnWindows();  // aborts the test program when DISPLAY cannot be opened
    ~OwnWindows();
    OwnWindows(const OwnWindows&) = delete;
    OwnWindows& operator=(const OwnWindows&) = delete;

    // Creates, maps (unless asked not to) and raises the window; returns
    // when the server has drawn it.
    xcb_window_t add(const WindowPlan& plan);
    // Repaints the window in another colour.
    void paint(xcb_window_t window, std::uint32_t rgb);
    void sync();

  private:
    xcb_atom_t atom(const std::string& name);

    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
};

class ForeignWindows {
  public:
    // Returns once the child has made and shown every window.
    explicit ForeignWindows(const std::vector<WindowPlan>& plans);
    ~ForeignWindows();  // the child exits, its windows go with it
    ForeignWindows(const ForeignWindows&) = delete;
    ForeignWindows& operator=(const ForeignWindows&) = delete;

    const std::vector<xcb_window_t>& ids() const { return ids_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int hold_ = -1;  // closing it lets the child exit
    std::vector<xcb_window_t> ids_;
};

// A compositing manager (xcompmgr) for the life of the object, running once
// the constructor returns.
class Compositor {
  public:
    Compositor();  // fails the test when it does not start within 20 s
    ~Compositor();
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;

  private:
    pid_t pid_ = -1;
};

}  // namespace orvelle_capture::testing
