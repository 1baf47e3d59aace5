#pragma once
// Pointer editing on the timeline, with no ImGui in it: the wheel, and the
// press, drag and release cycle with which the user seeks, selects, moves
// and trims blocks. While a block is dragged only the view's drag preview
// changes; the project changes once, at release, through one plain edit
// transaction, so one drag is one undo step. The body widget turns the
// toolkit's state into `Sample`s and calls these once per frame.
//
// Wheel: the window system reports X11 wheel notches as whole steps, not
// smoothed deltas in points; one notch counts as 40 points, so Control with
// the wheel zooms by e^0.4 (about 1.49) per notch. Horizontal wheels
// (buttons 6 and 7) give dx. "Toggle" is Control.
//
// Every clamp whose range is empty (a 150 ms clip trimmed, an item longer
// than the timeline allows, a 100 ms music clip) leaves that value as it was
// at the press; every division by a speed uses max(speed, 0.001); a commit
// that would write a value that is not finite changes nothing.

#include <optional>

#include "orvelle_core/project/item_id.hpp"
#include "orvelle_core/project/project.hpp"
#include "orvelle_editor/timeline.hpp"

namespace orvelle_editor {
class EditorState;
}

namespace orvelle_editor::timeline {

inline constexpr float drag_threshold = 3;   // points before a press becomes a drag
inline constexpr float cut_hit_radius = 10;  // points around a cut marker
inline constexpr float ruler_band = 25;      // the top of the content that scrubs
inline constexpr float wheel_notch = 40;     // points per wheel notch

// The pointer in one frame, in window points, with the modifiers held.
struct Sample {
    float x = 0, y = 0;
    bool shift = false;
    bool toggle = false;  // Control
};

// The wheel over the body: dx, dy in points (notches x 40). Control zooms
// around `pointer_x` (the middle without one); otherwise dx, or dy with
// Shift, scrolls horizontally; dy alone scrolls the tracks vertically
// (`scroll_y`, held to the content). Returns whether anything changed.
bool on_wheel(View& view, const Geometry& g, std::optional<float> pointer_x, float dx, float dy,
              bool shift, bool control, float& scroll_y);

// What a press asked of the window beyond the editor: the "+ Add music" area.
enum class PressAction : std::uint8_t { None, AddMusic };

// A press (a click or the start of a drag on the body), when no press is in
// progress. Selects, seeks, stops playback and records the press.
PressAction on_press(EditorState& editor, const Blocks& blocks, const Geometry& g, Sample s);
// A frame while the body is dragged: the scrub seek, or the drag preview of
// the pressed block once the pointer is 3 points from the press.
void on_drag(EditorState& editor, const Blocks& blocks, const Geometry& g, Sample s);
// The release: plays again after a scrub that stopped playback, seeks after a
// click on a clip, or commits the drag. Clears the press and the preview.
void on_release(EditorState& editor, const Blocks& blocks, const Geometry& g, Sample s);

// The scrollbar thumb dragged with the pointer at `pointer_x`.
void drag_thumb(View& view, const Geometry& g, float pointer_x);

// The project after a block drag, or nothing when it changes nothing (the
// item is gone, the values are not finite, the clip stays where it was).
// Fresh zoom ids come from `ids`. Group moves and the selection are the
// caller's (on_release).
std::optional<orvelle_core::project::Project> committed(
    const orvelle_core::project::Project& project, const BlockPress& press,
    const TimelineDrag& drag, orvelle_core::project::IdSupply& ids);

}  // namespace orvelle_editor::timeline
