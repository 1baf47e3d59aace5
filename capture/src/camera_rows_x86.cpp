// SSSE3 row kernels (byte shuffles pack and unpack the 3-byte pixels), used
// when the processor has SSSE3.

#include <immintrin.h>

#include <array>
#include <cstdint>

#include "camera_rows.hpp"

namespace orvelle_capture::camera::rows {

namespace {

bool has_ssse3() {
    static const bool yes = __builtin_cpu_supports("ssse3");
    return yes;
}

using Mask = std::array<int8_t, 16>;

// Shuffle masks that scatter one plane of 16 bytes into the three 16-byte
// parts of 16 RGB pixels: mask [part][channel].
constexpr std::array<std::array<Mask, 3>, 3> interleave_masks() {
    std::array<std::array<Mask, 3>, 3> m{};
    for (int part = 0; part < 3; ++part)
        for (int channel = 0; channel < 3; ++channel)
            for (int j = 0; j < 16; ++j) {
                const int byte = part * 16 + j;
                m[part][channel][j] = static_cast<int8_t>(byte % 3 == channel ? byte / 3 : -128);
            }
    return m;
}
alignas(16) constexpr auto interleave = interleave_masks();

__m128i load(const Mask& m) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(m.data()));
}

// 16-bit Y, U, V of 8 pixels to R, G, B (16-bit, 0..255 after packing with
// saturation). Coefficients in Q12, products taken as the high halves of
// values shifted up by 7, sums in Q3 rounded at the end.
__attribute__((target("ssse3"))) void yuv_to_rgb16(__m128i y, __m128i u, __m128i v, __m128i& r,
                                                   __m128i& g, __m128i& b) {
    const __m128i l = _mm_mulhi_epi16(_mm_slli_epi16(_mm_sub_epi16(y, _mm_set1_epi16(16)), 7),
                                      _mm_set1_epi16(4769));
    const __m128i d = _mm_slli_epi16(_mm_sub_epi16(u, _mm_set1_epi16(128)), 7);
    const __m128i e = _mm_slli_epi16(_mm_sub_epi16(v, _mm_set1_epi16(128)), 7);
    const __m128i four = _mm_set1_epi16(4);
    r = _mm_add_epi16(l, _mm_mulhi_epi16(e, _mm_set1_epi16(6537)));
    g = _mm_sub_epi16(_mm_sub_epi16(l, _mm_mulhi_epi16(d, _mm_set1_epi16(1605))),
                      _mm_mulhi_epi16(e, _mm_set1_epi16(3330)));
    b = _mm_add_epi16(l, _mm_mulhi_epi16(d, _mm_set1_epi16(8263)));
    r = _mm_srai_epi16(_mm_add_epi16(r, four), 3);
    g = _mm_srai_epi16(_mm_add_epi16(g, four), 3);
    b = _mm_srai_epi16(_mm_add_epi16(b, four), 3);
}

// Writes 16 pixels (two groups of 8 in 16-bit) as 48 RGB bytes.
__attribute__((target("ssse3"))) void store_rgb(uint8_t* out, __m128i r0, __m128i g0, __m128i b0,
                                                __m128i r1, __m128i g1, __m128i b1) {
    const __m128i r = _mm_packus_epi16(r0, r1);
    const __m128i g = _mm_packus_epi16(g0, g1);
    const __m128i b = _mm_packus_epi16(b0, b1);
    for (int part = 0; part < 3; ++part) {
        const __m128i v = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, load(interleave[part][0])),
                                                    _mm_shuffle_epi8(g, load(interleave[part][1]))),
                                       _mm_shuffle_epi8(b, load(interleave[part][2])));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + part * 16), v);
    }
}

__attribute__((target("ssse3"))) uint32_t yuyv_ssse3(const uint8_t* in, uint8_t* rgb,
                                                     uint32_t width) {
    const __m128i low = _mm_set1_epi16(0x00FF);
    // U (or V) of each pair repeated for both of its pixels.
    const __m128i dup_u = _mm_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13);
    const __m128i dup_v = _mm_setr_epi8(2, 3, 2, 3, 6, 7, 6, 7, 10, 11, 10, 11, 14, 15, 14, 15);
    uint32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        __m128i r[2], g[2], b[2];
        for (int half = 0; half < 2; ++half) {
            const __m128i p =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + size_t{x} * 2 + half * 16));
            const __m128i uv = _mm_srli_epi16(p, 8);
            yuv_to_rgb16(_mm_and_si128(p, low), _mm_shuffle_epi8(uv, dup_u),
                         _mm_shuffle_epi8(uv, dup_v), r[half], g[half], b[half]);
        }
        store_rgb(rgb + size_t{x} * 3, r[0], g[0], b[0], r[1], g[1], b[1]);
    }
    return x;
}

__attribute__((target("ssse3"))) uint32_t nv12_ssse3(const uint8_t* luma, const uint8_t* uv,
                                                     uint8_t* rgb, uint32_t width) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = _mm_set1_epi16(0x00FF);
    uint32_t x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(luma + x));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(uv + x));
        const __m128i u = _mm_and_si128(c, low);
        const __m128i v = _mm_srli_epi16(c, 8);
        __m128i r[2], g[2], b[2];
        yuv_to_rgb16(_mm_unpacklo_epi8(y, zero), _mm_unpacklo_epi16(u, u), _mm_unpacklo_epi16(v, v),
                     r[0], g[0], b[0]);
        yuv_to_rgb16(_mm_unpackhi_epi8(y, zero), _mm_unpackhi_epi16(u, u), _mm_unpackhi_epi16(v, v),
                     r[1], g[1], b[1]);
        store_rgb(rgb + size_t{x} * 3, r[0], g[0], b[0], r[1], g[1], b[1]);
    }
    return x;
}

__attribute__((target("ssse3"))) uint32_t rgb_to_bgra_ssse3(const uint8_t* rgb, uint8_t* bgra,
                                                            uint32_t width) {
    // 4 pixels from 12 bytes: B G R and an empty alpha byte each.
    const __m128i swap =
        _mm_setr_epi8(2, 1, 0, -128, 5, 4, 3, -128, 8, 7, 6, -128, 11, 10, 9, -128);
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    uint32_t x = 0;
    // The last load of a step reads 4 bytes past its 48: leave room for them.
    for (; x + 18 <= width; x += 16) {
        for (int q = 0; q < 4; ++q) {
            const __m128i p =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb + size_t{x} * 3 + q * 12));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(bgra + size_t{x} * 4 + q * 16),
                             _mm_or_si128(_mm_shuffle_epi8(p, swap), alpha));
        }
    }
    return x;
}

}  // namespace

uint32_t yuyv_to_rgb(const uint8_t* in, uint8_t* rgb, uint32_t width) {
    return has_ssse3() ? yuyv_ssse3(in, rgb, width) : 0;
}

uint32_t nv12_to_rgb(const uint8_t* luma, const uint8_t* uv, uint8_t* rgb, uint32_t width) {
    return has_ssse3() ? nv12_ssse3(luma, uv, rgb, width) : 0;
}

uint32_t rgb_to_bgra(const uint8_t* rgb, uint8_t* bgra, uint32_t width) {
    return has_ssse3() ? rgb_to_bgra_ssse3(rgb, bgra, width) : 0;
}

}  // namespace orvelle_capture::camera::rows
