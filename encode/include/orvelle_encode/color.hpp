#pragma once
// Colour conversion: packed 8-bit BGRA or RGBA pictures to BT.709
// limited-range I420, the form every video encoder takes.
//
// The picture is cut into horizontal bands of whole row pairs that are
// converted in parallel on a small pool of worker threads that lives for the
// whole process; the calling thread converts bands too.

#include <cstddef>
#include <cstdint>
#include <span>

#include "orvelle_encode/types.hpp"

namespace orvelle_encode::color {

// Converts `width` x `height` packed pixels (4 bytes each, rows `stride` bytes
// apart) to a new I420 picture. `rgba` false reads B, G, R, A; true reads
// R, G, B, A; alpha is ignored. `threads` is the wish for parallelism: 0 means
// a single band.
//
// Preconditions, whose breach is a programming error that stops the program
// with the quoted message: `width` and `height` are even ("I420 needs even
// dimensions") and `source` holds at least stride x (height - 1) + 4 x width
// bytes ("source too small").
types::I420 to_i420(std::span<const std::uint8_t> source, std::uint32_t width, std::uint32_t height,
                    std::size_t stride, bool rgba, std::size_t threads);

// How a picture of `height` rows is cut for a parallelism wish of `threads`:
// `count` bands of `pairs_per_band` row pairs each, the last band taking what
// is left. A picture without rows has no bands.
struct BandPlan {
    std::uint32_t count = 0;
    std::uint32_t pairs_per_band = 0;
};
BandPlan band_plan(std::uint32_t height, std::size_t threads) noexcept;

}  // namespace orvelle_encode::color
