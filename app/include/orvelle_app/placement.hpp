#pragma once
// Where the root window (the recorder bar) goes each frame, and which
// rectangle the recorded-area frame marks: pure functions of the recorder's
// state, so the whole table is tested without a window.
//
// The bar sits centred 90 points above the bottom of the main display. While
// its size changes (a menu opens, a recording starts) it keeps its centre and
// bottom edge, so it grows upwards from where the user left it; it returns
// home when a recording ends. While an editor is open and nothing records it
// hides as a 1 x 1 window at (-20000, -20000).

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "orvelle_capture/capture.hpp"
#include "orvelle_capture/screen.hpp"
#include "orvelle_recorder/recorder.hpp"
#include "orvelle_ui/painter.hpp"

namespace orvelle::shell {

// The first listed display with the main mark.
std::optional<orvelle_capture::DisplayInfo> main_display(
    std::span<const orvelle_capture::DisplayInfo> displays);

// The height a bar menu adds: 25 a header, 34 an entry, 52 an entry with a hint.
float menu_rows_height(std::span<const recorder::MenuItem> items);

// The root window's inner size for the state. `menu_rows`: the open menu's
// row heights (none without an open menu).
// `note`: a recording that goes without a source it was asked for says so
// beside its timer, in a bar that is wider by `note_width`, or by the note's
// width `note_text` and `note_pad` when that is more.
// `tip`: a hover text shows, which needs room above the bar (the menu's
// room serves as well).
ImVec2 root_size(recorder::RecState state, std::optional<double> main_width, bool camera,
                 std::optional<float> menu_rows, bool note = false, bool tip = false,
                 float note_text = 0);
inline constexpr float note_width = 150;
inline constexpr float note_pad = 12;

// What the last placement sent.
struct Placed {
    enum class Menu : std::uint8_t { Never, Closed, Open };
    ImVec2 size{0, 0};
    recorder::RecState state = recorder::RecState::Idle;
    Menu menu = Menu::Never;
    bool assumed_display = false;  // home was worked out without a listed main display
};

struct PlaceInput {
    recorder::RecState state = recorder::RecState::Idle;
    bool editors_open = false;
    bool camera = false;
    bool note = false;               // the recording goes without a source it was asked for
    float note_text = 0;             // the width of that note as last drawn
    bool tip = false;                // a hover text of the bar shows
    std::optional<float> menu_rows;  // the open menu's rows
    std::optional<orvelle_capture::DisplayInfo> main;
    std::optional<orvelle_ui::Rect> current;  // the window's outer rectangle now
};

// Whether the bar's window keeps room above the bar for a hover text. A
// hover text that comes asks for the room at once. The room goes only after
// two frames in a row without one (in the first frame at a new size ImGui
// still hit-tests the bar's old rectangle and sees no hover, which would
// shrink it back at once), and not while the pointer is on the bar:
// shrinking moves the window, and a click made on a control as it moves
// would be released where that control no longer is. Left empty, the room
// is see-through.
class TipRoom {
  public:
    // One frame's outcome: whether it drew a hover text, and whether the
    // pointer was on the bar. Returns whether the room is on its way out and
    // the next frame is needed to finish.
    bool frame(bool tip, bool pointer_on_bar);
    bool wanted() const { return frames_without_ < 2; }
    void reset() { frames_without_ = 2; }

  private:
    int frames_without_ = 2;  // frames in a row without a hover text
};

// The commands to send: the inner size, then the outer position.
struct Placement {
    ImVec2 size;
    ImVec2 position;
};

// The placement of this frame (none: nothing to send) and what it leaves in `placed`.
std::optional<Placement> place_root(const PlaceInput& in, Placed& placed);

// ---- the recorded-area frame ----

struct FrameChoice {
    orvelle_capture::PointRect rect;
    std::string_view label;  // "rec", "hl" or "sel"
    friend bool operator==(const FrameChoice&, const FrameChoice&) = default;
};

struct FrameInput {
    recorder::RecState state = recorder::RecState::Idle;
    recorder::Mode mode = recorder::Mode::Display;
    std::optional<std::uint32_t> display;  // chosen
    std::optional<std::uint32_t> window;   // chosen
    std::optional<orvelle_capture::PointRect> area;
    std::span<const orvelle_capture::DisplayInfo> displays;
    std::span<const orvelle_capture::WindowInfo> windows;
    std::optional<orvelle_capture::WindowInfo> hover;
    bool picker_open = false;
    bool bar_hidden = false;  // an editor hides the bar
};

// The one frame to draw this frame, if any.
std::optional<FrameChoice> choose_frame(const FrameInput& in);

}  // namespace orvelle::shell
