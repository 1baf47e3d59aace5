#include "recording_raster.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <functional>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "cpu_pool.hpp"
#include "orvelle_render/gpu_slots.hpp"

// The row passes below are plain loops written for the compiler to
// vectorise (no two of a pass's arrays overlap, as __restrict tells it); on
// x86-64 the two that do most of the work also have AVX2 versions, chosen
// at run time where the processor has it (a function pointer or a flag, not
// an ifunc: sanitizer runtimes are not ready when ifuncs are resolved).

namespace orvelle_render::gpu {

namespace {

// ------------------------------------------------------------ where taps fall

// Where the taps along one axis of the output fall on one plane: tap i of
// output pixel k (entry i * count + k) mixes texel `first` and the one after
// it, that one with `weight` 256ths. At the plane's edges, where the GL's
// filter mixes a texel with itself, the weight is 0.
//
// For the vector pass along rows, the entries in groups of 8 (the last
// group whole or left out): each half of a group reads a window of 16
// texels from `window[h]`, and `pick` moves each entry's two texels into a
// 32-bit lane, the first in its low 16 bits and the second in its high 16,
// as `pair_weight` holds 256 - weight and weight, for one multiply-add a
// lane. A group whose taps lie too far apart for that (window -1) takes
// them one by one.
struct TapGroup {
    std::array<std::int32_t, 2> window;
    std::array<std::uint8_t, 32> pick;
};

struct PlaneTaps {
    std::vector<std::int32_t> first;
    std::vector<std::uint16_t> weight;
    std::vector<TapGroup> groups;
    std::vector<std::uint32_t> pair_weight;
};

// One axis of the box: whether each pixel centre's source position lies on
// the picture, and each tap's position (normalised).
struct AxisPositions {
    std::vector<std::uint8_t> on;  // per pixel: 0 <= position <= 1
    std::vector<float> tap;        // entry i * count + k
};

// The frame program's source_uv and box_fetch tap offsets along one axis:
// `first` the first pixel column (or row), `screen_at` and `screen_size` the
// screen rectangle's edge and size, `center` the view centre, `view` the
// share of the picture shown, `source` the picture's size.
void positions(std::int32_t first, std::size_t count, int taps, float screen_at, float screen_size,
               float center, float view, float source, AxisPositions& a) {
    a.on.resize(count);
    a.tap.resize(count * static_cast<std::size_t>(taps));
    const float step = view * source / screen_size / source;
    const float inv = 1.0f / static_cast<float>(taps);
    for (std::size_t k = 0; k < count; ++k) {
        const float p = static_cast<float>(first + static_cast<std::int32_t>(k)) + 0.5f;
        const float u = center + ((p - screen_at) / screen_size - 0.5f) * view;
        a.on[k] = u >= 0.0f && u <= 1.0f;
        for (int i = 0; i < taps; ++i) {
            a.tap[static_cast<std::size_t>(i) * count + k] =
                taps == 1 ? u : u + ((static_cast<float>(i) + 0.5f) * inv - 0.5f) * step;
        }
    }
}

void group_taps(PlaneTaps& t) {
    const std::size_t n = t.first.size();
    t.pair_weight.resize(n);
    for (std::size_t k = 0; k < n; ++k)
        t.pair_weight[k] = (256u - t.weight[k]) | std::uint32_t{t.weight[k]} << 16;
    t.groups.resize(n / 8);
    constexpr std::uint8_t zero = 0x80;  // a pick that gives 0
    for (std::size_t g = 0; g < t.groups.size(); ++g) {
        TapGroup& group = t.groups[g];
        for (std::size_t h = 0; h < 2; ++h) {
            const std::int32_t* first = t.first.data() + g * 8 + h * 4;
            const std::int32_t from = *std::min_element(first, first + 4);
            const std::int32_t to = *std::max_element(first, first + 4);
            if (to + 1 - from >= 16) {
                group.window = {-1, -1};
                break;
            }
            group.window[h] = from;
            for (std::size_t e = 0; e < 4; ++e) {
                const auto at = static_cast<std::uint8_t>(first[e] - from);
                const std::array<std::uint8_t, 4> lane{at, zero, static_cast<std::uint8_t>(at + 1),
                                                       zero};
                std::copy(lane.begin(), lane.end(), group.pick.begin() + h * 16 + e * 4);
            }
        }
    }
}

// Where a linear tap at texture coordinate u falls on `size` texels: the
// position in 256ths of a texel, rounded half to even, half a texel back.
// `grouped`: with the groups of the vector pass along rows (the x axis).
void place(const AxisPositions& a, std::uint32_t size, bool grouped, PlaneTaps& t) {
    const std::size_t n = a.tap.size();
    t.first.resize(n);
    t.weight.resize(n);
    const float last = static_cast<float>(size) - 1.0f;
    for (std::size_t k = 0; k < n; ++k) {
        float s = std::nearbyint(a.tap[k] * static_cast<float>(size) * 256.0f) - 128.0f;
        // Far outside the picture every tap reads its edge texel.
        s = std::isnan(s) ? 0.0f : std::clamp(s, -1024.0f, (last + 4.0f) * 256.0f);
        const float i = std::floor(s * (1.0f / 256.0f));
        const bool inside = i >= 0.0f && i < last;
        t.weight[k] = inside ? static_cast<std::uint16_t>(s - i * 256.0f) : 0;
        t.first[k] = static_cast<std::int32_t>(std::clamp(i, 0.0f, last));
    }
    if (grouped)
        group_taps(t);
}

// Both axes of one picture's two plane sizes.
struct PictureTaps {
    PlaneTaps luma_x, luma_y, chroma_x, chroma_y;
};

void place_picture(const AxisPositions& x, const AxisPositions& y, const PlanePixels& p,
                   PictureTaps& t) {
    place(x, p.width, true, t.luma_x);
    place(y, p.height, false, t.luma_y);
    place(x, p.width / 2, true, t.chroma_x);
    place(y, p.height / 2, false, t.chroma_y);
}

// Where a frame's taps fall, kept from frame to frame so that a frame of the
// same size takes no fresh memory.
struct Plan {
    AxisPositions x, y;
    std::array<PictureTaps, 2> pictures;
};

// ------------------------------------------------------------ the row passes

// (a (256 - w) + b w + 128) / 256 for the texel at `texels` (a) and the one
// after it (b): two texels in whole levels, rounded, as the GL's filter mixes
// them.
std::uint8_t mix_texels(const std::uint8_t* texels, unsigned w) {
    return static_cast<std::uint8_t>((texels[0] * (256u - w) + texels[1] * w + 128u) >> 8);
}

#if defined(__x86_64__)
// mix_row a group of eight taps at a time (see TapGroup); returns the taps
// done.
[[gnu::target("avx2")]] std::size_t mix_row_avx2(const std::uint8_t* row, const PlaneTaps& t,
                                                 std::uint8_t* out) {
    const __m256i half = _mm256_set1_epi32(128);
    std::size_t k = 0;
    for (const TapGroup& group : t.groups) {
        if (group.window[0] < 0) {
            for (const std::size_t end = k + 8; k < end; ++k)
                out[k] = mix_texels(row + t.first[k], t.weight[k]);
            continue;
        }
        const __m256i windows = _mm256_inserti128_si256(
            _mm256_castsi128_si256(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + group.window[0]))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + group.window[1])), 1);
        const __m256i pairs = _mm256_shuffle_epi8(
            windows, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(group.pick.data())));
        const __m256i weights =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.pair_weight.data() + k));
        const __m256i mixed =
            _mm256_srli_epi32(_mm256_add_epi32(_mm256_madd_epi16(pairs, weights), half), 8);
        const __m128i words =
            _mm_packus_epi32(_mm256_castsi256_si128(mixed), _mm256_extracti128_si256(mixed, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + k), _mm_packus_epi16(words, words));
        k += 8;
    }
    return k;
}
#endif

// Every tap of `t` along `row`.
void mix_row(const std::uint8_t* row, const PlaneTaps& t, std::uint8_t* out) {
    std::size_t k = 0;
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2)
        k = mix_row_avx2(row, t, out);
#endif
    for (; k < t.first.size(); ++k)
        out[k] = mix_texels(row + t.first[k], t.weight[k]);
}

// One row of taps of every pixel of an output row: for each of the `Taps`
// taps along x (entry i * count + k of the rows mixed along x), the mixes of
// two rows of each plane mixed between them with the row weights `wy` (luma)
// and `wc` (chroma), converted, and the pixel's taps added to its sums.
template <int Taps>
[[gnu::always_inline]] inline void add_taps(
    const std::uint8_t* __restrict y0, const std::uint8_t* __restrict y1, unsigned wy,
    const std::uint8_t* __restrict u0, const std::uint8_t* __restrict u1,
    const std::uint8_t* __restrict v0, const std::uint8_t* __restrict v1, unsigned wc,
    std::size_t count, float* __restrict r, float* __restrict g, float* __restrict b) {
    const unsigned ay = 256u - wy, ac = 256u - wc;
    const auto clamp = [](float v) {
        v = v > 0.0f ? v : 0.0f;
        return v < 1.0f ? v : 1.0f;
    };
    for (std::size_t k = 0; k < count; ++k) {
        float red = 0.0f, green = 0.0f, blue = 0.0f;
#pragma GCC unroll 4
        for (std::size_t i = 0; i < Taps; ++i) {
            const std::size_t e = i * count + k;
            const auto y = static_cast<std::int32_t>((y0[e] * ay + y1[e] * wy + 128u) >> 8);
            const auto cb = static_cast<std::int32_t>((u0[e] * ac + u1[e] * wc + 128u) >> 8);
            const auto cr = static_cast<std::int32_t>((v0[e] * ac + v1[e] * wc + 128u) >> 8);
            const float yy = static_cast<float>(y - 16) * (1.0f / 219.0f);
            const float pb = static_cast<float>(cb - 128) * (1.0f / 224.0f);
            const float pr = static_cast<float>(cr - 128) * (1.0f / 224.0f);
            red += clamp(yy + 1.5748f * pr);
            green += clamp(yy - 0.1873f * pb - 0.4681f * pr);
            blue += clamp(yy + 1.8556f * pb);
        }
        r[k] += red;
        g[k] += green;
        b[k] += blue;
    }
}

using AddTaps = void (*)(const std::uint8_t*, const std::uint8_t*, unsigned, const std::uint8_t*,
                         const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, unsigned,
                         std::size_t, float*, float*, float*);

template <int Taps>
void add_taps_plain(const std::uint8_t* y0, const std::uint8_t* y1, unsigned wy,
                    const std::uint8_t* u0, const std::uint8_t* u1, const std::uint8_t* v0,
                    const std::uint8_t* v1, unsigned wc, std::size_t count, float* r, float* g,
                    float* b) {
    add_taps<Taps>(y0, y1, wy, u0, u1, v0, v1, wc, count, r, g, b);
}

#if defined(__x86_64__)
template <int Taps>
[[gnu::target("avx2,fma")]] void add_taps_avx2(const std::uint8_t* y0, const std::uint8_t* y1,
                                               unsigned wy, const std::uint8_t* u0,
                                               const std::uint8_t* u1, const std::uint8_t* v0,
                                               const std::uint8_t* v1, unsigned wc,
                                               std::size_t count, float* r, float* g, float* b) {
    add_taps<Taps>(y0, y1, wy, u0, u1, v0, v1, wc, count, r, g, b);
}
#endif

// The pass for `taps` taps along x (1 to 4), in the processor's best form.
AddTaps add_taps_for(int taps) {
    std::array<AddTaps, 4> passes{add_taps_plain<1>, add_taps_plain<2>, add_taps_plain<3>,
                                  add_taps_plain<4>};
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        passes = {add_taps_avx2<1>, add_taps_avx2<2>, add_taps_avx2<3>, add_taps_avx2<4>};
#endif
    return passes[static_cast<std::size_t>(std::clamp(taps, 1, 4) - 1)];
}

// The other clip's sums mixed into the first's by the dissolve.
void dissolve_sums(float* __restrict sums, const float* __restrict other, float dissolve,
                   std::size_t count) {
    for (std::size_t k = 0; k < count; ++k)
        sums[k] += (other[k] - sums[k]) * dissolve;
}

// The sums to the mean (x `scale`) as 10-bit words; black where the column
// is off the picture. Each sum is of values 0..1 (and the dissolve mixes two
// such means), so the means need no clamp.
void pack(const float* __restrict r, const float* __restrict g, const float* __restrict b,
          float scale, const std::uint8_t* __restrict on, std::uint32_t* __restrict out,
          std::size_t count) {
    constexpr std::uint32_t opaque = 3u << 30;
    const float to_level = scale * 1023.0f;
    // (Through a signed integer, which vector units convert to.)
    const auto level = [to_level](float v) {
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(v * to_level + 0.5f));
    };
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint32_t word = level(r[k]) | level(g[k]) << 10 | level(b[k]) << 20;
        // (`on` is 0 or 1: a mask of no bits or all.)
        out[k] = (word & (0u - on[k])) | opaque;
    }
}

// Rows of one plane mixed along x for every tap, kept by source row (direct
// mapped): the output rows of a band read the same few rows again and again.
// A tap reads two neighbouring rows at once, which never share an entry.
class RowCache {
  public:
    void reset(std::size_t width) {
        width_ = width;
        if (data_.size() < entries * width)
            data_.resize(entries * width);
        tags_.fill(-1);
    }

    const std::uint8_t* row(std::int32_t r, const std::uint8_t* plane, std::size_t stride,
                            const PlaneTaps& x) {
        const auto entry = static_cast<std::size_t>(r) % entries;
        std::uint8_t* out = data_.data() + entry * width_;
        if (tags_[entry] != r) {
            mix_row(plane + static_cast<std::size_t>(r) * stride, x, out);
            tags_[entry] = r;
        }
        return out;
    }

  private:
    static constexpr std::size_t entries = 16;
    std::size_t width_ = 0;
    std::vector<std::uint8_t> data_;
    std::array<std::int32_t, entries> tags_{};
};

// What one thread keeps: the row caches of each plane of both pictures and
// the sums of one output row (red, green, blue of each picture).
struct Worker {
    std::array<RowCache, 6> rows;  // y, u, v of the first picture, then of the second
    std::vector<float> sums;
};

}  // namespace

// ------------------------------------------------------------ threads

// The threads of a frame, and what each keeps; the plan is written by the
// caller between rounds.
struct RecordingRaster::Pool {
    CpuPool threads;
    std::vector<Worker> workers;  // one per thread, the caller's first
    Plan plan;

    explicit Pool(std::size_t count)
        : threads(std::max<std::size_t>(count, 1), "orvelle-raster"), workers(threads.size()) {}
};

RecordingRaster::RecordingRaster(std::size_t threads) : pool_(std::make_unique<Pool>(threads)) {}

RecordingRaster::~RecordingRaster() = default;

// ------------------------------------------------------------ a frame

void RecordingRaster::draw(const MainBlock& block, const PlanePixels& first,
                           const PlanePixels& second, FrameBox box,
                           std::vector<std::uint32_t>& out) {
    namespace n = slots;
    const auto columns = static_cast<std::size_t>(std::max(box.x1 - box.x0, 0));
    const auto rows = static_cast<std::size_t>(std::max(box.y1 - box.y0, 0));
    out.resize(columns * rows);
    if (columns == 0 || rows == 0)
        return;
    const auto screen = at(block, n::screen);
    const auto crop = at(block, n::crop);
    const auto source = at(block, n::src_size);
    const auto center = at(block, n::view_center);
    const float zoom = std::max(get(block, n::zoom), 0.01f);
    const int taps = box_taps(block);
    Plan& plan = pool_->plan;
    const AxisPositions& x = plan.x;
    const AxisPositions& y = plan.y;
    positions(box.x0, columns, taps, screen[0], screen[2], center[0], crop[2] / zoom, source[0],
              plan.x);
    positions(box.y0, rows, taps, screen[1], screen[3], center[1], crop[3] / zoom, source[1],
              plan.y);
    const float dissolve = get(block, n::dissolve);
    const bool both = dissolve > 0.003f;
    const std::array<const PlanePixels*, 2> pictures{&first, &second};
    const std::array<PictureTaps, 2>& placed = plan.pictures;
    place_picture(x, y, first, plan.pictures[0]);
    if (both)
        place_picture(x, y, second, plan.pictures[1]);

    const std::size_t width = columns * static_cast<std::size_t>(taps);
    for (Worker& w : pool_->workers) {
        for (RowCache& cache : w.rows)
            cache.reset(width);
        w.sums.resize(6 * columns);
    }
    const float scale = 1.0f / static_cast<float>(taps * taps);
    const AddTaps add = add_taps_for(taps);
    // Bands of neighbouring rows, a few per thread so that the threads end
    // close together, each thread's rows close together for its caches.
    const std::size_t bands = std::min(rows, pool_->workers.size() * 3);
    std::atomic<std::size_t> next{0};
    const std::function<void(std::size_t)> job = [&](std::size_t index) {
        Worker& w = pool_->workers[index];
        for (std::size_t band; (band = next.fetch_add(1)) < bands;) {
            for (std::size_t row = band * rows / bands; row < (band + 1) * rows / bands; ++row) {
                std::uint32_t* words = out.data() + row * columns;
                if (!y.on[row]) {
                    std::fill_n(words, columns, 3u << 30);
                    continue;
                }
                std::fill(w.sums.begin(), w.sums.end(), 0.0f);
                for (std::size_t s = 0; s < (both ? 2u : 1u); ++s) {
                    const PlanePixels& p = *pictures[s];
                    const PictureTaps& t = placed[s];
                    const std::size_t cw = p.width / 2;
                    float* sums = w.sums.data() + s * 3 * columns;
                    for (std::size_t j = 0; j < static_cast<std::size_t>(taps); ++j) {
                        const std::size_t ly = j * rows + row;
                        RowCache& cy = w.rows[s * 3];
                        RowCache& cu = w.rows[s * 3 + 1];
                        RowCache& cv = w.rows[s * 3 + 2];
                        // The second row of a tap of weight 0 is never read.
                        const std::int32_t luma = t.luma_y.first[ly];
                        const std::int32_t luma_next = luma + (t.luma_y.weight[ly] > 0);
                        const std::int32_t chroma = t.chroma_y.first[ly];
                        const std::int32_t chroma_next = chroma + (t.chroma_y.weight[ly] > 0);
                        const std::uint8_t* y0 = cy.row(luma, p.y.data(), p.width, t.luma_x);
                        const std::uint8_t* y1 = cy.row(luma_next, p.y.data(), p.width, t.luma_x);
                        const std::uint8_t* u0 = cu.row(chroma, p.u.data(), cw, t.chroma_x);
                        const std::uint8_t* u1 = cu.row(chroma_next, p.u.data(), cw, t.chroma_x);
                        const std::uint8_t* v0 = cv.row(chroma, p.v.data(), cw, t.chroma_x);
                        const std::uint8_t* v1 = cv.row(chroma_next, p.v.data(), cw, t.chroma_x);
                        add(y0, y1, t.luma_y.weight[ly], u0, u1, v0, v1, t.chroma_y.weight[ly],
                            columns, sums, sums + columns, sums + 2 * columns);
                    }
                }
                float* s = w.sums.data();
                if (both)
                    dissolve_sums(s, s + 3 * columns, dissolve, 3 * columns);
                pack(s, s + columns, s + 2 * columns, scale, x.on.data(), words, columns);
            }
        }
    };
    pool_->threads.run(job);
}

}  // namespace orvelle_render::gpu
