// WebP through libwebp: `WebPGetInfo` reads the size before anything is
// allocated. Animated WebP files are not decoded.

#include <webp/decode.h>

#include <vector>

#include "decoders.hpp"

namespace orvelle_render::decoders {

std::optional<overlay::DecodedImage> decode_webp(Bytes bytes) {
    int width = 0, height = 0;
    if (!WebPGetInfo(bytes.data(), bytes.size(), &width, &height))
        return std::nullopt;
    auto image = blank_image(width, height);
    if (!image || !WebPDecodeRGBAInto(bytes.data(), bytes.size(), image->rgba.data(),
                                      image->rgba.size(), width * 4))
        return std::nullopt;
    return image;
}

}  // namespace orvelle_render::decoders
