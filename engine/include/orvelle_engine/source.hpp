#pragma once
// Readers of a package's recorded media for the editor and the exports:
// decoded I420 pictures of "screen.mp4" and "camera.mp4" at any source time,
// and a recording's Opus tracks as 48 kHz stereo samples.
//
// [SECTION] Video   (FrameTable, VideoSource, Frames, MultiSource)
// [SECTION] Audio   (AudioSource)
//
// Threads: every reader is used by one thread at a time (its caller's); the
// file underneath is shared and read from any thread. Decoded pictures are
// shared by reference count and may be handed to other threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvelle_core/project/project.hpp"
#include "orvelle_encode/mp4read.hpp"
#include "orvelle_encode/opus.hpp"
#include "orvelle_encode/types.hpp"
#include "orvelle_encode/vt_decode.hpp"
#include "orvelle_engine/failure.hpp"
#include "orvelle_engine/pcm_source.hpp"

namespace orvelle_engine::source {

using orvelle_encode::types::SharedI420;
using SharedFile = std::shared_ptr<const orvelle_encode::mp4read::Mp4File>;
template <typename T>
using Result = orvelle_engine::Result<T>;

// [SECTION] Video

// The picture times of a file's first video track and its picture size.
struct FrameTable {
    // Presentation time of every picture, ms, ascending: the pictures in the
    // order they are shown (in a stream with B-frames not the samples' order).
    std::vector<double> times;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    static Result<FrameTable> open(const std::filesystem::path& path);
};

// What a VideoSource has done, for tests and measurements.
struct DecodeStats {
    std::uint64_t samples_decoded = 0;  // samples handed to the decoder
    std::uint64_t starts = 0;           // decoding started at a key frame, the first included
};

// One H.264 video track with its decoder. Pictures are numbered in
// presentation order (index 0 is shown first); samples go to the decoder in
// the file's order, from a key frame on. Decoding goes forward from the last
// sample sent; a request for a picture already passed, more than
// `max_forward` samples ahead or past a key frame from which it could start
// restarts at a key frame. The end of the track drains the decoder. The last
// `recent_capacity` pictures answer repeated requests.
class VideoSource {
  public:
    static constexpr std::size_t recent_capacity = 12;
    static constexpr std::size_t max_forward = 90;

    static Result<VideoSource> open(const std::filesystem::path& path);
    static Result<VideoSource> from_file(SharedFile file);

    // Picture `index` in presentation order (clamped to the last one), or
    // the newest earlier picture when that one cannot be decoded; "could not
    // decode a frame" when there is none.
    Result<SharedI420> frame(std::size_t index);

    // The picture shown at `ms`: the last one whose time is at or before it
    // (picture 0 before the first one and in an empty track).
    std::size_t sample_at(double ms) const;
    std::size_t sample_count() const { return times_us_.size(); }
    const DecodeStats& stats() const { return stats_; }

  private:
    struct Recent {
        std::size_t index = 0;  // in presentation order
        SharedI420 picture;
    };
    VideoSource() = default;
    std::size_t start_for(std::size_t index) const;
    bool continues_to(std::size_t index) const;
    Result<void> restart_at(std::size_t sample);
    Result<void> send_next();
    std::size_t index_of(std::int64_t pts_us) const;
    void remember(std::size_t index, SharedI420 picture);

    SharedFile file_;
    std::size_t track_ = 0;
    std::optional<orvelle_encode::vt_decode::VtH264Decoder> decoder_;
    bool live_ = false;            // a run of decoding goes on: samples may be sent
    bool fed_ = false;             // the decoder has been sent a sample since its last reset
    bool drained_ = false;         // the run reached the end of the track
    std::size_t run_start_ = 0;    // the sample the run started at
    std::size_t next_sample_ = 0;  // the next sample to send, in file order
    std::optional<std::size_t> last_shown_;      // the last picture the decoder gave
    std::deque<Recent> recent_;                  // oldest first
    std::vector<std::int64_t> times_us_;         // presentation time per picture, ascending
    std::vector<std::size_t> order_;             // the sample of each picture
    std::vector<std::int64_t> sample_times_us_;  // presentation time per sample
    std::vector<std::size_t> key_samples_;       // samples that are key frames, ascending
    orvelle_encode::types::Bytes buffer_;        // sample bytes, reused
    DecodeStats stats_;
};

// The decoded source pictures of one output frame, in the compositor's slots.
struct Frames {
    static constexpr std::size_t screen = 0;         // the main source time (always set)
    static constexpr std::size_t screen_second = 1;  // the second time, when asked for
    static constexpr std::size_t camera = 2;         // camera at the main time
    static constexpr std::size_t camera_second = 3;  // camera at the second time
    std::array<SharedI420, 4> slots;
};

// The screen and camera videos of a package, each with a second decoder for
// dissolves (opened on first need, kept open).
class MultiSource {
  public:
    // Opens the screen video (its error is returned) and the camera video
    // when the project names one that exists; a camera that cannot be opened
    // is logged ("camera not shown: ...") and left out.
    static Result<MultiSource> open(const std::filesystem::path& folder,
                                    const orvelle_core::project::Project& project);

    // The pictures at `main_ms`, and at `second_ms` too when `with_second`.
    // Only the screen at the main time can fail the call.
    Result<Frames> fetch(bool with_second, double main_ms, double second_ms);

    bool has_camera() const { return camera_.has_value(); }
    VideoSource& screen() { return screen_; }

  private:
    explicit MultiSource(VideoSource screen) : screen_(std::move(screen)) {}

    VideoSource screen_;
    std::optional<VideoSource> screen_second_;
    std::optional<VideoSource> camera_;
    std::optional<VideoSource> camera_second_;
    std::filesystem::path screen_path_;
    std::optional<std::filesystem::path> camera_path_;
    double camera_offset_ms_ = 0.0;
};

// [SECTION] Audio

// What an AudioSource has done, for tests and measurements.
struct AudioStats {
    std::uint64_t packets_decoded = 0;
    std::uint64_t decoders_made = 0;  // the first decoder included
};

// One Opus track of a file as 48 kHz interleaved stereo. Decoding goes
// forward packet by packet and keeps the last decoded packet, so a read that
// starts inside it (the mixer reads a little past each block) continues;
// any other jump restarts the decoder with one packet of pre-roll.
class AudioSource final : public audio_mix::PcmSource {
  public:
    static constexpr std::uint32_t packet_frames = 960;  // 20 ms
    static constexpr std::uint16_t default_skip = 312;

    // The `n`-th audio track of the file (counting audio tracks from 0).
    static Result<AudioSource> open(SharedFile file, std::size_t n);

    // Exactly 2 x `frames` values from `start_ms` on the track's time line
    // (a negative or NaN start reads from 0); what no packet covers is 0.
    Result<std::vector<float>> try_read(double start_ms, std::size_t frames);
    // The same, 2 x `frames` zeros when the track cannot be read.
    std::vector<float> read(double source_ms, std::size_t frames) override;

    double duration_ms() const { return duration_ms_; }
    std::uint8_t channels() const { return channels_; }
    std::uint32_t skip() const { return skip_; }
    const AudioStats& stats() const { return stats_; }

  private:
    AudioSource(SharedFile file, std::size_t track, std::uint8_t channels, std::uint32_t skip,
                orvelle_encode::opus::OpusDecoder decoder);
    Result<void> decode_packet(std::size_t packet, std::vector<float>& out);

    SharedFile file_;
    std::size_t track_ = 0;
    std::uint32_t skip_ = default_skip;
    std::uint8_t channels_ = 1;
    std::size_t next_packet_ = 0;
    double duration_ms_ = 0.0;
    orvelle_encode::opus::OpusDecoder decoder_;
    std::optional<std::size_t> held_packet_;  // the last packet decoded in sequence
    std::vector<float> held_;                 // its samples, interleaved by channel
    std::vector<float> preroll_;              // scratch for the pre-roll packet
    AudioStats stats_;
};

// The pre-skip of an Opus track: bytes 2 and 3 (big-endian) of its "dOps"
// payload, or 312 when the payload is shorter than 4 bytes.
std::uint32_t opus_pre_skip(const orvelle_encode::mp4read::Track& track);

// The decoder's text for a codec code: invalid bytes replaced.
std::string codec_text(const std::string& codec);

// Why the media file at `path` cannot be opened, naming it: "cannot open
// {path}: {system text}" for the system's errors ("No such file or
// directory"), "cannot read {path}: {error}" for a file that is no readable
// MP4. A missing file's kind is Missing.
Failure open_failure(const std::filesystem::path& path, const orvelle_encode::error::Error& error);

}  // namespace orvelle_engine::source
