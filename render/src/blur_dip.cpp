#include "blur_dip.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <functional>

#include "orvelle_render/gpu_slots.hpp"

// The loops below are written for the compiler to vectorise in 16-bit
// lanes: the taps' sums fit (7 taps of at most 4080 sixteenths of a level),
// and so does the last mix, as the high half of a 16-bit product.

namespace orvelle_render::gpu {

namespace {

constexpr int tap_count = 7;

// One of the 7 taps along an axis: it mixes the texel `offset` pixels on
// and the one after it, that one by `weight` 256ths.
struct Tap {
    std::int32_t offset = 0;
    std::uint16_t weight = 0;
};
using Taps = std::array<Tap, tap_count>;

Taps taps_of(float spread) {
    Taps taps;
    for (int i = 0; i < tap_count; ++i) {
        // The GL program's position of tap i, as a float.
        const float at = static_cast<float>(i - tap_count / 2) * spread;
        const float first = std::floor(at);
        const auto weight = static_cast<std::uint16_t>(std::lround((at - first) * 256.0f));
        taps[static_cast<std::size_t>(i)] = weight == 256
                                                ? Tap{static_cast<std::int32_t>(first) + 1, 0}
                                                : Tap{static_cast<std::int32_t>(first), weight};
    }
    return taps;
}

// A tap's value in sixteenths of a level (each step fits 16 bits).
inline std::uint16_t tap(std::uint8_t a, std::uint8_t b, std::uint16_t weight) {
    const auto mixed = static_cast<std::uint16_t>(static_cast<std::uint16_t>((256 - weight) * a) +
                                                  static_cast<std::uint16_t>(weight * b) + 8u);
    return static_cast<std::uint16_t>(mixed >> 4);
}

// The mean of 7 taps' sum of sixteenths, in whole levels, rounded.
inline std::uint8_t mean(std::uint16_t sum) {
    return static_cast<std::uint8_t>(static_cast<std::uint16_t>(sum + 56u) / 112u);
}

// The row means of `bytes` channel bytes from `first` (a whole number of
// pixels), all of whose taps lie within the row.
inline void row_inside(const std::uint8_t* __restrict row, std::size_t first, std::size_t bytes,
                       const Taps& taps, std::uint8_t* __restrict out) {
    std::array<std::ptrdiff_t, tap_count> at;
    std::array<std::uint16_t, tap_count> weight;
    for (std::size_t i = 0; i < tap_count; ++i) {
        at[i] = std::ptrdiff_t{taps[i].offset} * 4;
        weight[i] = taps[i].weight;
    }
    for (std::size_t n = first; n < first + bytes; ++n) {
        std::uint16_t sum = 0;
        for (std::size_t i = 0; i < tap_count; ++i) {
            const std::uint8_t* p = row + static_cast<std::ptrdiff_t>(n) + at[i];
            sum = static_cast<std::uint16_t>(sum + tap(p[0], p[4], weight[i]));
        }
        out[n] = mean(sum);
    }
}

// The row means of pixels `from` .. `to` - 1, their taps' texels clamped to
// the row as the GL clamps them.
void row_edge(const std::uint8_t* row, std::int32_t width, std::int32_t from, std::int32_t to,
              const Taps& taps, std::uint8_t* out) {
    for (std::int32_t x = from; x < to; ++x) {
        for (std::size_t c = 0; c < 4; ++c) {
            std::uint16_t sum = 0;
            for (const Tap& t : taps) {
                const std::int32_t a = std::clamp(x + t.offset, 0, width - 1);
                const std::int32_t b = std::clamp(x + t.offset + 1, 0, width - 1);
                sum =
                    static_cast<std::uint16_t>(sum + tap(row[a * 4 + c], row[b * 4 + c], t.weight));
            }
            out[x * 4 + static_cast<std::int32_t>(c)] = mean(sum);
        }
    }
}

// The rows of means each of the 7 taps down a column mixes (`upper` by
// 256 - weight, `lower` by weight).
using Rows = std::array<const std::uint8_t*, tap_count>;

// Pixels of one output row from the 7 taps' rows of means and the frame's
// own row, mixed by `amount`, over `bytes` channel bytes.
inline void column(const Rows& upper, const Rows& lower, const Taps& taps,
                   const std::uint8_t* __restrict own, float amount, std::size_t bytes,
                   std::uint8_t* __restrict out) {
    const std::uint8_t* __restrict a0 = upper[0];
    const std::uint8_t* __restrict a1 = upper[1];
    const std::uint8_t* __restrict a2 = upper[2];
    const std::uint8_t* __restrict a3 = upper[3];
    const std::uint8_t* __restrict a4 = upper[4];
    const std::uint8_t* __restrict a5 = upper[5];
    const std::uint8_t* __restrict a6 = upper[6];
    const std::uint8_t* __restrict b0 = lower[0];
    const std::uint8_t* __restrict b1 = lower[1];
    const std::uint8_t* __restrict b2 = lower[2];
    const std::uint8_t* __restrict b3 = lower[3];
    const std::uint8_t* __restrict b4 = lower[4];
    const std::uint8_t* __restrict b5 = lower[5];
    const std::uint8_t* __restrict b6 = lower[6];
    const std::uint16_t w0 = taps[0].weight, w1 = taps[1].weight, w2 = taps[2].weight,
                        w3 = taps[3].weight, w4 = taps[4].weight, w5 = taps[5].weight,
                        w6 = taps[6].weight;
    // The pixel moves towards the mean by `amount`: the difference, in
    // 112ths of a level, times amount * 16 / 112 in 65536ths gives
    // sixteenths of a level (the high half of a 16-bit product).
    const auto share = static_cast<std::int16_t>(std::lround(amount * 16.0f / 112.0f * 65536.0f));
    for (std::size_t n = 0; n < bytes; ++n) {
        const auto sum = static_cast<std::uint16_t>(tap(a0[n], b0[n], w0) + tap(a1[n], b1[n], w1) +
                                                    tap(a2[n], b2[n], w2) + tap(a3[n], b3[n], w3) +
                                                    tap(a4[n], b4[n], w4) + tap(a5[n], b5[n], w5) +
                                                    tap(a6[n], b6[n], w6));
        const auto difference = static_cast<std::int16_t>(sum - own[n] * 112);
        const auto moved = static_cast<std::int16_t>((std::int32_t{difference} * share) >> 16);
        const auto sixteenths = static_cast<std::int16_t>(own[n] * 16 + moved + 8);
        out[n] = static_cast<std::uint8_t>(std::clamp<std::int16_t>(sixteenths >> 4, 0, 255));
    }
}

// Both passes in the processor's best form: compiled for AVX2 as well on
// x86-64, chosen at run time (a flag, not an ifunc: sanitizer runtimes are
// not ready when ifuncs are resolved).
struct Passes {
    void (*row)(const std::uint8_t*, std::size_t, std::size_t, const Taps&, std::uint8_t*);
    void (*column)(const Rows&, const Rows&, const Taps&, const std::uint8_t*, float, std::size_t,
                   std::uint8_t*);
};

void row_plain(const std::uint8_t* row, std::size_t first, std::size_t bytes, const Taps& taps,
               std::uint8_t* out) {
    row_inside(row, first, bytes, taps, out);
}

void column_plain(const Rows& upper, const Rows& lower, const Taps& taps, const std::uint8_t* own,
                  float amount, std::size_t bytes, std::uint8_t* out) {
    column(upper, lower, taps, own, amount, bytes, out);
}

#if defined(__x86_64__)
[[gnu::target("avx2")]] void row_avx2(const std::uint8_t* row, std::size_t first, std::size_t bytes,
                                      const Taps& taps, std::uint8_t* out) {
    row_inside(row, first, bytes, taps, out);
}

[[gnu::target("avx2")]] void column_avx2(const Rows& upper, const Rows& lower, const Taps& taps,
                                         const std::uint8_t* own, float amount, std::size_t bytes,
                                         std::uint8_t* out) {
    column(upper, lower, taps, own, amount, bytes, out);
}
#endif

const Passes& passes() {
    static const Passes chosen = [] {
#if defined(__x86_64__)
        if (__builtin_cpu_supports("avx2"))
            return Passes{row_avx2, column_avx2};
#endif
        return Passes{row_plain, column_plain};
    }();
    return chosen;
}

}  // namespace

DipShape dip_shape(const MainBlock& block) {
    const float eased = get(block, slots::transition_eased);
    const float steps = std::clamp(std::nearbyint(1.0f + 4.0f * eased), 1.0f, 5.0f);
    const float height = at(block, slots::out_size)[1];
    return {std::exp2(steps) * (height / 1080.0f) * 0.7f / 3.0f, std::min(1.0f, 1.4f * eased)};
}

BlurDip::BlurDip(std::size_t threads) : pool_(std::max<std::size_t>(threads, 1), "orvelle-dip") {}

void BlurDip::draw(const std::uint8_t* frame, std::uint32_t width, std::uint32_t height,
                   DipShape shape, FrameBox box, std::uint8_t* out) {
    const auto w = static_cast<std::int32_t>(width);
    const auto h = static_cast<std::int32_t>(height);
    box = {std::max(box.x0, 0), std::max(box.y0, 0), std::min(box.x1, w), std::min(box.y1, h)};
    if (box.empty())
        return;
    const Taps taps = taps_of(shape.spread);
    const Passes& pass = passes();
    const std::int32_t low = taps.front().offset, high = taps.back().offset + 1;
    const std::size_t stride = std::size_t{width} * 4;
    rows_.resize(stride * height);

    // The row means of every row the box's columns reach, then the box's
    // pixels, in bands of neighbouring rows a few per thread.
    const std::int32_t first_row = std::clamp(box.y0 + low, 0, h - 1);
    const std::int32_t last_row = std::clamp(box.y1 - 1 + high, 0, h - 1);
    const std::int32_t inside_from = std::clamp(-low, 0, w);
    const std::int32_t inside_to = std::clamp(w - high, inside_from, w);
    const auto in_bands = [this](std::int32_t from, std::int32_t to, const auto& each_row) {
        const auto count = static_cast<std::size_t>(to - from);
        const std::size_t bands = std::min(count, pool_.size() * 3);
        std::atomic<std::size_t> next{0};
        const std::function<void(std::size_t)> job = [&](std::size_t) {
            for (std::size_t band; (band = next.fetch_add(1)) < bands;) {
                for (std::size_t r = band * count / bands; r < (band + 1) * count / bands; ++r)
                    each_row(from + static_cast<std::int32_t>(r));
            }
        };
        pool_.run(job);
    };
    in_bands(first_row, last_row + 1, [&](std::int32_t y) {
        const std::uint8_t* row = frame + static_cast<std::size_t>(y) * stride;
        std::uint8_t* means = rows_.data() + static_cast<std::size_t>(y) * stride;
        row_edge(row, w, 0, inside_from, taps, means);
        pass.row(row, static_cast<std::size_t>(inside_from) * 4,
                 static_cast<std::size_t>(inside_to - inside_from) * 4, taps, means);
        row_edge(row, w, inside_to, w, taps, means);
    });
    const std::size_t skip = static_cast<std::size_t>(box.x0) * 4;
    const std::size_t bytes = static_cast<std::size_t>(box.x1 - box.x0) * 4;
    in_bands(box.y0, box.y1, [&](std::int32_t y) {
        Rows upper, lower;
        for (std::size_t i = 0; i < tap_count; ++i) {
            const std::int32_t a = std::clamp(y + taps[i].offset, 0, h - 1);
            const std::int32_t b = std::clamp(y + taps[i].offset + 1, 0, h - 1);
            upper[i] = rows_.data() + static_cast<std::size_t>(a) * stride + skip;
            lower[i] = rows_.data() + static_cast<std::size_t>(b) * stride + skip;
        }
        const std::size_t at = static_cast<std::size_t>(y) * stride + skip;
        pass.column(upper, lower, taps, frame + at, shape.amount, bytes, out + at);
        // The transition's frame is opaque.
        for (std::size_t n = 3; n < bytes; n += 4)
            out[at + n] = 255;
    });
}

}  // namespace orvelle_render::gpu
