#pragma once
// The recorder bar: what `Recorder::show` draws into the root window each
// frame (the bar of the recording state, the idle bar with its chips, the
// open drop-down menu and the toast) and the one `Action` it returns.
//
// Sensing goes through ImGui ids in the current window; painting through a
// `Painter`. ImGui gives the pointer to the first item submitted under it,
// so the toast's hit area is submitted before anything else of the bar
// (nothing beneath it reacts while it shows) and the drag handle allows
// overlap, so the controls drawn over it take the pointer where they lie.
//
// Outside texts (window titles, device and camera names, project names,
// error messages) are only ever drawn as text and shortened with
// `kit::fit_text` or clipped.

#include <imgui.h>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "orvelle_recorder/recorder.hpp"
#include "orvelle_ui/painter.hpp"

namespace orvelle::recorder {

// What the live previews show the idle bar (filled by their owner).
struct LiveView {
    std::optional<ImTextureID> camera_texture;
    bool camera_starting = false;
    bool mic_starting = false;
    float mic_level = 0;  // linear peak 0..1
    float sys_level = 0;
};

// The window drag the bar's handle asks for.
enum class MovePhase : std::uint8_t { Begin, Continue, End };

struct BarFrame {
    orvelle_ui::Painter& painter;
    prefs::PrefsStore& prefs;
    orvelle_ui::Rect area;  // the root window's available rectangle
    LiveView live{};
    // Asks for a frame after the delay (the window host's repaint handle).
    std::function<void(std::chrono::nanoseconds)> repaint{};
    // Moves the window while the handle is dragged.
    std::function<void(MovePhase)> move_window{};
    int saves = 0;  // out: settings saves the frame made
    // out: a hover text shows, and needs the window `tip_room` taller than
    // the bar (above it) to be drawn whole.
    bool tip = false;
    orvelle_ui::Rect bar{};  // the bar's rectangle in this frame (set while drawing it)
    bool menu_open = false;  // a drop-down shows (set while drawing): no hover texts over it
    // out: a pointer button is down in the window: its release must find the
    // controls where the press found them, so the window keeps its size.
    bool button_down = false;
    // out: the parts of the window the frame painted over (the bar, the open
    // menu, a hover text), their rounded corners left out a row at a time;
    // the rest of the window is see-through.
    std::vector<orvelle_ui::Rect> solid{};
};

// Fills `r` from the left up to `level` (0..1) as a level meter: green to
// 0.65, yellow to 0.8, red above.
void meter_fill(float level, orvelle_ui::Painter& p, const orvelle_ui::Rect& r);

// The countdown's digit `elapsed` seconds after it began (3, 2, 1, then 1).
int countdown_digit(float elapsed);
// "m:ss" of whole seconds; minutes keep counting past 59.
std::string timer_text(std::int64_t seconds);

// The drop-down panel's size for `items`: width 300..420, height the rows
// (at most 300) plus 12.
ImVec2 menu_size(const orvelle_ui::Painter& p, std::span<const MenuItem> items);

}  // namespace orvelle::recorder
