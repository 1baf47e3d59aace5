#pragma once
// The cursor panel: how the recorded pointer is drawn (size, style, hiding,
// click effect) and how the virtual camera moves (following, smoothing, the
// project-wide zoom ease times, which the zoom panel also edits).

#include <array>
#include <span>
#include <string_view>

#include "orvelle_panels/panels.hpp"

namespace orvelle::editor::panels::cursor {

inline constexpr Range size_range{10, 80, 1};
inline constexpr Range follow_smooth_range{0.1, 1.2, 0.05};  // seconds
inline constexpr Range typing_smooth_range{0.05, 0.8, 0.05};
inline constexpr Range cursor_smooth_range{0, 0.5, 0.01};
inline constexpr Range ease_range{0, 1.5, 0.05};

// Resting this long hides the pointer once "Hide cursor if not moving" is switched on.
inline constexpr double hide_after_ms = 2000;

// The style tiles: the value stored, the tooltip.
struct Style {
    std::string_view value;
    std::string_view name;
};
inline constexpr std::array<Style, 4> styles = {{
    {"macos", "Dark"},
    {"light", "Light"},
    {"accent", "Accent"},
    {"dot", "Dot"},
}};

// The tiles' arrow, a concave outline with its tip at the origin (points).
inline const std::array<ImVec2, 7> arrow = {{
    {0, 0},
    {0, 25.8f},
    {5.7f, 20.7f},
    {9.3f, 29.1f},
    {12.9f, 27.6f},
    {9.3f, 19.2f},
    {16.8f, 19.2f},
}};

// The project-wide zoom ease times from a slider's seconds (not rounded to
// whole milliseconds). The zoom panel's default rows use them too.
void set_ease_in(Project& project, double seconds);
void set_ease_out(Project& project, double seconds);

void show(EditorState& state, Painter& p);

}  // namespace orvelle::editor::panels::cursor
