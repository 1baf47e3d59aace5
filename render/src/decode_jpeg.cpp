// JPEG through TurboJPEG: the header first, then the picture straight into
// RGBA when the file is long enough to hold it. Progressive pictures are limited in their number of
// scans.

#include <turbojpeg.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

#include "decoders.hpp"

namespace orvelle_render::decoders {

std::optional<overlay::DecodedImage> decode_jpeg(Bytes bytes) {
    if (bytes.size() > ULONG_MAX)
        return std::nullopt;
    std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitDecompress(), tjDestroy);
    if (!handle)
        return std::nullopt;
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(handle.get(), bytes.data(), static_cast<unsigned long>(bytes.size()),
                            &width, &height, &subsampling, &colorspace) != 0)
        return std::nullopt;
    // Every 8 x 8 block of some component takes at least one bit (a Huffman
    // code), and components are subsampled at most 4 x 4: 8192 pixels a byte.
    constexpr std::uint64_t most_pixels_per_byte = 8 * 8 * 16 * 8;
    if (width < 1 || height < 1 ||
        !data_can_fill(bytes.size(), static_cast<std::uint64_t>(width) *
                                         static_cast<std::uint64_t>(height) / most_pixels_per_byte))
        return std::nullopt;
    auto image = blank_image(width, height);
    if (!image || tjDecompress2(handle.get(), bytes.data(),
                                static_cast<unsigned long>(bytes.size()), image->rgba.data(), width,
                                width * 4, height, TJPF_RGBA, TJFLAG_LIMITSCANS) != 0)
        return std::nullopt;
    return image;
}

}  // namespace orvelle_render::decoders
