#pragma once
// Jump cuts: the pauses in a speaker's voice are switched off without
// deleting anything. find_silences finds the quiet spans in a list of audio
// levels; apply_jump_cuts splits a clip at those spans into kept pieces and
// disabled pieces; heal joins back neighbouring clips that continue one
// another with the same settings, undoing earlier cuts. All times are source
// ms of the recording.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "orvelle_core/project/slice.hpp"

namespace orvelle_core::jumpcut {

// The pace panel's controls; defaults are its defaults (and what a new
// camera-only recording gets).
struct SilenceParams {
    double min_silence_ms = 450.0;  // shortest quiet stretch, before padding, that is a pause
    double pad_ms = 110.0;          // sound kept on each side of a pause
    double sensitivity = 0.5;       // 0 to 1: how loud a window may be and still be quiet
};

// A silent span in source ms.
struct SilentSpan {
    double start_ms = 0.0;
    double end_ms = 0.0;
    friend bool operator==(const SilentSpan&, const SilentSpan&) = default;
};

// The silent spans of a recording from its audio levels in dB, one per
// window of `window_ms` (window i starts at i * window_ms), in ascending
// order, never overlapping. No spans for fewer than 4 levels, for under 8 dB
// between the 10th and 90th percentile, or for a window length that is not
// a positive finite number.
std::vector<SilentSpan> find_silences(std::span<const float> levels_db, const SilenceParams& params,
                                      double window_ms);

// Appends the pieces of `slice` cut at `silences` to `out`: kept pieces
// between the silences, disabled pieces inside them. The first piece keeps
// the slice's id and transition; each later piece takes an id from
// `next_id` and has no transition. A slice no silence cuts (by 40 ms or
// more) is appended unchanged. Returns the number of cuts.
std::size_t apply_jump_cuts(const project::Slice& slice, std::span<const SilentSpan> silences,
                            const std::function<std::string()>& next_id,
                            std::vector<project::Slice>& out);

// Joins each clip into the one before it where it continues it: same
// `disabled`, neither frozen nor a ramp step, no transition into the later
// one, end and start less than 0.5 ms apart, the same speed, volume and
// pointer settings, and the later clip running forward. The earlier clip
// keeps its id, transition and settings and takes the later one's end.
void heal(std::vector<project::Slice>& slices);

}  // namespace orvelle_core::jumpcut
