// The aspect ratios of the output menu and the output-size rule.

#include "orvelle_core/project/motion.hpp"

#include <algorithm>
#include <cmath>

#include "orvelle_support/saturate.hpp"

namespace orvelle_core::project {

namespace {
constexpr AspectRatio ratios[] = {
    {"auto", "Auto", 0.0},
    {"16:9", "16:9 Wide", 16.0 / 9.0},
    {"9:16", "9:16 Vertical", 9.0 / 16.0},
    {"1:1", "1:1 Square", 1.0},
    {"4:3", "4:3", 4.0 / 3.0},
    {"3:4", "3:4", 0.75},
    {"4:5", "4:5", 0.8},
    {"21:9", "21:9 Cinema", 7.0 / 3.0},
};

// 2 x round(v / 2), halves away from zero, kept within the frame side limits
// (a NaN gives the smallest side).
std::uint32_t even_side(double v) noexcept {
    const double even = 2.0 * std::round(v / 2.0);
    if (!(even >= min_frame_side))
        return min_frame_side;
    if (even >= max_frame_side)
        return max_frame_side;
    return orvelle_support::saturate_cast<std::uint32_t>(even);
}
}  // namespace

std::span<const AspectRatio> aspect_ratios() noexcept {
    return ratios;
}

double output_ratio(std::string_view aspect_ratio, const Rect& crop, std::uint32_t media_width,
                    std::uint32_t media_height) noexcept {
    if (aspect_ratio == "auto") {
        return (crop.width * media_width) / std::max(1.0, crop.height * media_height);
    }
    for (const auto& entry : ratios) {
        if (entry.value == aspect_ratio)
            return entry.ratio;
    }
    return 16.0 / 9.0;
}

FrameSize output_size(double ratio, double base) noexcept {
    if (!(ratio > 0.0) || !std::isfinite(ratio))
        ratio = 16.0 / 9.0;
    if (ratio >= 1.0)
        return {even_side(base * ratio), even_side(base)};
    return {even_side(base), even_side(base / ratio)};
}

}  // namespace orvelle_core::project
