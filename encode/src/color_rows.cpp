/*
 * Scalar reference kernels that turn packed four-byte pixels into I420: luma per pixel and chroma
 * per 2x2 block, in 16.16 fixed point. pair_scalar runs both over a row pair, and best picks the
 * last entry of available once.
 */
#include "color_rows.hpp"

namespace orvelle_encode::color::rows {

namespace {

// Byte positions of red and blue within a pixel; green is always byte 1.
constexpr std::size_t red_at(bool rgba) {
    return rgba ? 0 : 2;
}
constexpr std::size_t blue_at(bool rgba) {
    return rgba ? 2 : 0;
}

}  // namespace

void luma_scalar(const std::uint8_t* src, std::uint8_t* y, std::size_t width, bool rgba) noexcept {
    const std::size_t ri = red_at(rgba);
    const std::size_t bi = blue_at(rgba);
    for (std::size_t x = 0; x < width; ++x) {
        const std::uint8_t* p = src + 4 * x;
        // The coefficients sum to 56282, so the sum stays below 2^24. Black gives 32768 >> 16 = 0,
        // so Y = 16; white gives (56282 * 255 + 32768) >> 16 = 219, so Y = 235.
        const std::uint32_t sum = 11966u * p[ri] + 40253u * p[1] + 4063u * p[bi] + 32768u;
        y[x] = static_cast<std::uint8_t>((sum >> 16) + 16);
    }
}

void chroma_scalar(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* u,
                   std::uint8_t* v, std::size_t blocks, bool rgba) noexcept {
    const std::size_t ri = red_at(rgba);
    const std::size_t bi = blue_at(rgba);
    for (std::size_t x = 0; x < blocks; ++x) {
        // Block x covers pixels 2x and 2x + 1 of both rows, 8 bytes, so c and c + 4 are the same
        // channel of the two neighbouring pixels.
        const std::uint8_t* a = row0 + 8 * x;
        const std::uint8_t* b = row1 + 8 * x;
        auto average = [&](std::size_t c) {
            // The + 2 rounds the mean of the four samples to nearest.
            return static_cast<std::int32_t>((a[c] + a[c + 4] + b[c] + b[c + 4] + 2) >> 2);
        };
        const std::int32_t r = average(ri);
        const std::int32_t g = average(1);
        const std::int32_t bl = average(bi);
        // >> of a negative signed value is an arithmetic shift: a true floor.
        u[x] =
            static_cast<std::uint8_t>(128 + ((-6596 * r - 22189 * g + 28785 * bl + 32768) >> 16));
        v[x] = static_cast<std::uint8_t>(128 + ((28785 * r - 26145 * g - 2640 * bl + 32768) >> 16));
    }
}

void pair_scalar(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0,
                 std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v, std::size_t width,
                 bool rgba) noexcept {
    pair_of<luma_scalar, chroma_scalar>(row0, row1, y0, y1, u, v, width, rgba);
}

const Kernels& best() noexcept {
    // The function-local static makes the choice on the first call and returns that same set on
    // every later call.
    static const Kernels& chosen = available().back();
    return chosen;
}

}  // namespace orvelle_encode::color::rows
