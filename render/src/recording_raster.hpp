#pragma once
// The recording a frame shows at each pixel of the screen, worked out on the
// CPU for a GL that itself draws on the CPU (llvmpipe). There the frame
// program's filtered taps of three planes per output pixel are the largest
// share of a frame; this does the same sums with whole-row integer passes
// that vector units run well, on a few threads of its own, and the frame
// program then reads one texel a pixel from "compose-recording" as it does
// for a recording kept from an earlier frame.
//
// The result is what the frame program's recording_at gives, to within a
// level of the 10-bit store: every tap falls where that GL's linear filter
// puts it (1/256 of a texel, rounded half to even), mixes its two texels of
// a row and then the two rows in whole levels, rounded, as that filter does,
// and is converted (BT.709 limited range, clamped) on its own; the n x n
// taps are averaged, the other clip's picture mixed in by the dissolve, and
// anything outside the picture is black.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "gpu_frame.hpp"

namespace orvelle_render::gpu {

// One picture's planes as the frame program sees them: luma width x height
// (both even), Cb and Cr at half that size, rows tight, each plane followed
// by `room` bytes that may be read (and are never used).
struct PlanePixels {
    static constexpr std::size_t room = 16;
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> y, u, v;
};

class RecordingRaster {
  public:
    // Works on `threads` threads, the caller's included (at least 1).
    explicit RecordingRaster(std::size_t threads);
    ~RecordingRaster();
    RecordingRaster(const RecordingRaster&) = delete;
    RecordingRaster& operator=(const RecordingRaster&) = delete;

    // The recording at the pixels of `box` (inside the block's output) as
    // the frame program's GL_RGB10_A2 words (red in the low bits, alpha 3),
    // `box`'s rows top first into `out`, resized to fit. `second`: the other
    // clip's picture, read while the block's dissolve is above 0.003.
    void draw(const MainBlock& block, const PlanePixels& first, const PlanePixels& second,
              FrameBox box, std::vector<std::uint32_t>& out);

  private:
    struct Pool;
    std::unique_ptr<Pool> pool_;
};

}  // namespace orvelle_render::gpu
