// Vector row kernels for x86-64: SSE2 (always present), AVX2 and AVX-512
// with VNNI and VBMI (chosen at run time when the processor has them). All compute the exact
// integer formulas of the scalar kernels with 32-bit multiply-accumulate, so
// the bytes are identical; a row's remainder goes through the next narrower
// kernel, down to the scalar one. Where a kernel reorders the arithmetic
// (differences for chroma, a split rounding step for luma), the comment there
// says why every result stays the same.
//
// Layout trick shared by all kernels: a pixel is one 32-bit lane holding
// bytes c0 c1 c2 c3. Masking with 0x00FF00FF gives the 16-bit words (c0, c2),
// a 16-bit shift right by 8 gives (c1, c3), and pmaddwd multiplies each word
// pair with a coefficient pair and adds them into one 32-bit sum. c1 is green
// whatever the channel order; c0 and c2 are blue and red in BGRA, red and
// blue in RGBA, so only the coefficient pairs differ between the orders.
// The AVX2 and AVX-512 kernels take green twice, (c1, c1), by a byte shuffle
// in place of (c1, c3) (see Split256).

#include <immintrin.h>

#include <array>

#include "color_rows.hpp"

namespace orvelle_encode::color::rows {

namespace {

// Coefficient pair for pmaddwd: `low` multiplies the lower word of each
// 32-bit lane, `high` the upper one.
constexpr int pair(int low, int high) {
    return static_cast<int>(static_cast<unsigned>(static_cast<std::uint16_t>(low)) |
                            (static_cast<unsigned>(static_cast<std::uint16_t>(high)) << 16));
}

// Luma: 40253 does not fit a signed 16-bit coefficient, so the SSE2 kernel
// multiplies green by 40253 - 65536 and adds G << 16 back. The rounding term
// and the +16 offset are folded into one bias: adding 16 x 65536 before the
// shift adds exactly 16 after it.
constexpr int luma_green = pair(40253 - 65536, 0);
constexpr int luma_bias = 32768 + (16 << 16);
constexpr int luma_red_blue(bool rgba) {
    return rgba ? pair(11966, 4063) : pair(4063, 11966);
}

// Chroma: every coefficient fits a signed 16-bit word. Adding 128 x 65536
// before the arithmetic shift adds exactly 128 after it.
constexpr int chroma_bias = 32768 + (128 << 16);
constexpr int u_green = pair(-22189, 0);
constexpr int v_green = pair(-26145, 0);
constexpr int u_red_blue(bool rgba) {
    return rgba ? pair(-6596, 28785) : pair(28785, -6596);
}
constexpr int v_red_blue(bool rgba) {
    return rgba ? pair(28785, -2640) : pair(-2640, 28785);
}

// ---------------------------------------------------------------- SSE2

// Halved luma sums of 4 pixels as four 32-bit values: T >> 15, without the
// rounding term and offset, which luma_words_sse2 adds.
inline __m128i luma4_sse2(__m128i px, __m128i red_blue) {
    const __m128i low_mask = _mm_set1_epi32(0x00FF00FF);
    const __m128i c0c2 = _mm_and_si128(px, low_mask);
    const __m128i c1c3 = _mm_srli_epi16(px, 8);
    __m128i sum = _mm_madd_epi16(c0c2, red_blue);
    sum = _mm_add_epi32(sum, _mm_madd_epi16(c1c3, _mm_set1_epi32(luma_green)));
    sum = _mm_add_epi32(sum, _mm_slli_epi32(c1c3, 16));
    return _mm_srli_epi32(sum, 15);
}

// Luma of eight pixels as words from their halved sums h = T >> 15 (below
// 440): the rounding average (h + 32 + 1) >> 1 equals ((T + 32768) >> 16) + 16
// because nested floor divisions compose.
inline __m128i luma_words_sse2(__m128i first, __m128i second) {
    return _mm_avg_epu16(_mm_packs_epi32(first, second), _mm_set1_epi16(32));
}

void luma_sse2(const std::uint8_t* src, std::uint8_t* y, std::size_t width, bool rgba) noexcept {
    const __m128i red_blue = _mm_set1_epi32(luma_red_blue(rgba));
    std::size_t x = 0;
    for (; x + 16 <= width; x += 16) {
        const std::uint8_t* p = src + 4 * x;
        auto load = [p](int i) {
            return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        };
        const __m128i y0 = luma4_sse2(load(0), red_blue);
        const __m128i y1 = luma4_sse2(load(1), red_blue);
        const __m128i y2 = luma4_sse2(load(2), red_blue);
        const __m128i y3 = luma4_sse2(load(3), red_blue);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y + x),
                         _mm_packus_epi16(luma_words_sse2(y0, y1), luma_words_sse2(y2, y3)));
    }
    luma_scalar(src + 4 * x, y + x, width - x, rgba);
}

// Sums of the two rows' pixels, per channel, as 16-bit words: (c0, c2) and (c1, c3).
struct Sums128 {
    __m128i c0c2;
    __m128i c1c3;
};

inline Sums128 column_sums_sse2(const std::uint8_t* row0, const std::uint8_t* row1) {
    const __m128i low_mask = _mm_set1_epi32(0x00FF00FF);
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row0));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row1));
    return {_mm_add_epi16(_mm_and_si128(a, low_mask), _mm_and_si128(b, low_mask)),
            _mm_add_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8))};
}

// Rounded 2 x 2 averages of four blocks, from the column sums of pixels
// 0-3 and 4-7: even pixels plus odd pixels, + 2, >> 2.
inline __m128i block_average_sse2(__m128i first, __m128i second) {
    const __m128 f = _mm_castsi128_ps(first);
    const __m128 s = _mm_castsi128_ps(second);
    const __m128i even = _mm_castps_si128(_mm_shuffle_ps(f, s, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(f, s, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m128i sum = _mm_add_epi16(_mm_add_epi16(even, odd), _mm_set1_epi16(2));
    return _mm_srli_epi16(sum, 2);
}

// One chroma value per block as four 32-bit values.
inline __m128i chroma4_sse2(__m128i c0c2, __m128i c1c3, __m128i red_blue, int green) {
    __m128i sum = _mm_madd_epi16(c0c2, red_blue);
    sum = _mm_add_epi32(sum, _mm_madd_epi16(c1c3, _mm_set1_epi32(green)));
    sum = _mm_add_epi32(sum, _mm_set1_epi32(chroma_bias));
    return _mm_srai_epi32(sum, 16);
}

void chroma_sse2(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* u,
                 std::uint8_t* v, std::size_t blocks, bool rgba) noexcept {
    const __m128i u_rb = _mm_set1_epi32(u_red_blue(rgba));
    const __m128i v_rb = _mm_set1_epi32(v_red_blue(rgba));
    std::size_t x = 0;
    // 8 blocks (16 pixels of each row) per step.
    for (; x + 8 <= blocks; x += 8) {
        __m128i us[2];
        __m128i vs[2];
        for (std::size_t half = 0; half < 2; ++half) {
            const std::size_t at = 4 * 2 * (x + 4 * half);
            const Sums128 s0 = column_sums_sse2(row0 + at, row1 + at);
            const Sums128 s1 = column_sums_sse2(row0 + at + 16, row1 + at + 16);
            const __m128i c0c2 = block_average_sse2(s0.c0c2, s1.c0c2);
            const __m128i c1c3 = block_average_sse2(s0.c1c3, s1.c1c3);
            us[half] = chroma4_sse2(c0c2, c1c3, u_rb, u_green);
            vs[half] = chroma4_sse2(c0c2, c1c3, v_rb, v_green);
        }
        const __m128i bytes =
            _mm_packus_epi16(_mm_packs_epi32(us[0], us[1]), _mm_packs_epi32(vs[0], vs[1]));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x), bytes);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x), _mm_srli_si128(bytes, 8));
    }
    chroma_scalar(row0 + 8 * x, row1 + 8 * x, u + x, v + x, blocks - x, rgba);
}

constexpr PairRow pair_sse2 = pair_of<luma_sse2, chroma_sse2>;

// ---------------------------------------------------------------- AVX2

#define ORVELLE_AVX2 __attribute__((target("avx2")))

// Eight pixels split into 16-bit words: (c0, c2) by masking, and green twice,
// (c1, c1), by a byte shuffle. With green in both words of a lane, its
// coefficient 40253 (too large for a signed 16-bit word) is the sum of
// 20127 and 20126, so one pmaddwd gives the whole green product.
struct Split256 {
    __m256i c0c2;
    __m256i green;
};

constexpr int luma_green_twice = pair(20127, 20126);

ORVELLE_AVX2 inline Split256 split_avx2(const std::uint8_t* pixels) {
    const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels));
    // Bytes 1, 5, 9, 13 of each 128-bit lane, each followed by a zero byte (-128).
    const __m256i green_twice = _mm256_setr_epi8(
        1, -128, 1, -128, 5, -128, 5, -128, 9, -128, 9, -128, 13, -128, 13, -128,  //
        1, -128, 1, -128, 5, -128, 5, -128, 9, -128, 9, -128, 13, -128, 13, -128);
    return {_mm256_and_si256(px, _mm256_set1_epi32(0x00FF00FF)),
            _mm256_shuffle_epi8(px, green_twice)};
}

// Luma sums of eight pixels without the rounding term and offset, as eight
// 32-bit values, each below 2^24.
ORVELLE_AVX2 inline __m256i luma_sums_avx2(Split256 px, __m256i red_blue) {
    return _mm256_add_epi32(_mm256_madd_epi16(px.c0c2, red_blue),
                            _mm256_madd_epi16(px.green, _mm256_set1_epi32(luma_green_twice)));
}

// Luma of sixteen pixels as 16-bit words, from the sums of pixels 0-7 and
// 8-15, in the lane order of packs: 0-3 8-11 | 4-7 12-15. Each sum T gives
// h = T >> 15 (below 440, so it fits a word), and the rounding average
// (h + 32 + 1) >> 1 is floor((floor(T / 32768) + 1) / 2) + 16, which equals
// ((T + 32768) >> 16) + 16 because nested floor divisions compose. This
// saves the 32-bit rounding additions and one narrowing step.
ORVELLE_AVX2 inline __m256i luma_words_avx2(__m256i first, __m256i second) {
    const __m256i halves =
        _mm256_packs_epi32(_mm256_srli_epi32(first, 15), _mm256_srli_epi32(second, 15));
    return _mm256_avg_epu16(halves, _mm256_set1_epi16(32));
}

// Puts the bytes of packus(words of pixels 0-15, words of pixels 16-31)
// back in picture order: the lanes hold the groups of four pixels
// 0 2 4 6 | 1 3 5 7.
ORVELLE_AVX2 inline __m256i luma_order_avx2(__m256i bytes) {
    return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Luma of 16 pixels (split in two halves of eight), stored as 16 bytes.
ORVELLE_AVX2 inline void luma16_avx2(Split256 first, Split256 second, std::uint8_t* y,
                                     __m256i red_blue) {
    const __m256i words =
        luma_words_avx2(luma_sums_avx2(first, red_blue), luma_sums_avx2(second, red_blue));
    const __m256i bytes = luma_order_avx2(_mm256_packus_epi16(words, words));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y), _mm256_castsi256_si128(bytes));
}

// Rounded averages of eight blocks from the column sums of pixels 0-7 and
// 8-15. The shuffle works within 128-bit lanes, so the blocks come out in the
// order 0 1 4 5 | 2 3 6 7.
ORVELLE_AVX2 inline __m256i block_average_avx2(__m256i first, __m256i second) {
    const __m256 f = _mm256_castsi256_ps(first);
    const __m256 s = _mm256_castsi256_ps(second);
    const __m256i even = _mm256_castps_si256(_mm256_shuffle_ps(f, s, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m256i odd = _mm256_castps_si256(_mm256_shuffle_ps(f, s, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m256i sum = _mm256_add_epi16(_mm256_add_epi16(even, odd), _mm256_set1_epi16(2));
    return _mm256_srli_epi16(sum, 2);
}

// U and V of the eight blocks of 16 pixel columns of a row pair, as 16-bit
// words in the order U 0 1 4 5, V 0 1 4 5 | U 2 3 6 7, V 2 3 6 7.
//
// The coefficients of U and of V add up to zero, so each is a combination
// of the differences (c0 - green, c2 - green) of the block averages:
// U = 28785 (B - G) - 6596 (R - G) and V = 28785 (R - G) - 2640 (B - G).
// The red and blue coefficients alone weigh the differences (the green one
// is minus their sum), so one subtraction and one pmaddwd per value replace
// two pmaddwd and an addition; the differences lie within +-255 and every
// product and sum is exact in 32 bits, so the results do not change.
ORVELLE_AVX2 inline __m256i chroma_words_avx2(Split256 t0, Split256 t1, Split256 b0, Split256 b1,
                                              __m256i u_pair, __m256i v_pair) {
    const __m256i c0c2 =
        block_average_avx2(_mm256_add_epi16(t0.c0c2, b0.c0c2), _mm256_add_epi16(t1.c0c2, b1.c0c2));
    const __m256i green = block_average_avx2(_mm256_add_epi16(t0.green, b0.green),
                                             _mm256_add_epi16(t1.green, b1.green));
    const __m256i differences = _mm256_sub_epi16(c0c2, green);
    const __m256i bias = _mm256_set1_epi32(chroma_bias);
    const __m256i u = _mm256_add_epi32(_mm256_madd_epi16(differences, u_pair), bias);
    const __m256i v = _mm256_add_epi32(_mm256_madd_epi16(differences, v_pair), bias);
    return _mm256_packs_epi32(_mm256_srai_epi32(u, 16), _mm256_srai_epi32(v, 16));
}

ORVELLE_AVX2 void luma_avx2(const std::uint8_t* src, std::uint8_t* y, std::size_t width,
                            bool rgba) noexcept {
    const __m256i red_blue = _mm256_set1_epi32(luma_red_blue(rgba));
    std::size_t x = 0;
    for (; x + 16 <= width; x += 16) {
        luma16_avx2(split_avx2(src + 4 * x), split_avx2(src + 4 * x + 32), y + x, red_blue);
    }
    luma_sse2(src + 4 * x, y + x, width - x, rgba);
}

// The luma words of 16 pixels of each row of a row pair and the chroma
// words of their eight blocks. A step works out one such half before the next
// so that few values are live at once and nothing spills.
struct PairWords256 {
    __m256i top;
    __m256i bottom;
    __m256i chroma;
};

ORVELLE_AVX2 inline PairWords256 pair_words_avx2(const std::uint8_t* row0, const std::uint8_t* row1,
                                                 __m256i y_rb, __m256i u_pair, __m256i v_pair) {
    const Split256 t0 = split_avx2(row0);
    const Split256 t1 = split_avx2(row0 + 32);
    const Split256 b0 = split_avx2(row1);
    const Split256 b1 = split_avx2(row1 + 32);
    return {luma_words_avx2(luma_sums_avx2(t0, y_rb), luma_sums_avx2(t1, y_rb)),
            luma_words_avx2(luma_sums_avx2(b0, y_rb), luma_sums_avx2(b1, y_rb)),
            chroma_words_avx2(t0, t1, b0, b1, u_pair, v_pair)};
}

// Both luma rows and the chroma row of a row pair in one pass, 32 pixels of
// each row per step: every pixel is loaded and split once for its luma and
// its block's chroma, and whole 32-byte rows of luma and 16-byte rows of
// chroma are stored.
ORVELLE_AVX2 void pair_avx2(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0,
                            std::uint8_t* y1, std::uint8_t* u, std::uint8_t* v, std::size_t width,
                            bool rgba) noexcept {
    const __m256i y_rb = _mm256_set1_epi32(luma_red_blue(rgba));
    const __m256i u_pair = _mm256_set1_epi32(u_red_blue(rgba));
    const __m256i v_pair = _mm256_set1_epi32(v_red_blue(rgba));
    std::size_t x = 0;
    for (; x + 32 <= width; x += 32) {
        const PairWords256 first =
            pair_words_avx2(row0 + 4 * x, row1 + 4 * x, y_rb, u_pair, v_pair);
        const PairWords256 second =
            pair_words_avx2(row0 + 4 * x + 64, row1 + 4 * x + 64, y_rb, u_pair, v_pair);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x),
                            luma_order_avx2(_mm256_packus_epi16(first.top, second.top)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x),
                            luma_order_avx2(_mm256_packus_epi16(first.bottom, second.bottom)));
        // The dwords hold the byte groups U(0 1 4 5) V(0 1 4 5) U(8 9 12 13)
        // V(8 9 12 13) | U(2 3 6 7) V(2 3 6 7) U(10 11 14 15) V(10 11 14 15);
        // the permutation gathers U in the low lane and V in the high one, and
        // the byte shuffle puts the 16-bit pairs of each lane in order.
        const __m256i grouped =
            _mm256_permutevar8x32_epi32(_mm256_packus_epi16(first.chroma, second.chroma),
                                        _mm256_setr_epi32(0, 4, 2, 6, 1, 5, 3, 7));
        const __m256i bytes = _mm256_shuffle_epi8(
            grouped, _mm256_setr_epi8(0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15,  //
                                      0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm256_castsi256_si128(bytes));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm256_extracti128_si256(bytes, 1));
    }
    pair_sse2(row0 + 4 * x, row1 + 4 * x, y0 + x, y1 + x, u + x / 2, v + x / 2, width - x, rgba);
}

#undef ORVELLE_AVX2

// ---------------------------------------------------------------- AVX-512

// With VNNI, a multiply-accumulate adds into a running sum in one step; with
// VBMI, one byte permutation narrows two vectors of 32-bit results to bytes.
#define ORVELLE_AVX512 __attribute__((target("avx512f,avx512bw,avx512vnni,avx512vbmi")))

// GCC 12 takes the deliberately undefined start value inside its AVX-512
// intrinsics for an uninitialised variable.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Sixteen pixels split as for AVX2.
struct Split512 {
    __m512i c0c2;
    __m512i green;
};

ORVELLE_AVX512 inline Split512 split_avx512(const std::uint8_t* pixels) {
    const __m512i px = _mm512_loadu_si512(pixels);
    // Bytes 1, 5, 9, 13 of each 128-bit lane, each followed by a zero byte.
    const __m512i green_twice = _mm512_broadcast_i32x4(
        _mm_setr_epi8(1, -128, 1, -128, 5, -128, 5, -128, 9, -128, 9, -128, 13, -128, 13, -128));
    return {_mm512_and_si512(px, _mm512_set1_epi32(0x00FF00FF)),
            _mm512_shuffle_epi8(px, green_twice)};
}

// The luma sums of sixteen pixels with their bias. Every sum is below 2^24
// and its result is the sum >> 16, so byte 2 of each 32-bit lane is the
// result.
ORVELLE_AVX512 inline __m512i luma_sums_avx512(Split512 px, __m512i red_blue) {
    const __m512i sum = _mm512_dpwssd_epi32(_mm512_set1_epi32(luma_bias), px.c0c2, red_blue);
    return _mm512_dpwssd_epi32(sum, px.green, _mm512_set1_epi32(luma_green_twice));
}

// The chroma sums of sixteen blocks with their bias, from the differences
// (c0 - green, c2 - green) of the block averages (see chroma_words_avx2):
// non-negative (the results lie in 16 to 240) and below 2^24, so byte 2 is
// the result.
ORVELLE_AVX512 inline __m512i chroma_sums_avx512(__m512i differences, __m512i red_blue) {
    return _mm512_dpwssd_epi32(_mm512_set1_epi32(chroma_bias), differences, red_blue);
}

// Byte 2 of each 32-bit lane of `first`, then of `second`: 32 bytes.
ORVELLE_AVX512 inline __m256i results_avx512(__m512i first, __m512i second) {
    alignas(64) static constexpr std::array<std::uint8_t, 64> at = [] {
        std::array<std::uint8_t, 64> bytes{};
        for (std::size_t i = 0; i < 32; ++i) {
            // Indices from 64 on pick from `second`.
            bytes[i] = static_cast<std::uint8_t>((i < 16 ? 0 : 64) + 4 * (i % 16) + 2);
        }
        return bytes;
    }();
    return _mm512_castsi512_si256(
        _mm512_permutex2var_epi8(first, _mm512_load_si512(at.data()), second));
}

// Rounded averages of sixteen blocks, in order, from the column sums of
// pixels 0-15 and 16-31.
ORVELLE_AVX512 inline __m512i block_average_avx512(__m512i first, __m512i second) {
    const __m512i even_at =
        _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd_at = _mm512_add_epi32(even_at, _mm512_set1_epi32(1));
    const __m512i even = _mm512_permutex2var_epi32(first, even_at, second);
    const __m512i odd = _mm512_permutex2var_epi32(first, odd_at, second);
    const __m512i sum = _mm512_add_epi16(_mm512_add_epi16(even, odd), _mm512_set1_epi16(2));
    return _mm512_srli_epi16(sum, 2);
}

ORVELLE_AVX512 void luma_avx512(const std::uint8_t* src, std::uint8_t* y, std::size_t width,
                                bool rgba) noexcept {
    const __m512i red_blue = _mm512_set1_epi32(luma_red_blue(rgba));
    std::size_t x = 0;
    for (; x + 32 <= width; x += 32) {
        const __m512i first = luma_sums_avx512(split_avx512(src + 4 * x), red_blue);
        const __m512i second = luma_sums_avx512(split_avx512(src + 4 * x + 64), red_blue);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + x), results_avx512(first, second));
    }
    luma_avx2(src + 4 * x, y + x, width - x, rgba);
}

// The AVX2 pair kernel in steps of 32 pixels of each row.
ORVELLE_AVX512 void pair_avx512(const std::uint8_t* row0, const std::uint8_t* row1,
                                std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u,
                                std::uint8_t* v, std::size_t width, bool rgba) noexcept {
    const __m512i y_rb = _mm512_set1_epi32(luma_red_blue(rgba));
    const __m512i u_rb = _mm512_set1_epi32(u_red_blue(rgba));
    const __m512i v_rb = _mm512_set1_epi32(v_red_blue(rgba));
    std::size_t x = 0;
    for (; x + 32 <= width; x += 32) {
        const Split512 t0 = split_avx512(row0 + 4 * x);
        const Split512 t1 = split_avx512(row0 + 4 * x + 64);
        const Split512 b0 = split_avx512(row1 + 4 * x);
        const Split512 b1 = split_avx512(row1 + 4 * x + 64);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + x),
                            results_avx512(luma_sums_avx512(t0, y_rb), luma_sums_avx512(t1, y_rb)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + x),
                            results_avx512(luma_sums_avx512(b0, y_rb), luma_sums_avx512(b1, y_rb)));
        const __m512i c0c2 = block_average_avx512(_mm512_add_epi16(t0.c0c2, b0.c0c2),
                                                  _mm512_add_epi16(t1.c0c2, b1.c0c2));
        const __m512i green = block_average_avx512(_mm512_add_epi16(t0.green, b0.green),
                                                   _mm512_add_epi16(t1.green, b1.green));
        const __m512i differences = _mm512_sub_epi16(c0c2, green);
        const __m256i uv = results_avx512(chroma_sums_avx512(differences, u_rb),
                                          chroma_sums_avx512(differences, v_rb));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x / 2), _mm256_castsi256_si128(uv));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x / 2), _mm256_extracti128_si256(uv, 1));
    }
    pair_avx2(row0 + 4 * x, row1 + 4 * x, y0 + x, y1 + x, u + x / 2, v + x / 2, width - x, rgba);
}

#pragma GCC diagnostic pop

#undef ORVELLE_AVX512

constexpr std::array<Kernels, 4> all_kernels{{
    {"scalar", luma_scalar, pair_scalar},
    {"sse2", luma_sse2, pair_sse2},
    {"avx2", luma_avx2, pair_avx2},
    {"avx512", luma_avx512, pair_avx512},
}};

}  // namespace

std::span<const Kernels> available() noexcept {
    static const std::size_t count = [] {
        if (!__builtin_cpu_supports("avx2")) {
            return 2;
        }
        const bool avx512 =
            __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
            __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512vbmi");
        return avx512 ? 4 : 3;
    }();
    return std::span(all_kernels).first(count);
}

}  // namespace orvelle_encode::color::rows
