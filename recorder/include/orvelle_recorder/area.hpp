#pragma once
// The area picker and the frame drawn around a recorded area.
//
// `Picker` is a borderless window laid over one display: it dims it, lets
// the user drag out a rectangle (optionally locked to 9:16) with its size
// shown, and reports the rectangle in global points, or a cancel (Escape or
// a close request). `draw_frame` marks a rectangle with an overlay window
// that covers the display holding it: "rec" (a pulsing red outline and a
// REC badge, repainted every 60 ms), "sel" (a dashed blue outline) or "hl"
// (a translucent blue fill). Both are overlays (override-redirect windows
// the host keeps above the others), so no window manager frames, moves or
// focuses them; the picker takes Escape through the hot key's grab, as it
// never has the focus. Where a compositing manager runs, the screen capture
// rebuilds what they cover from what lies beneath them.
//
// Without a compositing manager a transparent window is an opaque sheet.
// Then the picker shows a still grab of its display (taken through the
// screen capture just before it opens) as its background, dimmed; and a
// frame is drawn with no dimming. With or without one, a frame is cut down
// with an X shape to what it draws, less what would lie over the program's
// own windows, so the desktop shows everywhere else, clicks pass everywhere,
// and the screen capture takes only that much from beneath it.
//
// Everything runs on the GUI thread.

#include <imgui.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvelle_capture/capture.hpp"
#include "orvelle_capture/screen.hpp"
#include "orvelle_ui/image.hpp"
#include "orvelle_ui/painter.hpp"
#include "orvelle_ui/window_host.hpp"

namespace orvelle::recorder {

// ---- the picker's and the frame's geometry (window points) ----

// Where a drag from `start` to `pointer` ends: the pointer itself, or with
// a `ratio` (width / height) the corner of the largest rectangle of that
// ratio inside the dragged box, anchored at `start`.
ImVec2 drag_point(ImVec2 start, ImVec2 pointer, std::optional<float> ratio);
// The rectangle spanned by two corners.
orvelle_ui::Rect span_rect(ImVec2 a, ImVec2 b);
// The area a finished drag selects, in global points, or none when it is
// smaller than 24 x 24. `origin`: the display's top-left (0, 0 without one).
std::optional<orvelle_capture::PointRect> picked_area(const orvelle_ui::Rect& selection,
                                                      ImVec2 origin);
// "{w} × {h}" rounded half away from zero.
std::string size_label(const orvelle_ui::Rect& selection);
// The top of the size label's box: 26 above the selection, at least 2.
float size_label_top(float selection_top);
// The top of the REC badge: 28 above the area, at least 4.
float badge_top(float area_top);
// The outline's alpha at GUI time `t` seconds: 0.55 to 1 every 1.6 s.
float pulse_alpha(double t);
// The display holding the rectangle's centre (half-open), else the first;
// none when the list is empty.
std::optional<orvelle_capture::DisplayInfo> frame_display(
    const orvelle_capture::PointRect& rect, std::span<const orvelle_capture::DisplayInfo> displays);

// ---- the picker ----

struct PickOutcome {
    struct Pending {};
    struct Selected {
        orvelle_capture::PointRect area;  // global points
    };
    struct Cancelled {};
    std::variant<Pending, Selected, Cancelled> what;
};

// A still grab of `display` (the first display without one) as RGBA, taken
// through the screen capture; none when it cannot be taken.
std::optional<orvelle_ui::Image> grab_display(
    const std::optional<orvelle_capture::DisplayInfo>& display);

class Picker {
  public:
    // `aspect`: 0.5625 for the vertical lock. `backdrop`: the display's
    // picture shown beneath the dimming (for hosts without a compositor).
    Picker(std::optional<orvelle_capture::DisplayInfo> display, std::optional<float> aspect,
           std::optional<orvelle_ui::Image> backdrop = std::nullopt);
    ~Picker();
    Picker(const Picker&) = delete;
    Picker& operator=(const Picker&) = delete;

    // Shows the picker's window for this frame and says what was decided;
    // once decided, the window is hidden at once.
    PickOutcome show(orvelle_ui::WindowHost& host);

    static orvelle_ui::WindowId window_id();
    const std::optional<orvelle_capture::DisplayInfo>& display() const { return display_; }

    // The drawing of one frame of the window `r` (also for tests).
    void paint(orvelle_ui::Painter& p, const orvelle_ui::Rect& r) const;

    struct Drag {
        bool active = false;
        ImVec2 start{}, current{};
    };
    // Feeds one frame's pointer: pressed, held or released with its position.
    // Returns the selection a release finished, if large enough.
    std::optional<orvelle_capture::PointRect> pointer(bool pressed, bool down, bool released,
                                                      ImVec2 position);
    const Drag& drag() const { return drag_; }

  private:
    std::optional<orvelle_capture::DisplayInfo> display_;
    std::optional<float> aspect_;
    std::optional<orvelle_ui::Image> backdrop_;
    orvelle_ui::WindowHost* host_ = nullptr;  // the host the backdrop texture lives in
    std::optional<ImTextureID> backdrop_texture_;
    Drag drag_;
};

// ---- the frame ----

// The overlay window marking `rect` (global points) as `label` ("rec",
// "sel", "hl") for this frame: one window for every label, so a label that
// follows another in the next frame needs no new window. A frame in which no
// label is drawn loses the window.
void draw_frame(orvelle_ui::WindowHost& host, const orvelle_capture::PointRect& rect,
                std::string_view label, std::span<const orvelle_capture::DisplayInfo> displays);
orvelle_ui::WindowId frame_window_id(std::string_view label);
// Makes the frame's window ahead (hidden, kept for the host's life), so the
// first frame drawn, at a click on Record or an area picked, waits for no
// new window.
void make_frame_window(orvelle_ui::WindowHost& host);

// The drawing of a frame in a window `w` with the target `a` (window points)
// at GUI time `t`; `dim` off (no compositor) draws no dimming. Returns the
// rectangles that hold everything drawn (for the X shape): the outline and
// badge, and with `dim` on the dimmed parts and the highlight's tint too,
// less the rectangles `keep_off`, where the program's own windows stand.
std::vector<ImVec4> paint_frame(orvelle_ui::Painter& p, const orvelle_ui::Rect& w,
                                const orvelle_ui::Rect& a, std::string_view label, double t,
                                bool dim, std::span<const orvelle_ui::Rect> keep_off = {});

}  // namespace orvelle::recorder
