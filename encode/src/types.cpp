#include "orvelle_encode/types.hpp"

#include <algorithm>
#include <cmath>

#include "orvelle_support/saturate.hpp"
#include "orvelle_support/thread.hpp"

namespace orvelle_encode::types {

I420 I420::new_(std::uint32_t width, std::uint32_t height) {
    const std::size_t luma = std::size_t{width} * height;
    const std::size_t chroma = luma / 4;
    return I420{
        .y = Bytes(luma, 16),
        .u = Bytes(chroma, 128),
        .v = Bytes(chroma, 128),
        .width = width,
        .height = height,
    };
}

void I420::reshape(std::uint32_t new_width, std::uint32_t new_height) {
    const std::size_t luma = std::size_t{new_width} * new_height;
    y.resize(luma);
    u.resize(luma / 4);
    v.resize(luma / 4);
    width = new_width;
    height = new_height;
}

std::size_t threads_for_processors(long online) noexcept {
    if (online <= 0)
        return 4;
    return static_cast<std::size_t>(std::min(online, 8L));
}

std::size_t VideoConfig::resolved_threads() const {
    if (threads != 0)
        return threads;
    return threads_for_processors(static_cast<long>(orvelle_support::usable_cpus()));
}

std::uint32_t VideoConfig::resolved_keyframe_interval() const {
    if (keyframe_interval != 0)
        return keyframe_interval;
    const double fps = static_cast<double>(fps_num) / static_cast<double>(std::max(fps_den, 1u));
    const auto interval = orvelle_support::saturate_cast<std::uint32_t>(2.0 * std::round(fps));
    return std::max(interval, 1u);
}

}  // namespace orvelle_encode::types
