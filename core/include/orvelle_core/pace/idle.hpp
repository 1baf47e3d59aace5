#pragma once
// Idle stretches of a recording: no click, no key press, no pointer movement
// worth showing and, when asked, no speech. Works on a grid of 100 ms bins
// over source time: every bin near some activity is active, and long enough
// runs of inactive bins, shrunk by a margin at both ends, are idle.

#include <optional>
#include <span>
#include <vector>

#include "orvelle_core/input/input_log.hpp"

namespace orvelle_core::pace {

// A stretch of source time in ms.
struct Range {
    double start_ms = 0.0;
    double end_ms = 0.0;
    friend bool operator==(const Range&, const Range&) = default;
};

// Length of one bin in ms.
inline constexpr double bin_ms = 100.0;
// The grid covers at most 24 hours; a longer (or infinite) duration is
// taken as 24 hours.
inline constexpr double max_grid_ms = 24.0 * 3600.0 * 1000.0;

// The idle ranges of a recording of `duration_ms`, ascending and not
// overlapping, each at least `min_idle_ms` long after `margin_ms` is taken
// off both ends. Reads the log's clicks, keys and moves. `speech`, when
// given, has one entry per bin from time 0, true where someone speaks
// (entries past the recording are ignored). A duration of 0, less or NaN
// gives no ranges; events with a NaN time mark nothing.
std::vector<Range> idle_segments(const input::InputLog& log,
                                 const std::optional<std::vector<bool>>& speech, double duration_ms,
                                 double min_idle_ms, double margin_ms);

// The speech mask for idle_segments from speech ranges: one entry per bin
// and one more, the entries from trunc(max(start, 0) / 100) through
// trunc(max(end, 0) / 100) set for each range (the last clamped to the
// mask's end). Ranges with a NaN end point set nothing.
std::vector<bool> speech_mask(std::span<const Range> speech, double duration_ms);

}  // namespace orvelle_core::pace
