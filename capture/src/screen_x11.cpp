// Screen capture on X11 through XCB. See screen.hpp for what it offers.
//
// [SECTION] Output size and frame rate
// [SECTION] Error texts, displays, windows and pixel format
// [SECTION] Shared-memory segments
// [SECTION] Listing sources
// [SECTION] The stream and opening it
// [SECTION] Grabbing pictures
// [SECTION] Rebuilding the program's own windows
// [SECTION] The capture thread
// [SECTION] PlatformCapturer
//
// Threads: `start` and `stop` run on the caller's thread. A running capture
// has a capture thread ("orvelle-screen") that owns the X connection, grabs
// pictures and sends them without waiting; it waits for its next tick on the
// stream's condition variable, so a stop wakes it at once.

#include <fmt/format.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shape.h>
#include <xcb/shm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>

#include "orvelle_capture/pixels.hpp"
#include "orvelle_capture/screen.hpp"
#include "orvelle_support/log.hpp"
#include "orvelle_support/saturate.hpp"
#include "orvelle_support/thread.hpp"
#include "x11_connection.hpp"

namespace orvelle_capture {

// [SECTION] Output size and frame rate

namespace screen {

OutputSize output_size(double w, double h, double scale, std::optional<std::uint32_t> max_size) {
    double s = scale >= 1.0 ? scale : 1.0;  // NaN fails the test too
    if (max_size && *max_size != 0)
        s = std::min(s, static_cast<double>(*max_size) / std::max({w, h, 1.0}));
    auto side = [s](double v) {
        const auto px =
            std::max<std::uint32_t>(orvelle_support::saturate_round<std::uint32_t>(v * s), 2);
        return px & ~1u;
    };
    return {side(w), side(h)};
}

std::uint32_t clamp_fps(std::uint32_t fps) {
    return std::clamp<std::uint32_t>(fps, 10, 120);
}

}  // namespace screen

namespace backend_x11 {

using x11::Connection;
using x11::Rect;
using x11::Reply;
using x11::WindowState;

// [SECTION] Error texts, displays, windows and pixel format

namespace {

// The sizes of picture a recording can encode.
constexpr std::int64_t min_side = 16;
constexpr std::int64_t max_side = 16384;

std::string too_small(std::int64_t w, std::int64_t h) {
    return fmt::format("the area to record is too small: {} x {} pixels, the least is {} x {}",
                       std::max<std::int64_t>(w, 0), std::max<std::int64_t>(h, 0), min_side,
                       min_side);
}

std::string no_content(const std::string& why) {
    return fmt::format("No shareable content available: {}", why);
}

// Displays from the RandR monitors, each named as RandR names it (the
// output's name, as "HDMI-1", or the name a monitor was set up with), or the
// whole screen when the server has none to tell. The main display is the one
// at (0, 0): the primary one among several there, else the first.
std::vector<DisplayInfo> displays(Connection& conn) {
    std::vector<DisplayInfo> out;
    std::vector<bool> primary;
    if (conn.extensions().randr) {
        xcb_connection_t* c = conn.get();
        Reply<xcb_randr_get_monitors_reply_t> r(
            xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, conn.root(), 1), nullptr));
        if (r) {
            std::vector<xcb_get_atom_name_cookie_t> names;
            for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem > 0;
                 xcb_randr_monitor_info_next(&it)) {
                const auto& m = *it.data;
                out.push_back({"", double(m.x), double(m.y), double(m.width), double(m.height),
                               m.name, false});
                primary.push_back(m.primary != 0);
                names.push_back(xcb_get_atom_name(c, m.name));
            }
            for (std::size_t i = 0; i < names.size(); ++i) {
                Reply<xcb_get_atom_name_reply_t> name(
                    xcb_get_atom_name_reply(c, names[i], nullptr));
                if (name)
                    out[i].name.assign(xcb_get_atom_name_name(name.get()),
                                       std::size_t(xcb_get_atom_name_name_length(name.get())));
            }
        }
    }
    if (out.empty()) {
        const auto& s = conn.screen();
        out.push_back(
            {"", 0.0, 0.0, double(s.width_in_pixels), double(s.height_in_pixels), 0, false});
        primary.push_back(false);
    }
    std::optional<std::size_t> main;
    for (std::size_t i = 0; i < out.size(); ++i)
        if (out[i].x == 0.0 && out[i].y == 0.0 && (!main || (primary[i] && !primary[*main])))
            main = i;
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i].main = main == i;
        if (out[i].name.empty())
            out[i].name = fmt::format("Display {}", i + 1);
    }
    return out;
}

bool normal_or_dialog(Connection& conn, xcb_window_t w) {
    const auto& a = conn.atoms();
    auto types = conn.property32(w, a.net_wm_window_type, XCB_ATOM_ATOM);
    if (!types)
        return true;  // no type: a normal (or, when transient, a dialog) window
    return std::ranges::any_of(*types, [&](std::uint32_t t) {
        return t == a.net_wm_window_type_normal || t == a.net_wm_window_type_dialog;
    });
}

std::string title(Connection& conn, xcb_window_t w) {
    if (auto t = conn.property_text(w, conn.atoms().net_wm_name, conn.atoms().utf8_string))
        return *t;
    return conn.property_text(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING).value_or("");
}

// WM_CLASS holds "instance\0class\0": the class names the application.
std::string application(Connection& conn, xcb_window_t w) {
    auto v = conn.property_text(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
    if (!v)
        return "";
    const std::string instance(v->c_str());
    const std::string klass = instance.size() + 1 < v->size() ? v->substr(instance.size() + 1) : "";
    const std::string name(klass.c_str());
    return name.empty() ? instance : name;
}

// Whether the server's pictures are 32-bit pixels, blue byte first.
bool bgra_pixels(const Connection& conn) {
    const xcb_setup_t* setup = xcb_get_setup(conn.get());
    if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST)
        return false;
    const std::uint8_t depth = conn.screen().root_depth;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem > 0; xcb_format_next(&it))
        if (it.data->depth == depth)
            return it.data->bits_per_pixel == 32 && (depth == 24 || depth == 32);
    return false;
}

// [SECTION] Shared-memory segments

// Shared-memory segments the server writes pictures into, each private to
// this user (0600) and marked for removal as soon as the server has attached
// it, so nothing outlives the process. A segment is lent with the picture it
// holds when the consumer asks for that (CaptureRequest::lend) and comes back
// when the consumer lets go of it, on whatever thread; only the capture
// thread makes, attaches and detaches segments, and the X connection is
// never used after `close`.
class Segments {
  public:
    struct Segment {
        xcb_shm_seg_t id = 0;
        std::uint8_t* data = nullptr;
        std::size_t size = 0;
    };
    // What `take` found.
    struct Taken {
        std::optional<Segment> segment;
        bool busy = false;  // every segment allowed is lent
    };

    explicit Segments(xcb_connection_t* c) : state_(std::make_shared<State>()) { state_->c = c; }
    ~Segments() { close(); }
    Segments(const Segments&) = delete;
    Segments& operator=(const Segments&) = delete;

    // An idle segment of at least `bytes`, else a new one while fewer than
    // `most` exist; none when all are lent (`busy`) or when the server
    // shares no memory with us.
    Taken take(std::size_t bytes, std::size_t most) {
        {
            std::lock_guard lock(state_->mutex);
            auto& idle = state_->idle;
            for (auto it = idle.begin(); it != idle.end(); ++it) {
                if (it->size >= bytes) {
                    const Segment found = *it;
                    idle.erase(it);
                    return {found, false};
                }
            }
            // A smaller idle one (the picture grew) makes room for a new one.
            if (!idle.empty()) {
                detach(idle.back());
                idle.pop_back();
                --state_->count;
            }
            if (state_->count >= most)
                return {std::nullopt, true};
            ++state_->count;
        }
        auto made = make(bytes);
        if (!made) {
            std::lock_guard lock(state_->mutex);
            --state_->count;
        }
        return {made, false};
    }

    // Makes idle segments of `bytes` until `count` exist, every page
    // written; false when none can be shared.
    bool prepare(std::size_t count, std::size_t bytes) {
        std::vector<Segment> made;
        while (true) {
            {
                std::lock_guard lock(state_->mutex);
                if (state_->count + made.size() >= count)
                    break;
            }
            auto segment = make(bytes);
            if (!segment)
                break;
            made.push_back(*segment);
        }
        std::lock_guard lock(state_->mutex);
        state_->count += made.size();
        state_->idle.insert(state_->idle.end(), made.begin(), made.end());
        return state_->count > 0;
    }

    // Back to the idle ones, by the capture thread.
    void put(const Segment& segment) {
        std::lock_guard lock(state_->mutex);
        state_->idle.push_back(segment);
    }

    // The keeper of a lent segment: the segment comes back when the last
    // copy of the keeper ends.
    std::shared_ptr<const void> lend(const Segment& segment) {
        return std::shared_ptr<const void>(segment.data, [state = state_, segment](const void*) {
            std::lock_guard lock(state->mutex);
            if (state->closed) {
                // The connection is gone, and the server's side with it.
                shmdt(segment.data);
                --state->count;
            } else {
                state->idle.push_back(segment);
            }
        });
    }

    // Detaches the idle segments; lent ones are let go of when they come
    // back. Called before the connection closes.
    void close() {
        std::lock_guard lock(state_->mutex);
        if (state_->closed)
            return;
        for (const Segment& segment : state_->idle)
            detach(segment);
        state_->count -= state_->idle.size();
        state_->idle.clear();
        state_->closed = true;
    }

  private:
    struct State {
        std::mutex mutex;
        xcb_connection_t* c = nullptr;
        std::vector<Segment> idle;  // guarded by mutex
        std::size_t count = 0;      // segments made and not yet let go of; guarded by mutex
        bool closed = false;        // guarded by mutex
    };

    // A new attached segment of `bytes`, every page written now: the first
    // grab into it would otherwise fault it in page by page.
    std::optional<Segment> make(std::size_t bytes) const {
        xcb_connection_t* c = state_->c;
        const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id < 0)
            return std::nullopt;
        void* data = shmat(id, nullptr, 0);
        if (data == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return std::nullopt;
        }
        const xcb_shm_seg_t seg = xcb_generate_id(c);
        xcb_generic_error_t* err =
            xcb_request_check(c, xcb_shm_attach_checked(c, seg, static_cast<std::uint32_t>(id), 0));
        shmctl(id, IPC_RMID, nullptr);  // the segment lives on while attached
        if (err) {
            std::free(err);
            shmdt(data);
            return std::nullopt;
        }
        std::memset(data, 0, bytes);
        return Segment{seg, static_cast<std::uint8_t*>(data), bytes};
    }

    void detach(const Segment& segment) const {
        xcb_shm_detach(state_->c, segment.id);
        shmdt(segment.data);
    }

    std::shared_ptr<State> state_;
};

}  // namespace

// [SECTION] Listing sources

std::expected<Sources, std::string> list_sources() {
    auto conn = Connection::open();
    if (!conn)
        return std::unexpected(no_content(conn.error()));
    Connection& x = **conn;
    Sources out;
    out.displays = displays(x);

    const auto self = static_cast<std::uint32_t>(getpid());
    const auto ids = x.client_windows();
    const auto states = x.window_states(ids);
    for (std::size_t i = states.size(); i-- > 0;) {  // front-most first
        const auto& s = states[i];
        if (!s || !s->viewable || s->override_redirect || s->input_only)
            continue;
        if (s->frame.w < 120 || s->frame.h < 80 || !normal_or_dialog(x, s->id))
            continue;
        const auto pid = x.owner_pid(s->id);
        if (!pid || *pid == self)
            continue;
        out.windows.push_back({title(x, s->id), application(x, s->id), double(s->frame.x),
                               double(s->frame.y), double(s->frame.w), double(s->frame.h), s->id});
    }
    return out;
}

// [SECTION] The stream and opening it

class PlatformCapturer::Stream {
  public:
    Stream(std::unique_ptr<Connection> conn, SharedStartClock clock, EventSender sender)
        : conn_(std::move(conn)),
          segments_(conn_->get()),
          clock_(std::move(clock)),
          sender_(std::move(sender)) {}

    ~Stream() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

    std::expected<CaptureInfo, std::string> open(const CaptureRequest& request);

  private:
    void run();
    void capture_loop();
    bool take_damage();
    // Grabs `r` of `drawable` (4 bytes a pixel, r.w * 4 a row) into a
    // shared segment (kept in `used`, to be lent or put back) or, without
    // shared memory, into `plain_`; null when the server refuses or every
    // segment is lent.
    const std::uint8_t* grab(xcb_drawable_t drawable, const Rect& r,
                             std::optional<Segments::Segment>& used);
    // The picture of this tick and the rectangle it shows, or null.
    const std::uint8_t* grab_target(Rect& got, std::optional<Segments::Segment>& used);
    // Whether the program's own windows are rebuilt from what lies beneath
    // them: only where a compositing manager runs (asked at most once a
    // second), which keeps a picture of every top-level window. Without one
    // nothing lies beneath to read, and they are recorded as they stand.
    bool rebuilding();
    void patch_own_windows(std::uint8_t* pixels, const Rect& at);
    // Lists the windows again and what ours cover of `at`, and watches the
    // windows beneath those parts for changes.
    void list_beneath(const Rect& at);
    // Reads what lies beneath our windows into `pixels` (showing `at`) and
    // keeps it; `colour` is the bare screen's, used where no desktop
    // picture is published.
    void read_beneath(std::uint8_t* pixels, const Rect& at, std::optional<std::uint32_t> colour);
    // Stops watching windows and forgets what was read.
    void forget_beneath();
    // The desktop picture a background setter published (_XROOTPMAP_ID, else
    // ESETROOT_PMAP_ID), when it is a picture of the screen's depth.
    std::optional<xcb_pixmap_t> desktop_picture();
    // The colour the screen shows where no window stands (the background a
    // compositing manager paints when no picture is published), looked for
    // around the parts to rebuild and at the screen's corners; none when
    // windows cover every such place. Kept for a second.
    std::optional<std::uint32_t> bare_colour(std::span<const std::vector<Rect>> shown,
                                             std::span<const Rect> parts,
                                             const std::uint8_t* pixels, const Rect& at);
    std::vector<std::uint8_t> picture(const std::uint8_t* pixels, const Rect& got) const;

    std::unique_ptr<Connection> conn_;
    Segments segments_;
    bool use_shm_ = false;
    bool lend_ = false;                   // pictures are lent in their segments where they can be
    Reply<xcb_get_image_reply_t> plain_;  // the last grab without shared memory
    SharedStartClock clock_;
    EventSender sender_;

    CaptureTarget::Kind kind_ = CaptureTarget::Kind::Display;
    xcb_window_t window_ = 0;  // Window: the captured window
    Rect area_;                // Display, Region: the captured rectangle in root pixels
    Rect on_screen_;           // the same, bounded to the screen
    screen::OutputSize out_;   // delivered size
    bool composite_ = false;   // the server names window pictures (Display, Region)
    bool rebuild_ = false;     // a compositing manager ran when last asked
    std::chrono::steady_clock::time_point rebuild_asked_{};
    xcb_pixmap_t pixmap_checked_ = 0;    // the last published picture looked at
    bool pixmap_usable_ = false;         // and whether it has the screen's depth
    std::optional<std::uint32_t> bare_;  // bare_colour's answer
    std::chrono::steady_clock::time_point bare_at_{};
    std::uint32_t damage_ = 0;  // 0: no DAMAGE, grab every tick
    // What rebuilding our windows reads from, kept between ticks: the
    // windows and parts are listed again only when the root's children
    // change (their structure, shape or the desktop picture's property), and
    // at least once a second; the pixels beneath are read again only when a
    // window beneath them reports a change.
    struct Beneath {
        bool listed = false;             // the fields below hold
        std::vector<WindowState> shown;  // viewable top-levels, bottom to top
        std::vector<bool> mine;
        std::vector<std::vector<Rect>> shapes;
        std::vector<Rect> parts;  // what our windows cover of the target
        std::optional<xcb_pixmap_t> desktop;
        std::chrono::steady_clock::time_point listed_at{};
        bool read = false;                    // `pixels` holds the parts as last rebuilt
        std::optional<std::uint32_t> colour;  // the bare colour they were filled with
        std::vector<std::uint8_t> pixels;     // the parts' pixels, one after another
    };
    Beneath beneath_;
    std::unordered_map<xcb_window_t, std::uint32_t> watched_;  // DAMAGE on windows beneath
    bool beneath_changed_ = true;  // a watched window reported a change since the last read
    std::chrono::nanoseconds period_{};
    std::size_t waiting_ = kCaptureQueueCapacity;  // pictures let wait in the queue
    // The delivered pictures' storage, given back by the consumer; a few
    // idle ones are kept (the queue bounds those in use).
    std::shared_ptr<PictureBuffers> buffers_ = std::make_shared<PictureBuffers>(4);

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;  // guarded by mutex_
    std::thread thread_;
};

std::expected<CaptureInfo, std::string> PlatformCapturer::Stream::open(
    const CaptureRequest& request) {
    Connection& x = *conn_;
    xcb_connection_t* c = x.get();
    if (!bgra_pixels(x))
        return std::unexpected("the X display's pixels are not 32-bit BGRA");
    const auto& ext = x.extensions();
    CaptureInfo info;
    kind_ = request.target.kind;
    switch (kind_) {
        case CaptureTarget::Kind::Camera:
            return std::unexpected("the camera is recorded by the camera capturer");
        case CaptureTarget::Kind::Display:
        case CaptureTarget::Kind::Region: {
            const auto all = displays(x);
            const auto& want = request.target.display_id;
            auto d = want ? std::ranges::find(all, *want, &DisplayInfo::id) : all.begin();
            if (d == all.end())
                return std::unexpected("display not found");
            info.display_id = d->id;
            PointRect r{d->x, d->y, d->w, d->h};
            if (kind_ == CaptureTarget::Kind::Region) {
                r = request.target.rect;
                if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.w) ||
                    !std::isfinite(r.h))
                    return std::unexpected("the area to record is not a finite rectangle");
            }
            using orvelle_support::saturate_round;
            area_ = {saturate_round<std::int32_t>(r.x), saturate_round<std::int32_t>(r.y),
                     saturate_round<std::int32_t>(r.w), saturate_round<std::int32_t>(r.h)};
            if (area_.w < min_side || area_.h < min_side)
                return std::unexpected(too_small(area_.w, area_.h));
            const Rect screen{0, 0, x.screen().width_in_pixels, x.screen().height_in_pixels};
            on_screen_ = x11::intersect(area_, screen);
            if (on_screen_.empty())
                return std::unexpected("the area lies outside the screen");
            // Only the part on the screen is recorded: an area reaching far
            // beyond it would otherwise cost a picture of its whole size.
            area_ = on_screen_;
            info.x = area_.x;
            info.y = area_.y;
            info.w = area_.w;
            info.h = area_.h;
            // Where a compositing manager runs, every top-level window has a
            // picture of its own that the server keeps: what lies beneath our
            // windows can be read from those.
            composite_ = ext.composite;
            if (composite_) {
                // The windows' comings, goings, moves and restacking, and a
                // new desktop picture, mark the rebuild's listing stale.
                const std::uint32_t mask =
                    XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
                xcb_change_window_attributes(c, x.root(), XCB_CW_EVENT_MASK, &mask);
            }
            if (!rebuilding())
                orvelle_support::log_at(orvelle_support::LogLevel::Info,
                                        "no compositing manager runs: the program's own windows "
                                        "are recorded as they stand");
            break;
        }
        case CaptureTarget::Kind::Window: {
            window_ = request.target.window_id;
            const xcb_window_t id = window_;
            const auto state = window_ == x.root() ? std::nullopt : x.window_states({&id, 1})[0];
            if (!state)
                return std::unexpected("window not found");
            if (!ext.composite)
                return std::unexpected("window capture needs the X server's Composite extension");
            xcb_generic_error_t* err =
                xcb_request_check(c, xcb_composite_redirect_window_checked(
                                         c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
            if (err) {
                std::free(err);
                return std::unexpected("window not found");
            }
            info.x = state->frame.x;
            info.y = state->frame.y;
            info.w = state->frame.w;
            info.h = state->frame.h;
            area_ = on_screen_ = state->frame;
            break;
        }
    }
    out_ = screen::output_size(info.w, info.h, 1.0, request.max_size);
    if (out_.width < min_side || out_.height < min_side)
        return std::unexpected(too_small(out_.width, out_.height));
    if (out_.width > max_side || out_.height > max_side)
        return std::unexpected(
            fmt::format("the area to record is too large: {} x {} pixels, the most is {} x {}",
                        out_.width, out_.height, max_side, max_side));
    info.width = out_.width;
    info.height = out_.height;
    waiting_ = pictures_waiting(std::size_t{out_.width} * out_.height * 4);
    period_ = std::chrono::nanoseconds(1'000'000'000 / screen::clamp_fps(request.fps));

    lend_ = request.lend;
    // The pictures in flight while the consumer keeps up: one being written
    // and one being read. More are made only while it is behind (making them
    // all now would raise the recording's peak memory for the whole run).
    // Lent pictures are the segments themselves; copies need one segment
    // and picture buffers.
    const std::size_t grabbed = std::size_t(on_screen_.w) * on_screen_.h * 4;
    use_shm_ = ext.shm && segments_.prepare(lend_ ? 2 : 1, grabbed);
    if (!lend_ || !use_shm_)
        buffers_->prepare(2, std::size_t{out_.width} * out_.height * 4);
    if (ext.damage) {
        damage_ = xcb_generate_id(c);
        xcb_damage_create(c, damage_, kind_ == CaptureTarget::Kind::Window ? window_ : x.root(),
                          XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        // The server reports a new damage object's window as damaged whole.
        // A round trip queues that report before the first tick, which takes
        // it with its own grab; read late, it would bring a second picture
        // of an unchanged screen.
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
    xcb_flush(c);

    thread_ = orvelle_support::spawn_named("orvelle-screen", &Stream::run, this);
    return info;
}

// [SECTION] Grabbing pictures

// Reads the server's reports; true when something changed since the last
// grab (always true without DAMAGE). A change reported by a window beneath
// ours counts too, though the screen may not show it, and a window listed
// or moved marks the rebuild's listing stale.
bool PlatformCapturer::Stream::take_damage() {
    const auto& ext = conn_->extensions();
    const auto& atoms = conn_->atoms();
    bool changed = damage_ == 0;
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_->get())) {
        const auto type = std::uint8_t(ev->response_type & 0x7f);
        if (ext.damage && type == ext.damage_event_base + XCB_DAMAGE_NOTIFY) {
            if (reinterpret_cast<const xcb_damage_notify_event_t*>(ev)->damage != damage_)
                beneath_changed_ = true;
            changed = true;
        } else if (type == XCB_CREATE_NOTIFY || type == XCB_DESTROY_NOTIFY ||
                   type == XCB_MAP_NOTIFY || type == XCB_UNMAP_NOTIFY ||
                   type == XCB_CONFIGURE_NOTIFY || type == XCB_REPARENT_NOTIFY ||
                   type == XCB_CIRCULATE_NOTIFY || type == XCB_GRAVITY_NOTIFY ||
                   (ext.shape && type == ext.shape_event_base + XCB_SHAPE_NOTIFY)) {
            beneath_.listed = false;
        } else if (type == XCB_PROPERTY_NOTIFY) {
            const auto atom = reinterpret_cast<const xcb_property_notify_event_t*>(ev)->atom;
            if (atom == atoms.xrootpmap_id || atom == atoms.esetroot_pmap_id)
                beneath_.listed = false;
        }
        std::free(ev);
    }
    if (changed && damage_ != 0)  // re-arm before grabbing, so later changes are reported
        xcb_damage_subtract(conn_->get(), damage_, XCB_NONE, XCB_NONE);
    return changed;
}

const std::uint8_t* PlatformCapturer::Stream::grab(xcb_drawable_t drawable, const Rect& r,
                                                   std::optional<Segments::Segment>& used) {
    xcb_connection_t* c = conn_->get();
    const std::size_t bytes = std::size_t(r.w) * r.h * 4;
    const auto x = std::int16_t(r.x), y = std::int16_t(r.y);
    const auto w = std::uint16_t(r.w), h = std::uint16_t(r.h);
    if (use_shm_) {
        // Every segment the consumer may hold, one being written and one
        // being read: a consumer further behind loses this tick.
        auto taken = segments_.take(bytes, waiting_ + 2);
        if (taken.busy)
            return nullptr;
        if (taken.segment) {
            used = taken.segment;
            Reply<xcb_shm_get_image_reply_t> reply(
                xcb_shm_get_image_reply(c,
                                        xcb_shm_get_image(c, drawable, x, y, w, h, ~0u,
                                                          XCB_IMAGE_FORMAT_Z_PIXMAP, used->id, 0),
                                        nullptr));
            return reply && reply->size >= bytes ? used->data : nullptr;
        }
    }
    plain_.reset(xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, w, h, ~0u), nullptr));
    if (!plain_ || std::size_t(xcb_get_image_data_length(plain_.get())) < bytes)
        return nullptr;
    return xcb_get_image_data(plain_.get());
}

const std::uint8_t* PlatformCapturer::Stream::grab_target(Rect& got,
                                                          std::optional<Segments::Segment>& used) {
    xcb_connection_t* c = conn_->get();
    if (kind_ != CaptureTarget::Kind::Window) {
        auto* pixels = const_cast<std::uint8_t*>(grab(conn_->root(), on_screen_, used));
        if (!pixels)
            return nullptr;
        patch_own_windows(pixels, on_screen_);
        got = on_screen_;
        return pixels;
    }
    // The window's own picture: whole even when covered; its size may have
    // changed since start.
    Reply<xcb_get_geometry_reply_t> g(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, window_), nullptr));
    if (!g || g->width == 0 || g->height == 0)
        return nullptr;
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    xcb_generic_error_t* err =
        xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, window_, pixmap));
    if (err) {  // unmapped or gone
        std::free(err);
        return nullptr;
    }
    got = {g->border_width, g->border_width, g->width, g->height};
    const std::uint8_t* pixels = grab(pixmap, got, used);
    xcb_free_pixmap(c, pixmap);
    return pixels;
}

bool PlatformCapturer::Stream::rebuilding() {
    const auto now = std::chrono::steady_clock::now();
    if (composite_ && now - rebuild_asked_ >= std::chrono::seconds(1)) {
        rebuild_ = conn_->compositor_running();
        rebuild_asked_ = now;
    }
    return composite_ && rebuild_;
}

// [SECTION] Rebuilding the program's own windows

namespace {

// Copies an image of `part` (4 bytes a pixel, packed rows) into `pixels`,
// which shows `at`.
void place(const std::uint8_t* image, const Rect& part, std::uint8_t* pixels, const Rect& at) {
    for (std::int32_t row = 0; row < part.h; ++row)
        std::memcpy(
            pixels + (std::size_t(part.y - at.y + row) * at.w + std::size_t(part.x - at.x)) * 4,
            image + std::size_t(row) * part.w * 4, std::size_t(part.w) * 4);
}

void fill(std::uint32_t colour, const Rect& part, std::uint8_t* pixels, const Rect& at) {
    for (std::int32_t row = 0; row < part.h; ++row) {
        std::uint8_t* line =
            pixels + (std::size_t(part.y - at.y + row) * at.w + std::size_t(part.x - at.x)) * 4;
        for (std::int32_t i = 0; i < part.w; ++i)
            std::memcpy(line + std::size_t(i) * 4, &colour, 4);
    }
}

bool inside(const Rect& r, std::int32_t x, std::int32_t y) {
    return x >= r.x && y >= r.y && x < r.x + r.w && y < r.y + r.h;
}

// Pieces of drawables asked for at once and placed in the order asked, so a
// rebuild costs one round trip to the server however many pieces it reads.
class Pieces {
  public:
    explicit Pieces(xcb_connection_t* c) : c_(c) {}
    // `piece` (root pixels) read from `d` at `piece` less `origin`.
    void ask(xcb_drawable_t d, std::int32_t origin_x, std::int32_t origin_y, const Rect& piece) {
        asked_.push_back(
            {xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, d, std::int16_t(piece.x - origin_x),
                           std::int16_t(piece.y - origin_y), std::uint16_t(piece.w),
                           std::uint16_t(piece.h), ~0u),
             piece});
    }
    // Places every answer (a piece the server refused keeps what is there).
    void place_all(std::uint8_t* pixels, const Rect& at) {
        for (const auto& [cookie, piece] : asked_) {
            Reply<xcb_get_image_reply_t> r(xcb_get_image_reply(c_, cookie, nullptr));
            if (r && std::size_t(xcb_get_image_data_length(r.get())) ==
                         std::size_t(piece.w) * piece.h * 4)
                place(xcb_get_image_data(r.get()), piece, pixels, at);
        }
        asked_.clear();
    }

  private:
    xcb_connection_t* c_;
    std::vector<std::pair<xcb_get_image_cookie_t, Rect>> asked_;
};

}  // namespace

void PlatformCapturer::Stream::patch_own_windows(std::uint8_t* pixels, const Rect& at) {
    if (!rebuilding()) {
        if (beneath_.listed)
            forget_beneath();
        return;
    }
    if (!beneath_.listed ||
        std::chrono::steady_clock::now() - beneath_.listed_at >= std::chrono::seconds(1))
        list_beneath(at);
    Beneath& b = beneath_;
    if (b.parts.empty())
        return;
    // Where neither a published picture nor a bare place of the screen
    // tells the desktop, our windows' own pixels stay beneath the others.
    const std::optional<std::uint32_t> colour =
        b.desktop ? std::nullopt : bare_colour(b.shapes, b.parts, pixels, at);
    if (!b.read || beneath_changed_ || colour != b.colour) {
        read_beneath(pixels, at, colour);
        return;
    }
    // Nothing beneath changed: what was read last is put back.
    std::size_t offset = 0;
    for (const Rect& part : b.parts) {
        place(b.pixels.data() + offset, part, pixels, at);
        offset += std::size_t(part.w) * part.h * 4;
    }
}

void PlatformCapturer::Stream::list_beneath(const Rect& at) {
    Connection& x = *conn_;
    xcb_connection_t* c = x.get();
    Beneath& b = beneath_;
    const std::vector<Rect> old_parts = std::move(b.parts);
    std::vector<std::pair<xcb_window_t, Rect>> old_windows;
    for (const WindowState& w : b.shown)
        old_windows.emplace_back(w.id, w.outer());
    const auto old_desktop = b.desktop;

    const auto tops = x.top_levels();
    x.forget_except(tops);
    const auto states = x.window_states(tops);
    b.shown.clear();
    b.mine.clear();
    b.shapes.clear();
    b.parts.clear();
    for (std::size_t i = 0; i < tops.size(); ++i) {
        if (!states[i] || !states[i]->viewable || states[i]->input_only)
            continue;
        b.shown.push_back(*states[i]);
        b.mine.push_back(x.ours(tops[i]));
    }
    if (std::ranges::any_of(b.mine, [](bool m) { return m; })) {
        b.shapes = x.bounding_shapes(b.shown);
        // Only what our windows cover: a frame drawn around the display is
        // its outline and badge, not the display inside it.
        for (std::size_t i = 0; i < b.shown.size(); ++i)
            if (b.mine[i])
                for (const Rect& r : b.shapes[i])
                    if (const Rect part = x11::intersect(r, at); !part.empty())
                        b.parts.push_back(part);
    }
    b.desktop = b.parts.empty() ? std::nullopt : desktop_picture();
    b.listed = true;
    b.listed_at = std::chrono::steady_clock::now();

    // Watch every other window that lies beneath a part; a shape change of
    // any shown window is reported too.
    std::unordered_map<xcb_window_t, std::uint32_t> watched;
    for (std::size_t i = 0; i < b.shown.size(); ++i) {
        const xcb_window_t id = b.shown[i].id;
        if (x.extensions().shape)
            xcb_shape_select_input(c, id, 1);
        if (b.mine[i] || !x.extensions().damage ||
            std::ranges::none_of(b.parts, [&](const Rect& part) {
                return !x11::intersect(b.shown[i].outer(), part).empty();
            }))
            continue;
        if (auto found = watched_.extract(id)) {
            watched.insert(std::move(found));
        } else {
            const std::uint32_t d = xcb_generate_id(c);
            xcb_damage_create(c, d, id, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
            watched.emplace(id, d);
            beneath_changed_ = true;
        }
    }
    // A window that went took its watch with it; the server answers the
    // others' end with nothing, a gone one's with an error the event loop
    // drops.
    for (const auto& [id, d] : watched_)
        xcb_damage_destroy(c, d);
    watched_ = std::move(watched);

    std::vector<std::pair<xcb_window_t, Rect>> windows;
    for (const WindowState& w : b.shown)
        windows.emplace_back(w.id, w.outer());
    b.read = b.read && b.parts == old_parts && windows == old_windows && b.desktop == old_desktop;
}

void PlatformCapturer::Stream::read_beneath(std::uint8_t* pixels, const Rect& at,
                                            std::optional<std::uint32_t> colour) {
    Beneath& b = beneath_;
    xcb_connection_t* c = conn_->get();
    // The watches are re-armed before the reads, so that a change made
    // after them is reported.
    for (const auto& [id, d] : watched_)
        xcb_damage_subtract(c, d, XCB_NONE, XCB_NONE);
    beneath_changed_ = false;
    Pieces pieces(c);
    // The desktop beneath everything.
    if (b.desktop) {
        for (const Rect& part : b.parts)
            pieces.ask(*b.desktop, 0, 0, part);
    } else if (colour) {
        for (const Rect& part : b.parts)
            fill(*colour, part, pixels, at);
    }
    // Then every other window from the bottom up, from its own picture.
    std::vector<xcb_pixmap_t> named;
    for (std::size_t i = 0; i < b.shown.size(); ++i) {
        if (b.mine[i])
            continue;
        const Rect outer = b.shown[i].outer();
        xcb_pixmap_t pixmap = 0;
        for (const Rect& part : b.parts) {
            const Rect piece = x11::intersect(outer, part);
            if (piece.empty())
                continue;
            if (pixmap == 0) {
                // A window no manager redirects has none: the server answers
                // with errors, which the event queue swallows, and the
                // pieces read from it keep what lies below.
                pixmap = xcb_generate_id(c);
                xcb_composite_name_window_pixmap(c, b.shown[i].id, pixmap);
                named.push_back(pixmap);
            }
            pieces.ask(pixmap, outer.x, outer.y, piece);
        }
    }
    pieces.place_all(pixels, at);
    for (const xcb_pixmap_t pixmap : named)
        xcb_free_pixmap(c, pixmap);

    // Kept for the ticks until something beneath changes.
    std::size_t bytes = 0;
    for (const Rect& part : b.parts)
        bytes += std::size_t(part.w) * part.h * 4;
    b.pixels.resize(bytes);
    std::size_t offset = 0;
    for (const Rect& part : b.parts) {
        const std::size_t row = std::size_t(part.w) * 4;
        for (std::int32_t y = 0; y < part.h; ++y)
            std::memcpy(
                b.pixels.data() + offset + std::size_t(y) * row,
                pixels + (std::size_t(part.y - at.y + y) * at.w + std::size_t(part.x - at.x)) * 4,
                row);
        offset += row * part.h;
    }
    b.colour = colour;
    b.read = true;
}

void PlatformCapturer::Stream::forget_beneath() {
    for (const auto& [id, d] : watched_)
        xcb_damage_destroy(conn_->get(), d);
    watched_.clear();
    beneath_ = Beneath{};
    beneath_changed_ = true;
}

std::optional<xcb_pixmap_t> PlatformCapturer::Stream::desktop_picture() {
    Connection& x = *conn_;
    std::optional<xcb_pixmap_t> found;
    for (const xcb_atom_t name : {x.atoms().xrootpmap_id, x.atoms().esetroot_pmap_id}) {
        auto value = x.property32(x.root(), name, XCB_ATOM_PIXMAP);
        if (value && !value->empty() && value->front() != 0) {
            found = value->front();
            break;
        }
    }
    if (!found)
        return std::nullopt;
    if (*found != pixmap_checked_) {
        // A setter may publish a picture of another depth, or one already
        // freed: such a picture is not read.
        Reply<xcb_get_geometry_reply_t> g(
            xcb_get_geometry_reply(x.get(), xcb_get_geometry(x.get(), *found), nullptr));
        pixmap_checked_ = *found;
        pixmap_usable_ = g && g->depth == x.screen().root_depth;
    }
    return pixmap_usable_ ? found : std::nullopt;
}

std::optional<std::uint32_t> PlatformCapturer::Stream::bare_colour(
    std::span<const std::vector<Rect>> shown, std::span<const Rect> parts,
    const std::uint8_t* pixels, const Rect& at) {
    const auto now = std::chrono::steady_clock::now();
    if (now - bare_at_ < std::chrono::seconds(1))
        return bare_;
    bare_at_ = now;
    bare_.reset();
    const std::int32_t w = conn_->screen().width_in_pixels, h = conn_->screen().height_in_pixels;
    std::vector<std::pair<std::int32_t, std::int32_t>> places;
    for (const Rect& p : parts) {
        places.emplace_back(p.x - 1, p.y + p.h / 2);
        places.emplace_back(p.x + p.w, p.y + p.h / 2);
        places.emplace_back(p.x + p.w / 2, p.y - 1);
        places.emplace_back(p.x + p.w / 2, p.y + p.h);
    }
    places.insert(places.end(), {{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}});
    for (const auto& [px, py] : places) {
        if (px < 0 || py < 0 || px >= w || py >= h)
            continue;
        const bool covered = std::ranges::any_of(shown, [&](const std::vector<Rect>& shape) {
            return std::ranges::any_of(shape, [&](const Rect& r) { return inside(r, px, py); });
        });
        if (covered)
            continue;
        std::uint32_t colour = 0;
        if (inside(at, px, py)) {
            std::memcpy(&colour,
                        pixels + (std::size_t(py - at.y) * at.w + std::size_t(px - at.x)) * 4, 4);
        } else {
            xcb_connection_t* c = conn_->get();
            Reply<xcb_get_image_reply_t> r(
                xcb_get_image_reply(c,
                                    xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, conn_->root(),
                                                  std::int16_t(px), std::int16_t(py), 1, 1, ~0u),
                                    nullptr));
            if (!r || xcb_get_image_data_length(r.get()) < 4)
                continue;
            std::memcpy(&colour, xcb_get_image_data(r.get()), 4);
        }
        bare_ = colour;
        break;
    }
    return bare_;
}

// [SECTION] The capture thread

std::vector<std::uint8_t> PlatformCapturer::Stream::picture(const std::uint8_t* pixels,
                                                            const Rect& got) const {
    const auto gw = std::uint32_t(got.w), gh = std::uint32_t(got.h);
    const std::size_t stride = std::size_t(gw) * 4;
    // Same size, or one odd pixel more: the top-left part as it is.
    if (gw >= out_.width && gh >= out_.height && gw - out_.width <= 1 && gh - out_.height <= 1) {
        // Every byte is written: a buffer given back by the consumer serves.
        const std::size_t row = std::size_t(out_.width) * 4;
        std::vector<std::uint8_t> out = buffers_->take(row * out_.height);
        if (stride == row)
            std::memcpy(out.data(), pixels, row * out_.height);
        else
            for (std::uint32_t y = 0; y < out_.height; ++y)
                std::memcpy(out.data() + y * row, pixels + y * stride, row);
        return out;
    }
    return pixels::crop_scale({pixels, stride * gh}, stride, {0, 0, gw, gh}, out_.width,
                              out_.height);
}

void PlatformCapturer::Stream::run() {
    try {
        capture_loop();
    } catch (...) {
        // The recording ends as when its window closes, with what it has.
        orvelle_support::log_thread_exception("orvelle-screen");
        (void)sender_.try_send(Event{Event::End{}});
    }
}

void PlatformCapturer::Stream::capture_loop() {
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now();
    bool changed = true;  // the first tick always delivers
    while (true) {
        {
            std::unique_lock lock(mutex_);
            if (wake_.wait_until(lock, next, [&] { return stopping_; }))
                return;
        }
        const auto now = Clock::now();
        while (next <= now)
            next += period_;
        if (conn_->broken()) {
            // The end of the source, not of the recording's data: the worker
            // finishes the file with what came so far.
            orvelle_support::log("screen capture stopped: the connection to the X server was lost");
            (void)sender_.try_send(Event{Event::End{}});
            return;
        }
        changed = take_damage() || changed;
        if (!changed)
            continue;  // nothing new on the screen: no picture this tick
        if (sender_.size() >= waiting_)
            continue;  // the consumer is behind: no grab, no copy, no memory
        const std::uint64_t time_ns = clock_->elapsed_ns();
        Rect got;
        std::optional<Segments::Segment> used;
        const std::uint8_t* pixels = grab_target(got, used);
        if (!pixels) {
            if (used)
                segments_.put(*used);
            continue;  // try again next tick
        }
        changed = false;
        Event::Video video{{}, time_ns, out_.width, out_.height, nullptr};
        // A picture of the delivered width is lent as the server wrote it
        // (an odd last row left out); others are copied or scaled.
        if (lend_ && used && std::uint32_t(got.w) == out_.width &&
            std::uint32_t(got.h) >= out_.height) {
            video.lent = {pixels, std::size_t(out_.width) * out_.height * 4};
            video.lender = segments_.lend(*used);
        } else {
            video.bgra = picture(pixels, got);
            video.home = buffers_;
            if (used)
                segments_.put(*used);
        }
        // A full or closed queue drops the picture; the capture never waits.
        if (auto sent = sender_.try_send(Event{std::move(video)}); !sent)
            std::get<Event::Video>(sent.error().value.value).give_back();
    }
}

// [SECTION] PlatformCapturer

PlatformCapturer::PlatformCapturer() = default;
PlatformCapturer::~PlatformCapturer() {
    stop();
}

std::expected<CaptureInfo, std::string> PlatformCapturer::start(const CaptureRequest& request,
                                                                SharedStartClock clock,
                                                                EventSender sender) {
    if (stream_)
        return std::unexpected("already capturing");
    auto conn = Connection::open();
    if (!conn)
        return std::unexpected(no_content(conn.error()));
    auto stream = std::make_unique<Stream>(std::move(*conn), std::move(clock), std::move(sender));
    auto info = stream->open(request);
    if (!info)
        return std::unexpected(info.error());
    stream_ = std::move(stream);
    return info;
}

void PlatformCapturer::stop() {
    stream_.reset();
}

}  // namespace backend_x11

}  // namespace orvelle_capture
