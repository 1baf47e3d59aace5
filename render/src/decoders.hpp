#pragma once
// One decoder per picture format, each on its library. Every decoder reads
// the picture's size from its header first and refuses (nothing) one that
// `size_allowed` rejects, or whose data is too short to fill it by the
// format's own least cost per pixel, before allocating for it, and gives
// straight RGBA.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvelle_render/images.hpp"

namespace orvelle_render::decoders {

using Bytes = std::span<const std::uint8_t>;

inline bool size_allowed(std::uint64_t width, std::uint64_t height) {
    return width >= 1 && height >= 1 && width <= overlay::max_side && height <= overlay::max_side &&
           width * height <= overlay::max_pixels;
}

// A picture of the given size, all zero, or nothing when the size is not
// allowed; nothing is allocated for a refused size.
inline std::optional<overlay::DecodedImage> blank_image(std::int64_t width, std::int64_t height) {
    if (width < 1 || height < 1 ||
        !size_allowed(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height)))
        return std::nullopt;
    const auto w = static_cast<std::uint32_t>(width);
    const auto h = static_cast<std::uint32_t>(height);
    return overlay::DecodedImage{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
}

// Whether `present` bytes can hold a picture whose coded data takes at
// least `least` bytes: a truncated file, whose header claims a canvas its
// data cannot fill, is refused before the canvas is allocated.
inline bool data_can_fill(std::uint64_t present, std::uint64_t least) {
    return present >= least;
}

// Working memory any one library may ask for at once.
inline constexpr std::uint64_t library_allocation_limit = std::uint64_t{512} << 20;

std::optional<overlay::DecodedImage> decode_png(Bytes bytes);
std::optional<overlay::DecodedImage> decode_jpeg(Bytes bytes);
std::optional<overlay::DecodedImage> decode_webp(Bytes bytes);
std::optional<overlay::DecodedImage> decode_gif(Bytes bytes);
std::optional<overlay::DecodedImage> decode_tiff(Bytes bytes);

}  // namespace orvelle_render::decoders
