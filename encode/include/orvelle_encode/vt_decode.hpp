#pragma once
// The H.264 decoder: decodes the samples of an MP4 track (NAL units with
// length prefixes, as the MP4 reader returns them) into I420 pictures on
// libavcodec's h264 decoder. Every reader goes the same way: samples go in in
// decode order (the file's order), each with its presentation time; pictures
// come out in presentation order, each with the time of the sample that
// carried it, as soon as the stream's reorder depth lets them (at once in a
// stream without B-frames, the program's own); `drain` ends the stream and
// lets the pictures still held come out; `reset` starts again at a key frame.
//
// Pictures are handed out by reference: a picture in the decoder's own layout
// (8-bit limited-range 4:2:0 whose rows have no padding, which libavcodec's
// buffer pool gives for widths that are a multiple of 128) lends the
// decoder's frame to its planes, which keep it out of the decoder's pool
// until the last holder lets go; no byte is copied. Other pictures (padded
// rows, full range, more than 8 bits, 4:2:2 or 4:4:4) are converted or
// copied into pictures of a pool of the decoder's. An odd size is made even
// by types::even_size (the last column or row is left out).
//
// Pictures larger than `max_pixels` are refused (a codec error), so a file
// from anywhere cannot make the decoder allocate without bound.
//
// Threads: a decoder belongs to one thread at a time; with `threads` above
// one, libavcodec decodes on frame threads of its own for the decoder's life
// (each adds a picture of delay, which `drain` gives back). Pictures may be
// handed to and released on any thread. libav's messages go to the logger,
// rate-limited; a decoder's end reports what was left out.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "orvelle_encode/error.hpp"
#include "orvelle_encode/types.hpp"

namespace orvelle_encode::vt_decode {

// The largest picture a decoder accepts, in pixels: far above any recording
// (H.264's largest level stops at 8192 x 4320).
inline constexpr std::int64_t default_max_pixels = std::int64_t{8192} * 8192;

struct DecoderOptions {
    // Decoding threads: 1 decodes on the caller's thread only; 0 lets
    // libavcodec run one frame thread per usable processor (at most 16),
    // for passes over a whole file.
    std::size_t threads = 1;
    std::int64_t max_pixels = default_max_pixels;  // larger pictures fail to decode
};

// One picture with the presentation time of the sample that carried it.
struct DecodedPicture {
    types::SharedI420 picture;
    std::int64_t pts_us = 0;
};

class VtH264Decoder {
  public:
    // `parameter_sets`: the sequence parameter sets, then the picture
    // parameter sets, each a raw NAL unit; `nal_length_size`: bytes of each
    // sample's NAL length prefixes (1 to 4). Both come from the track's AVC
    // configuration (mp4read::parse_avcc).
    static error::Result<VtH264Decoder> new_(std::span<const types::Bytes> parameter_sets,
                                             std::uint8_t nal_length_size,
                                             const DecoderOptions& options = {});

    VtH264Decoder(VtH264Decoder&&) noexcept;
    VtH264Decoder& operator=(VtH264Decoder&&) noexcept;
    ~VtH264Decoder();

    // Sends one sample, in decode order, with its presentation time. The
    // bytes are copied once, into a reference-counted packet the decoder
    // keeps as long as it needs. An empty sample is left out. A Codec error
    // leaves the decoder usable (damaged samples are concealed as far as the
    // decoder can). After `drain` only `reset` takes samples again.
    error::Result<void> send(std::span<const std::uint8_t> sample, std::int64_t pts_us);

    // The next picture in presentation order, or none until more samples
    // come (after `drain`: none once every picture is out). A Codec error
    // for a picture that cannot be had.
    error::Result<std::optional<DecodedPicture>> receive();

    // Ends the stream: the pictures still held come out of `receive`.
    error::Result<void> drain();

    // Forgets every sample sent (a drained decoder included): the next
    // sample starts a new stream and should be a key frame. Pictures handed
    // out stay valid.
    void reset();

  private:
    struct State;
    explicit VtH264Decoder(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace orvelle_encode::vt_decode
