/*
 * Opens an XCB connection to the screen named by DISPLAY and answers the window queries that
 * capture needs. Most queries send every request before reading any reply, so the round trips
 * overlap. Connection::open interns the atoms and runs the extension version handshakes before it
 * returns. An atom that fails to intern stays 0, and an extension that fails its handshake stays
 * false, so later queries fall back instead of failing. Xlib displays and XCB connections are both
 * opened while holding connect_mutex. The ours cache, keyed by top-level id, is pruned by
 * forget_except.
 */
#include "x11_connection.hpp"

#include <X11/Xlib.h>
#include <fmt/format.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/shape.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "orvelle_support/x11_loss.hpp"

namespace orvelle_capture::x11 {

// Treats each rectangle as spanning [x, x+w) by [y, y+h); when the overlap is empty or only an
// edge is shared, it returns the default empty Rect. Example: {0,0,10,10} and {5,5,10,10} give
// x0=5, y0=5, x1=10, y1=10, which is {5,5,5,5}.
Rect intersect(const Rect& a, const Rect& b) {
    const std::int32_t x0 = std::max(a.x, b.x);
    const std::int32_t y0 = std::max(a.y, b.y);
    const std::int32_t x1 = std::min(a.x + a.w, b.x + b.w);
    const std::int32_t y1 = std::min(a.y + a.h, b.y + b.h);
    if (x1 <= x0 || y1 <= y0)
        return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

namespace {

// Calls an XCB *_reply function with no error out-parameter and hands the malloc'd result to
// Reply, which frees it. R is deduced from the reply function's return type. A failed request
// gives an empty Reply.
template <typename Cookie, typename Fn>
auto reply(xcb_connection_t* c, Fn fn, Cookie cookie) {
    using R = std::remove_pointer_t<decltype(fn(c, cookie, nullptr))>;
    return Reply<R>(fn(c, cookie, nullptr));
}

// Sends all ten InternAtom requests before reading any reply. Because only_if_exists is 0, the
// server creates names it does not know. An atom whose reply fails keeps its previous value. The
// compositor selection name depends on the screen: screen 0 gives _NET_WM_CM_S0.
void intern_atoms(xcb_connection_t* c, int screen, Atoms& atoms) {
    const std::string cm = fmt::format("_NET_WM_CM_S{}", screen);
    const std::array<std::pair<std::string_view, xcb_atom_t*>, 10> names{{
        {"_NET_CLIENT_LIST_STACKING", &atoms.net_client_list_stacking},
        {"_NET_WM_NAME", &atoms.net_wm_name},
        {"_NET_WM_PID", &atoms.net_wm_pid},
        {"_NET_WM_WINDOW_TYPE", &atoms.net_wm_window_type},
        {"_NET_WM_WINDOW_TYPE_NORMAL", &atoms.net_wm_window_type_normal},
        {"_NET_WM_WINDOW_TYPE_DIALOG", &atoms.net_wm_window_type_dialog},
        {"UTF8_STRING", &atoms.utf8_string},
        {"_XROOTPMAP_ID", &atoms.xrootpmap_id},
        {"ESETROOT_PMAP_ID", &atoms.esetroot_pmap_id},
        {cm, &atoms.net_wm_cm},
    }};
    std::array<xcb_intern_atom_cookie_t, names.size()> cookies{};
    for (std::size_t i = 0; i < names.size(); ++i)
        cookies[i] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(names[i].first.size()),
                                     names[i].first.data());
    for (std::size_t i = 0; i < names.size(); ++i)
        if (auto r = reply(c, xcb_intern_atom_reply, cookies[i]))
            *names[i].second = r->atom;
}

// True only when the server has reported the extension as present; a null result also counts as
// absent.
bool present(xcb_connection_t* c, xcb_extension_t* ext) {
    const auto* data = xcb_get_extension_data(c, ext);
    return data && data->present;
}

// Each flag is set only when the extension is present and its version reply meets the minimum
// checked here; otherwise the flag keeps its false default.
void handshake(xcb_connection_t* c, Extensions& ext) {
    if (present(c, &xcb_shm_id))
        ext.shm = reply(c, xcb_shm_query_version_reply, xcb_shm_query_version(c)) != nullptr;
    if (present(c, &xcb_randr_id)) {
        auto r = reply(c, xcb_randr_query_version_reply, xcb_randr_query_version(c, 1, 5));
        // Asks for 1.5 and accepts 1.5 or any 2.x. A 1.4 server gives false, because RandR
        // monitors need 1.5.
        ext.randr = r && (r->major_version > 1 || r->minor_version >= 5);
    }
    if (present(c, &xcb_composite_id)) {
        auto r = reply(c, xcb_composite_query_version_reply, xcb_composite_query_version(c, 0, 4));
        // Asks for 0.4 but accepts 0.2 or later; for example, a server reply of 0.3 still sets
        // composite.
        ext.composite = r && (r->major_version > 0 || r->minor_version >= 2);
    }
    // DAMAGE wants the XFIXES handshake first (it hands out regions).
    if (present(c, &xcb_xfixes_id) && present(c, &xcb_damage_id)) {
        auto f = reply(c, xcb_xfixes_query_version_reply, xcb_xfixes_query_version(c, 5, 0));
        auto d = reply(c, xcb_damage_query_version_reply, xcb_damage_query_version(c, 1, 1));
        ext.damage = f && d;
        // The first event code is stored so that incoming DAMAGE events can be recognised by their
        // offset from it.
        ext.damage_event_base = xcb_get_extension_data(c, &xcb_damage_id)->first_event;
    }
    if (present(c, &xcb_shape_id)) {
        ext.shape = reply(c, xcb_shape_query_version_reply, xcb_shape_query_version(c)) != nullptr;
        // The Shape event base is stored in the same way, for shape-change notifications.
        ext.shape_event_base = xcb_get_extension_data(c, &xcb_shape_id)->first_event;
    }
    if (present(c, &xcb_res_id)) {
        auto r = reply(c, xcb_res_query_version_reply, xcb_res_query_version(c, 1, 2));
        ext.res = r && (r->server_major > 1 || r->server_minor >= 2);
    }
}

}  // namespace

// A function-local static, created on first use. Both open_display and Connection::open hold it
// while they connect.
std::mutex& connect_mutex() {
    static std::mutex m;
    return m;
}

// Opens the Xlib display under the shared mutex, then calls survive_loss after releasing the lock.
// The pointer is returned as is, so it is null when XOpenDisplay fails.
_XDisplay* open_display() {
    Display* display = nullptr;
    {
        std::lock_guard lock(connect_mutex());
        display = XOpenDisplay(nullptr);
    }
    orvelle_support::x11::survive_loss(display);
    return display;
}

bool display_lost(_XDisplay* display) {
    return orvelle_support::x11::connection_lost(display);
}

// A null display is ignored. forget_connection is called only after XCloseDisplay has returned.
void close_display(_XDisplay* display) {
    if (!display)
        return;
    // Xlib skips talking to a server it lost and frees the connection.
    XCloseDisplay(display);
    orvelle_support::x11::forget_connection(display);
}

// Checks DISPLAY itself, so an unset or empty variable gives a plain sentence rather than an XCB
// error. xcb_connect(nullptr) reads the same variable and writes the default screen number.
std::expected<std::unique_ptr<Connection>, std::string> Connection::open() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        return std::unexpected("no X display (DISPLAY is not set)");
    int screen_number = 0;
    xcb_connection_t* c = nullptr;
    {
        std::lock_guard lock(connect_mutex());
        c = xcb_connect(nullptr, &screen_number);
    }
    if (xcb_connection_has_error(c)) {
        // xcb_connect returns a connection object even on failure, and that object must still be
        // freed with xcb_disconnect.
        xcb_disconnect(c);
        return std::unexpected(fmt::format("cannot open the X display \"{}\"", display));
    }
    // From here the Connection owns c, so an early return on a missing screen disconnects through
    // the destructor.
    std::unique_ptr<Connection> conn(new Connection());
    conn->c_ = c;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Walks the setup's screen list to the default screen. Example: screen_number 1 on a server
    // with one screen leaves rem at 0 after one step, which is reported as an error.
    for (int i = 0; i < screen_number && it.rem > 0; ++i)
        xcb_screen_next(&it);
    if (it.rem == 0)
        return std::unexpected(fmt::format("the X display \"{}\" has no screen", display));
    // screen_ points into the setup data that the connection owns, so it is valid only while c_
    // lives.
    conn->screen_ = it.data;
    conn->root_ = it.data->root;
    intern_atoms(c, screen_number, conn->atoms_);
    handshake(c, conn->ext_);
    return conn;
}

// c_ is always set, because only open constructs a Connection and it assigns c_ first.
Connection::~Connection() {
    xcb_disconnect(c_);
}

// Queues three requests per window, then reads the replies in the same order. The output index
// always matches ids: a missing reply, such as for a window destroyed in between, leaves nullopt
// at that slot.
std::vector<std::optional<WindowState>> Connection::window_states(
    std::span<const xcb_window_t> ids) {
    std::vector<xcb_get_window_attributes_cookie_t> attrs;
    std::vector<xcb_get_geometry_cookie_t> geoms;
    std::vector<xcb_translate_coordinates_cookie_t> places;
    for (xcb_window_t w : ids) {
        attrs.push_back(xcb_get_window_attributes(c_, w));
        geoms.push_back(xcb_get_geometry(c_, w));
        places.push_back(xcb_translate_coordinates(c_, w, root_, 0, 0));
    }
    std::vector<std::optional<WindowState>> out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto a = reply(c_, xcb_get_window_attributes_reply, attrs[i]);
        auto g = reply(c_, xcb_get_geometry_reply, geoms[i]);
        auto p = reply(c_, xcb_translate_coordinates_reply, places[i]);
        if (!a || !g || !p) {
            out.emplace_back();
            continue;
        }
        WindowState s;
        s.id = ids[i];
        // The position is the window's own (0,0) translated to root coordinates, which is the
        // origin inside its border. The width and height from GetGeometry also exclude the border.
        s.frame = {p->dst_x, p->dst_y, g->width, g->height};
        s.border = g->border_width;
        s.viewable = a->map_state == XCB_MAP_STATE_VIEWABLE;
        s.override_redirect = a->override_redirect != 0;
        s.input_only = a->_class == XCB_WINDOW_CLASS_INPUT_ONLY;
        out.push_back(s);
    }
    return out;
}

// Gives one rectangle list per window, in input order. When Shape is absent, or a window's reply
// fails, the entry is the single outer rectangle including the border.
std::vector<std::vector<Rect>> Connection::bounding_shapes(std::span<const WindowState> windows) {
    std::vector<std::vector<Rect>> out;
    out.reserve(windows.size());
    if (!ext_.shape) {
        for (const WindowState& w : windows)
            out.push_back({w.outer()});
        return out;
    }
    std::vector<xcb_shape_get_rectangles_cookie_t> cookies;
    cookies.reserve(windows.size());
    for (const WindowState& w : windows)
        cookies.push_back(xcb_shape_get_rectangles(c_, w.id, XCB_SHAPE_SK_BOUNDING));
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const WindowState& w = windows[i];
        auto r = reply(c_, xcb_shape_get_rectangles_reply, cookies[i]);
        if (!r) {
            out.push_back({w.outer()});
            continue;
        }
        // Relative to the window's origin inside its border.
        const xcb_rectangle_t* rects = xcb_shape_get_rectangles_rectangles(r.get());
        std::vector<Rect> shape;
        for (int k = 0; k < xcb_shape_get_rectangles_rectangles_length(r.get()); ++k)
            shape.push_back(
                {w.frame.x + rects[k].x, w.frame.y + rects[k].y, rects[k].width, rects[k].height});
        out.push_back(std::move(shape));
    }
    return out;
}

bool Connection::compositor_running() {
    // XCB_ATOM_NONE means interning failed, so no owner can be asked for.
    if (atoms_.net_wm_cm == XCB_ATOM_NONE)
        return false;
    auto r =
        reply(c_, xcb_get_selection_owner_reply, xcb_get_selection_owner(c_, atoms_.net_wm_cm));
    return r && r->owner != XCB_WINDOW_NONE;
}

std::vector<xcb_window_t> Connection::top_levels() {
    // Returns an empty list when the QueryTree fails; otherwise the children are in the server's
    // stacking order.
    auto r = reply(c_, xcb_query_tree_reply, xcb_query_tree(c_, root_));
    if (!r)
        return {};
    const xcb_window_t* kids = xcb_query_tree_children(r.get());
    return {kids, kids + xcb_query_tree_children_length(r.get())};
}

std::vector<xcb_window_t> Connection::client_windows() {
    // Falls back to the root's children when the property is missing or has the wrong type or
    // format.
    if (auto list = property32(root_, atoms_.net_client_list_stacking, XCB_ATOM_WINDOW))
        return *list;
    return top_levels();
}

namespace {

// The property's value when it has the given type and format (up to `words`
// 32-bit units of it).
Reply<xcb_get_property_reply_t> property_of(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop,
                                            xcb_atom_t type, std::uint8_t format,
                                            std::uint32_t words) {
    if (prop == XCB_ATOM_NONE)
        return nullptr;
    // Reads from offset 0 without deleting the property. A type or format mismatch yields null,
    // because the server then reports the property's actual type instead of its value.
    auto r = reply(c, xcb_get_property_reply, xcb_get_property(c, 0, w, prop, type, 0, words));
    if (!r || r->type != type || r->format != format)
        return nullptr;
    return r;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> Connection::property32(xcb_window_t w, xcb_atom_t prop,
                                                                 xcb_atom_t type) {
    // Asks for up to 65536 32-bit units.
    auto r = property_of(c_, w, prop, type, 32, 1 << 16);
    if (!r)
        return std::nullopt;
    const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
    // xcb_get_property_value_length counts bytes, so dividing by 4 gives the number of 32-bit
    // values.
    return std::vector<std::uint32_t>(v, v + xcb_get_property_value_length(r.get()) / 4);
}

std::optional<std::string> Connection::property_text(xcb_window_t w, xcb_atom_t prop,
                                                     xcb_atom_t type) {
    // 1 << 14 units of 32 bits is at most 65536 bytes of text; the string takes its length from
    // the reply, so no terminator is needed.
    auto r = property_of(c_, w, prop, type, 8, 1 << 14);
    if (!r)
        return std::nullopt;
    const auto* v = static_cast<const char*>(xcb_get_property_value(r.get()));
    return std::string(v, static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
}

std::optional<std::uint32_t> Connection::owner_pid(xcb_window_t window) {
    if (ext_.res) {
        // Asks the X-Resource extension for the local PID of the client that created the window.
        xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
        auto r = reply(c_, xcb_res_query_client_ids_reply, xcb_res_query_client_ids(c_, 1, &spec));
        if (r) {
            for (auto it = xcb_res_query_client_ids_ids_iterator(r.get()); it.rem > 0;
                 xcb_res_client_id_value_next(&it)) {
                // Accepts a value only when its mask says it is a PID and it holds at least 4
                // bytes; otherwise the search continues.
                if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
                    it.data->length >= 4)
                    return *xcb_res_client_id_value_value(it.data);
            }
        }
    }
    // Falls back to _NET_WM_PID. An empty property, or one with the wrong type, gives nullopt.
    if (auto pid = property32(window, atoms_.net_wm_pid, XCB_ATOM_CARDINAL); pid && !pid->empty())
        return pid->front();
    return std::nullopt;
}

bool Connection::ours(xcb_window_t top_level) {
    if (auto it = ours_.find(top_level); it != ours_.end())
        return it->second;
    const auto self = static_cast<std::uint32_t>(getpid());
    // An unknown owner is nullopt, which never equals self, so it counts as not ours.
    bool mine = owner_pid(top_level) == self;
    // A window manager's frame belongs to the manager; its client (one or
    // two levels down) tells whose window it is.
    std::vector<xcb_window_t> level{top_level};
    // Searches breadth first: depth 0 checks the children and depth 1 the grandchildren, stopping
    // once a match is found or a level is empty.
    for (int depth = 0; depth < 2 && !mine && !level.empty(); ++depth) {
        std::vector<xcb_window_t> next;
        for (xcb_window_t w : level) {
            auto r = reply(c_, xcb_query_tree_reply, xcb_query_tree(c_, w));
            if (!r)
                continue;
            const xcb_window_t* kids = xcb_query_tree_children(r.get());
            next.insert(next.end(), kids, kids + xcb_query_tree_children_length(r.get()));
        }
        for (xcb_window_t w : next)
            if (owner_pid(w) == self) {
                mine = true;
                break;
            }
        level = std::move(next);
    }
    // Both true and false answers are cached, so the tree is not walked again until forget_except
    // drops this id.
    ours_[top_level] = mine;
    return mine;
}

void Connection::forget_except(std::span<const xcb_window_t> alive) {
    // Builds a set so each cached entry is checked in constant time; duplicate ids in alive do no
    // harm.
    const std::unordered_set<xcb_window_t> keep(alive.begin(), alive.end());
    std::erase_if(ours_, [&](const auto& entry) { return !keep.contains(entry.first); });
}

}  // namespace orvelle_capture::x11
