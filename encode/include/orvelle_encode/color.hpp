#pragma once
// Colour conversion: packed 8-bit BGRA or RGBA pictures to BT.709
// limited-range I420, the form every video encoder takes.
//
// The picture is cut into horizontal bands of whole row pairs; a large one's
// bands are converted in parallel on a small pool of worker threads that
// lives for the whole process, the calling thread converting bands too.

#include <cstddef>
#include <cstdint>
#include <span>

#include "orvelle_encode/types.hpp"

namespace orvelle_encode::color {

// Converts `width` x `height` packed pixels (4 bytes each, rows `stride` bytes
// apart) into `out`, which takes that size; a picture of that size already
// (one the caller reuses for every frame) is written in place, without
// allocating or filling. `rgba` false reads B, G, R, A; true reads R, G, B, A;
// alpha is ignored. `threads` is the wish for parallelism: 0 means a single
// band; otherwise the picture is cut as `band_plan` says, and the bands are
// converted by `useful_threads` threads (the caller among them), so a
// picture is only split across threads where that pays.
//
// Preconditions, whose breach is a programming error that stops the program
// with the quoted message: the size is even (types::is_even_size; "I420 needs
// even dimensions") and `source` holds at least stride x (height - 1) + 4 x
// width bytes ("source too small").
void to_i420(std::span<const std::uint8_t> source, std::uint32_t width, std::uint32_t height,
             std::size_t stride, bool rgba, std::size_t threads, types::I420& out);

// The same conversion into a new picture.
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

// The pixels each converting thread needs before a picture is split: waking
// a worker costs more than it wins on less, and on a machine under load a
// worker that is preempted in its band holds up the whole conversion. Chosen
// by measurement (bench/color_bench, BM_Bands): 1920 x 1080 and 2560 x 1440
// gain nothing or lose on 2 to 4 threads; 3840 x 2160 gains 1.2 to 1.5 times
// on 3 threads on a quiet machine but nothing, or loses, when the machine has
// more runnable threads than processors, so it stays on one thread too.
inline constexpr std::size_t min_band_pixels = std::size_t{1} << 22;

// How many threads (the caller included) convert the bands of a `width` x
// `height` picture for a wish of `threads` with `cpus` usable processors: no
// more than the bands, the processors, and one per `min_band_pixels` pixels;
// 0 or 1 means the caller converts every band alone.
std::size_t useful_threads(std::uint32_t width, std::uint32_t height, std::size_t threads,
                           std::size_t cpus) noexcept;

}  // namespace orvelle_encode::color
