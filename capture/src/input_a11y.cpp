// AT-SPI for the tracker: focus changes arrive as events on the accessibility
// bus and are handled on "orvelle-input" (through a main context of its own);
// caret and box queries are synchronous calls with a short timeout.
//
// libatspi keeps process-wide state: it is initialised once, on its own main
// context, and only one tracker at a time uses it (the others record no
// carets).

#include "input_a11y.hpp"

#include <atspi/atspi.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>

namespace orvelle_capture::input {

namespace {

// Limits of a focused object's box that stands in for a caret.
constexpr double kMaxBoxHeight = 420.0;
constexpr double kMaxBoxWidth = 1100.0;
constexpr double kMaxCaretWidth = 3.0;
// Calls to applications give up after this long, so a hung one cannot stall
// the pointer thread for long.
constexpr int kCallTimeoutMs = 250;
// While no object is known to have the focus, it is looked up this often: a
// focus change made while an application was still joining the bus sends no
// event, and the tracker would otherwise miss it until the next one.
constexpr auto kFocusLookupEvery = std::chrono::milliseconds(500);

std::mutex g_owner;  // held by the one Accessibility object alive

GMainContext* atspi_context() {
    static GMainContext* context = g_main_context_new();
    return context;
}

template <typename T>
struct GUnref {
    void operator()(T* p) const { g_object_unref(p); }
};
template <typename T>
using GRef = std::unique_ptr<T, GUnref<T>>;

struct RectFree {
    void operator()(AtspiRect* r) const { g_free(r); }
};
using RectPtr = std::unique_ptr<AtspiRect, RectFree>;

// The session bus, only when one is known to run (never autolaunched).
GDBusConnection* session_bus() {
    std::string address;
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) {
        address = a;
    } else if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
        const std::string path = std::string(run) + "/bus";
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
            return nullptr;
        address = "unix:path=" + path;
    } else {
        return nullptr;
    }
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

GVariant* call(GDBusConnection* bus, const char* interface, const char* method, GVariant* args) {
    return g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", interface, method,
                                       args, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                       kCallTimeoutMs * 4, nullptr, nullptr);
}

// The address of the accessibility bus: the one set for this process, else
// the one the session bus knows.
std::string a11y_address(GDBusConnection* bus) {
    if (const char* a = std::getenv("AT_SPI_BUS_ADDRESS"); a && *a)
        return a;
    if (bus == nullptr)
        return {};
    GVariant* reply = call(bus, "org.a11y.Bus", "GetAddress", nullptr);
    if (reply == nullptr)
        return {};
    const gchar* s = nullptr;
    g_variant_get(reply, "(&s)", &s);
    std::string address = s ? s : "";
    g_variant_unref(reply);
    return address;
}

// Whether something answers at the address.
bool reachable(const std::string& address) {
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (c == nullptr)
        return false;
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
    return true;
}

std::optional<bool> switch_state(GDBusConnection* bus) {
    GVariant* reply = call(bus, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"));
    if (reply == nullptr)
        return std::nullopt;
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    std::optional<bool> on;
    if (inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN))
        on = g_variant_get_boolean(inner) != 0;
    if (inner != nullptr)
        g_variant_unref(inner);
    g_variant_unref(reply);
    return on;
}

void set_switch(GDBusConnection* bus, bool on) {
    GVariant* reply =
        call(bus, "org.freedesktop.DBus.Properties", "Set",
             g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(on)));
    if (reply != nullptr)
        g_variant_unref(reply);
}

// A rectangle an application reports for a character: with a height, a
// finite x and not at the origin (what unknown positions come back as).
bool usable(const AtspiRect& r) {
    return r.height > 0 && std::isfinite(static_cast<double>(r.x)) && !(r.x == 0 && r.y == 0);
}

RectPtr character_box(AtspiText* text, int offset) {
    GError* error = nullptr;
    RectPtr r(atspi_text_get_character_extents(text, offset, ATSPI_COORD_TYPE_SCREEN, &error));
    if (error != nullptr)
        g_error_free(error);
    return r;
}

// The object with the keyboard focus in the active window of any application
// (the focus that was already there when the recording started), or null.
AtspiAccessible* find_focused() {
    GRef<AtspiAccessible> desktop{atspi_get_desktop(0)};
    if (!desktop)
        return nullptr;
    GArray* states = g_array_new(FALSE, FALSE, sizeof(AtspiStateType));
    const AtspiStateType focused = ATSPI_STATE_FOCUSED;
    g_array_append_val(states, focused);
    GRef<AtspiStateSet> wanted{atspi_state_set_new(states)};
    g_array_free(states, TRUE);
    GRef<AtspiMatchRule> rule{atspi_match_rule_new(
        wanted.get(), ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE, nullptr,
        ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE, FALSE)};
    const int apps = atspi_accessible_get_child_count(desktop.get(), nullptr);
    for (int a = 0; a < apps; ++a) {
        GRef<AtspiAccessible> app{atspi_accessible_get_child_at_index(desktop.get(), a, nullptr)};
        const int windows = app ? atspi_accessible_get_child_count(app.get(), nullptr) : 0;
        for (int w = 0; w < windows; ++w) {
            GRef<AtspiAccessible> window{
                atspi_accessible_get_child_at_index(app.get(), w, nullptr)};
            if (!window)
                continue;
            GRef<AtspiStateSet> window_states{atspi_accessible_get_state_set(window.get())};
            if (!window_states ||
                !atspi_state_set_contains(window_states.get(), ATSPI_STATE_ACTIVE))
                continue;
            GRef<AtspiCollection> collection{atspi_accessible_get_collection_iface(window.get())};
            if (!collection)
                continue;
            GArray* found = atspi_collection_get_matches(collection.get(), rule.get(),
                                                         ATSPI_Collection_SORT_ORDER_CANONICAL, 1,
                                                         TRUE, nullptr);
            if (found == nullptr)
                continue;
            AtspiAccessible* first = nullptr;
            for (guint i = 0; i < found->len; ++i) {
                auto* match = g_array_index(found, AtspiAccessible*, i);
                if (first == nullptr)
                    first = match;
                else
                    g_object_unref(match);
            }
            g_array_free(found, TRUE);
            if (first != nullptr)
                return first;
        }
    }
    return nullptr;
}

}  // namespace

struct Accessibility::State {
    std::unique_lock<std::mutex> owner;
    GDBusConnection* session = nullptr;  // owned; may be null
    bool restore_off = false;            // the switch was off before
    AtspiEventListener* listener = nullptr;
    AtspiAccessible* focused = nullptr;  // owned reference; may be null
    bool focus_changed = false;
    bool secret = false;
    std::chrono::steady_clock::time_point looked_up;  // the last find_focused

    ~State() {
        if (listener != nullptr) {
            atspi_event_listener_deregister(listener, "object:state-changed:focused", nullptr);
            g_object_unref(listener);
        }
        if (focused != nullptr)
            g_object_unref(focused);
        if (session != nullptr) {
            if (restore_off)
                set_switch(session, false);
            g_dbus_connection_close_sync(session, nullptr, nullptr);
            g_object_unref(session);
        }
        // Handle what the deregistration left queued, so nothing of this
        // recording waits in the shared context.
        while (g_main_context_iteration(atspi_context(), FALSE)) {
        }
    }
};

namespace {

void on_focus(AtspiEvent* event, void* data) {
    auto* state = static_cast<Accessibility::State*>(data);
    if (event == nullptr || event->source == nullptr)
        return;
    if (event->detail1 != 0) {
        if (state->focused != nullptr)
            g_object_unref(state->focused);
        state->focused = static_cast<AtspiAccessible*>(g_object_ref(event->source));
        state->focus_changed = true;
    } else if (event->source == state->focused) {
        g_object_unref(state->focused);
        state->focused = find_focused();
        state->focus_changed = true;
    }
    g_boxed_free(ATSPI_TYPE_EVENT, event);
}

}  // namespace

Accessibility::Accessibility(std::unique_ptr<State> state) : state_(std::move(state)) {}

Accessibility::~Accessibility() = default;

std::unique_ptr<Accessibility> Accessibility::open() {
    std::unique_lock owner(g_owner, std::try_to_lock);
    if (!owner.owns_lock())
        return nullptr;
    auto state = std::make_unique<State>();
    state->owner = std::move(owner);
    state->session = session_bus();
    const std::string address = a11y_address(state->session);
    if (address.empty() || !reachable(address))
        return nullptr;

    if (state->session != nullptr && switch_state(state->session) == false) {
        set_switch(state->session, true);
        state->restore_off = true;
    }
    static const bool initialised = [] {
        atspi_set_timeout(kCallTimeoutMs, kCallTimeoutMs * 4);
        if (atspi_init() > 1)  // 1: already initialised
            return false;
        // Moves the connection made by atspi_init onto our context.
        atspi_set_main_context(atspi_context());
        return true;
    }();
    if (!initialised)
        return nullptr;
    state->listener = atspi_event_listener_new(on_focus, state.get(), nullptr);
    if (!atspi_event_listener_register(state->listener, "object:state-changed:focused", nullptr))
        return nullptr;
    // Later focus changes arrive as events; the present focus is looked up.
    state->focused = find_focused();
    state->looked_up = std::chrono::steady_clock::now();
    state->focus_changed = true;
    return std::unique_ptr<Accessibility>(new Accessibility(std::move(state)));
}

void Accessibility::pump(Shared& shared) {
    while (g_main_context_iteration(atspi_context(), FALSE)) {
    }
    if (state_->focused == nullptr) {
        const auto now = std::chrono::steady_clock::now();
        if (now - state_->looked_up >= kFocusLookupEvery) {
            state_->looked_up = now;
            state_->focused = find_focused();
            state_->focus_changed |= state_->focused != nullptr;
        }
    }
    if (!state_->focus_changed)
        return;
    state_->focus_changed = false;
    bool secret = false;
    if (state_->focused != nullptr) {
        GError* error = nullptr;
        secret = atspi_accessible_get_role(state_->focused, &error) == ATSPI_ROLE_PASSWORD_TEXT;
        if (error != nullptr)
            g_error_free(error);
    }
    shared.secret_focus.store(secret, std::memory_order_release);
}

std::optional<Box> Accessibility::caret() {
    AtspiAccessible* focused = state_->focused;
    if (focused == nullptr)
        return std::nullopt;
    if (GRef<AtspiText> text{atspi_accessible_get_text_iface(focused)}) {
        GError* error = nullptr;
        const int offset = atspi_text_get_caret_offset(text.get(), &error);
        if (error != nullptr) {
            g_error_free(error);
        } else if (offset >= 0) {
            if (auto r = character_box(text.get(), offset); r && usable(*r))
                return Box{double(r->x), double(r->y), std::min(double(r->width), kMaxCaretWidth),
                           double(r->height)};
            // At the end of a text the insertion point has no character:
            // the right edge of the one before it.
            if (offset > 0)
                if (auto r = character_box(text.get(), offset - 1); r && usable(*r))
                    return Box{double(r->x) + r->width, double(r->y),
                               std::min(double(r->width), kMaxCaretWidth), double(r->height)};
        }
    }
    if (GRef<AtspiComponent> component{atspi_accessible_get_component_iface(focused)}) {
        GError* error = nullptr;
        RectPtr r(atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, &error));
        if (error != nullptr)
            g_error_free(error);
        else if (r && r->height <= kMaxBoxHeight && r->width > 0 && r->width <= kMaxBoxWidth)
            return Box{double(r->x), double(r->y), double(r->width), double(r->height)};
    }
    return std::nullopt;
}

}  // namespace orvelle_capture::input
