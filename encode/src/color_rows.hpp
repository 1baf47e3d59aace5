#pragma once
// Row kernels of the colour conversion. The scalar kernels define the
// results; the vector kernels must give the same bytes for every input.

#include <cstddef>
#include <cstdint>
#include <span>

namespace orvelle_encode::color::rows {

// Luma of `width` packed pixels: Y = ((11966 R + 40253 G + 4063 B + 32768) >> 16) + 16.
using LumaRow = void (*)(const std::uint8_t* src, std::uint8_t* y, std::size_t width,
                         bool rgba) noexcept;

// Both luma rows and the chroma row of one row pair of an even `width`.
// Chroma of each 2 x 2 block: the rounded average of each channel over the
// block, then U = 128 + floor((-6596 R - 22189 G + 28785 B + 32768) / 65536)
// and V = 128 + floor((28785 R - 26145 G - 2640 B + 32768) / 65536).
using PairRow = void (*)(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0,
                         std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v, std::size_t width,
                         bool rgba) noexcept;

struct Kernels {
    const char* name;
    LumaRow luma;
    PairRow pair;
};

void luma_scalar(const std::uint8_t* src, std::uint8_t* y, std::size_t width, bool rgba) noexcept;
// The chroma of `blocks` blocks (used by the pair kernels).
void chroma_scalar(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* u,
                   std::uint8_t* v, std::size_t blocks, bool rgba) noexcept;
void pair_scalar(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0,
                 std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v, std::size_t width,
                 bool rgba) noexcept;

// A pair kernel made of a luma kernel run on both rows and a chroma kernel.
template <LumaRow luma, void (*chroma)(const std::uint8_t*, const std::uint8_t*, std::uint8_t*,
                                       std::uint8_t*, std::size_t, bool) noexcept>
void pair_of(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0, std::uint8_t* y1,
             std::uint8_t* u, std::uint8_t* v, std::size_t width, bool rgba) noexcept {
    luma(row0, y0, width, rgba);
    luma(row1, y1, width, rgba);
    chroma(row0, row1, u, v, width / 2, rgba);
}

// Every set of kernels this processor can run, scalar first.
std::span<const Kernels> available() noexcept;

// The fastest set of kernels this processor can run, chosen once.
const Kernels& best() noexcept;

}  // namespace orvelle_encode::color::rows
