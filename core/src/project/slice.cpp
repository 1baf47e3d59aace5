// Clip lengths and starts on a timeline, transition codes, enabled clips.

#include "orvelle_core/project/slice.hpp"

#include <algorithm>

namespace orvelle_core::project {

double output_length(const Slice& slice) noexcept {
    // std::max returns its first argument when the comparison fails, so with
    // the bound first a NaN span counts as 0 and a NaN speed as 0.001.
    const double span = std::max(0.0, slice.source_end_ms - slice.source_start_ms);
    const double speed = std::max(0.001, slice.time_scale);
    return span / speed;
}

double output_start(std::span<const Slice> slices, std::size_t index) noexcept {
    double start = 0.0;
    for (std::size_t i = 0; i < index && i < slices.size(); ++i)
        start += output_length(slices[i]);
    return start;
}

double timeline_length(std::span<const Slice> slices) noexcept {
    return output_start(slices, slices.size());
}

std::uint8_t transition_code(std::string_view kind) noexcept {
    constexpr std::string_view kinds[] = {"fade", "flash", "blur", "slide", "zoom", "dissolve"};
    for (std::uint8_t i = 0; i < std::size(kinds); ++i) {
        if (kinds[i] == kind)
            return static_cast<std::uint8_t>(i + 1);
    }
    return 0;
}

}  // namespace orvelle_core::project

namespace orvelle_core::timeline {

std::vector<project::Slice> enabled(std::span<const project::Slice> slices) {
    std::vector<project::Slice> kept;
    kept.reserve(slices.size());
    for (const auto& slice : slices) {
        if (!slice.disabled)
            kept.push_back(slice);
    }
    return kept;
}

}  // namespace orvelle_core::timeline
