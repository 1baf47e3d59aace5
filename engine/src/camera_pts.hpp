#pragma once
// The presentation times of the camera video: microseconds from the first
// picture's capture time, strictly increasing even when the camera delivers
// two pictures with one instant.

#include <algorithm>
#include <cstdint>
#include <optional>

namespace orvelle_engine::camera_rec::detail {

struct CameraPts {
    std::optional<std::uint64_t> base_ns;  // capture time of the first picture
    std::int64_t last_us = -1;             // the latest time given out

    // The time of a picture captured at `t_ns` (ns since the start clock).
    std::int64_t place(std::uint64_t t_ns) {
        std::int64_t pts = 0;
        if (!base_ns)
            base_ns = t_ns;
        else if (t_ns > *base_ns)
            pts = static_cast<std::int64_t>((t_ns - *base_ns) / 1000);
        last_us = std::max(pts, last_us + 1);
        return last_us;
    }
};

}  // namespace orvelle_engine::camera_rec::detail
