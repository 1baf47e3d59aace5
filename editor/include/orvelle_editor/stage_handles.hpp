#pragma once
// The stage's handles, as pure geometry: placing the target point of the
// selected manual zoom region, and moving, resizing or reshaping the
// selected annotation. The stage's frame senses the pointer over its
// "zoom-target" and "annot-drag" areas and calls these; every change is a
// keyed edit ("zoom-target", "annot-drag-{id}"), so one drag is one undo step.
//
// Positions are output pixels unless named otherwise; s is points per output
// pixel (picture width in points / output width), g the output height / 1080.
// Every division (by s, the output size, the recording's size, the zoom
// scale, the crop size) is by a value checked to be positive and finite:
// otherwise nothing is placed, moved or drawn.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orvelle_core/project/geometry.hpp"

namespace orvelle_render::overlay {
struct Bound;
}
namespace orvelle_ui {
class Painter;
}
namespace orvelle_editor {
class EditorState;
namespace preview {
struct PreviewGeo;
}
namespace stage {
struct StageView;
}
}  // namespace orvelle_editor

namespace orvelle_editor::stage::handles {

struct Vec {
    double x = 0, y = 0;
    friend bool operator==(const Vec&, const Vec&) = default;
};

enum class Mode : std::uint8_t { Move = 0, Resize = 1, MoveStart = 2, MoveEnd = 3 };

inline constexpr double end_reach = 18;   // x g: an arrow's ends, a box's resize corner
inline constexpr double line_reach = 14;  // x g: an arrow's line
inline constexpr double box_margin = 10;  // x g: around a box

// What a drag starting at `p` on the drawn bounds of an annotation of
// `kind` does, or nothing when it misses. Points exactly at a limit count
// as within it.
std::optional<Mode> pick(const orvelle_render::overlay::Bound& bounds, std::string_view kind, Vec p,
                         double g);

// An annotation's position and size (fractions of the frame or recording).
struct Shape {
    double x = 0, y = 0, w = 0, h = 0, x2 = 0, y2 = 0;
    friend bool operator==(const Shape&, const Shape&) = default;
};

// The shape after a drag of `delta` (fractions) in `mode`, from the shape at
// the drag's start. Sizes stay at least 0.01; positions are not held.
Shape dragged(const Shape& start, Mode mode, std::string_view kind, Vec delta);

// The delta in fractions of a pointer movement of `moved` points: through
// the recording's rectangle and the content scale for "content"
// annotations, through the output size otherwise. Nothing when a divisor is
// 0 or not finite.
std::optional<Vec> drag_delta(Vec moved, double s, bool content, const preview::PreviewGeo& geo);

// The view at the frame: its centre, zoom scale and the project's crop size.
struct View {
    Vec centre{0.5, 0.5};
    double zoom = 1;
    Vec crop{1, 1};
};

// The manual target for a click at `u` (0..1 over the recording rectangle,
// held there): per axis clamp(c + (u - 0.5) x crop / z, 0, 1). Nothing for
// a zoom scale or crop that is not positive and finite.
std::optional<orvelle_core::project::Point> target_at(Vec u, const View& view);
// Where `target` shows over the recording rectangle (0..1 per axis), or
// nothing when it lies outside the current view (not drawn).
std::optional<Vec> target_in_view(const orvelle_core::project::Point& target, const View& view);

// The annotation drag under way.
struct AnnotDrag {
    std::string id;
    Vec pointer;  // points, at the start
    Shape start;
    bool content = false;
    Mode mode = Mode::Move;
};

// A drag frame: the annotation `drag.id` recomputed from the start shape
// and the pointer (points), as the keyed edit "annot-drag-{id}". Nothing
// changes when the annotation is gone or the delta cannot be formed.
void drag_annotation(EditorState& editor, const AnnotDrag& drag, Vec pointer, double s,
                     const preview::PreviewGeo& geo);

// A click or drag frame on the recording rectangle: the selected manual zoom
// region's target, as the keyed edit "zoom-target".
void place_target(EditorState& editor, Vec u, const View& view);

// The handles of one stage frame, drawn over the picture after `draw_stage`
// (the editor frame calls it): the "zoom-target" area and rings of a
// selected manual zoom region, the "annot-drag" area and the dots, dashed
// outline and resize square of a selected annotation drawn in the shown
// picture. The drag under way is `editor.annot_drag`. Nothing without a
// shown picture, its geometry and the recording's rectangle.
void stage_handles(EditorState& editor, const StageView& view, orvelle_ui::Painter& p);

}  // namespace orvelle_editor::stage::handles
