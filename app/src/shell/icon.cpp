/*
 * Decodes a PNG held in memory into an RGBA image using libpng's simplified API. It begins the
 * read, switches the requested format to RGBA, sizes the buffer and then finishes the read into
 * it. A failed step returns libpng's message, and icon() turns any failure into an empty image.
 */
#include "orvelle_app/icon.hpp"

#include <fmt/format.h>
#include <png.h>

namespace orvelle::shell {

std::expected<orvelle_ui::Image, std::string> decode_icon(std::span<const std::uint8_t> png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
        return std::unexpected(fmt::format("unreadable icon: {}", image.message));
    orvelle_ui::Image out;
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    const bool colour = (image.format & PNG_FORMAT_FLAG_COLOR) != 0;
    image.format = PNG_FORMAT_RGBA;  // libpng expands and fills a missing alpha with 255
    // PNG_IMAGE_SIZE is taken after the format is set to RGBA, so it counts four bytes per pixel:
    // a 32 x 32 icon gives 4096 bytes.
    out.rgba.resize(static_cast<std::size_t>(PNG_IMAGE_SIZE(image)));
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr))
        return std::unexpected(fmt::format("unreadable icon: {}", image.message));
    if (!colour)
        std::fill(out.rgba.begin(), out.rgba.end(), std::uint8_t{0});
    return out;
}

orvelle_ui::Image icon() {
    auto decoded = decode_icon(icon_png());
    return decoded ? std::move(*decoded) : orvelle_ui::Image{};
}

}  // namespace orvelle::shell
