// The horizontal box pass in plain C++ for processors without a version of
// their own.

#include <algorithm>

#include "box_rows.hpp"

namespace orvelle_render::detail {

void box_fast_horizontal(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width,
                         std::uint32_t height, std::uint64_t n) {
    const std::uint64_t last = width - 1;
    const std::uint64_t inside = std::min<std::uint64_t>(n, last);
    const float inverse = 1.0f / static_cast<float>(2 * n + 1);
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* s = src + std::size_t{y} * width * 4;
        std::uint8_t* o = dst + std::size_t{y} * width * 4;
        std::int32_t sum[4];
        for (int c = 0; c < 4; ++c) {
            // The first window is clamped at both edges: n + 1 copies of pixel 0, n − inside
            // copies of the last pixel, and pixels 1..inside. With width 3 and n = 4 that is 5 + 2
            // + 2 = 9 = 2n + 1 samples.
            sum[c] = s[c] * static_cast<std::int32_t>(n + 1) +
                     s[last * 4 + c] * static_cast<std::int32_t>(n - inside);
            for (std::uint64_t k = 1; k <= inside; ++k)
                sum[c] += s[k * 4 + c];
        }
        for (std::uint64_t x = 0; x < width; ++x) {
            // Sliding to x + 1 adds the pixel at x + n + 1 and drops the one at x − n, both
            // clamped into the row, so the edge pixels keep standing in for the outside.
            const std::uint64_t enter = std::min(x + n + 1, last) * 4;
            const std::uint64_t leave = (x >= n ? x - n : 0) * 4;
            for (int c = 0; c < 4; ++c) {
                o[x * 4 + c] = static_cast<std::uint8_t>(
                    static_cast<std::int32_t>((static_cast<float>(sum[c]) + 0.5f) * inverse));
                sum[c] += s[enter + c] - s[leave + c];
            }
        }
    }
}

}  // namespace orvelle_render::detail
