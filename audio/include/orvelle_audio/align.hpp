#pragma once
// Places the audio blocks of one source, which arrive at the device's own rate
// and channel count with wall-clock time stamps, on the recording's audio
// timeline: 48,000 frames per second, interleaved stereo f32, frame 0 at the
// recording's origin. Gaps in the device's delivery become silence, overlaps
// are skipped, and slow clock drift is taken out by bending the resampling
// ratio by at most 0.3 %. Concatenating every result of one aligner gives a
// continuous track whose frame k belongs to origin + k / 48000 s.
//
// The track is held to the recording's clock: what a source delivers ahead
// of the time the owner gives (the end of the video written so far; a
// synthetic source renders seconds ahead, stamped by its own sample clock)
// is kept back until the recording gets there, so a recording that stops
// ends each track where its video ends instead of running on with sound
// from after the stop.
//
// Not shared between threads: one aligner per source, fed in arrival order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orvelle_audio::align {

inline constexpr std::uint32_t output_rate = 48000;

struct StreamAligner {
    // A rate or channel count of 0 counts as 1.
    StreamAligner(std::uint64_t origin_ns, std::uint32_t sample_rate, std::uint16_t channels);

    // Places one block (`time_ns`: the time of its first sample on the start
    // clock) and returns the 48 kHz stereo samples that became ready, possibly
    // none. The last two or three input frames wait in `buffer` for the next
    // block (the interpolation window). Frames that belong at or after
    // `until_ns` (on the start clock) wait in `ahead` and come with a later
    // push or `release`. Never fails.
    std::vector<float> push(std::uint64_t time_ns, std::span<const float> samples,
                            std::uint64_t until_ns = UINT64_MAX);

    // The frames waiting in `ahead` that belong before `until_ns`, handed
    // over (the owner calls it with the video's end when the recording stops
    // and drops the rest).
    std::vector<float> release(std::uint64_t until_ns);

    // Input frames not yet fully consumed, at the input rate, reduced to stereo.
    std::vector<std::array<float, 2>> buffer;
    std::uint64_t origin_ns = 0;  // time of output frame 0 on the start clock
    double sample_rate = 1;       // input rate in Hz
    std::size_t channels = 1;     // input channels per frame

    // The owner reads these, and pads a track to its stop time by advancing
    // `out_frames`, `given_frames`, `frames_out` and `silence_frames` itself.
    std::int64_t out_frames = 0;      // output frames so far: the position on the timeline
    std::int64_t given_frames = 0;    // of those, handed to the owner; the rest wait in `ahead`
    std::vector<float> ahead;         // output frames past the present, interleaved
    double read_pos = 0;              // fractional read position in `buffer`, in input frames
    std::int64_t frames_out = 0;      // `out_frames` as of the end of the last push
    std::int64_t silence_frames = 0;  // output frames of silence inserted
    std::int64_t dropped_frames = 0;  // output frames' worth of input skipped for overlaps
    double max_offset_ms = 0;         // largest timing offset seen
    bool started = false;             // a block has been placed

  private:
    // The block placed on the timeline: the frames that became ready.
    std::vector<float> place(std::uint64_t time_ns, std::span<const float> samples);
    // The timeline frames that belong before `t_ns` (all of them for UINT64_MAX).
    std::int64_t until_frame(std::uint64_t t_ns) const;
};

}  // namespace orvelle_audio::align
