// The tracker's owner side (start, finish, destruction) and the pointer
// thread "orvelle-input".

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "input_a11y.hpp"
#include "input_shared.hpp"
#include "orvelle_capture/input.hpp"
#include "orvelle_support/log.hpp"
#include "orvelle_support/thread.hpp"
#include "x11_connection.hpp"

namespace orvelle_capture::input {

namespace {

using orvelle_core::input::CursorKind;

constexpr auto kTick = std::chrono::milliseconds(8);
constexpr unsigned kCursorEvery = 4;  // ticks between cursor-shape readings
constexpr unsigned kCaretEvery = 7;   // ticks between caret readings
constexpr auto kCaretAfterKey = std::chrono::seconds(2);

// Cursor names of the common X cursor themes and of the core cursor font
// (as Xcursor names them) for each shape the log knows; any other is the
// arrow.
struct NamedCursor {
    std::string_view name;
    CursorKind kind;
};
constexpr std::array kCursorNames{
    NamedCursor{"xterm", CursorKind::IBeam},
    NamedCursor{"text", CursorKind::IBeam},
    NamedCursor{"ibeam", CursorKind::IBeam},
    NamedCursor{"vertical-text", CursorKind::IBeam},
    NamedCursor{"hand2", CursorKind::Pointer},
    NamedCursor{"hand1", CursorKind::Pointer},
    NamedCursor{"hand", CursorKind::Pointer},
    NamedCursor{"pointer", CursorKind::Pointer},
    NamedCursor{"pointing_hand", CursorKind::Pointer},
    NamedCursor{"crosshair", CursorKind::Crosshair},
    NamedCursor{"cross", CursorKind::Crosshair},
    NamedCursor{"tcross", CursorKind::Crosshair},
    NamedCursor{"openhand", CursorKind::OpenHand},
    NamedCursor{"grab", CursorKind::OpenHand},
    NamedCursor{"closedhand", CursorKind::ClosedHand},
    NamedCursor{"grabbing", CursorKind::ClosedHand},
    NamedCursor{"dnd-move", CursorKind::ClosedHand},
    NamedCursor{"sb_h_double_arrow", CursorKind::ResizeLeftRight},
    NamedCursor{"h_double_arrow", CursorKind::ResizeLeftRight},
    NamedCursor{"ew-resize", CursorKind::ResizeLeftRight},
    NamedCursor{"col-resize", CursorKind::ResizeLeftRight},
    NamedCursor{"size_hor", CursorKind::ResizeLeftRight},
    NamedCursor{"split_h", CursorKind::ResizeLeftRight},
    NamedCursor{"sb_v_double_arrow", CursorKind::ResizeUpDown},
    NamedCursor{"v_double_arrow", CursorKind::ResizeUpDown},
    NamedCursor{"ns-resize", CursorKind::ResizeUpDown},
    NamedCursor{"row-resize", CursorKind::ResizeUpDown},
    NamedCursor{"size_ver", CursorKind::ResizeUpDown},
    NamedCursor{"split_v", CursorKind::ResizeUpDown},
    NamedCursor{"not-allowed", CursorKind::NotAllowed},
    NamedCursor{"crossed_circle", CursorKind::NotAllowed},
    NamedCursor{"forbidden", CursorKind::NotAllowed},
    NamedCursor{"no-drop", CursorKind::NotAllowed},
    NamedCursor{"dnd-no-drop", CursorKind::NotAllowed},
    NamedCursor{"circle", CursorKind::NotAllowed},
};

CursorKind cursor_kind(std::string_view name) {
    for (const auto& c : kCursorNames)
        if (c.name == name)
            return c.kind;
    return CursorKind::Arrow;
}

// The shape of the cursor on the screen, by its XFixes name. The server
// announces each change of the displayed cursor with the new cursor's name;
// the announcements are read every few ticks and the last one counts, so no
// cursor image is copied while the shape stays.
class CursorWatch {
  public:
    // Nothing is watched when the server lacks XFixes 2 (cursor names).
    explicit CursorWatch(Display* d) : d_(d) {
        int error = 0;
        int major = 0;
        int minor = 0;
        if (!XFixesQueryExtension(d, &event_base_, &error) ||
            !XFixesQueryVersion(d, &major, &minor) || major < 2)
            return;
        watching_ = true;
        XFixesSelectCursorInput(d, DefaultRootWindow(d), XFixesDisplayCursorNotifyMask);
        if (XFixesCursorImage* image = XFixesGetCursorImage(d)) {
            kind_ = image->name ? cursor_kind(image->name) : CursorKind::Arrow;
            XFree(image);
        }
    }

    CursorKind refresh() {
        if (!watching_)
            return kind_;
        std::optional<Atom> name;
        while (XPending(d_) > 0) {
            XEvent ev;
            XNextEvent(d_, &ev);
            if (ev.type == event_base_ + XFixesCursorNotify)
                name = reinterpret_cast<const XFixesCursorNotifyEvent&>(ev).cursor_name;
        }
        if (name)
            kind_ = kind_of(*name);
        return kind_;
    }

  private:
    CursorKind kind_of(Atom name) {
        if (name == 0)
            return CursorKind::Arrow;
        for (const auto& [atom, kind] : known_)
            if (atom == name)
                return kind;
        CursorKind kind = CursorKind::Arrow;
        if (char* text = XGetAtomName(d_, name)) {
            kind = cursor_kind(text);
            XFree(text);
        }
        known_.emplace_back(name, kind);
        return kind;
    }

    Display* d_;
    int event_base_ = 0;
    bool watching_ = false;
    CursorKind kind_ = CursorKind::Arrow;
    std::vector<std::pair<Atom, CursorKind>> known_;  // names met so far
};

using DisplayPtr = std::unique_ptr<Display, x11::DisplayCloser>;

double ms_after(Instant origin, Instant t) {
    if (t <= origin)
        return 0.0;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - origin).count();
    return static_cast<double>(ns / 1'000'000'000) * 1000.0 +
           static_cast<double>(ns % 1'000'000'000) / 1e6;
}

}  // namespace

Shared::Shared() : wake_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Shared::~Shared() {
    if (wake_fd >= 0)
        close(wake_fd);
}

void poll_loop(Shared& shared, const FocusOpener& open_focus) {
    // However this thread ends, the keys are not held back for it any more.
    struct Known {
        Shared& s;
        ~Known() { s.mark_focus_known(); }
    } known{shared};
    DisplayPtr display(x11::open_display());
    if (!display)
        return;
    Display* d = display.get();
    const Window root = DefaultRootWindow(d);
    CursorWatch cursor(d);

    std::unique_ptr<FocusLookup> a11y = open_focus();
    if (a11y)
        a11y->pump(shared);
    else
        orvelle_support::log(
            "no accessibility bus: no text carets are recorded, and keys typed into password "
            "fields are not kept out of the input log");
    shared.mark_focus_known();

    bool left_down = false;
    bool right_down = false;
    CursorKind kind = CursorKind::Arrow;
    double last_x = NAN;
    double last_y = NAN;
    for (unsigned tick = 0; !shared.quit.load(std::memory_order_acquire); ++tick) {
        if (x11::display_lost(d)) {
            orvelle_support::log("pointer not recorded further: the X server was lost");
            return;
        }
        const Instant now = std::chrono::steady_clock::now();
        if (a11y)
            a11y->pump(shared);

        Window root_ret = 0;
        Window child = 0;
        int rx = 0;
        int ry = 0;
        int wx = 0;
        int wy = 0;
        unsigned mask = 0;
        if (XQueryPointer(d, root, &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) {
            if (tick % kCursorEvery == 0)
                kind = cursor.refresh();
            const bool left = (mask & Button1Mask) != 0;
            const bool right = (mask & Button3Mask) != 0;
            const double x = rx;
            const double y = ry;
            const auto code = static_cast<std::uint8_t>(kind);
            std::lock_guard lock(shared.mutex);
            auto& b = shared.buffers;
            if (b.samples.empty() || x != last_x || y != last_y || b.samples.back().cursor != code)
                b.samples.push_back({now, x, y, code});
            last_x = x;
            last_y = y;
            // Until button events come (or without XInput 2.1), the buttons
            // are read here; a press and release within one tick is lost.
            const bool from_events = shared.keys_listening.load(std::memory_order_acquire);
            if (left != left_down && !from_events)
                b.clicks.push_back({now, x, y, 0, left});
            if (right != right_down && !from_events)
                b.clicks.push_back({now, x, y, 1, right});
            left_down = left;
            right_down = right;
        }
        shared.pointer_reads.fetch_add(1, std::memory_order_release);

        if (a11y && tick % kCaretEvery == 0) {
            bool typing = false;
            {
                std::lock_guard lock(shared.mutex);
                const auto& keys = shared.buffers.keys;
                typing = !keys.empty() && now - keys.back().t < kCaretAfterKey;
            }
            if (typing)
                if (const auto box = a11y->caret()) {
                    std::lock_guard lock(shared.mutex);
                    shared.buffers.carets.push_back({box->x, box->y, box->w, box->h, now});
                }
        }
        std::this_thread::sleep_for(kTick);
    }
}

InputTracker InputTracker::start() {
    return start([]() -> std::unique_ptr<FocusLookup> { return Accessibility::open(); });
}

bool InputTracker::keys_listening() const {
    return shared_ && shared_->keys_listening.load(std::memory_order_acquire);
}

std::uint64_t InputTracker::pointer_reads() const {
    return shared_ ? shared_->pointer_reads.load(std::memory_order_acquire) : 0;
}

std::uint64_t InputTracker::events_read() const {
    return shared_ ? shared_->events_read.load(std::memory_order_acquire) : 0;
}

InputTracker InputTracker::start(FocusOpener open_focus) {
    InputTracker t;
    t.shared_ = std::make_shared<Shared>();
    // Each thread keeps the shared state alive by its own reference.
    try {
        t.poll_thread_ = orvelle_support::spawn_named(
            "orvelle-input",
            [s = t.shared_, open = std::move(open_focus)] { poll_loop(*s, open); });
    } catch (const std::exception&) {
        // No thread: no pointer data and no focus to wait for; the keys still run.
        t.shared_->mark_focus_known();
    }
    try {
        t.keys_thread_ =
            orvelle_support::spawn_named("orvelle-keys", [s = t.shared_] { key_loop(*s); });
    } catch (const std::exception&) {
    }
    return t;
}

InputTracker::InputTracker(InputTracker&&) noexcept = default;

InputTracker& InputTracker::operator=(InputTracker&& other) noexcept {
    if (this != &other) {
        stop();
        shared_ = std::move(other.shared_);
        poll_thread_ = std::move(other.poll_thread_);
        keys_thread_ = std::move(other.keys_thread_);
    }
    return *this;
}

InputTracker::~InputTracker() {
    stop();
}

void InputTracker::stop() {
    if (!shared_)
        return;
    shared_->quit.store(true, std::memory_order_release);
    if (shared_->wake_fd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = write(shared_->wake_fd, &one, sizeof one);
    }
    for (auto* thread : {&poll_thread_, &keys_thread_}) {
        if (*thread && (*thread)->joinable())
            (*thread)->join();
        thread->reset();
    }
}

orvelle_core::input::InputLog InputTracker::take_new(Instant origin) {
    Buffers fresh;
    if (shared_) {
        std::lock_guard lock(shared_->mutex);
        const Buffers& b = shared_->buffers;
        const auto copy_from = [](const auto& all, std::size_t& given, auto& out) {
            out.assign(all.begin() + static_cast<std::ptrdiff_t>(std::min(given, all.size())),
                       all.end());
            given = all.size();
        };
        copy_from(b.samples, shared_->given_samples, fresh.samples);
        copy_from(b.clicks, shared_->given_clicks, fresh.clicks);
        copy_from(b.keys, shared_->given_keys, fresh.keys);
        copy_from(b.carets, shared_->given_carets, fresh.carets);
    }
    return to_log(std::move(fresh), origin, {});
}

orvelle_core::input::InputLog InputTracker::finish(Instant origin,
                                                   const orvelle_core::project::Rect& bounds) && {
    if (!shared_)
        return to_log({}, origin, bounds);
    stop();
    Buffers taken;
    {
        std::lock_guard lock(shared_->mutex);
        std::swap(taken, shared_->buffers);
    }
    shared_.reset();
    return to_log(std::move(taken), origin, bounds);
}

orvelle_core::input::InputLog to_log(Buffers&& taken, Instant origin,
                                     const orvelle_core::project::Rect& bounds) {
    namespace in = orvelle_core::input;
    in::InputLog log;
    log.bounds = bounds;
    log.moves.reserve(taken.samples.size());
    for (const auto& s : taken.samples)
        log.moves.push_back(
            {ms_after(origin, s.t), s.x, s.y, static_cast<in::CursorKind>(s.cursor)});
    taken.samples = {};
    log.clicks.reserve(taken.clicks.size());
    for (const auto& c : taken.clicks)
        log.clicks.push_back({ms_after(origin, c.t), c.x, c.y,
                              c.button == 0 ? in::Button::Left : in::Button::Right, c.down});
    log.keys.reserve(taken.keys.size());
    for (auto& k : taken.keys)
        log.keys.push_back(
            {ms_after(origin, k.t), std::to_string(k.code), true, k.mods, std::move(k.label)});
    log.carets.reserve(taken.carets.size());
    for (const auto& c : taken.carets)
        log.carets.push_back({ms_after(origin, c.t), c.x, c.y, c.w, c.h});
    return log;
}

}  // namespace orvelle_capture::input
