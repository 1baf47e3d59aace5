#pragma once
// The process-wide caches of pictures that projects embed: the background
// picture the compositor uploads as it is (straight RGBA), and the
// premultiplied pictures the overlay draws (the watermark). Each cache holds
// at most 256 MiB and drops the least recently used pictures beyond that.

#include <memory>

#include "orvelle_core/project/shared_text.hpp"
#include "orvelle_render/images.hpp"
#include "orvelle_render/picture_cache.hpp"
#include "orvelle_render/skia.hpp"

namespace orvelle_render::assets {

inline constexpr std::size_t cache_budget_bytes = std::size_t{256} << 20;

// The decoded background picture of a data URL, decoded once while cached;
// null when it cannot be decoded.
std::shared_ptr<const overlay::DecodedImage> bg_image(
    const orvelle_core::project::SharedText& text);
PictureCacheStats bg_cache_stats();

}  // namespace orvelle_render::assets

namespace orvelle_render::overlay {

// The picture of a data URL premultiplied for drawing, decoded once while
// cached; null when it cannot be decoded.
std::shared_ptr<const skia::Pixmap> image_picture(const orvelle_core::project::SharedText& text);
PictureCacheStats image_cache_stats();

// A straight RGBA picture premultiplied (each colour byte c x a / 255 rounded
// down) into a new pixmap.
std::optional<skia::Pixmap> premultiply(const DecodedImage& image);

}  // namespace orvelle_render::overlay
