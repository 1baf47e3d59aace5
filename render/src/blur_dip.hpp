#pragma once
// The blur dip of a cut transition worked out on the CPU, for a GL that
// itself draws on the CPU (llvmpipe). There its two whole-frame passes of
// 7 filtered taps each cost more than the rest of a busy frame; the same
// sums as whole-row integer loops on a few threads cost a fraction of that.
//
// The result is the transition program's to within a level: each of the 7
// taps along a row mixes its two texels by the tap's weight (in 256ths),
// the row means are rounded to whole levels as the GL's 8-bit row texture
// holds them, the 7 taps down a column mix two of those rows each, and the
// mean is mixed into the frame's own pixel by the dip's amount and rounded.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cpu_pool.hpp"
#include "gpu_frame.hpp"

namespace orvelle_render::gpu {

// How far apart the dip's taps lie in output pixels, and how much of their
// mean replaces the pixel (0..1).
struct DipShape {
    float spread = 0.0f;
    float amount = 0.0f;
};

// The shape of a block's blur dip at its eased progress.
DipShape dip_shape(const MainBlock& block);

class BlurDip {
  public:
    // Works on `threads` threads, the caller's included (at least 1).
    explicit BlurDip(std::size_t threads);

    // Writes the pixels of `box` (cut to the frame) of `out` with the dip
    // of `shape` over `frame`: both width x height RGBA rows, top first,
    // tightly packed; the rest of `out` stays as it was. `frame` and `out`
    // do not overlap.
    void draw(const std::uint8_t* frame, std::uint32_t width, std::uint32_t height, DipShape shape,
              FrameBox box, std::uint8_t* out);

  private:
    CpuPool pool_;
    std::vector<std::uint8_t> rows_;  // the row means, as "compose-dip" holds them
};

}  // namespace orvelle_render::gpu
