#pragma once
// What GLFW 3.3 does not offer for our windows, done on their X11 windows:
// window-manager states (skip taskbar, above), click-through input shapes,
// cursor-font shapes, and the window-manager and compositor checks.

#include <X11/Xlib.h>

#include <array>
#include <string_view>
#include <vector>

namespace orvelle_ui::x11 {

// Adds or removes a _NET_WM_STATE atom (such as "_NET_WM_STATE_ABOVE"):
// on the property while the window is unmapped, by a message to the
// window manager while it is mapped.
void set_wm_state(Display* dpy, ::Window w, std::string_view state, bool on, bool mapped);

// Makes the (unmapped) window an override-redirect one: no window manager
// frames, places, stacks or focuses it.
void set_override_redirect(Display* dpy, ::Window w);

// Whether the windows `overlays` (each a child of the root) stand above
// every other child of the root; the children of the root are asked for.
bool overlays_on_top(Display* dpy, const std::vector<::Window>& overlays);

// The frame a window manager draws around `w` (`_NET_FRAME_EXTENTS`: left,
// right, top, bottom); zeros when it draws none or says nothing.
std::array<long, 4> frame_extents(Display* dpy, ::Window w);

// An empty input shape (every click passes through) or the default one.
void set_click_through(Display* dpy, ::Window w, bool on);

// The window's visible part limited to `rects` (window pixels), or the
// whole window again with null.
void set_bounding_shape(Display* dpy, ::Window w, const std::vector<XRectangle>* rects);
// Adds `rects` (window pixels) to the window's visible part.
void add_bounding_shape(Display* dpy, ::Window w, const std::vector<XRectangle>& rects);

// Number of rectangles of the window's input shape (-1 when unknown).
int input_shape_rectangles(Display* dpy, ::Window w);

// Whether a window manager runs: the root window names a check window
// (EWMH) that still exists and names itself.
bool window_manager_running(Display* dpy);
// Removes the root window's check property when it names a window that is
// gone or does not name itself: a window manager that quit can leave it
// behind. GLFW reads that property at start-up, and on a stale one leaves its
// own X error handler installed, so that the next one it installs aborts.
void forget_stale_wm_check(Display* dpy);
bool compositor_running(Display* dpy);

// A shape from the X cursor font (XC_* value); the caller frees it.
::Cursor font_cursor(Display* dpy, unsigned int shape);
void define_cursor(Display* dpy, ::Window w, ::Cursor c);

void raise(Display* dpy, ::Window w);
// Maps `w` above its siblings, without waiting for it to show.
void map_raised(Display* dpy, ::Window w);
// Whether the running window manager lists `atom` in _NET_SUPPORTED.
bool wm_supports(Display* dpy, std::string_view atom);
// The pointer's position on the root window.
bool pointer_on_root(Display* dpy, ::Window w, int& x, int& y);
// Asks the window manager to move `w` with the pointer from root (x, y),
// `button` held (_NET_WM_MOVERESIZE); the window manager then owns the pointer.
void start_wm_move(Display* dpy, ::Window w, int x, int y, int button);

}  // namespace orvelle_ui::x11
