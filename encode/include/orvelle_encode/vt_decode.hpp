#pragma once
// The H.264 decoder: decodes the samples of an MP4 track (NAL units with
// length prefixes, as the MP4 reader returns them) into I420 pictures, one
// sample at a time and synchronously, on libavcodec's h264 decoder.
//
// Decoding is low-delay: in a stream without frame reordering (the program's
// own) every sample gives its own picture at once. A stream with B-frames
// comes out in presentation order, delayed by its reorder depth, so its last
// few pictures stay inside the decoder. Pictures in another
// format (full range, more than 8 bits, 4:2:2 or 4:4:4) are converted to 8-bit
// limited-range 4:2:0; an odd size is made even by types::even_size (the
// last column or row is left out).
//
// A second mode serves passes over a whole file (compression): samples go
// in with their presentation times, libavcodec may decode on frame threads
// of its own, and pictures come out in presentation order, each with its
// time, through a callback; `drain` gives the pictures still held at the end.
//
// Both modes refuse pictures larger than `max_pixels` (a codec error), so a
// file from anywhere cannot make the decoder allocate without bound.
//
// Threads: a decoder belongs to one thread at a time. In the low-delay mode
// libavcodec runs on that thread only; in the whole-file mode it keeps frame
// threads of its own for the decoder's life. libav's messages go to the
// logger, rate-limited; a decoder's end reports what was left out.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "orvelle_encode/error.hpp"
#include "orvelle_encode/types.hpp"

namespace orvelle_encode::vt_decode {

enum class DecodeMode : std::uint8_t {
    LowDelay,   // one thread, each sample's picture out of its own call
    WholeFile,  // frame threads, pictures in presentation order with times
};

// The largest picture either mode accepts, in pixels: far above any
// recording (H.264's largest level stops at 8192 x 4320).
inline constexpr std::int64_t default_max_pixels = std::int64_t{8192} * 8192;

struct DecoderOptions {
    DecodeMode mode = DecodeMode::LowDelay;
    std::int64_t max_pixels = default_max_pixels;  // larger pictures fail to decode
};

// Takes each picture of the whole-file mode with its presentation time; the
// picture is the decoder's own and valid during the call only. An error
// stops the decoding call and is returned by it.
using TimedPictureSink =
    std::function<error::Result<void>(const types::I420& picture, std::int64_t pts_us)>;

class VtH264Decoder {
  public:
    // `parameter_sets`: the sequence parameter sets, then the picture
    // parameter sets, each a raw NAL unit; `nal_length_size`: bytes of each
    // sample's NAL length prefixes (1 to 4). Both come from the track's AVC
    // configuration (mp4read::parse_avcc).
    static error::Result<VtH264Decoder> new_(std::span<const types::Bytes> parameter_sets,
                                             std::uint8_t nal_length_size);
    static error::Result<VtH264Decoder> new_(std::span<const types::Bytes> parameter_sets,
                                             std::uint8_t nal_length_size,
                                             const DecoderOptions& options);

    VtH264Decoder(VtH264Decoder&&) noexcept;
    VtH264Decoder& operator=(VtH264Decoder&&) noexcept;
    ~VtH264Decoder();

    // Decodes one sample into `picture`, which a caller reuses for every
    // sample: true when the sample gave a picture (written over `picture`,
    // which takes its size; no allocation when the size is unchanged), false
    // when it gave none (`picture` untouched), or a Codec error. The decoder
    // stays usable after a failed sample. The sample's bytes are copied once,
    // into a reference-counted packet the decoder keeps as long as it needs.
    error::Result<bool> decode(std::span<const std::uint8_t> sample, types::I420& picture);

    // The same into a new picture: its picture, none when the sample gives no
    // picture, or a Codec error.
    error::Result<std::optional<types::I420>> decode(std::span<const std::uint8_t> sample);

    // Whole-file mode: decodes one sample with its presentation time and
    // hands every picture that became ready, in presentation order, to
    // `sink`. A Codec error, or the sink's error, is returned.
    error::Result<void> decode_timed(std::span<const std::uint8_t> sample, std::int64_t pts_us,
                                     const TimedPictureSink& sink);
    // Ends the stream: hands the pictures still held to `sink`. The decoder
    // takes no further samples afterwards.
    error::Result<void> drain(const TimedPictureSink& sink);

  private:
    struct State;
    explicit VtH264Decoder(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace orvelle_encode::vt_decode
