// libFuzzer target for embedded pictures: decodes arbitrary bytes as a
// picture file (PNG, JPEG, WebP, GIF or TIFF by their first bytes) and as a
// data-URL text (strict Base64 first). A decoded picture must hold exactly
// width x height x 4 bytes within the size limits. Any crash, sanitizer
// report, leak, runaway allocation or broken picture is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "orvelle_render/images.hpp"

using namespace orvelle_render::overlay;

namespace {

void check(const std::optional<DecodedImage>& image) {
    if (!image)
        return;
    if (image->width < 1 || image->height < 1 || image->width > max_side ||
        image->height > max_side || std::uint64_t{image->width} * image->height > max_pixels ||
        image->rgba.size() != std::size_t{image->width} * image->height * 4)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check(decode_picture_bytes(std::span<const std::uint8_t>(data, size)));
    check(decode_image(std::string_view(reinterpret_cast<const char*>(data), size)));
    (void)content_key(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
