// The maps between editing, effective and source time.

#include "orvelle_editor/time_axis.hpp"

#include <algorithm>
#include <cmath>

namespace orvelle_editor {

using orvelle_core::project::output_length;

namespace {

// `v` held to [lo, hi] (lo <= hi); a NaN gives lo.
double hold(double v, double lo, double hi) noexcept {
    if (!(v >= lo))
        return lo;
    return v > hi ? hi : v;
}

}  // namespace

double clip_speed(const Slice& slice) noexcept {
    // The bound first: a NaN speed gives the bound, as output_length does.
    return std::max(0.001, slice.time_scale);
}

std::optional<ClipAt> clip_at(std::span<const Slice> slices, double t) noexcept {
    if (slices.empty())
        return std::nullopt;
    double acc = 0.0;
    std::size_t index = slices.size() - 1;
    double start = 0.0;
    for (std::size_t i = 0; i < slices.size(); ++i) {
        const double length = output_length(slices[i]);
        if (t < acc + length || i + 1 == slices.size()) {
            index = i;
            start = acc;
            break;
        }
        acc += length;
    }
    const Slice& clip = slices[index];
    const double lo = clip.source_start_ms;
    const double hi = std::max(lo, clip.source_end_ms);
    return ClipAt{index, start, hold(lo + (t - start) * clip_speed(clip), lo, hi)};
}

double source_at(std::span<const Slice> slices, double t) noexcept {
    const auto at = clip_at(slices, t);
    return at ? at->source_ms : 0.0;
}

std::optional<double> editing_at(std::span<const Slice> slices, double s) noexcept {
    double acc = 0.0;
    for (const Slice& clip : slices) {
        if (clip.source_start_ms <= s && s <= clip.source_end_ms)
            return acc + (s - clip.source_start_ms) / clip_speed(clip);
        acc += output_length(clip);
    }
    return std::nullopt;
}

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

std::optional<std::pair<double, double>> region_at(const orvelle_core::project::Project& project,
                                                   double t, double length) {
    const auto& slices = project.scene.slices;
    const auto at = clip_at(slices, t);
    if (!at)
        return std::nullopt;
    const Slice& clip = slices[at->index];
    const double start =
        std::min(at->source_ms, std::max(clip.source_end_ms - 400.0, clip.source_start_ms));
    const double end = std::min(start + length, clip.source_end_ms);
    return std::pair{start, end};
}

std::vector<Span> spans_out(std::span<const Slice> slices, double a, double b) {
    std::vector<Span> spans;
    double acc = 0.0;
    const Slice* previous = nullptr;  // the last clip that overlapped
    for (const Slice& clip : slices) {
        const double v = clip_speed(clip);
        const double lo = std::max(a, clip.source_start_ms);
        const double hi = std::min(b, clip.source_end_ms);
        if (hi > lo) {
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
            previous = &clip;
        }
        acc += output_length(clip);
    }
    return spans;
}

}  // namespace orvelle_editor::ops
