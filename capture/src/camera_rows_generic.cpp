/*
 * Fallback row kernels: each reports 0 pixels converted, so callers convert whole rows with their
 * plain loops.
 */
#include "camera_rows.hpp"

namespace orvelle_capture::camera::rows {

uint32_t yuyv_to_rgb(const uint8_t*, uint8_t*, uint32_t) {
    return 0;
}
uint32_t nv12_to_rgb(const uint8_t*, const uint8_t*, uint8_t*, uint32_t) {
    return 0;
}
uint32_t rgb_to_bgra(const uint8_t*, uint8_t*, uint32_t) {
    return 0;
}

}  // namespace orvelle_capture::camera::rows
