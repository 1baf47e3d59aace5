#include <algorithm>
#include <cmath>

#include "orvelle_engine/soundtrack.hpp"
#include "orvelle_support/saturate.hpp"

namespace orvelle_engine::export_ {

std::vector<float> PcmFile::read(double source_ms, std::size_t frames) {
    std::vector<float> out(2 * frames, 0.0f);
    if (!pcm_)
        return out;
    const auto stored = static_cast<std::int64_t>(pcm_->size() / 2);
    const double at = (source_ms + offset_ms_) * 48000.0 / 1000.0;
    if (std::isnan(at))
        return out;  // a time that is not a number reads nothing
    const auto first = orvelle_support::saturate_round<std::int64_t>(at);
    const auto count = static_cast<std::int64_t>(frames);
    // Positions far outside (saturated ones included) are silence as a whole,
    // so the bounds below cannot overflow.
    if (first >= stored || first <= -count)
        return out;
    const std::int64_t k_begin = std::max<std::int64_t>(0, -first);
    const std::int64_t k_end = std::min(count, stored - first);
    const float* s = pcm_->data();
    for (std::int64_t k = k_begin; k < k_end; ++k) {
        const std::int64_t index = first + k;
        const float mono = (s[2 * index] + s[2 * index + 1]) * 0.5f;
        out[static_cast<std::size_t>(2 * k)] = mono;
        out[static_cast<std::size_t>(2 * k + 1)] = mono;
    }
    return out;
}

std::vector<float> MonoAvg::read(double source_ms, std::size_t frames) {
    std::vector<float> out = source_->read(source_ms, frames);
    out.resize(2 * frames, 0.0f);  // the mixer relies on the exact length
    for (std::size_t k = 0; k < frames; ++k) {
        const float mono = (out[2 * k] + out[2 * k + 1]) * 0.5f;
        out[2 * k] = mono;
        out[2 * k + 1] = mono;
    }
    return out;
}

}  // namespace orvelle_engine::export_
