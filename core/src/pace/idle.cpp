#include "orvelle_core/pace/idle.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "orvelle_support/saturate.hpp"

namespace orvelle_core::pace {

namespace {

// Activity marked around a click or a key press, before and after.
constexpr double input_reach_ms = 400.0;
// Activity marked around a fast pointer sample, before and after.
constexpr double move_reach_ms = 150.0;
// Pointer speed, in screen points per 100 ms, above which movement counts.
constexpr double min_speed = 6.0;
// Smallest time step between two pointer samples.
constexpr double min_step_ms = 1.0;

// Number of bins covering `duration_ms`, bounded by the 24-hour grid.
std::size_t bin_count(double duration_ms) {
    return orvelle_support::saturate_cast<std::size_t>(
        std::ceil(std::min(duration_ms, max_grid_ms) / bin_ms));
}

// Marks the bins from floor((t - reach) / 100) through ceil((t + reach) / 100),
// clamped to the grid.
void mark(std::vector<std::uint8_t>& active, double t, double reach_ms) {
    if (std::isnan(t) || active.empty())
        return;
    const auto first = std::max<std::int64_t>(
        orvelle_support::saturate_cast<std::int64_t>(std::floor((t - reach_ms) / bin_ms)), 0);
    const auto last = std::min<std::int64_t>(
        orvelle_support::saturate_cast<std::int64_t>(std::ceil((t + reach_ms) / bin_ms)),
        static_cast<std::int64_t>(active.size()) - 1);
    for (std::int64_t i = first; i <= last; ++i)
        active[static_cast<std::size_t>(i)] = 1;
}

}  // namespace

std::vector<Range> idle_segments(const input::InputLog& log,
                                 const std::optional<std::vector<bool>>& speech, double duration_ms,
                                 double min_idle_ms, double margin_ms) {
    const std::size_t n = bin_count(duration_ms);
    if (n == 0)
        return {};
    std::vector<std::uint8_t> active(n);

    // Every click edge and key event counts, whatever its button or key.
    for (const input::ClickEvent& click : log.clicks)
        mark(active, click.t, input_reach_ms);
    for (const input::KeyEvent& key : log.keys)
        mark(active, key.t, input_reach_ms);

    for (std::size_t i = 1; i < log.moves.size(); ++i) {
        const input::MoveEvent& previous = log.moves[i - 1];
        const input::MoveEvent& current = log.moves[i];
        const double step_ms = std::max(current.t - previous.t, min_step_ms);
        const double dx = current.x - previous.x;
        const double dy = current.y - previous.y;
        const double speed = std::sqrt(dx * dx + dy * dy) / step_ms * bin_ms;
        if (speed > min_speed)
            mark(active, current.t, move_reach_ms);
    }

    if (speech) {
        const std::size_t common = std::min(n, speech->size());
        for (std::size_t i = 0; i < common; ++i) {
            if ((*speech)[i])
                active[i] = 1;
        }
    }

    std::vector<Range> ranges;
    for (std::size_t s = 0; s < n;) {
        if (active[s]) {
            ++s;
            continue;
        }
        std::size_t e = s;
        while (e < n && !active[e])
            ++e;
        const double start = static_cast<double>(s) * bin_ms + margin_ms;
        const double end = std::min(static_cast<double>(e) * bin_ms, duration_ms) - margin_ms;
        if (end - start >= min_idle_ms)
            ranges.push_back({start, end});
        s = e;
    }
    return ranges;
}

std::vector<bool> speech_mask(std::span<const Range> speech, double duration_ms) {
    std::vector<bool> mask(bin_count(duration_ms) + 1, false);
    const auto entry = [](double t) {
        return orvelle_support::saturate_cast<std::size_t>(std::trunc(std::max(t, 0.0) / bin_ms));
    };
    for (const Range& range : speech) {
        if (std::isnan(range.start_ms) || std::isnan(range.end_ms))
            continue;
        const std::size_t first = entry(range.start_ms);
        const std::size_t last = std::min(entry(range.end_ms), mask.size() - 1);
        for (std::size_t i = first; i <= last; ++i)
            mask[i] = true;
    }
    return mask;
}

}  // namespace orvelle_core::pace
