// The maps between editing, effective and source time.

#include "orvelle_editor/time_axis.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace orvelle_editor {

// Negative, NaN and infinite input all print as zero, and the whole seconds are capped at 1e15
// before the cast. For example, 83456 ms gives 83 whole seconds and floor(456 / 100) = 4 tenths,
// so the result is "1:23.4".
std::string time_text(double ms) {
    const double t = std::isfinite(ms) ? std::max(ms, 0.0) : 0.0;
    const auto whole = static_cast<std::uint64_t>(std::min(std::floor(t / 1000), 1e15));
    const auto tenths = static_cast<unsigned>(std::floor(std::fmod(t, 1000.0) / 100));
    return fmt::format("{}:{:02}.{}", whole / 60, whole % 60, tenths);
}

using orvelle_core::project::output_length;

namespace {

// `v` held to [lo, hi] (lo <= hi); a NaN gives lo.
double hold(double v, double lo, double hi) noexcept {
    // This is written as a negated >= so that a NaN, which fails every comparison, also lands on
    // lo.
    if (!(v >= lo))
        return lo;
    return v > hi ? hi : v;
}

}  // namespace

// Every output length and every source/output conversion divides or multiplies by this speed, so
// the floor keeps those quotients finite.
double clip_speed(const Slice& slice) noexcept {
    // The bound first: a NaN speed gives the bound, as output_length does.
    return std::max(0.001, slice.time_scale);
}

// Walks the running output lengths to the clip that holds editing time t, then maps t into that
// clip's source range at its speed. For example, with output lengths 1000 and 2000, t = 1500 picks
// index 1 with start 1000; if that clip starts at source 5000 with speed 2, the source is 5000 +
// 500 × 2 = 6000. A negative t picks the first clip and is held to its source start.
std::optional<ClipAt> clip_at(std::span<const Slice> slices, double t) noexcept {
    if (slices.empty())
        return std::nullopt;
    double acc = 0.0;
    std::size_t index = slices.size() - 1;
    double start = 0.0;
    for (std::size_t i = 0; i < slices.size(); ++i) {
        const double length = output_length(slices[i]);
        // The last clip takes any t at or past the total length, and also a NaN t, because every
        // `<` with NaN is false.
        if (t < acc + length || i + 1 == slices.size()) {
            index = i;
            start = acc;
            break;
        }
        acc += length;
    }
    const Slice& clip = slices[index];
    const double lo = clip.source_start_ms;
    // Raising hi to lo keeps hold's lo <= hi precondition even for a clip whose end lies before
    // its start.
    const double hi = std::max(lo, clip.source_end_ms);
    return ClipAt{index, start, hold(lo + (t - start) * clip_speed(clip), lo, hi)};
}

// With no slices there is no clip, so the answer is source 0.
double source_at(std::span<const Slice> slices, double t) noexcept {
    const auto at = clip_at(slices, t);
    return at ? at->source_ms : 0.0;
}

// Inverts clip_at: the first clip in list order whose inclusive source range holds s wins, even
// when later clips repeat that source. Disabled clips are matched too. If no clip covers s, the
// result is empty.
std::optional<double> editing_at(std::span<const Slice> slices, double s) noexcept {
    double acc = 0.0;
    for (const Slice& clip : slices) {
        if (clip.source_start_ms <= s && s <= clip.source_end_ms)
            return acc + (s - clip.source_start_ms) / clip_speed(clip);
        acc += output_length(clip);
    }
    return std::nullopt;
}

// Effective time counts only enabled clips. A t inside a disabled clip maps to the effective time
// at that clip's start. For example, with lengths 1000 (enabled), 500 (disabled) and 1000
// (enabled), t = 1200 gives 1000, and t = 2000 gives 1000 + 500 = 1500. Past the end, the result
// is the total enabled length.
double effective_at(std::span<const Slice> slices, double t) noexcept {
    double acc = 0.0;
    double eff = 0.0;
    for (const Slice& clip : slices) {
        const double length = output_length(clip);
        if (t < acc + length)
            return clip.disabled ? eff : eff + std::max(0.0, t - acc);
        acc += length;
        if (!clip.disabled)
            eff += length;
    }
    return eff;
}

// Inverts effective_at by spending e on enabled clips only. With the same three clips, e = 1200
// uses up the first 1000, skips the disabled 500 (acc becomes 1500) and lands 200 into the third
// clip, giving 1700. An e beyond all enabled time returns the full editing length.
double editing_from_effective(std::span<const Slice> slices, double e) noexcept {
    double acc = 0.0;
    double left = std::isnan(e) ? 0.0 : std::max(0.0, e);
    for (const Slice& clip : slices) {
        const double length = output_length(clip);
        if (!clip.disabled) {
            if (left < length)
                return acc + left;
            left -= length;
        }
        acc += length;
    }
    return acc;
}

}  // namespace orvelle_editor

namespace orvelle_editor::ops {

// Builds a source range of up to `length` inside the clip under t, starting early enough to leave
// up to 400 ms before the clip's end. For example, a clip with source 0–10000 whose t maps to
// 9800, with length 1000: start = min(9800, 9600) = 9600 and end = min(10600, 10000) = 10000.
std::optional<std::pair<double, double>> region_at(const orvelle_core::project::Project& project,
                                                   double t, double length) {
    const auto& slices = project.scene.slices;
    const auto at = clip_at(slices, t);
    // Happens only when there are no slices.
    if (!at)
        return std::nullopt;
    const Slice& clip = slices[at->index];
    const double start =
        std::min(at->source_ms, std::max(clip.source_end_ms - 400.0, clip.source_start_ms));
    // Never before the start, even in a clip that ends before it starts.
    const double end = std::max(std::min(start + length, clip.source_end_ms), start);
    return std::pair{start, end};
}

namespace {

// The piece of `clip` (at output start `acc`) inside [a, b], joined to the
// last span when the two continue each other within one run of speed.
void add_piece(std::vector<Span>& spans, const Slice*& previous, const Slice& clip, double acc,
               double a, double b) {
    // The piece exists only if [a, b] and the clip's source range overlap with positive width. Its
    // output ends are found by dividing the source offsets by the speed. It joins the previous
    // span only when the speeds match exactly or both clips are ramps, and both its output and
    // source ends are within 0.5 ms of the previous span.
    const double v = clip_speed(clip);
    const double lo = std::max(a, clip.source_start_ms);
    const double hi = std::min(b, clip.source_end_ms);
    if (!(hi > lo))
        return;
    const double o1 = acc + (lo - clip.source_start_ms) / v;
    const double o2 = acc + (hi - clip.source_start_ms) / v;
    const bool same_run = previous != nullptr && (previous->time_scale == clip.time_scale ||
                                                  (previous->ramp && clip.ramp));
    if (same_run && !spans.empty() && std::abs(spans.back().out_end - o1) <= 0.5 &&
        std::abs(spans.back().source_end - lo) <= 0.5) {
        spans.back().out_end = o2;
        spans.back().source_end = hi;
    } else {
        spans.push_back({o1, o2, lo, hi});
    }
    // previous is updated only for clips that actually gave a piece, so a clip with no overlap
    // does not break a run.
    previous = &clip;
}

}  // namespace

// For example, two clips at speed 1 covering source 0–1000 and 1000–3000, with a = 500 and b =
// 2000, give one span: output 500–2000 and source 500–2000, because the second piece continues the
// first.
std::vector<Span> spans_out(std::span<const Slice> slices, double a, double b) {
    std::vector<Span> spans;
    double acc = 0.0;
    const Slice* previous = nullptr;  // the last clip that overlapped
    for (const Slice& clip : slices) {
        add_piece(spans, previous, clip, acc, a, b);
        acc += output_length(clip);
    }
    return spans;
}

// The index views the caller's slices through a std::span, so those slices must outlive it and
// must not change while it is in use. out_start_ holds the prefix sums of output lengths. If any
// source bound is not finite, the index falls back to the plain walk.
SpanIndex::SpanIndex(std::span<const Slice> slices) : slices_(slices) {
    out_start_.reserve(slices.size());
    double acc = 0.0;
    for (const Slice& clip : slices) {
        out_start_.push_back(acc);
        acc += output_length(clip);
        walk_all_ =
            walk_all_ || !std::isfinite(clip.source_start_ms) || !std::isfinite(clip.source_end_ms);
    }
    if (walk_all_)
        return;
    order_.resize(slices.size());
    for (std::size_t i = 0; i < order_.size(); ++i)
        order_[i] = i;
    // The stable sort keeps list order among clips that start at the same source time.
    std::ranges::stable_sort(order_, {}, [&](std::size_t i) { return slices[i].source_start_ms; });
    start_.reserve(order_.size());
    max_end_.reserve(order_.size());
    // max_end_[k] is the largest source end among the first k + 1 clips in start order. That bound
    // lets a query stop walking back as soon as no earlier clip can reach past a.
    double max_end = -std::numeric_limits<double>::infinity();
    for (const std::size_t i : order_) {
        start_.push_back(slices[i].source_start_ms);
        max_end = std::max(max_end, slices[i].source_end_ms);
        max_end_.push_back(max_end);
    }
}

void SpanIndex::spans_out(double a, double b, std::vector<Span>& out) const {
    out.clear();
    const Slice* previous = nullptr;
    // A NaN bound would break the sorted search, so NaN bounds take the same linear walk as
    // ops::spans_out.
    if (walk_all_ || std::isnan(a) || std::isnan(b)) {
        for (std::size_t i = 0; i < slices_.size(); ++i)
            add_piece(out, previous, slices_[i], out_start_[i], a, b);
        return;
    }
    // Clips that start before b, walked back while one of them may still
    // reach past a; then in list order, as the plain walk meets them.
    met_.clear();
    // A clip can overlap only if it starts before b, and lower_bound puts k just past the last
    // such clip. The walk back stops once the prefix maximum end is no longer past a. Each clip it
    // meets is kept only if its own end passes a.
    auto k = static_cast<std::size_t>(std::ranges::lower_bound(start_, b) - start_.begin());
    while (k > 0 && max_end_[k - 1] > a) {
        --k;
        if (slices_[order_[k]].source_end_ms > a)
            met_.push_back(order_[k]);
    }
    // Sorting the kept indices restores list order, so add_piece joins pieces exactly as the plain
    // walk in ops::spans_out would; clips that walk skips never produce a piece anyway.
    std::ranges::sort(met_);
    for (const std::size_t i : met_)
        add_piece(out, previous, slices_[i], out_start_[i], a, b);
}

}  // namespace orvelle_editor::ops
