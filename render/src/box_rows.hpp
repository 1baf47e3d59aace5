#pragma once
// The horizontal box pass for radii up to `fast_box_radius_limit`: running
// sums of a pixel's four channels side by side, each mean taken as
// (sum + 0.5) x (1 / (2n + 1)) in single precision and truncated, which
// equals the integer quotient for every sum such a radius gives (see
// skia.cpp). One version per processor family, chosen by the build.

#include <cstdint>

namespace orvelle_render::detail {

inline constexpr std::uint64_t fast_box_radius_limit = 8191;

void box_fast_horizontal(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width,
                         std::uint32_t height, std::uint64_t n);

}  // namespace orvelle_render::detail
