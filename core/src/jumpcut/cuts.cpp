/*
 * Splits one clip at silent spans and merges neighbouring clips that continue one another.
 * apply_jump_cuts clamps each silence to the clip's source range, keeps those of at least 40 ms,
 * sorts them by start and emits alternating enabled and disabled pieces. heal compacts a clip list
 * in place, folding each clip into the kept one before it when continues holds.
 */
#include <algorithm>
#include <cmath>
#include <utility>

#include "nan_order.hpp"
#include "orvelle_core/jumpcut/jumpcut.hpp"

namespace orvelle_core::jumpcut {

namespace {

// A silence must cover at least this much of a clip to cut it.
constexpr double min_cut_ms = 40.0;
// Pieces shorter than this are not made.
constexpr double min_piece_ms = 1.0;
// Clips whose end and start lie closer than this continue one another.
constexpr double join_tolerance_ms = 0.5;
constexpr double same_value_tolerance = 1e-9;

}  // namespace

std::size_t apply_jump_cuts(const project::Slice& slice, std::span<const SilentSpan> silences,
                            const std::function<std::string()>& next_id,
                            std::vector<project::Slice>& out) {
    const double s0 = slice.source_start_ms;
    const double s1 = slice.source_end_ms;
    std::vector<SilentSpan> cuts;
    for (const SilentSpan& silence : silences) {
        const SilentSpan clamped{std::max(silence.start_ms, s0), std::min(silence.end_ms, s1)};
        if (clamped.end_ms - clamped.start_ms >= min_cut_ms)
            cuts.push_back(clamped);
    }
    // With no usable silence the clip is copied unchanged and 0 cuts are reported.
    if (cuts.empty()) {
        out.push_back(slice);
        return 0;
    }
    std::stable_sort(cuts.begin(), cuts.end(), [](const SilentSpan& a, const SilentSpan& b) {
        return detail::nan_last_less(a.start_ms, b.start_ms);
    });

    bool first = true;
    // Pieces under 1 ms are dropped. Only the first piece made keeps the clip's id and transition;
    // later ones get fresh ids from next_id and no transition.
    const auto emit = [&](double from, double to, bool disabled) {
        if (to - from < min_piece_ms)
            return;
        project::Slice& piece = out.emplace_back(slice);
        piece.source_start_ms = from;
        piece.source_end_ms = to;
        piece.disabled = disabled;
        if (!first) {
            piece.id = next_id();
            piece.transition.reset();
        }
        first = false;
    };

    std::size_t count = 0;
    double cursor = s0;
    for (const SilentSpan& cut : cuts) {
        // A cut starting before the cursor overlaps one already applied and is skipped: in a clip
        // of 0–1000 ms, cuts 100–300 and 250–400 give 0–100, 100–300 off and 300–1000, with a
        // count of 1.
        if (!(cursor <= cut.start_ms))
            continue;  // overlaps the cut before
        emit(cursor, cut.start_ms, false);
        emit(cut.start_ms, cut.end_ms, true);
        ++count;
        cursor = cut.end_ms;
    }
    // This emits the tail after the last cut; the return counts cuts applied, not pieces.
    emit(cursor, s1, false);
    return count;
}

namespace {

bool continues(const project::Slice& earlier, const project::Slice& later) {
    return earlier.disabled == later.disabled && !earlier.freeze && !earlier.ramp &&
           !later.freeze && !later.ramp && !later.transition.has_value() &&
           std::abs(earlier.source_end_ms - later.source_start_ms) < join_tolerance_ms &&
           std::abs(earlier.time_scale - later.time_scale) < same_value_tolerance &&
           std::abs(earlier.volume - later.volume) < same_value_tolerance &&
           earlier.hide_cursor == later.hide_cursor &&
           earlier.disable_smooth_mouse == later.disable_smooth_mouse &&
           // A reversed later clip would pull the earlier one's end back and
           // drop picture.
           later.source_end_ms >= later.source_start_ms;
}

}  // namespace

void heal(std::vector<project::Slice>& slices) {
    if (slices.empty())
        return;
    std::size_t last = 0;
    for (std::size_t i = 1; i < slices.size(); ++i) {
        if (continues(slices[last], slices[i])) {
            // Extends the kept clip to the later one's end, and the later clip is dropped.
            slices[last].source_end_ms = slices[i].source_end_ms;
        } else if (++last != i) {
            slices[last] = std::move(slices[i]);
        }
    }
    slices.resize(last + 1);
}

}  // namespace orvelle_core::jumpcut
