#pragma once
// The window host: every native window of the program is one GLFW window
// with one ImGui context of its own, drawn in the frame that shows it.
//
//   auto host = WindowHost::start({});
//   while (running) {
//       host->wait();              // until input, a repaint request or its deadline
//       host->begin_frame();
//       host->show(root_id, root_spec, [&](Frame& f) { ... ImGui calls ... });
//       if (editor_open)
//           host->show(editor_id, editor_spec, [&](Frame& f) { ... });
//       host->end_frame();         // windows not shown are hidden, pooled, later destroyed
//   }
//
// Input: our GLFW callbacks find the window through its user pointer and
// queue the event on that window; the window's frame feeds its context, so
// input never lands in another window's context. A press and a release of
// the same key or button queued in one poll are fed over two frames, so
// ImGui sees both, and a frame's modifiers are those its keys, typing and
// clicks were made with. A close request is reported in `Frame`, never obeyed.
//
// GL: desktop core contexts (3.3), all sharing objects with one hidden
// context of the host, so a texture made once draws in any window. Each
// context bakes its own font atlas from the same font bytes. Swap interval 0.
//
// Points are X screen pixels (GLFW's screen coordinates on X11).
//
// Losing the X server ends the windows, not the program: `wait` answers
// `Lost` (and `display_lost` turns true), after which nothing here talks to
// X or GL any more (drawing and textures do nothing) and the program winds
// down without windows.
//
// Everything here runs on the GUI thread, except `RepaintHandle`, which
// wakes the loop through a descriptor of its own, never through X.

#include <imgui.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "orvelle_ui/image.hpp"
#include "orvelle_ui/imgui_color.hpp"
#include "orvelle_ui/painter.hpp"
#include "orvelle_ui/repaint.hpp"
#include "orvelle_ui/theme.hpp"

namespace orvelle_ui {

namespace icons {
class Cache;
}

using WindowId = std::uint64_t;

struct WindowSpec {
    std::string title;                 // shown by the window manager as it stands
    ImVec2 size{800, 600};             // inner size in points; sent when it changes
    std::optional<ImVec2> position{};  // outer top-left in points; none: placed by the WM
    bool decorated = true;
    bool transparent = false;  // alpha framebuffer cleared to transparent (at creation)
    bool floating = false;     // stays above other windows
    bool resizable = true;
    ImVec2 min_size{0, 0};  // with `resizable`; 0 is no limit
    bool skip_taskbar = false;
    bool click_through = false;  // pointer input goes to what lies beneath
    bool focus_on_show = true;
    // An overlay, not an application window: override-redirect, so no
    // window manager frames, moves, stacks or focuses it; the host keeps it
    // above every other window and never gives it the focus. Fixed at
    // creation.
    bool overlay = false;
    const Image* icon = nullptr;         // read when the window is made
    Color32 clear_color = theme::PANEL;  // behind the content of an opaque window
};

struct KeyEvent {
    int key;   // GLFW key code
    int mods;  // GLFW modifier bits
    bool down;
};

// What the content of one window sees of its frame.
class Frame {
  public:
    WindowId id() const { return id_; }
    // This frame's key presses and releases in this window, in order.
    std::span<const KeyEvent> keys() const { return keys_; }
    bool key_pressed(int glfw_key) const;
    bool escape() const;
    // The window's close button or the system asked to close it (not obeyed).
    bool close_requested() const { return close_requested_; }
    ImVec2 size() const { return size_; }
    const theme::FontSet& fonts() const { return *fonts_; }
    // Keep this frame's picture for `WindowHost::take_read_back`.
    void request_read_back() { read_back_ = true; }

  private:
    friend class WindowHost;
    WindowId id_ = 0;
    std::span<const KeyEvent> keys_;
    bool close_requested_ = false;
    ImVec2 size_{};
    const theme::FontSet* fonts_ = nullptr;
    bool read_back_ = false;
};

// The phases of a window drag that the window's content senses.
enum class WindowDrag : std::uint8_t { Begin, Continue, End };

struct HostOptions {
    std::shared_ptr<const theme::FontFile> font;   // null: read the default candidates
    std::chrono::milliseconds pool_grace{10'000};  // a hidden window is destroyed after this
    int settle_frames = 2;                         // frames drawn after input, for hover
};

// Why `wait` returned.
struct Wake {
    // Lost: the X server went away (no frame is due, nor ever will be).
    enum class Reason { Input, Repaint, Lost } reason;
    RepaintClock::time_point deadline;  // the repaint deadline taken (Repaint)
    RepaintClock::time_point at;        // when the frame was let run
};

class WindowHost {
  public:
    // Starts GLFW on X11. Fails when there is no display or no GL 3.3 context.
    static std::expected<std::unique_ptr<WindowHost>, std::string> start(HostOptions options = {});
    ~WindowHost();
    WindowHost(const WindowHost&) = delete;
    WindowHost& operator=(const WindowHost&) = delete;

    RepaintHandle repaint_handle() const;

    // Blocks until input arrived, a repaint deadline passed (the first
    // frame after `start` is due at once) or the X server went away.
    Wake wait();
    bool display_lost() const;
    // Polls without blocking; true when a frame is due (its reason is taken
    // as `wait` would take it).
    bool poll();

    void begin_frame();
    // Draws window `id` in this frame: makes it (first time), applies the
    // spec, runs `content` in its context and swaps.
    template <typename F>
    void show(WindowId id, const WindowSpec& spec, F&& content) {
        using Fn = std::remove_reference_t<F>;
        show_impl(
            id, spec, [](void* f, Frame& frame) { (*static_cast<Fn*>(f))(frame); },
            const_cast<void*>(static_cast<const void*>(std::addressof(content))));
    }
    // Makes window `id` now, hidden, unless it exists, with its font atlas,
    // font texture and shaders (one empty frame drawn unmapped): for a window
    // that must show at once when first needed, since making a GL window
    // takes a loaded machine up to a second. A window made ahead stays
    // pooled while hidden and is destroyed only with the host, not after
    // `pool_grace`. Its first `show` applies the spec given there.
    void make_ahead(WindowId id, const WindowSpec& spec);
    // Keeps window `id` in this frame as it stands (mapped, with its last
    // picture, its queued input dropped) without drawing it: for a window
    // nobody can see. False, and nothing kept, when it is not mapped or a
    // close was asked of it (drawn, its content sees the request).
    bool keep(WindowId id);
    // Hides window `id` now, in the middle of a frame, rather than at
    // `end_frame`: for a window whose work is done (a picker that got its
    // answer) and which would otherwise stand over the screen while the rest
    // of the frame runs. Its queued input is dropped.
    void hide(WindowId id);
    void end_frame();

    // Moves window `id` with the pointer while its content senses a drag
    // with the primary button (GLFW 3.3 has no "start move"), measured from
    // where the button went down. With a window manager that supports
    // _NET_WM_MOVERESIZE it moves the window and owns the pointer until the
    // release, so the window's button is released here at Begin; otherwise
    // the window follows the pointer's movement on the screen.
    void drag_window(WindowId id, WindowDrag phase);

    // The picture of the last frame of `id` that asked for one.
    std::optional<Image> take_read_back(WindowId id);
    // Sends window `id` the inner size and then the outer position now, even
    // where they equal what its spec last sent (the user may have moved it
    // since); later shows send them again only when the spec changes.
    void place(WindowId id, ImVec2 size, ImVec2 position);
    // Brings window `id` above the others and asks for the input focus.
    void raise(WindowId id);
    // The window's outer rectangle on the screen as the X server has it
    // now (position of the top-left corner, inner size); none without a window.
    std::optional<Rect> outer_rect(WindowId id) const;
    // The X11 window of `id`, or 0 when it has none.
    unsigned long x11_window(WindowId id) const;
    // Where the application windows (not overlays) shown in this frame stand
    // on the screen, each with the frame its window manager draws around it
    // (`_NET_FRAME_EXTENTS`), or only its solid parts (`set_solid`): what an
    // overlay keeps off.
    std::vector<Rect> application_rects() const;
    // The parts of transparent window `id` (rectangles in window points) its
    // content paints over; the rest of it is see-through and
    // `application_rects` leaves it out. None: the whole window. Kept until
    // set again.
    void set_solid(WindowId id, std::optional<std::span<const Rect>> parts);
    // Limits what window `id` shows to the rectangles (min x, min y, max x,
    // max y in points); none shows the whole window again. Without a
    // compositing manager this is how a transparent overlay shows only its
    // marks instead of an opaque sheet. Sent to the server only when it
    // changes, so it may be given every frame.
    void set_shape(WindowId id, std::optional<std::span<const ImVec4>> rects);
    // A compositing manager owns _NET_WM_CM_S<screen>: transparency shows.
    bool compositor_running() const;
    bool window_manager_running() const;

    // An RGBA texture usable in every window; deleted by `delete_texture`.
    ImTextureID upload_texture(const Image& image);
    // Replaces the pixels of `texture` (from `upload_texture`) with `rgba`,
    // `width` x `height` RGBA rows top first: written in place when the size
    // is the texture's, its storage made anew (same id) when the size differs.
    // `rgba` holds width x height x 4 bytes; a shorter one changes nothing.
    // A picture shown every frame (a video) costs no texture per picture.
    void update_texture(ImTextureID texture, int width, int height,
                        std::span<const std::uint8_t> rgba);
    void delete_texture(ImTextureID texture);

    // The icon textures every window's `icons::paint` uses.
    icons::Cache& icons();

    std::uint64_t frames_drawn() const { return frames_drawn_; }
    // Number of native windows alive (shown or pooled).
    size_t window_count() const;

    struct Impl;

  private:
    explicit WindowHost(std::unique_ptr<Impl> impl);
    void show_impl(WindowId id, const WindowSpec& spec, void (*call)(void*, Frame&), void* content);

    std::unique_ptr<Impl> impl_;
    std::uint64_t frames_drawn_ = 0;
};

}  // namespace orvelle_ui
