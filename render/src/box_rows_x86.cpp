// The horizontal box pass with SSE2 (every x86-64 processor has it): the
// four channels of a pixel are one vector of 32-bit sums.

#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "box_rows.hpp"

namespace orvelle_render::detail {

namespace {

__m128i load_pixel(const std::uint8_t* p) {
    std::int32_t word;
    std::memcpy(&word, p, 4);
    const __m128i zero = _mm_setzero_si128();
    return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(word), zero), zero);
}

void store_pixel(std::uint8_t* p, __m128i values) {
    const __m128i words = _mm_packs_epi32(values, values);
    const std::int32_t word = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
    std::memcpy(p, &word, 4);
}

}  // namespace

void box_fast_horizontal(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width,
                         std::uint32_t height, std::uint64_t n) {
    const std::uint64_t last = width - 1;
    const std::uint64_t inside = std::min<std::uint64_t>(n, last);
    const __m128 inverse = _mm_set1_ps(1.0f / static_cast<float>(2 * n + 1));
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128i first_weight = _mm_set1_epi32(static_cast<std::int32_t>(n + 1));
    const __m128i end_weight = _mm_set1_epi32(static_cast<std::int32_t>(n - inside));
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* s = src + std::size_t{y} * width * 4;
        std::uint8_t* o = dst + std::size_t{y} * width * 4;
        // Products of a byte and a weight below 2^15 fit the 16-bit multiply
        // of SSE2's _mm_madd_epi16 lanes; the weights stay below 8193 here.
        __m128i sum = _mm_add_epi32(_mm_madd_epi16(load_pixel(s), first_weight),
                                    _mm_madd_epi16(load_pixel(s + last * 4), end_weight));
        for (std::uint64_t k = 1; k <= inside; ++k)
            sum = _mm_add_epi32(sum, load_pixel(s + k * 4));
        for (std::uint64_t x = 0; x < width; ++x) {
            const __m128 mean = _mm_mul_ps(_mm_add_ps(_mm_cvtepi32_ps(sum), half), inverse);
            store_pixel(o + x * 4, _mm_cvttps_epi32(mean));
            const std::uint64_t enter = std::min(x + n + 1, last);
            const std::uint64_t leave = x >= n ? x - n : 0;
            sum = _mm_add_epi32(
                sum, _mm_sub_epi32(load_pixel(s + enter * 4), load_pixel(s + leave * 4)));
        }
    }
}

}  // namespace orvelle_render::detail
