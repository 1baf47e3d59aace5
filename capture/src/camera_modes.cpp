/*
 * Picks one device mode for a format request, with no device calls. choose looks at which request
 * the variant holds and gives best a filter and an ordering. best keeps the first mode that no
 * later mode beats strictly, so the device's order settles exact ties.
 */
#include "camera_modes.hpp"

#include <algorithm>
#include <tuple>
#include <variant>

namespace orvelle_capture::camera::modes {

namespace {

// Lower is cheaper to decode; the value 5 after the switch is reached only for a value outside
// these enumerators.
int decode_cost(PixelFormat format) {
    switch (format) {
        case PixelFormat::Yuyv:
            return 0;
        case PixelFormat::Nv12:
            return 1;
        case PixelFormat::Rgb:
            return 2;
        case PixelFormat::Bgr:
            return 3;
        case PixelFormat::Mjpeg:
            return 4;
    }
    return 5;
}

// The best of `offered` that passes `keep`, by `better`; the first on ties.
template <typename Keep, typename Better>
std::optional<Mode> best(const std::vector<Mode>& offered, Keep keep, Better better) {
    std::optional<Mode> chosen;
    for (const Mode& m : offered) {
        if (keep(m) && (!chosen || better(m, *chosen)))
            chosen = m;
    }
    return chosen;
}

}  // namespace

std::optional<Mode> choose(const std::vector<Mode>& offered, const FormatRequest& request) {
    if (const auto* size = std::get_if<ResolutionRequest>(&request)) {
        return best(
            offered,
            [&](const Mode& m) { return m.width == size->width && m.height == size->height; },
            [](const Mode& a, const Mode& b) {
                // Tuples compare field by field, and the cost is negated so cheaper wins. For
                // example, 30 fps YUYV (30, 0) beats 30 fps Motion JPEG (30, -4), but 60 fps
                // Motion JPEG (60, -4) beats both.
                return std::tuple(a.fps(), -decode_cost(a.format)) >
                       std::tuple(b.fps(), -decode_cost(b.format));
            });
    }
    if (std::holds_alternative<HighestFrameRateRequest>(request)) {
        return best(
            offered, [](const Mode&) { return true; },
            [](const Mode& a, const Mode& b) {
                // The area is widened to 64 bits so the product of two 32-bit sides cannot wrap;
                // it only decides between modes of equal fps.
                return std::tuple(a.fps(), uint64_t{a.width} * a.height, -decode_cost(a.format)) >
                       std::tuple(b.fps(), uint64_t{b.width} * b.height, -decode_cost(b.format));
            });
    }
    // With no preference, the device's first mode is taken; an empty list gives no mode.
    if (offered.empty())
        return std::nullopt;
    return offered.front();
}

}  // namespace orvelle_capture::camera::modes
