#include "orvelle_capture/pixels.hpp"

#include <algorithm>
#include <cstring>

#include "orvelle_support/saturate.hpp"

namespace orvelle_capture::pixels {

namespace {

// Whether `rect` lies inside a picture of `size` bytes with `stride` bytes per
// row: its right edge within the row, its last row within the bytes.
bool inside(std::size_t size, std::size_t stride, const PixelRect& r) {
    if (r.width == 0 || r.height == 0)
        return false;
    const std::uint64_t right = (std::uint64_t{r.x} + r.width) * 4;
    if (right > stride)
        return false;
    // The last row only needs to reach the rectangle's right edge:
    // last_row x stride + right <= size, without overflowing.
    if (right > size)
        return false;
    const std::uint64_t last_row = std::uint64_t{r.y} + r.height - 1;
    return stride == 0 || last_row <= (size - right) / stride;
}

}  // namespace

std::vector<std::uint8_t> crop_scale(std::span<const std::uint8_t> source, std::size_t stride,
                                     PixelRect rect, std::uint32_t out_width,
                                     std::uint32_t out_height) {
    if (out_width == 0 || out_height == 0 || !inside(source.size(), stride, rect))
        return {};
    const std::size_t out_stride = std::size_t{out_width} * 4;
    std::vector<std::uint8_t> out(out_stride * out_height, 0);

    if (rect.width == out_width && rect.height == out_height) {
        for (std::uint32_t i = 0; i < out_height; ++i) {
            const std::size_t from = (std::size_t{rect.y} + i) * stride + std::size_t{rect.x} * 4;
            std::memcpy(out.data() + i * out_stride, source.data() + from, out_stride);
        }
        return out;
    }

    // Bilinear, pixel-centre sampling in 32-bit float; 0.5 is added before
    // truncation so uniform pictures keep their values.
    const float scale_y = static_cast<float>(rect.height) / static_cast<float>(out_height);
    const float scale_x = static_cast<float>(rect.width) / static_cast<float>(out_width);
    const float max_y = static_cast<float>(rect.height - 1);
    const float max_x = static_cast<float>(rect.width - 1);
    for (std::uint32_t i = 0; i < out_height; ++i) {
        const float sy = std::clamp(scale_y * (static_cast<float>(i) + 0.5f) - 0.5f, 0.0f, max_y);
        const auto y0 = orvelle_support::saturate_cast<std::uint32_t>(sy);  // sy >= 0: floor
        const std::uint32_t y1 = std::min(y0 + 1, rect.height - 1);
        const float fy = sy - static_cast<float>(y0);
        const std::uint8_t* row0 = source.data() + (std::size_t{rect.y} + y0) * stride;
        const std::uint8_t* row1 = source.data() + (std::size_t{rect.y} + y1) * stride;
        std::uint8_t* dst = out.data() + i * out_stride;
        for (std::uint32_t j = 0; j < out_width; ++j) {
            const float sx =
                std::clamp(scale_x * (static_cast<float>(j) + 0.5f) - 0.5f, 0.0f, max_x);
            const auto x0 = orvelle_support::saturate_cast<std::uint32_t>(sx);
            const std::uint32_t x1 = std::min(x0 + 1, rect.width - 1);
            const float fx = sx - static_cast<float>(x0);
            const std::size_t c0 = (std::size_t{rect.x} + x0) * 4;
            const std::size_t c1 = (std::size_t{rect.x} + x1) * 4;
            for (std::size_t c = 0; c < 4; ++c) {
                const float top = (1.0f - fx) * row0[c0 + c] + fx * row0[c1 + c];
                const float bottom = (1.0f - fx) * row1[c0 + c] + fx * row1[c1 + c];
                const float v = (1.0f - fy) * top + fy * bottom + 0.5f;
                dst[j * 4 + c] = orvelle_support::saturate_cast<std::uint8_t>(v);
            }
        }
    }
    return out;
}

}  // namespace orvelle_capture::pixels
