// The window host.
//
// [SECTION] Window state and input queue
// [SECTION] GLFW callbacks
// [SECTION] Start and end
// [SECTION] Waiting for a frame
// [SECTION] Showing a window
// [SECTION] Textures and queries

#include "orvelle_ui/window_host.hpp"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/cursorfont.h>
#include <backends/imgui_impl_opengl3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "input_queue.hpp"
#include "key_map.hpp"
#include "orvelle_support/log.hpp"
#include "orvelle_support/memory.hpp"
#include "orvelle_support/x11_loss.hpp"
#include "orvelle_ui/context.hpp"
#include "orvelle_ui/icons.hpp"
#include "orvelle_ui/textures.hpp"
#include "x11_window.hpp"

namespace orvelle_ui {

using orvelle_support::log;

// [SECTION] Window state and input queue

namespace {

struct Window {
    WindowId id = 0;
    GLFWwindow* glfw = nullptr;
    ::Window xid = 0;
    ImGuiContext* ctx = nullptr;
    theme::FontSet fonts;
    ContextSlots slots;

    WindowSpec applied;  // the spec values last sent to the window
    bool mapped = false;
    bool shown_this_frame = false;
    bool made_ahead = false;  // pooled while hidden for the host's life
    RepaintClock::time_point hidden_at{};
    double last_time = 0;

    std::deque<InputEvent> pending;  // from the callbacks, fed by the next frame
    // The pointer events queued last put the pointer in the window (a
    // position, not a leave).
    bool pointer_known = false;
    // The size the fed input was made in: a press and release queued before
    // a resize are laid out at the size they were made at.
    std::optional<ImVec2> input_size;
    ImVec2 laid_out{};  // the size the last frame was laid out at
    std::vector<KeyEvent> frame_keys;
    bool close_requested = false;

    std::optional<Image> read_back;
    std::optional<Cursor> cursor;  // last shape set on the window
    // The bounding shape last sent (X rectangles); none: the whole window.
    std::optional<std::vector<XRectangle>> shape;
    // The parts its content paints over (`set_solid`); none: all of it.
    std::optional<std::vector<Rect>> solid;

    struct Drag {
        int pointer_x, pointer_y;  // on the root window, at the press
        int window_x, window_y;
    };
    std::optional<Drag> drag;  // a drag we move ourselves
};

}  // namespace

// The host as the windows' texture maker. A texture handle may outlive the
// host (the maker is shared); after the host is gone it frees nothing, the
// GL objects having gone with their contexts.
struct HostTextures final : TextureMaker {
    WindowHost* host = nullptr;
    ImTextureID upload(const Image& image) override {
        return host ? host->upload_texture(image) : ImTextureID{};
    }
    void release(ImTextureID texture) override {
        if (host)
            host->delete_texture(texture);
    }
};

struct WindowHost::Impl {
    HostOptions options;
    std::shared_ptr<const theme::FontFile> font;
    std::shared_ptr<RepaintHandle::State> repaint = std::make_shared<RepaintHandle::State>();
    GLFWwindow* share = nullptr;  // hidden; owns the shared GL objects
    Display* dpy = nullptr;
    // Written by any thread to wake the loop (in place of an X event, so no
    // thread but this one ever talks to the X server on GLFW's connection).
    int wake_fd = -1;
    // The X server went away: set on the GUI thread by the Xlib call that
    // found it; from then on nothing here talks to X or GL.
    std::atomic<bool> lost{false};
    bool wm = false;
    // set_shape's rectangles, reused: overlays give theirs every frame.
    std::vector<XRectangle> shape_scratch;
    std::vector<::Window> overlay_scratch;  // keep_overlays_on_top's list, reused
    std::map<WindowId, std::unique_ptr<Window>> windows;
    bool input_arrived = false;
    int settle_left = 0;
    std::map<Cursor, GLFWcursor*> std_cursors;
    std::map<Cursor, ::Cursor> font_cursors;
    std::unique_ptr<icons::Cache> icons;  // textures in the shared context
    std::shared_ptr<HostTextures> textures = std::make_shared<HostTextures>();

    Window* find(WindowId id) const {
        const auto it = windows.find(id);
        return it == windows.end() ? nullptr : it->second.get();
    }
    void destroy(Window& w);
    void apply_cursor(Window& w, Cursor c);
    void map(Window& w);
    void unmap(Window& w, RepaintClock::time_point now);
    void keep_overlays_on_top();
    void apply_spec(Window& w, const WindowSpec& spec, bool first);
    void set_geometry(Window& w, std::optional<ImVec2> size, std::optional<ImVec2> position);
    std::unique_ptr<Window> make(WindowId id, const WindowSpec& spec);
    std::optional<Wake> take_due();
    void sleep(int timeout_ms);
    int until_deadline_ms() const;
};

// [SECTION] GLFW callbacks

namespace {

WindowHost::Impl* g_host = nullptr;  // GLFW is process-wide: one host at a time

Window* window_of(GLFWwindow* w) {
    return static_cast<Window*>(glfwGetWindowUserPointer(w));
}

void queue(GLFWwindow* gw, InputEvent e) {
    if (Window* w = window_of(gw)) {
        if (e.kind == InputEvent::Kind::MousePos)
            w->pointer_known = true;
        else if (e.kind == InputEvent::Kind::Leave)
            w->pointer_known = false;
        w->pending.push_back(e);
        if (g_host)
            g_host->input_arrived = true;
    }
}

// Queues where the pointer lies in the window now, as the server has it (a
// leave when outside).
void refresh_pointer(GLFWwindow* gw) {
    if (g_host && g_host->lost.load())
        return;  // nothing to ask a server that is gone
    double x = 0, y = 0;
    int w = 0, h = 0;
    glfwGetCursorPos(gw, &x, &y);
    glfwGetWindowSize(gw, &w, &h);
    if (x >= 0 && y >= 0 && x < w && y < h)
        queue(gw, {.kind = InputEvent::Kind::MousePos, .x = x, .y = y});
    else
        queue(gw, {.kind = InputEvent::Kind::Leave});
}

void on_cursor_pos(GLFWwindow* w, double x, double y) {
    queue(w, {.kind = InputEvent::Kind::MousePos, .x = x, .y = y});
}
void on_mouse_button(GLFWwindow* w, int button, int action, int mods) {
    // A press is taken where the pointer is: one that comes while the window
    // holds no position for it (no motion since it left) is placed from the
    // server first.
    if (action == GLFW_PRESS)
        if (const Window* win = window_of(w); win && !win->pointer_known)
            refresh_pointer(w);
    queue(w, {.kind = InputEvent::Kind::MouseButton,
              .code = button,
              .mods = mods,
              .down = action == GLFW_PRESS});
}
void on_scroll(GLFWwindow* w, double dx, double dy) {
    queue(w, {.kind = InputEvent::Kind::Scroll, .x = dx, .y = dy});
}
void on_key(GLFWwindow* w, int key, int, int action, int mods) {
    // Repeats are ImGui's own business (it repeats held keys itself).
    if (key < 0 || key > GLFW_KEY_LAST || action == GLFW_REPEAT)
        return;
    queue(w,
          {.kind = InputEvent::Kind::Key, .code = key, .mods = mods, .down = action == GLFW_PRESS});
}
void on_char(GLFWwindow* w, unsigned int c) {
    queue(w, {.kind = InputEvent::Kind::Char, .code = static_cast<int>(c)});
}
void on_focus(GLFWwindow* w, int focused) {
    queue(w, {.kind = InputEvent::Kind::Focus, .code = focused});
}
// GLFW reports the position an enter carries only when it differs from the
// last one the window had: a pointer at rest that a window above it left
// (an overlay mapped and unmapped again) would stay unknown, and a click
// there would land nowhere. The position is read from the server instead.
void on_enter(GLFWwindow* w, int entered) {
    if (entered)
        refresh_pointer(w);
    else
        queue(w, {.kind = InputEvent::Kind::Leave});
}
void on_close(GLFWwindow* gw) {
    glfwSetWindowShouldClose(gw, GLFW_FALSE);  // reported, not obeyed
    if (Window* w = window_of(gw)) {
        w->close_requested = true;
        if (g_host)
            g_host->input_arrived = true;
    }
}
// A window that grows, shrinks or moves under a pointer at rest gets no
// motion event: where the pointer now lies in it is read from the server, so
// hover and a click in progress follow the content rather than the old spot.
void on_size(GLFWwindow* gw, int w, int h) {
    queue(gw, {.kind = InputEvent::Kind::Size, .x = double(w), .y = double(h)});
    refresh_pointer(gw);
}
void on_pos(GLFWwindow* gw, int, int) {
    refresh_pointer(gw);
}

void on_refresh(GLFWwindow*) {
    if (g_host)
        g_host->input_arrived = true;  // exposed: draw again
}

void on_error(int code, const char* text) {
    log("GLFW error {}: {}", code, text ? text : "");
}

}  // namespace

bool Frame::key_pressed(int glfw_key) const {
    return std::ranges::any_of(keys_,
                               [&](const KeyEvent& k) { return k.key == glfw_key && k.down; });
}

bool Frame::escape() const {
    return key_pressed(GLFW_KEY_ESCAPE);
}

// [SECTION] Start and end

namespace {

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               RepaintClock::now().time_since_epoch())
        .count();
}

}  // namespace

WindowHost::WindowHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<WindowHost>, std::string> WindowHost::start(HostOptions options) {
    if (g_host)
        return std::unexpected("a window host is already running");
    glfwSetErrorCallback(on_error);
    glfwInitHint(GLFW_JOYSTICK_HAT_BUTTONS, GLFW_FALSE);
    // A window manager that quit may have left its check property on the
    // root window; GLFW would abort on it later (see forget_stale_wm_check).
    if (Display* dpy = XOpenDisplay(nullptr)) {
        x11::forget_stale_wm_check(dpy);
        XCloseDisplay(dpy);
    }
    if (!glfwInit())
        return std::unexpected("cannot start GLFW (is DISPLAY an X server?)");
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    impl->font =
        options.font ? options.font : theme::read_ui_font(theme::default_font_candidates());

    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    impl->share = glfwCreateWindow(1, 1, "orvelle-share", nullptr, nullptr);
    if (!impl->share) {
        glfwTerminate();
        return std::unexpected("cannot make an OpenGL 3.3 core context");
    }
    impl->dpy = glfwGetX11Display();
    impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wake_fd < 0) {
        glfwDestroyWindow(impl->share);
        glfwTerminate();
        return std::unexpected("cannot make the GUI loop's wake-up descriptor");
    }
    // Losing the X server ends the windows, not the process: Xlib's calls on
    // this connection then fail and `wait` answers `Lost`.
    Impl* raw = impl.get();
    orvelle_support::x11::survive_loss(impl->dpy, [raw] {
        raw->lost.store(true);
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(raw->wake_fd, &one, sizeof one);
    });
    impl->wm = x11::window_manager_running(impl->dpy);
    {
        std::unique_lock lock(impl->repaint->waker_lock);
        const int fd = impl->wake_fd;
        impl->repaint->wake = [fd] {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto n = ::write(fd, &one, sizeof one);
        };
    }
    impl->repaint->deadline_ns.store(now_ns());  // the first frame is due at once
    g_host = impl.get();
    auto host = std::unique_ptr<WindowHost>(new WindowHost(std::move(impl)));
    WindowHost* self = host.get();
    self->impl_->icons = std::make_unique<icons::Cache>(
        [self](const Image& img) { return self->upload_texture(img); },
        [self](ImTextureID t) { self->delete_texture(t); });
    self->impl_->textures->host = self;
    return host;
}

WindowHost::~WindowHost() {
    {
        // No repaint call may wake GLFW from here on.
        std::unique_lock lock(impl_->repaint->waker_lock);
        impl_->repaint->wake = nullptr;
    }
    for (auto& [id, w] : impl_->windows)
        impl_->destroy(*w);
    impl_->windows.clear();
    impl_->icons.reset();
    impl_->textures->host = nullptr;
    for (auto& [shape, c] : impl_->std_cursors)
        glfwDestroyCursor(c);
    for (auto& [shape, c] : impl_->font_cursors)
        XFreeCursor(impl_->dpy, c);
    glfwDestroyWindow(impl_->share);
    // Xlib skips a server it lost; the connection is freed all the same.
    orvelle_support::x11::forget_connection(impl_->dpy);
    glfwTerminate();
    ::close(impl_->wake_fd);
    g_host = nullptr;
}

void WindowHost::Impl::destroy(Window& w) {
    glfwMakeContextCurrent(w.glfw);
    ImGui::SetCurrentContext(w.ctx);
    ImGui_ImplOpenGL3_Shutdown();
    ImGui::DestroyContext(w.ctx);
    glfwDestroyWindow(w.glfw);
    glfwMakeContextCurrent(nullptr);
}

RepaintHandle WindowHost::repaint_handle() const {
    return RepaintHandle(impl_->repaint);
}

// [SECTION] Waiting for a frame

// A frame that is due now, taking its reason: input (and the settle frames
// after it) before a passed repaint deadline.
std::optional<Wake> WindowHost::Impl::take_due() {
    if (input_arrived) {
        input_arrived = false;
        settle_left = options.settle_frames;
        return Wake{Wake::Reason::Input, {}, RepaintClock::now()};
    }
    if (settle_left > 0) {
        --settle_left;
        return Wake{Wake::Reason::Input, {}, RepaintClock::now()};
    }
    const std::int64_t deadline = repaint->deadline_ns.load(std::memory_order_acquire);
    if (deadline > now_ns())
        return std::nullopt;
    // Only the loop raises the deadline, so what it takes is at most `deadline`.
    const std::int64_t taken = repaint->deadline_ns.exchange(RepaintHandle::State::none);
    const RepaintClock::time_point when{std::chrono::nanoseconds(taken)};
    return Wake{Wake::Reason::Repaint, when, RepaintClock::now()};
}

bool WindowHost::poll() {
    if (impl_->lost.load())
        return false;
    glfwPollEvents();
    return impl_->take_due().has_value();
}

bool WindowHost::display_lost() const {
    return impl_->lost.load();
}

// Waits until the X connection has something to read (while there is one),
// a thread wrote the wake-up descriptor, or `timeout_ms` passed (-1: no
// limit), then takes the wake-ups written.
void WindowHost::Impl::sleep(int timeout_ms) {
    pollfd fds[2] = {{wake_fd, POLLIN, 0}, {ConnectionNumber(dpy), POLLIN, 0}};
    const nfds_t count = lost.load() ? 1 : 2;
    while (::poll(fds, count, timeout_ms) < 0 && errno == EINTR) {
    }
    std::uint64_t wakes = 0;
    while (::read(wake_fd, &wakes, sizeof wakes) > 0) {
    }
}

// The milliseconds until the repaint deadline, rounded up so a wake-up
// never comes just before it; -1 without one.
int WindowHost::Impl::until_deadline_ms() const {
    const std::int64_t deadline = repaint->deadline_ns.load(std::memory_order_acquire);
    if (deadline == RepaintHandle::State::none)
        return -1;
    const std::int64_t left = std::max<std::int64_t>(deadline - now_ns(), 0);
    return static_cast<int>(std::min<std::int64_t>((left + 999'999) / 1'000'000, 60'000));
}

Wake WindowHost::wait() {
    Impl& h = *impl_;
    if (h.lost.load()) {
        // No display: only the program's own wake-ups and deadlines remain.
        h.sleep(h.until_deadline_ms());
        if (h.repaint->deadline_ns.load() <= now_ns())
            h.repaint->deadline_ns.store(RepaintHandle::State::none);
        return Wake{Wake::Reason::Lost, {}, RepaintClock::now()};
    }
    // Input first: a window that asks for a frame every frame (a drag in
    // progress) has a repaint always due, and must still hear the moves and
    // the release that end it.
    for (;;) {
        glfwPollEvents();
        if (h.lost.load())
            return Wake{Wake::Reason::Lost, {}, RepaintClock::now()};
        if (auto due = h.take_due())
            return *due;
        // Events that Xlib has read already are no longer on the socket.
        if (XPending(h.dpy) > 0)
            continue;
        h.sleep(h.until_deadline_ms());
    }
}

// [SECTION] Showing a window

std::unique_ptr<Window> WindowHost::Impl::make(WindowId id, const WindowSpec& spec) {
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_DECORATED, spec.decorated);
    glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, spec.transparent);
    glfwWindowHint(GLFW_FLOATING, spec.floating);
    glfwWindowHint(GLFW_RESIZABLE, spec.resizable);
    glfwWindowHint(GLFW_FOCUS_ON_SHOW, spec.focus_on_show && !spec.overlay);
    const int width = std::max(1, static_cast<int>(spec.size.x));
    const int height = std::max(1, static_cast<int>(spec.size.y));
    GLFWwindow* gw = glfwCreateWindow(width, height, spec.title.c_str(), nullptr, share);
    if (!gw)
        return nullptr;

    auto w = std::make_unique<Window>();
    w->id = id;
    w->glfw = gw;
    w->xid = glfwGetX11Window(gw);
    if (spec.overlay)  // before it is first mapped: the window manager never sees it
        x11::set_override_redirect(dpy, w->xid);
    glfwSetWindowUserPointer(gw, w.get());
    glfwSetCursorPosCallback(gw, on_cursor_pos);
    glfwSetMouseButtonCallback(gw, on_mouse_button);
    glfwSetScrollCallback(gw, on_scroll);
    glfwSetKeyCallback(gw, on_key);
    glfwSetCharCallback(gw, on_char);
    glfwSetWindowFocusCallback(gw, on_focus);
    glfwSetCursorEnterCallback(gw, on_enter);
    glfwSetWindowCloseCallback(gw, on_close);
    glfwSetWindowRefreshCallback(gw, on_refresh);
    glfwSetWindowSizeCallback(gw, on_size);
    glfwSetWindowPosCallback(gw, on_pos);
    if (spec.icon && spec.icon->width > 0) {
        GLFWimage img{spec.icon->width, spec.icon->height,
                      const_cast<unsigned char*>(spec.icon->rgba.data())};
        glfwSetWindowIcon(gw, 1, &img);
    }

    glfwMakeContextCurrent(gw);
    glfwSwapInterval(0);
    w->ctx = ImGui::CreateContext();
    ImGui::SetCurrentContext(w->ctx);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    w->slots.icons = icons.get();
    w->slots.textures = textures;
    io.UserData = &w->slots;
    io.ConfigFlags |= ImGuiConfigFlags_NoMouseCursorChange;  // the host sets shapes itself
    io.BackendPlatformName = "orvelle_ui";
    map_keys(io);
    io.ClipboardUserData = gw;
    io.SetClipboardTextFn = [](void* user, const char* text) {
        glfwSetClipboardString(static_cast<GLFWwindow*>(user), text);
    };
    io.GetClipboardTextFn = [](void* user) {
        return glfwGetClipboardString(static_cast<GLFWwindow*>(user));
    };
    w->fonts = theme::install(font, 1);
    w->slots.fonts = &w->fonts;
    ImGui_ImplOpenGL3_Init("#version 330 core");
    w->last_time = glfwGetTime();
    apply_spec(*w, spec, true);
    return w;
}

void WindowHost::Impl::apply_spec(Window& w, const WindowSpec& wanted, bool first) {
    WindowSpec& a = w.applied;
    GLFWwindow* gw = w.glfw;
    const bool resize = first || wanted.size.x != a.size.x || wanted.size.y != a.size.y;
    const bool move =
        wanted.position && (first || !a.position || a.position->x != wanted.position->x ||
                            a.position->y != wanted.position->y);
    set_geometry(w, resize ? std::optional(wanted.size) : std::nullopt,
                 move ? wanted.position : std::nullopt);
    if (!first && wanted.title != a.title)
        glfwSetWindowTitle(gw, wanted.title.c_str());
    if (!first && wanted.decorated != a.decorated)
        glfwSetWindowAttrib(gw, GLFW_DECORATED, wanted.decorated);
    if (!first && wanted.resizable != a.resizable)
        glfwSetWindowAttrib(gw, GLFW_RESIZABLE, wanted.resizable);
    if (!first && wanted.floating != a.floating) {
        glfwSetWindowAttrib(gw, GLFW_FLOATING, wanted.floating);
        if (wanted.floating && !wm)
            x11::raise(dpy, w.xid);
    }
    if (first || wanted.min_size.x != a.min_size.x || wanted.min_size.y != a.min_size.y) {
        auto limit = [](float v) { return v > 0 ? static_cast<int>(v) : GLFW_DONT_CARE; };
        glfwSetWindowSizeLimits(gw, limit(wanted.min_size.x), limit(wanted.min_size.y),
                                GLFW_DONT_CARE, GLFW_DONT_CARE);
    }
    if (!first && wanted.skip_taskbar != a.skip_taskbar && w.mapped)
        x11::set_wm_state(dpy, w.xid, "_NET_WM_STATE_SKIP_TASKBAR", wanted.skip_taskbar, true);
    if (first || wanted.click_through != a.click_through)
        if (first ? wanted.click_through : true)
            x11::set_click_through(dpy, w.xid, wanted.click_through);
    // Fixed at creation.
    const bool transparent = first ? wanted.transparent : a.transparent;
    const bool overlay = first ? wanted.overlay : a.overlay;
    a = wanted;
    a.transparent = transparent;
    a.overlay = overlay;
    a.icon = nullptr;
}

// Resizes and moves a window. A shaped window's parts stay where they stood
// on the screen until its next frame sets the shape for its new place: moved
// with the window, they would leave the spot under the pointer unshaped, and
// a click there would fall through to the window beneath (say a window that
// grows upwards and shrinks back). The resize and the move are two requests:
// while they run, the shape holds the parts at both places, and the window
// takes first the step that keeps them inside it (the resize when it grows,
// the move when it shrinks), so a pointer resting on a part never leaves the
// window on the way, which would take its hover away and back again.
// Measured from where the window stands (a drag may have moved it since its
// position was last set).
void WindowHost::Impl::set_geometry(Window& w, std::optional<ImVec2> size,
                                    std::optional<ImVec2> position) {
    const auto resize = [&] {
        if (size)
            glfwSetWindowSize(w.glfw, std::max(1, static_cast<int>(size->x)),
                              std::max(1, static_cast<int>(size->y)));
    };
    const auto move = [&] {
        if (position)
            glfwSetWindowPos(w.glfw, static_cast<int>(position->x), static_cast<int>(position->y));
    };
    // Hidden far off the screen and back: where its parts stood before it
    // went says nothing of where it comes back. Off the screen (which a
    // window manager may not allow, keeping it at an edge) it is shaped to
    // nothing, unseen and taking no click. Back on it, a window that takes
    // clicks stands whole until its first frame there shapes it: shaped to
    // nothing, a click made there at once would fall through to what is
    // beneath. (A click-through window stays unseen until that frame.)
    if (w.shape && position) {
        const int screen = DefaultScreen(dpy);
        const auto on_screen = [&](ImVec2 at, ImVec2 extent) {
            return at.x < static_cast<float>(DisplayWidth(dpy, screen)) &&
                   at.y < static_cast<float>(DisplayHeight(dpy, screen)) && at.x + extent.x > 0 &&
                   at.y + extent.y > 0;
        };
        const bool was_off = w.applied.position && !on_screen(*w.applied.position, w.applied.size);
        if (!on_screen(*position, size.value_or(w.applied.size))) {
            w.shape->clear();
            x11::set_bounding_shape(dpy, w.xid, &*w.shape);
            resize();
            move();
            return;
        }
        if (was_off && !w.applied.click_through) {
            x11::set_bounding_shape(dpy, w.xid, nullptr);
            w.shape.reset();
        }
    }
    std::vector<XRectangle> kept;
    if (w.shape && position) {
        int x = 0, y = 0;
        glfwGetWindowPos(w.glfw, &x, &y);
        const int dx = x - static_cast<int>(position->x);
        const int dy = y - static_cast<int>(position->y);
        if (dx != 0 || dy != 0) {
            kept = *w.shape;
            for (XRectangle& r : kept) {
                r.x = static_cast<short>(r.x + dx);
                r.y = static_cast<short>(r.y + dy);
            }
        }
    }
    if (kept.empty()) {
        resize();
        move();
        return;
    }
    x11::add_bounding_shape(dpy, w.xid, kept);
    if (size && size->x * size->y >= w.applied.size.x * w.applied.size.y) {
        resize();
        move();
    } else {
        move();
        resize();
    }
    x11::set_bounding_shape(dpy, w.xid, &kept);
    XFlush(dpy);  // with the move, not whenever the next request goes
    *w.shape = std::move(kept);
}

// Maps a pooled or new window, with its window-manager states set first.
void WindowHost::Impl::map(Window& w) {
    if (w.applied.overlay) {
        // Mapped directly: no window manager handles an overlay, so there is
        // nothing to wait for, and GLFW's show waits for the window's
        // visibility event with a timeout it only counts while no other event
        // arrives (a busy X server kept a test there for minutes).
        x11::map_raised(dpy, w.xid);
        w.mapped = true;
        return;
    }
    if (w.applied.skip_taskbar)
        x11::set_wm_state(dpy, w.xid, "_NET_WM_STATE_SKIP_TASKBAR", true, false);
    if (w.applied.floating)
        x11::set_wm_state(dpy, w.xid, "_NET_WM_STATE_ABOVE", true, false);
    glfwShowWindow(w.glfw);
    if (w.applied.position)  // some window managers move a window as it maps
        glfwSetWindowPos(w.glfw, static_cast<int>(w.applied.position->x),
                         static_cast<int>(w.applied.position->y));
    w.mapped = true;
    if (!wm)  // nobody keeps floating windows on top: raise them over the new one
        for (const auto& [id, other] : windows)
            if (other->mapped && other->applied.floating && !other->applied.overlay)
                x11::raise(dpy, other->xid);
}

// Overlays stay above every other window: a window that was raised or made
// since (by its application or its window manager) puts them back on top.
void WindowHost::Impl::keep_overlays_on_top() {
    overlay_scratch.clear();
    for (const auto& [id, w] : windows)
        if (w->mapped && w->applied.overlay)
            overlay_scratch.push_back(w->xid);
    if (overlay_scratch.empty() || x11::overlays_on_top(dpy, overlay_scratch))
        return;
    for (const ::Window xid : overlay_scratch)
        XRaiseWindow(dpy, xid);
    XFlush(dpy);
}

void WindowHost::Impl::apply_cursor(Window& w, Cursor c) {
    if (w.cursor == c)
        return;
    w.cursor = c;
    int standard = 0;
    unsigned int font_shape = 0;
    switch (c) {
        case Cursor::Arrow:
            standard = GLFW_ARROW_CURSOR;
            break;
        case Cursor::Text:
            standard = GLFW_IBEAM_CURSOR;
            break;
        case Cursor::Hand:
            standard = GLFW_HAND_CURSOR;
            break;
        case Cursor::Crosshair:
            standard = GLFW_CROSSHAIR_CURSOR;
            break;
        case Cursor::ResizeEW:
            standard = GLFW_HRESIZE_CURSOR;
            break;
        case Cursor::ResizeNS:
            standard = GLFW_VRESIZE_CURSOR;
            break;
        case Cursor::ResizeNESW:
            font_shape = XC_bottom_left_corner;
            break;
        case Cursor::ResizeNWSE:
            font_shape = XC_bottom_right_corner;
            break;
        case Cursor::Move:
            font_shape = XC_fleur;
            break;
        case Cursor::NotAllowed:
            font_shape = XC_X_cursor;
            break;
        case Cursor::Grab:
            font_shape = XC_hand1;
            break;
        case Cursor::Grabbing:
            font_shape = XC_fleur;
            break;
    }
    if (standard) {
        GLFWcursor*& gc = std_cursors[c];
        if (!gc)
            gc = glfwCreateStandardCursor(standard);
        glfwSetCursor(w.glfw, gc);
        return;
    }
    ::Cursor& xc = font_cursors[c];
    if (!xc)
        xc = x11::font_cursor(dpy, font_shape);
    if (xc)
        x11::define_cursor(dpy, w.xid, xc);
    else
        glfwSetCursor(w.glfw, nullptr);  // the arrow
}

Cursor cursor_from_imgui(ImGuiMouseCursor c) {
    switch (c) {
        case ImGuiMouseCursor_TextInput:
            return Cursor::Text;
        case ImGuiMouseCursor_ResizeAll:
            return Cursor::Move;
        case ImGuiMouseCursor_ResizeNS:
            return Cursor::ResizeNS;
        case ImGuiMouseCursor_ResizeEW:
            return Cursor::ResizeEW;
        case ImGuiMouseCursor_ResizeNESW:
            return Cursor::ResizeNESW;
        case ImGuiMouseCursor_ResizeNWSE:
            return Cursor::ResizeNWSE;
        case ImGuiMouseCursor_Hand:
            return Cursor::Hand;
        case ImGuiMouseCursor_NotAllowed:
            return Cursor::NotAllowed;
        default:
            return Cursor::Arrow;
    }
}

void WindowHost::begin_frame() {
    if (impl_->lost.load())
        return;
    for (auto& [id, w] : impl_->windows)
        w->shown_this_frame = false;
}

void WindowHost::show_impl(WindowId id, const WindowSpec& spec, void (*call)(void*, Frame&),
                           void* content) {
    Impl& h = *impl_;
    if (h.lost.load())
        return;
    Window* w = h.find(id);
    if (w) {
        h.apply_spec(*w, spec, false);
    } else {
        std::unique_ptr<Window> made = h.make(id, spec);
        if (!made) {
            log("cannot make the window \"{}\"", spec.title);
            return;
        }
        w = made.get();
        h.windows.emplace(id, std::move(made));
    }
    if (w->shown_this_frame)
        return;  // one frame per window per frame
    w->shown_this_frame = true;

    glfwMakeContextCurrent(w->glfw);
    ImGui::SetCurrentContext(w->ctx);
    if (!w->mapped)
        h.map(*w);

    ImGuiIO& io = ImGui::GetIO();
    int ww = 0, wh = 0, fw = 0, fh = 0;
    glfwGetWindowSize(w->glfw, &ww, &wh);
    glfwGetFramebufferSize(w->glfw, &fw, &fh);
    if (!w->input_size)
        w->input_size = ImVec2{static_cast<float>(ww), static_cast<float>(wh)};
    const double now = glfwGetTime();
    io.DeltaTime = static_cast<float>(std::max(now - w->last_time, 1e-4));
    w->last_time = now;
    if (feed_input(w->pending, w->frame_keys, w->input_size, w->laid_out))
        h.input_arrived = true;  // the rest goes in the next frame
    // The content is laid out at the size the frame's input was made in: one
    // frame behind a resize when a press or release came before it.
    io.DisplaySize = *w->input_size;
    if (ww > 0 && wh > 0)
        io.DisplayFramebufferScale = {static_cast<float>(fw) / static_cast<float>(ww),
                                      static_cast<float>(fh) / static_cast<float>(wh)};
    w->slots.cursor.reset();

    Frame frame;
    frame.id_ = id;
    frame.keys_ = w->frame_keys;
    frame.close_requested_ = w->close_requested;
    frame.size_ = io.DisplaySize;
    w->laid_out = io.DisplaySize;
    frame.fonts_ = &w->fonts;
    w->close_requested = false;

    ImGui_ImplOpenGL3_NewFrame();
    ImGui::NewFrame();
    call(content, frame);
    ImGui::Render();

    h.apply_cursor(*w,
                   w->slots.cursor ? *w->slots.cursor : cursor_from_imgui(ImGui::GetMouseCursor()));

    glViewport(0, 0, fw, fh);
    const ImVec4 clear =
        w->applied.transparent ? ImVec4{0, 0, 0, 0} : to_imgui_vec4(w->applied.clear_color);
    glClearColor(clear.x, clear.y, clear.z, clear.w);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    if (frame.read_back_ && fw > 0 && fh > 0) {
        Image img;
        img.width = fw;
        img.height = fh;
        img.rgba.resize(static_cast<size_t>(fw) * static_cast<size_t>(fh) * 4);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, fw, fh, GL_RGBA, GL_UNSIGNED_BYTE, img.rgba.data());
        const size_t row = static_cast<size_t>(fw) * 4;
        std::vector<std::uint8_t> tmp(row);
        for (int y = 0; y < fh / 2; ++y) {  // GL rows run bottom to top
            std::uint8_t* a = img.rgba.data() + static_cast<size_t>(y) * row;
            std::uint8_t* b = img.rgba.data() + static_cast<size_t>(fh - 1 - y) * row;
            std::memcpy(tmp.data(), a, row);
            std::memcpy(a, b, row);
            std::memcpy(b, tmp.data(), row);
        }
        w->read_back = std::move(img);
    }
    glfwSwapBuffers(w->glfw);
    ++frames_drawn_;
}

void WindowHost::make_ahead(WindowId id, const WindowSpec& spec) {
    Impl& h = *impl_;
    if (h.lost.load())
        return;
    Window* w = h.find(id);
    if (!w) {
        std::unique_ptr<Window> made = h.make(id, spec);
        if (!made) {
            log("cannot make the window \"{}\"", spec.title);
            return;
        }
        w = made.get();
        h.windows.emplace(id, std::move(made));
        // The backend makes its shaders and the font texture at its first
        // frame: an empty one, never shown, so the first real frame finds them.
        glfwMakeContextCurrent(w->glfw);
        ImGui::SetCurrentContext(w->ctx);
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = {std::max(1.0f, spec.size.x), std::max(1.0f, spec.size.y)};
        ImGui_ImplOpenGL3_NewFrame();
        ImGui::NewFrame();
        ImGui::Render();
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwMakeContextCurrent(nullptr);
        ImGui::SetCurrentContext(nullptr);
    }
    w->made_ahead = true;
}

bool WindowHost::keep(WindowId id) {
    Impl& h = *impl_;
    if (h.lost.load())
        return false;
    Window* w = h.find(id);
    // A close asked of the window reaches its content: it is drawn.
    if (!w || !w->mapped || w->close_requested)
        return false;
    w->shown_this_frame = true;
    w->pending.clear();
    w->pointer_known = false;
    w->input_size.reset();
    return true;
}

void WindowHost::hide(WindowId id) {
    Impl& h = *impl_;
    Window* w = h.find(id);
    if (!w || h.lost.load())
        return;
    if (w->mapped)
        h.unmap(*w, RepaintClock::now());
    w->shown_this_frame = false;  // shown again later in this frame, it maps again
}

void WindowHost::Impl::unmap(Window& w, RepaintClock::time_point now) {
    glfwHideWindow(w.glfw);
    w.mapped = false;
    w.hidden_at = now;
    w.pending.clear();
    w.pointer_known = false;
    w.input_size.reset();
}

void WindowHost::end_frame() {
    Impl& h = *impl_;
    if (h.lost.load())
        return;
    const auto now = RepaintClock::now();
    bool pooled = false;
    bool destroyed = false;
    for (auto it = h.windows.begin(); it != h.windows.end();) {
        Window& w = *it->second;
        if (!w.shown_this_frame && w.mapped)
            h.unmap(w, now);
        if (!w.shown_this_frame && !w.made_ahead && now - w.hidden_at >= h.options.pool_grace) {
            h.destroy(w);
            it = h.windows.erase(it);
            destroyed = true;
            continue;
        }
        pooled = pooled || (!w.mapped && !w.made_ahead);
        ++it;
    }
    if (destroyed)  // a window's GL context and ImGui context freed much
        orvelle_support::release_free_memory();
    if (pooled)  // come back to destroy what stays hidden past its grace
        RepaintHandle(h.repaint).request_after(h.options.pool_grace);
    h.keep_overlays_on_top();
    glfwMakeContextCurrent(nullptr);
    ImGui::SetCurrentContext(nullptr);
}

// [SECTION] Textures and queries

std::optional<Image> WindowHost::take_read_back(WindowId id) {
    Window* w = impl_->find(id);
    if (!w || !w->read_back)
        return std::nullopt;
    std::optional<Image> out = std::move(w->read_back);
    w->read_back.reset();
    return out;
}

void WindowHost::drag_window(WindowId id, WindowDrag phase) {
    Window* w = impl_->find(id);
    if (!w || !impl_->dpy || !w->xid || impl_->lost.load())
        return;
    if (phase == WindowDrag::End) {
        w->drag.reset();
        return;
    }
    int px = 0, py = 0;
    if (!x11::pointer_on_root(impl_->dpy, w->xid, px, py))
        return;
    if (phase == WindowDrag::Begin) {
        // Measured from the press: the pointer may have moved a little
        // before the content saw a drag.
        ImGuiContext* current = ImGui::GetCurrentContext();
        ImGui::SetCurrentContext(w->ctx);
        const ImGuiIO& io = ImGui::GetIO();
        px -= static_cast<int>(std::lround(io.MousePos.x - io.MouseClickedPos[0].x));
        py -= static_cast<int>(std::lround(io.MousePos.y - io.MouseClickedPos[0].y));
        ImGui::SetCurrentContext(current);
        if (window_manager_running() && x11::wm_supports(impl_->dpy, "_NET_WM_MOVERESIZE")) {
            x11::start_wm_move(impl_->dpy, w->xid, px, py, 1);
            // The release goes to the window manager, not to us.
            w->pending.push_back({.kind = InputEvent::Kind::MouseButton,
                                  .code = GLFW_MOUSE_BUTTON_LEFT,
                                  .down = false});
            impl_->input_arrived = true;
            w->drag.reset();
            return;
        }
        int wx = 0, wy = 0;
        glfwGetWindowPos(w->glfw, &wx, &wy);
        w->drag = Window::Drag{px, py, wx, wy};
        return;
    }
    if (w->drag)
        glfwSetWindowPos(w->glfw, w->drag->window_x + px - w->drag->pointer_x,
                         w->drag->window_y + py - w->drag->pointer_y);
}

void WindowHost::place(WindowId id, ImVec2 size, ImVec2 position) {
    Window* w = impl_->find(id);
    if (!w || impl_->lost.load())
        return;
    impl_->set_geometry(*w, size, position);
    w->applied.size = size;
    w->applied.position = position;
}

void WindowHost::raise(WindowId id) {
    Window* w = impl_->find(id);
    if (!w || !w->mapped || impl_->lost.load())
        return;
    x11::raise(impl_->dpy, w->xid);
    glfwFocusWindow(w->glfw);  // a window manager takes it as a request to activate
}

std::optional<Rect> WindowHost::outer_rect(WindowId id) const {
    const Window* w = impl_->find(id);
    if (!w || impl_->lost.load())
        return std::nullopt;
    int x = 0, y = 0, width = 0, height = 0;
    glfwGetWindowPos(w->glfw, &x, &y);
    glfwGetWindowSize(w->glfw, &width, &height);
    // A server lost during the calls leaves GLFW's answers undefined.
    if (impl_->lost.load())
        return std::nullopt;
    const auto fx = static_cast<float>(x), fy = static_cast<float>(y);
    return Rect{{fx, fy}, {fx + static_cast<float>(width), fy + static_cast<float>(height)}};
}

unsigned long WindowHost::x11_window(WindowId id) const {
    const Window* w = impl_->find(id);
    return w ? w->xid : 0;
}

std::vector<Rect> WindowHost::application_rects() const {
    std::vector<Rect> out;
    if (impl_->lost.load())
        return out;
    for (const auto& [id, w] : impl_->windows) {
        if (!w->mapped || !w->shown_this_frame || w->applied.overlay)
            continue;
        int x = 0, y = 0, width = 0, height = 0;
        glfwGetWindowPos(w->glfw, &x, &y);
        glfwGetWindowSize(w->glfw, &width, &height);
        const auto [left, right, top, bottom] = x11::frame_extents(impl_->dpy, w->xid);
        // A server lost during the calls leaves GLFW's answers undefined.
        if (impl_->lost.load())
            return {};
        const auto f = [](auto v) { return static_cast<float>(v); };
        if (w->solid) {
            for (const Rect& r : *w->solid)
                out.push_back({{f(x) + r.min.x, f(y) + r.min.y}, {f(x) + r.max.x, f(y) + r.max.y}});
            continue;
        }
        out.push_back({{f(x) - f(left), f(y) - f(top)},
                       {f(x) + f(width) + f(right), f(y) + f(height) + f(bottom)}});
    }
    return out;
}

void WindowHost::set_solid(WindowId id, std::optional<std::span<const Rect>> parts) {
    Window* w = impl_->find(id);
    if (!w)
        return;
    if (parts)
        w->solid.emplace(parts->begin(), parts->end());
    else
        w->solid.reset();
}

void WindowHost::set_shape(WindowId id, std::optional<std::span<const ImVec4>> rects) {
    Window* w = impl_->find(id);
    if (!w || !w->xid || impl_->lost.load())
        return;
    // The parts of a frame laid out before the window's last resize took
    // effect lie where the old layout had them (a bar that grows upwards has
    // its panel lower down at the new size): its shape stays as it is, kept
    // in place on the screen by the resize, until a frame at the new size
    // gives its own. Only for windows whose size is the program's alone: a
    // window the user resizes may not take the size asked of it.
    if (rects && !w->applied.resizable &&
        (w->laid_out.x != w->applied.size.x || w->laid_out.y != w->applied.size.y))
        return;
    std::vector<XRectangle>& xr = impl_->shape_scratch;
    xr.clear();
    if (rects) {
        for (const ImVec4& r : *rects) {
            const float x0 = std::floor(r.x), y0 = std::floor(r.y);
            const float x1 = std::ceil(r.z), y1 = std::ceil(r.w);
            if (x1 <= x0 || y1 <= y0)
                continue;
            xr.push_back({static_cast<short>(std::clamp(x0, -32768.0f, 32767.0f)),
                          static_cast<short>(std::clamp(y0, -32768.0f, 32767.0f)),
                          static_cast<unsigned short>(std::min(x1 - x0, 65535.0f)),
                          static_cast<unsigned short>(std::min(y1 - y0, 65535.0f))});
        }
    }
    // Sent only when it changes.
    const auto same = [](const XRectangle& a, const XRectangle& b) {
        return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
    };
    if (rects.has_value() == w->shape.has_value() &&
        (!rects || std::ranges::equal(xr, *w->shape, same)))
        return;
    x11::set_bounding_shape(impl_->dpy, w->xid, rects ? &xr : nullptr);
    if (rects)
        w->shape = xr;
    else
        w->shape.reset();
}

bool WindowHost::compositor_running() const {
    return !impl_->lost.load() && x11::compositor_running(impl_->dpy);
}

bool WindowHost::window_manager_running() const {
    // One may start or end while we run: asked afresh, and remembered.
    if (!impl_->lost.load())
        impl_->wm = x11::window_manager_running(impl_->dpy);
    return impl_->wm;
}

icons::Cache& WindowHost::icons() {
    return *impl_->icons;
}

size_t WindowHost::window_count() const {
    return impl_->windows.size();
}

namespace {

// Runs `f` with the host's shared context current, then restores the caller's.
template <typename F>
void in_share_context(GLFWwindow* share, F&& f) {
    GLFWwindow* before = glfwGetCurrentContext();
    glfwMakeContextCurrent(share);
    f();
    glfwMakeContextCurrent(before);
}

}  // namespace

ImTextureID WindowHost::upload_texture(const Image& image) {
    GLuint tex = 0;
    if (impl_->lost.load())
        return {};
    in_share_context(impl_->share, [&] {
        glGenTextures(1, &tex);
        glBindTexture(GL_TEXTURE_2D, tex);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA,
                     GL_UNSIGNED_BYTE, image.rgba.data());
        glBindTexture(GL_TEXTURE_2D, 0);
        glFlush();  // visible to the other contexts
    });
    return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(tex));
}

void WindowHost::update_texture(ImTextureID texture, int width, int height,
                                std::span<const std::uint8_t> rgba) {
    if (width <= 0 || height <= 0 ||
        rgba.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)
        return;  // too few bytes for the size: reading them would overrun
    if (impl_->lost.load())
        return;
    const auto tex = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(texture));
    in_share_context(impl_->share, [&] {
        glBindTexture(GL_TEXTURE_2D, tex);
        GLint old_width = 0, old_height = 0;
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &old_width);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &old_height);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        if (old_width == width && old_height == height)
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE,
                            rgba.data());
        else
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                         rgba.data());
        glBindTexture(GL_TEXTURE_2D, 0);
        glFlush();  // visible to the other contexts
    });
}

void WindowHost::delete_texture(ImTextureID texture) {
    if (impl_->lost.load())
        return;
    const auto tex = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(texture));
    in_share_context(impl_->share, [&] { glDeleteTextures(1, &tex); });
}

}  // namespace orvelle_ui
