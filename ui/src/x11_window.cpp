/*
 * Wraps the Xlib, shape-extension and EWMH calls the UI needs for its top-level windows: toggling
 * _NET_WM_STATE entries, override-redirect, input and bounding shapes, cursors, stacking, frame
 * extents and manager-driven moves. Other helpers probe the desktop. They check whether the
 * manager's check window is live or stale, whether a compositor owns the screen's selection, and
 * which hints the manager lists as supported. Every function takes the caller's Display and works
 * against the default screen's root window. Calls that must reach the server at once flush or
 * sync; the rest leave requests buffered.
 */
#include "x11_window.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace orvelle_ui::x11 {

namespace {

// Interns with only_if_exists False, so a missing atom is created rather than returned as None;
// each call is a server round trip, and the view is copied because it need not be null-terminated.
Atom atom(Display* dpy, std::string_view name) {
    return XInternAtom(dpy, std::string(name).c_str(), False);
}

}  // namespace

// A mapped window's state belongs to the window manager, so the change is requested by a client
// message to the root; an unmapped window has its property edited directly.
void set_wm_state(Display* dpy, ::Window w, std::string_view state, bool on, bool mapped) {
    const Atom wm_state = atom(dpy, "_NET_WM_STATE");
    const Atom value = atom(dpy, state);
    if (mapped) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = wm_state;
        e.xclient.format = 32;
        e.xclient.data.l[0] = on ? 1 : 0;  // _NET_WM_STATE_ADD / _REMOVE
        e.xclient.data.l[1] = static_cast<long>(value);
        e.xclient.data.l[3] = 1;  // a normal application
        XSendEvent(dpy, DefaultRootWindow(dpy), False,
                   SubstructureNotifyMask | SubstructureRedirectMask, &e);
        return;
    }
    // Unmapped: the window manager reads the property when the window maps.
    std::vector<Atom> states;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Reads at most 64 atoms; any beyond that are lost when the list is written back.
    if (XGetWindowProperty(dpy, w, wm_state, 0, 64, False, XA_ATOM, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
        // Any other format leaves the list empty, so the write below keeps only the requested
        // state.
        if (format == 32) {
            // Xlib hands back 32-bit property data as an array of long, which matches Atom's
            // width.
            const auto* atoms = reinterpret_cast<const Atom*>(data);
            states.assign(atoms, atoms + count);
        }
        XFree(data);
    }
    // Erasing first keeps the list free of duplicates: with {A,B}, turning B on gives {A,B} and
    // turning it off gives {A}.
    std::erase(states, value);
    if (on)
        states.push_back(value);
    XChangeProperty(dpy, w, wm_state, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(states.data()),
                    static_cast<int>(states.size()));
}

void set_override_redirect(Display* dpy, ::Window w) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    XChangeWindowAttributes(dpy, w, CWOverrideRedirect, &attributes);
}

// XQueryTree lists children bottom to top, so the walk runs from the end. It succeeds only if the
// topmost overlays.size() children are all overlays. For [a,b,o1,o2] with overlays {o2,o1}, seen
// reaches 2 and the result is true. For [a,o1,b,o2] it stops at b with seen 1 and returns false.
bool overlays_on_top(Display* dpy, const std::vector<::Window>& overlays) {
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count))
        return true;  // nothing to learn: leave the stacking as it is
    // From the top down, the overlays come first.
    std::size_t seen = 0;
    for (unsigned int i = count; i-- > 0 && seen < overlays.size();) {
        if (std::ranges::find(overlays, children[i]) == overlays.end())
            break;
        ++seen;
    }
    if (children)
        XFree(children);
    return seen == overlays.size();
}

// Returns the manager's left, right, top and bottom frame sizes. All four are zero unless the
// property holds exactly four 32-bit cardinals, and each is clamped to 0..4096.
std::array<long, 4> frame_extents(Display* dpy, ::Window w) {
    std::array<long, 4> out{};
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, atom(dpy, "_NET_FRAME_EXTENTS"), 0, 4, False, XA_CARDINAL, &type,
                           &format, &count, &after, &data) == Success &&
        data && type == XA_CARDINAL && format == 32 && count == 4) {
        const auto* values = reinterpret_cast<const long*>(data);
        for (std::size_t i = 0; i < 4; ++i)
            out[i] = std::clamp(values[i], 0L, 4096L);
    }
    if (data)
        XFree(data);
    return out;
}

// An empty rectangle list gives an input region with no points, so clicks fall through to windows
// below; a None mask restores the default input shape.
void set_click_through(Display* dpy, ::Window w, bool on) {
    if (on)
        XShapeCombineRectangles(dpy, w, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    else
        XShapeCombineMask(dpy, w, ShapeInput, 0, 0, None, ShapeSet);
}

// A null pointer restores the default bounding shape, while an empty vector leaves the window with
// no visible area.
void set_bounding_shape(Display* dpy, ::Window w, const std::vector<XRectangle>* rects) {
    if (rects)
        XShapeCombineRectangles(dpy, w, ShapeBounding, 0, 0, const_cast<XRectangle*>(rects->data()),
                                static_cast<int>(rects->size()), ShapeSet, Unsorted);
    else
        XShapeCombineMask(dpy, w, ShapeBounding, 0, 0, None, ShapeSet);
}

// ShapeUnion adds the rectangles to the current bounding region instead of replacing it.
void add_bounding_shape(Display* dpy, ::Window w, const std::vector<XRectangle>& rects) {
    XShapeCombineRectangles(dpy, w, ShapeBounding, 0, 0, const_cast<XRectangle*>(rects.data()),
                            static_cast<int>(rects.size()), ShapeUnion, Unsorted);
}

// A count of 0 means the empty input region that set_click_through sets.
int input_shape_rectangles(Display* dpy, ::Window w) {
    int count = -1, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(dpy, w, ShapeInput, &count, &ordering);
    if (rects)
        XFree(rects);
    return count;
}

namespace {

// The window named by `w`'s _NET_SUPPORTING_WM_CHECK property, if any.
std::optional<::Window> wm_check_of(Display* dpy, ::Window w) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<::Window> named;
    if (XGetWindowProperty(dpy, w, atom(dpy, "_NET_SUPPORTING_WM_CHECK"), 0, 1, False, XA_WINDOW,
                           &type, &format, &count, &after, &data) == Success &&
        data && type == XA_WINDOW && format == 32 && count == 1)
        named = *reinterpret_cast<const ::Window*>(data);
    if (data)
        XFree(data);
    return named;
}

// Whether `w` is a child of the root window. Asking the root for its
// children, rather than `w` for its properties, cannot fail with BadWindow
// (whose default handler ends the process) when `w` is gone.
bool top_level(Display* dpy, ::Window w) {
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count))
        return false;
    const bool found = children && std::find(children, children + count, w) != children + count;
    if (children)
        XFree(children);
    return found;
}

// Stale means the root names a check window that is either not a top-level window or does not name
// itself.
enum class WmCheck { Absent, Live, Stale };

WmCheck wm_check(Display* dpy) {
    const auto named = wm_check_of(dpy, DefaultRootWindow(dpy));
    if (!named)
        return WmCheck::Absent;
    // The && tests top_level first, so the named window's property is read only once the window is
    // known to exist.
    return top_level(dpy, *named) && wm_check_of(dpy, *named) == named ? WmCheck::Live
                                                                       : WmCheck::Stale;
}

}  // namespace

bool window_manager_running(Display* dpy) {
    return wm_check(dpy) == WmCheck::Live;
}

// Only a stale property is deleted; XSync makes the deletion reach the server before later checks
// read the root.
void forget_stale_wm_check(Display* dpy) {
    if (wm_check(dpy) != WmCheck::Stale)
        return;
    XDeleteProperty(dpy, DefaultRootWindow(dpy), atom(dpy, "_NET_SUPPORTING_WM_CHECK"));
    XSync(dpy, False);
}

bool compositor_running(Display* dpy) {
    // The selection is per screen; screen 0 gives _NET_WM_CM_S0.
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(dpy));
    return XGetSelectionOwner(dpy, atom(dpy, name)) != None;
}

::Cursor font_cursor(Display* dpy, unsigned int shape) {
    return XCreateFontCursor(dpy, shape);
}

// Flushing sends the request now instead of waiting for the next event read.
void define_cursor(Display* dpy, ::Window w, ::Cursor c) {
    XDefineCursor(dpy, w, c);
    XFlush(dpy);
}

void raise(Display* dpy, ::Window w) {
    XRaiseWindow(dpy, w);
    XFlush(dpy);
}

void map_raised(Display* dpy, ::Window w) {
    XMapRaised(dpy, w);
    XFlush(dpy);
}

// Searches up to 4096 atoms of the root's _NET_SUPPORTED list and stops at the first match.
bool wm_supports(Display* dpy, std::string_view name) {
    const Atom wanted = atom(dpy, name);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), atom(dpy, "_NET_SUPPORTED"), 0, 4096, False,
                           XA_ATOM, &type, &format, &count, &after, &data) != Success ||
        !data)
        return false;
    bool found = false;
    if (type == XA_ATOM && format == 32) {
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        for (unsigned long i = 0; i < count && !found; ++i)
            found = atoms[i] == wanted;
    }
    XFree(data);
    return found;
}

bool pointer_on_root(Display* dpy, ::Window w, int& x, int& y) {
    ::Window root = 0, child = 0;
    int wx = 0, wy = 0;
    unsigned int mask = 0;
    // x and y receive root coordinates; XQueryPointer returns False when the pointer is on a
    // different screen from w.
    return XQueryPointer(dpy, w, &root, &child, &x, &y, &wx, &wy, &mask) != False;
}

// Hands a drag to the window manager; x and y are root coordinates of the press, and button is the
// button that was pressed.
void start_wm_move(Display* dpy, ::Window w, int x, int y, int button) {
    // The press's implicit grab is ours; the window manager takes the pointer next.
    XUngrabPointer(dpy, CurrentTime);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = atom(dpy, "_NET_WM_MOVERESIZE");
    e.xclient.format = 32;
    e.xclient.data.l[0] = x;
    e.xclient.data.l[1] = y;
    e.xclient.data.l[2] = 8;  // _NET_WM_MOVERESIZE_MOVE
    e.xclient.data.l[3] = button;
    e.xclient.data.l[4] = 1;  // a normal application
    // Sent to the root with the redirect mask so the window manager, not w, receives the request.
    XSendEvent(dpy, DefaultRootWindow(dpy), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(dpy);
}

}  // namespace orvelle_ui::x11
