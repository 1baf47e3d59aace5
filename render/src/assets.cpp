/*
 * Keeps two process-wide caches of pictures decoded from project text, each limited by
 * `cache_budget_bytes` and charged by its pixel bytes. The background cache holds decoded RGBA
 * images. The overlay cache holds pixmaps made from decoded images through `premultiply`.
 */
#include "orvelle_render/assets.hpp"

#include <cstring>

namespace orvelle_render {

namespace assets {

namespace {

PictureCache<overlay::DecodedImage>& bg_cache() {
    // Never destroyed: workers that outlive main may still ask.
    static auto* cache = new PictureCache<overlay::DecodedImage>(
        cache_budget_bytes, [](std::string_view text) { return overlay::decode_image(text); },
        [](const overlay::DecodedImage& image) { return image.rgba.size(); });
    return *cache;
}

}  // namespace

std::shared_ptr<const overlay::DecodedImage> bg_image(
    const orvelle_core::project::SharedText& text) {
    return bg_cache().get(text);
}

PictureCacheStats bg_cache_stats() {
    return bg_cache().stats();
}

}  // namespace assets

namespace overlay {

namespace {

PictureCache<skia::Pixmap>& picture_cache() {
    // Allocated and never freed, like the background cache. It is charged stride × height, so row
    // padding counts.
    static auto* cache = new PictureCache<skia::Pixmap>(
        assets::cache_budget_bytes,
        [](std::string_view text) -> std::optional<skia::Pixmap> {
            auto image = decode_image(text);
            return image ? premultiply(*image) : std::nullopt;
        },
        [](const skia::Pixmap& p) { return p.stride() * p.height(); });
    return *cache;
}

}  // namespace

std::shared_ptr<const skia::Pixmap> image_picture(const orvelle_core::project::SharedText& text) {
    return picture_cache().get(text);
}

PictureCacheStats image_cache_stats() {
    return picture_cache().stats();
}

std::optional<skia::Pixmap> premultiply(const DecodedImage& image) {
    auto pixmap = skia::Pixmap::create(image.width, image.height);
    // Nothing when the pixmap can't be made or the pixel bytes are not width × height × 4.
    if (!pixmap || image.rgba.size() != std::size_t{image.width} * image.height * 4)
        return std::nullopt;
    auto out = pixmap->data();
    const std::uint8_t* in = image.rgba.data();
    for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
        const std::uint32_t a = in[i + 3];
        // Each pixel becomes one native-endian 32-bit word with alpha in the top byte and each
        // channel times alpha / 255, rounded down. Example: red 200 at alpha 128 gives 25600 / 255
        // = 100.
        const std::uint32_t word = (a << 24) | ((in[i] * a / 255) << 16) |
                                   ((in[i + 1] * a / 255) << 8) | (in[i + 2] * a / 255);
        std::memcpy(out.data() + i, &word, 4);
    }
    pixmap->mark_dirty();
    return pixmap;
}

}  // namespace overlay

}  // namespace orvelle_render
