#pragma once
// Cropping and scaling of BGRA pictures.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvelle_capture::pixels {

// A rectangle of a picture, in pixels.
struct PixelRect {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Crops `rect` out of the BGRA picture `source` (`stride` bytes per row) and
// scales it to `out_width` x `out_height` (tightly packed BGRA). Same size: an
// exact copy; otherwise bilinear with pixel-centre sampling, rounded to
// nearest. A rectangle that does not lie inside the picture (its right edge
// beyond the stride, its last row beyond the bytes, or an empty rectangle),
// or a zero output size, gives an empty picture.
std::vector<std::uint8_t> crop_scale(std::span<const std::uint8_t> source, std::size_t stride,
                                     PixelRect rect, std::uint32_t out_width,
                                     std::uint32_t out_height);

}  // namespace orvelle_capture::pixels
