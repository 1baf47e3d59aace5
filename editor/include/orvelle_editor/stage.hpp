#pragma once
// The stage: the centre of the editor window, showing the output picture at
// the playhead as the preview worker composed it, with the aspect and
// preview-quality choices above it.
//
// [SECTION] Choices     (aspect and quality tables and labels, set_aspect)
// [SECTION] Geometry    (frame_index, playing_schedule, place_picture)
// [SECTION] Requests    (Sent, needs_request)
//
// These are the stage's decisions as plain functions of numbers and the
// editor state, so they test without a window.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "orvelle_core/project/motion.hpp"
#include "orvelle_editor/editor_state.hpp"

namespace orvelle_editor::stage {

// [SECTION] Choices

struct Choice {
    std::string_view value;
    std::string_view label;
};
struct QualityChoice {
    std::uint32_t lines;  // the base output height handed to output_size
    std::string_view label;
};

std::span<const Choice> aspect_choices() noexcept;
std::span<const QualityChoice> quality_choices() noexcept;
// "Auto" for a value not in the table.
std::string_view aspect_label(std::string_view value) noexcept;
// "Balanced" for a value not in the table.
std::string_view quality_label(std::uint32_t lines) noexcept;

// Sets the output's aspect through a plain edit: choosing the value it
// already has makes no undo step. Returns whether the project changed.
bool set_aspect(EditorState& editor, std::string_view value);

// [SECTION] Geometry

// A rectangle in points, origin top-left.
struct RectPt {
    float x = 0.0f, y = 0.0f, w = 0.0f, h = 0.0f;
    friend bool operator==(const RectPt&, const RectPt&) = default;
};

// The track frame shown at `playhead_ms` (60 frames per second): the nearest
// frame, halves away from zero, no later than the last; 0 for a negative or
// NaN playhead or an empty track.
std::uint64_t frame_index(double playhead_ms, std::uint64_t frame_count) noexcept;

// The frames a playing playhead at `playhead_ms` shows after `count` steps
// of `step_ms` of the clock at `rate` (one entry per step): it moves through
// the enabled clips only, stepping over switched-off ones as playback does,
// and stays on the last frame at the end.
std::vector<std::uint64_t> playing_schedule(std::span<const orvelle_core::project::Slice> slices,
                                            double playhead_ms, double rate, double step_ms,
                                            std::size_t count, std::uint64_t frame_count);

// Where the picture goes in a stage area and the size it is composed at.
struct Placement {
    RectPt picture;        // points: the largest rectangle of the output's shape in the box
    std::uint32_t width;   // compose size: the picture in pixels, at most the output size,
    std::uint32_t height;  // even, at least 2 x 2
    friend bool operator==(const Placement&, const Placement&) = default;
};

// The picture of output size `output` in stage `area` (points) on a window
// with `pixels_per_point`: it fills the box 18 points in from the sides, 50
// from the top and 64 from the bottom, centred. None when that box is under
// 2 x 2 pixels (a small stage): nothing is requested or drawn then.
std::optional<Placement> place_picture(RectPt area, float pixels_per_point,
                                       orvelle_core::project::FrameSize output) noexcept;

// [SECTION] Requests

// What a request to the worker asked for; the stage sends a new one only
// when it changes.
struct Sent {
    std::uint64_t generation = 0;
    std::uint64_t frame = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const Sent&, const Sent&) = default;
};

inline bool needs_request(const std::optional<Sent>& last, const Sent& now) noexcept {
    return !last || *last != now;
}

}  // namespace orvelle_editor::stage
