// WebP through libwebp: `WebPGetInfo` reads the size (of the whole canvas for
// an animation) before anything is allocated. An animated WebP gives its
// first frame, as a GIF does.

#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <memory>
#include <vector>

#include "decoders.hpp"

namespace orvelle_render::decoders {

namespace {

struct AnimDecoderDelete {
    void operator()(WebPAnimDecoder* d) const noexcept { WebPAnimDecoderDelete(d); }
};

bool first_frame(Bytes bytes, overlay::DecodedImage& image) {
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options))
        return false;
    options.color_mode = MODE_RGBA;  // straight alpha
    options.use_threads = 0;
    const WebPData data{bytes.data(), bytes.size()};
    std::unique_ptr<WebPAnimDecoder, AnimDecoderDelete> decoder(
        WebPAnimDecoderNew(&data, &options));
    WebPAnimInfo info;
    if (!decoder || !WebPAnimDecoderGetInfo(decoder.get(), &info) ||
        info.canvas_width != image.width || info.canvas_height != image.height)
        return false;
    std::uint8_t* canvas = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp) || !canvas)
        return false;
    std::memcpy(image.rgba.data(), canvas, image.rgba.size());
    return true;
}

// Whether every chunk the file's header promises is there: a truncated file
// is refused before its canvas is allocated.
bool complete(Bytes bytes) {
    const WebPData data{bytes.data(), bytes.size()};
    WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
    WebPDemuxer* demux = WebPDemuxPartial(&data, &state);
    const bool done = demux && state == WEBP_DEMUX_DONE;
    WebPDemuxDelete(demux);
    return done;
}

}  // namespace

std::optional<overlay::DecodedImage> decode_webp(Bytes bytes) {
    int width = 0, height = 0;
    if (!WebPGetInfo(bytes.data(), bytes.size(), &width, &height) || !complete(bytes))
        return std::nullopt;
    auto image = blank_image(width, height);
    if (!image)
        return std::nullopt;
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK)
        return std::nullopt;
    if (features.has_animation)
        return first_frame(bytes, *image) ? image : std::nullopt;
    if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), image->rgba.data(), image->rgba.size(),
                            width * 4))
        return std::nullopt;
    return image;
}

}  // namespace orvelle_render::decoders
