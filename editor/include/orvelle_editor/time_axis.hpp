#pragma once
// The editor's time axes and the maps between them. All times are ms.
//
// - Editing time: the timeline the editor shows; every clip takes its output
//   length (max(end - start, 0) / max(speed, 0.001)) in list order, switched
//   off clips included. The playhead lives here.
// - Effective time: what plays and what an export holds; switched-off clips
//   take no time.
// - Source time: the recording's own clock, where clips, zoom regions,
//   layouts, annotations and captions are placed.
//
// Every division by a clip's speed and every multiplication by it uses
// max(speed, 0.001) (a speed that is not a number counts as 0.001), so each
// map is the inverse of its partner wherever both are defined.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvelle_core/project/project.hpp"
#include "orvelle_core/project/slice.hpp"

namespace orvelle_editor {

using orvelle_core::project::Slice;

// A time as the editor writes it, "m:ss.t" (minutes, seconds, tenths): a
// negative time or one that is not a number as 0.
std::string time_text(double ms);

// The speed that clip times are divided and multiplied by.
double clip_speed(const Slice& slice) noexcept;

// The clip under an editing time and the source time there.
struct ClipAt {
    std::size_t index = 0;   // the clip
    double start = 0.0;      // its start in editing time
    double source_ms = 0.0;  // the source time at the editing time, within the clip
};

// The clip under editing time `t`: the first clip whose end lies after `t`
// (strictly), else the last clip; the source time is held to the clip's
// span. Nothing without clips. A `t` that is not a number lies past the end.
std::optional<ClipAt> clip_at(std::span<const Slice> slices, double t) noexcept;

// The source time under editing time `t` (the clip under it), 0 without
// clips. Moving a timeline item, reading subtitle files and the preview all
// use this.
double source_at(std::span<const Slice> slices, double t) noexcept;

// The editing time of source time `s`: in the first clip (switched-off ones
// included) whose span holds it, both ends included; nothing when no clip
// holds it. The inverse of source_at inside clips that do not overlap in
// source time. Items drawn or written where they show go through spans_out
// instead, which finds every clip that shows them.
std::optional<double> editing_at(std::span<const Slice> slices, double s) noexcept;

// The effective time of editing time `t`: inside an enabled clip its place
// there, inside a switched-off one the start of what follows, past the end
// the effective length; 0 without clips.
double effective_at(std::span<const Slice> slices, double t) noexcept;

// The editing time of effective time `e`: switched-off clips are stepped
// over whole; at or past the effective length, the editing timeline's
// length. The inverse of effective_at inside enabled clips.
double editing_from_effective(std::span<const Slice> slices, double e) noexcept;

}  // namespace orvelle_editor

namespace orvelle_editor::ops {

// One piece of a source range on the editing timeline.
struct Span {
    double out_start = 0.0;
    double out_end = 0.0;
    double source_start = 0.0;
    double source_end = 0.0;
    friend bool operator==(const Span&, const Span&) = default;
};

// The source range for a new item of length `length` at editing time `t`:
// inside the clip under `t`, moved back so that at least 400 ms of it lie in
// the clip when `t` is near the clip's end; its end is never before its
// start (a clip that ends before it starts gives a range of no length).
// Nothing without clips.
std::optional<std::pair<double, double>> region_at(const orvelle_core::project::Project& project,
                                                   double t, double length);

// Where source range [a, b] lies on the editing timeline, clip by clip. The
// piece in a clip is joined to the one before when the two continue each
// other (within 0.5 ms in both times) and the clips have the same speed or
// are both steps of one ramp; so an item over a plain split or a ramp is one
// span, an item over a cut or a change of speed several.
std::vector<Span> spans_out(std::span<const Slice> slices, double a, double b);

// spans_out for many ranges over the same clips, with the same results: the
// clips are indexed by source start once, so each range costs the clips it
// meets (and a search) instead of a walk over every clip. The timeline
// places every zoom region, layout, annotation and caption this way each
// frame. Clips with a time that is not finite make it walk them all.
class SpanIndex {
  public:
    explicit SpanIndex(std::span<const Slice> slices);
    // The spans of [a, b], appended to `out` (cleared first).
    void spans_out(double a, double b, std::vector<Span>& out) const;

  private:
    std::span<const Slice> slices_;
    std::vector<double> out_start_;   // output start of each clip, in list order
    std::vector<std::size_t> order_;  // clip indices by source start
    std::vector<double> start_;       // source start along `order_`
    std::vector<double> max_end_;     // the largest source end up to each place in `order_`
    bool walk_all_ = false;
    mutable std::vector<std::size_t> met_;  // scratch: the clips a range meets
};

}  // namespace orvelle_editor::ops
