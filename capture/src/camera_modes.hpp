#pragma once
// Choosing a camera mode (format, size, frame rate) for a format request from
// what the device offers. Kept apart from the device calls so it can be
// tested without a camera.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvelle_capture/camera_device.hpp"

namespace orvelle_capture::camera::modes {

struct Mode {
    PixelFormat format = PixelFormat::Yuyv;
    uint32_t width = 0;
    uint32_t height = 0;
    // The frame interval, as a fraction of a second (the fastest the mode has).
    uint32_t interval_num = 0;
    uint32_t interval_den = 0;

    double fps() const {
        return interval_num == 0 ? 0.0 : static_cast<double>(interval_den) / interval_num;
    }
};

// The mode to ask for, from the modes in the device's order: for a size, the
// fastest mode of that exact size; for the highest frame rate, the fastest
// of all (then the largest); for no preference, the first. Ties go to the
// format that is cheapest to decode (YUYV, NV12, RGB, BGR, Motion JPEG).
std::optional<Mode> choose(const std::vector<Mode>& offered, const FormatRequest& request);

}  // namespace orvelle_capture::camera::modes
