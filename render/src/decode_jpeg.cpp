// JPEG through TurboJPEG: the header first, then the picture straight into
// RGBA. Progressive pictures are limited in their number of scans.

#include <turbojpeg.h>

#include <climits>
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
    auto image = blank_image(width, height);
    if (!image || tjDecompress2(handle.get(), bytes.data(),
                                static_cast<unsigned long>(bytes.size()), image->rgba.data(), width,
                                width * 4, height, TJPF_RGBA, TJFLAG_LIMITSCANS) != 0)
        return std::nullopt;
    return image;
}

}  // namespace orvelle_render::decoders
