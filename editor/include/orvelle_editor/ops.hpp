#pragma once
// The editor's pure operations on project lists: default annotations, the
// labels of layouts and annotation kinds, and the clip operations (idle
// speed-up, speed easing, freeze frames). They change only what they are
// handed and take new clip ids from the supply given; undo, selection and
// the playhead are their callers' business. The time-axis operations
// (region_at, spans_out) are in time_axis.hpp.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvelle_core/pace/idle.hpp"
#include "orvelle_core/project/annotation.hpp"
#include "orvelle_core/project/item_id.hpp"
#include "orvelle_core/project/slice.hpp"

namespace orvelle_editor::ops {

using orvelle_core::project::IdSupply;
using orvelle_core::project::Slice;

// The camera layouts (id, label), in the camera panel's order.
struct Labelled {
    std::string_view id;
    std::string_view label;
};
inline constexpr Labelled layouts[] = {
    {"bubble", "Bubble"},      {"hidden", "Camera off"},       {"large", "Large bubble"},
    {"camera", "Camera only"}, {"side-right", "Side by side"}, {"side-left", "Side by side \u25c2"},
};
// The annotation kinds (kind, label), in the annotations panel's order.
inline constexpr Labelled note_kinds[] = {
    {"text", "Text"},           {"box", "Box"},
    {"ellipse", "Ellipse"},     {"arrow", "Arrow"},
    {"highlight", "Highlight"}, {"blur", "Blur"},
    {"pixelate", "Pixelate"},   {"spotlight", "Spotlight"},
};

// The label of a layout id; any other id as it is.
std::string layout_name(std::string_view id);
// The label of an annotation kind; any other kind as it is.
std::string note_name(std::string_view kind);

// The default annotation of `kind` over [start, end] source ms; a kind not
// in the table gets the base values and keeps its word.
orvelle_core::project::Annotation new_annotation(std::string_view kind, std::string id,
                                                 double start, double end);

// Speeds up the idle `ranges` (source ms) by `factor`: every clip they
// overlap by 250 ms or more (freeze frames excepted) becomes up to three
// pieces, the middle one at factor x its speed. Ranges apply one after the
// other. Returns the number of sped-up pieces; a factor that is not a
// positive finite number, or a range that is not finite, changes nothing.
std::size_t apply_idle(std::vector<Slice>& slices,
                       std::span<const orvelle_core::pace::Range> ranges, double factor,
                       IdSupply& ids);

// Puts an eight-step speed ramp of `ease_ms` output ms (less where the clips
// are short) at every boundary between clips whose speeds differ by a
// factor of about 1.28 or more; freeze frames are never eased. Returns the
// number of boundaries eased; an ease length that is not a positive finite
// number changes nothing.
std::size_t ease_speed_changes(std::vector<Slice>& slices, double ease_ms, IdSupply& ids);

// Inserts a freeze frame of `hold_ms` output ms at editing time `t`: the clip
// under it is cut there (at least 5 ms from its ends) and the freeze clip
// and the rest follow. Returns the freeze clip's id; nothing on a freeze
// clip, a clip under 10 ms of source, a hold that is not a positive finite
// number, or without clips.
std::optional<std::string> freeze_at(std::vector<Slice>& slices, IdSupply& ids, double t,
                                     double hold_ms);

// `v` rounded to the nearest 0.001, halves away from zero.
double round_speed(double v) noexcept;

}  // namespace orvelle_editor::ops
