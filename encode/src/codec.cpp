/*
 * Validates a video configuration and passes it to the encoder factory for its codec, returning an
 * error result instead of an encoder when a check fails. check_picture_size lets a caller reject a
 * frame whose size differs from the stream's.
 */
#include "orvelle_encode/codec.hpp"

#include "orvelle_encode/av1.hpp"
#include "orvelle_encode/vp9.hpp"
#include "orvelle_encode/x264.hpp"

namespace orvelle_encode::codec {

error::Result<std::unique_ptr<VideoEncoder>> create_video_encoder(
    const types::VideoConfig& config) {
    using error::Error;
    using types::VideoCodec;
    // Width and height must each be at least 16 and pass is_even_size. The size is checked before
    // any codec is chosen, so it is refused the same way for every codec.
    if (config.width < 16 || config.height < 16 ||
        !types::is_even_size(config.width, config.height))
        return std::unexpected(Error::invalid_settings(fmt::format(
            "frame size {}x{} must be even and at least 16x16", config.width, config.height)));
    if (config.fps_num == 0 || config.fps_den == 0)
        return std::unexpected(Error::invalid_settings("frame rate must be positive"));
    // A hardware value of 2 is accepted only with H264; for AV1 or VP9 the message names the
    // codec.
    if (config.hardware == 2 && config.codec != VideoCodec::H264)
        return std::unexpected(
            Error::invalid_settings(fmt::format("no hardware encoder for {} on this platform",
                                                config.codec == VideoCodec::Av1 ? "AV1" : "VP9")));
    switch (config.codec) {
        case VideoCodec::H264:
            return x264::create(config);
        case VideoCodec::Av1:
            return av1::create(config);
        case VideoCodec::Vp9:
            return vp9::create(config);
    }
    // Reached only when the codec value matches none of the three cases, because the switch has no
    // default.
    return std::unexpected(Error::invalid_settings("unknown video codec"));
}

error::Result<void> check_picture_size(const types::I420& picture, std::uint32_t width,
                                       std::uint32_t height) {
    // The picture must match both dimensions exactly; a mismatch in either one is reported as a
    // mid-stream size change.
    if (picture.width != width || picture.height != height) {
        return std::unexpected(error::Error::invalid_settings("frame size changed mid-stream"));
    }
    return {};
}

}  // namespace orvelle_encode::codec
