#pragma once
// The interface behind which every video encoder sits. Encoders emit packets
// in presentation order (no frame reordering), so packet times never
// decrease; the export pipeline and the MP4 writer rely on this.
//
// Threads: an encoder belongs to one thread at a time. It may move to another
// thread between calls (the export pipeline builds it on the caller's thread
// and runs it on its own), but is never called from two at once; the
// libraries run their own worker threads inside.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "orvelle_encode/error.hpp"
#include "orvelle_encode/types.hpp"

namespace orvelle_encode::codec {

class VideoEncoder {
  public:
    virtual ~VideoEncoder() = default;
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    // A fixed text naming the encoder ("libvpx", ...).
    virtual std::string_view name() const = 0;

    // The codec configuration record for the container (avcC, av1C or vpcC
    // payload). For H.264 it is empty until the first key frame exists.
    virtual types::Bytes extradata() const = 0;

    // Encodes one picture with its presentation time and returns the packets
    // that became ready (zero or more). A picture whose size differs from the
    // configured one fails with InvalidSettings "frame size changed
    // mid-stream" and leaves the encoder usable.
    virtual error::Result<std::vector<types::Packet>> encode(const types::SharedI420& picture,
                                                             std::int64_t pts_us) = 0;

    // Ends the stream and returns every packet still held. Called once, after
    // the last encode.
    virtual error::Result<std::vector<types::Packet>> flush() = 0;

  protected:
    VideoEncoder() = default;
};

// Checks a configuration and builds the encoder its `codec` names, in this
// order: the size (even, at least 16 x 16), the frame rate (neither part 0),
// a hardware demand (only H.264 may ask), then the encoder itself, whose
// construction error is returned as it is. Nothing is built for a refused
// configuration.
error::Result<std::unique_ptr<VideoEncoder>> create_video_encoder(const types::VideoConfig& config);

// The size check every encoder makes before taking a picture.
error::Result<void> check_picture_size(const types::I420& picture, std::uint32_t width,
                                       std::uint32_t height);

}  // namespace orvelle_encode::codec
