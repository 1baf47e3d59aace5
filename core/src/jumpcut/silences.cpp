#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "nan_order.hpp"
#include "orvelle_core/jumpcut/jumpcut.hpp"
#include "orvelle_support/saturate.hpp"

namespace orvelle_core::jumpcut {

namespace {

// Shortest loud stretch, in ms, that counts as sound: a shorter burst
// between quiet windows is a click or a pop, not speech.
constexpr double min_burst_ms = 60.0;
// Shortest span, after padding, worth switching off.
constexpr double min_span_ms = 120.0;
// Least distance in dB between the 10th and 90th percentile levels for
// speech to be told from silence.
constexpr float min_range_db = 8.0f;

}  // namespace

std::vector<SilentSpan> find_silences(std::span<const float> levels_db, const SilenceParams& params,
                                      double window_ms) {
    const std::size_t n = levels_db.size();
    if (n < 4 || !std::isfinite(window_ms) || window_ms <= 0.0)
        return {};

    // The 10th and 90th percentile levels, as a full sort would place them.
    std::vector<float> sorted(levels_db.begin(), levels_db.end());
    const std::size_t low_index = n / 10;
    const std::size_t high_index = std::min(n - 1, 9 * n / 10);
    const auto less = [](float a, float b) { return detail::nan_last_less(a, b); };
    std::nth_element(sorted.begin(), sorted.begin() + low_index, sorted.end(), less);
    std::nth_element(sorted.begin() + low_index + 1, sorted.begin() + high_index, sorted.end(),
                     less);
    const float low = sorted[low_index];
    const float high = sorted[high_index];
    if (high - low < min_range_db)
        return {};

    // NaN sensitivity counts as 0.
    const double sensitivity = params.sensitivity > 1.0    ? 1.0
                               : params.sensitivity >= 0.0 ? params.sensitivity
                                                           : 0.0;
    const float factor = static_cast<float>(sensitivity * 0.38 + 0.12);
    const float threshold = low + (high - low) * factor;

    std::vector<std::uint8_t> quiet(n);
    for (std::size_t i = 0; i < n; ++i)
        quiet[i] = levels_db[i] < threshold ? 1 : 0;

    // Loud runs shorter than the shortest burst, with quiet on both sides,
    // become quiet.
    const std::size_t min_burst = std::max<std::size_t>(
        orvelle_support::saturate_cast<std::size_t>(std::ceil(min_burst_ms / window_ms)), 1);
    // A loud run at the very start is never changed.
    std::size_t i = 0;
    while (i < n && !quiet[i])
        ++i;
    while (i < n) {
        if (quiet[i]) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < n && !quiet[end])
            ++end;
        if (end < n && end - i < min_burst)
            std::fill(quiet.begin() + i, quiet.begin() + end, 1);
        i = end;
    }

    std::vector<SilentSpan> spans;
    for (std::size_t k = 0; k < n;) {
        if (!quiet[k]) {
            ++k;
            continue;
        }
        std::size_t o = k;
        while (o < n && quiet[o])
            ++o;
        const double raw_ms = window_ms * static_cast<double>(o - k);
        const double start = static_cast<double>(k) * window_ms + params.pad_ms;
        const double end = static_cast<double>(o) * window_ms - params.pad_ms;
        if (raw_ms >= params.min_silence_ms && end - start >= min_span_ms)
            spans.push_back({start, end});
        k = o;
    }
    return spans;
}

}  // namespace orvelle_core::jumpcut
