#pragma once
// Places the audio blocks of one source, which arrive at the device's own rate
// and channel count with wall-clock time stamps, on the recording's audio
// timeline: 48,000 frames per second, interleaved stereo f32, frame 0 at the
// recording's origin. Gaps in the device's delivery become silence, overlaps
// are skipped, and slow clock drift is taken out by bending the resampling
// ratio by at most 0.3 %. Concatenating every result of one aligner gives a
// continuous track whose frame k belongs to origin + k / 48000 s.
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
    // block (the interpolation window). Never fails.
    std::vector<float> push(std::uint64_t time_ns, std::span<const float> samples);

    // Input frames not yet fully consumed, at the input rate, reduced to stereo.
    std::vector<std::array<float, 2>> buffer;
    std::uint64_t origin_ns = 0;  // time of output frame 0 on the start clock
    double sample_rate = 1;       // input rate in Hz
    std::size_t channels = 1;     // input channels per frame

    // The owner reads these, and pads a track to its stop time by advancing
    // `out_frames`, `frames_out` and `silence_frames` itself.
    std::int64_t out_frames = 0;      // output frames so far: the position on the timeline
    double read_pos = 0;              // fractional read position in `buffer`, in input frames
    std::int64_t frames_out = 0;      // `out_frames` as of the end of the last push
    std::int64_t silence_frames = 0;  // output frames of silence inserted
    std::int64_t dropped_frames = 0;  // output frames' worth of input skipped for overlaps
    double max_offset_ms = 0;         // largest timing offset seen
    bool started = false;             // a block has been placed
};

}  // namespace orvelle_audio::align
