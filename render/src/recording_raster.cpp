#include "recording_raster.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "orvelle_render/gpu_slots.hpp"
#include "orvelle_support/thread.hpp"

// The row passes below are plain loops written for the compiler to
// vectorise; on x86-64 each also gets an AVX2 version, picked at load time
// where the processor has it.
#if defined(__x86_64__)
#define ORVELLE_ROW_PASS [[gnu::target_clones("avx2", "default")]]
#else
#define ORVELLE_ROW_PASS
#endif

namespace orvelle_render::gpu {

namespace {

// ------------------------------------------------------------ where taps fall

// Where the taps along one axis of the output fall on one plane: tap i of
// output pixel k (entry i * count + k) mixes texels `first` and `second`
// (clamped to the plane), the second with `weight` 256ths.
struct PlaneTaps {
    std::vector<std::int32_t> first, second;
    std::vector<std::uint16_t> weight;
};

// One axis of the box: each pixel centre's source position (normalised) and
// whether it lies on the picture, and each tap's position.
struct AxisPositions {
    std::size_t count = 0;
    int taps = 1;
    std::vector<std::uint8_t> on;  // per pixel: 0 <= position <= 1
    std::vector<float> tap;        // entry i * count + k
};

// The frame program's source_uv and box_fetch tap offsets along one axis:
// `first` the first pixel column (or row), `screen_at` and `screen_size` the
// screen rectangle's edge and size, `center` the view centre, `view` the
// share of the picture shown, `source` the picture's size.
AxisPositions positions(std::int32_t first, std::size_t count, int taps, float screen_at,
                        float screen_size, float center, float view, float source) {
    AxisPositions a;
    a.count = count;
    a.taps = taps;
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
    return a;
}

// Where a linear tap at texture coordinate u falls on `size` texels: the
// position in 256ths of a texel, rounded half to even, half a texel back.
PlaneTaps place(const AxisPositions& a, std::uint32_t size) {
    PlaneTaps t;
    const std::size_t n = a.tap.size();
    t.first.resize(n);
    t.second.resize(n);
    t.weight.resize(n);
    const float last = static_cast<float>(size) - 1.0f;
    for (std::size_t k = 0; k < n; ++k) {
        float s = std::nearbyint(a.tap[k] * static_cast<float>(size) * 256.0f) - 128.0f;
        // Far outside the picture every tap reads its edge texel.
        s = std::isnan(s) ? 0.0f : std::clamp(s, -1024.0f, (last + 4.0f) * 256.0f);
        const float i = std::floor(s * (1.0f / 256.0f));
        t.weight[k] = static_cast<std::uint16_t>(s - i * 256.0f);
        t.first[k] = static_cast<std::int32_t>(std::clamp(i, 0.0f, last));
        t.second[k] = static_cast<std::int32_t>(std::clamp(i + 1.0f, 0.0f, last));
    }
    return t;
}

// Both axes of one picture's two plane sizes.
struct PictureTaps {
    PlaneTaps luma_x, luma_y, chroma_x, chroma_y;
};

PictureTaps picture_taps(const AxisPositions& x, const AxisPositions& y, const PlanePixels& p) {
    return {place(x, p.width), place(y, p.height), place(x, p.width / 2), place(y, p.height / 2)};
}

// ------------------------------------------------------------ the row passes

// (a (256 - w) + b w + 128) / 256: two texels or two rows of mixes in whole
// levels, rounded, as the GL's filter mixes them.
ORVELLE_ROW_PASS
void mix_row(const std::uint8_t* row, const std::int32_t* first, const std::int32_t* second,
             const std::uint16_t* weight, std::uint8_t* out, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        const unsigned w = weight[k];
        out[k] = static_cast<std::uint8_t>(
            (row[first[k]] * (256u - w) + row[second[k]] * w + 128u) >> 8);
    }
}

// One tap of every pixel of a row: the mixes of two rows of each plane mixed
// between them, converted and added to the sums.
ORVELLE_ROW_PASS
void add_taps(const std::uint8_t* y0, const std::uint8_t* y1, unsigned wy, const std::uint8_t* u0,
              const std::uint8_t* u1, const std::uint8_t* v0, const std::uint8_t* v1, unsigned wc,
              std::size_t count, float* r, float* g, float* b) {
    const unsigned ay = 256u - wy, ac = 256u - wc;
    for (std::size_t k = 0; k < count; ++k) {
        const auto y = static_cast<std::int32_t>((y0[k] * ay + y1[k] * wy + 128u) >> 8);
        const auto cb = static_cast<std::int32_t>((u0[k] * ac + u1[k] * wc + 128u) >> 8);
        const auto cr = static_cast<std::int32_t>((v0[k] * ac + v1[k] * wc + 128u) >> 8);
        const float yy = static_cast<float>(y - 16) * (1.0f / 219.0f);
        const float pb = static_cast<float>(cb - 128) * (1.0f / 224.0f);
        const float pr = static_cast<float>(cr - 128) * (1.0f / 224.0f);
        r[k] += std::min(std::max(yy + 1.5748f * pr, 0.0f), 1.0f);
        g[k] += std::min(std::max(yy - 0.1873f * pb - 0.4681f * pr, 0.0f), 1.0f);
        b[k] += std::min(std::max(yy + 1.8556f * pb, 0.0f), 1.0f);
    }
}

// The sums to the mean (x `scale`), the other clip's mixed in by `dissolve`
// (`other` null: none), as 10-bit words; black where the column is off the
// picture.
ORVELLE_ROW_PASS
void pack(const float* r, const float* g, const float* b, const float* other, float scale,
          float dissolve, const std::uint8_t* on, std::uint32_t* out, std::size_t count) {
    constexpr std::uint32_t opaque = 3u << 30;
    const auto level = [](float v) {
        return static_cast<std::uint32_t>(std::min(std::max(v, 0.0f), 1.0f) * 1023.0f + 0.5f);
    };
    for (std::size_t k = 0; k < count; ++k) {
        float cr = r[k] * scale, cg = g[k] * scale, cb = b[k] * scale;
        if (other != nullptr) {
            cr += (other[k] * scale - cr) * dissolve;
            cg += (other[count + k] * scale - cg) * dissolve;
            cb += (other[2 * count + k] * scale - cb) * dissolve;
        }
        const std::uint32_t word = level(cr) | level(cg) << 10 | level(cb) << 20 | opaque;
        out[k] = on[k] ? word : opaque;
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
            mix_row(plane + static_cast<std::size_t>(r) * stride, x.first.data(), x.second.data(),
                    x.weight.data(), out, width_);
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

// Helper threads that each run the job of a round, the caller being worker
// 0 of every round.
struct RecordingRaster::Pool {
    std::mutex mutex;
    std::condition_variable wake, finished;
    // Guarded by `mutex`: the job of the current round, the round's number,
    // the helpers still running it, its first exception, and whether the
    // helpers are to end.
    const std::function<void(std::size_t)>* job = nullptr;
    std::uint64_t round = 0;
    std::size_t busy = 0;
    std::exception_ptr failure;
    bool stopping = false;

    std::vector<std::thread> helpers;
    std::vector<Worker> workers;  // one per thread, the caller's first

    explicit Pool(std::size_t threads) : workers(std::max<std::size_t>(threads, 1)) {
        for (std::size_t i = 1; i < workers.size(); ++i)
            helpers.push_back(
                orvelle_support::spawn_named("orvelle-raster", [this, i] { serve(i); }));
    }

    ~Pool() {
        {
            const std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        for (std::thread& t : helpers)
            t.join();
    }

    void serve(std::size_t index) {
        std::uint64_t seen = 0;
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stopping || round != seen; });
            if (stopping)
                return;
            seen = round;
            const auto* current = job;
            lock.unlock();
            std::exception_ptr error;
            try {
                (*current)(index);
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            if (error && !failure)
                failure = error;
            if (--busy == 0)
                finished.notify_one();
        }
    }

    void run(const std::function<void(std::size_t)>& work) {
        {
            const std::lock_guard lock(mutex);
            job = &work;
            ++round;
            busy = helpers.size();
            failure = nullptr;
        }
        wake.notify_all();
        std::exception_ptr error;
        try {
            work(0);
        } catch (...) {
            error = std::current_exception();
        }
        std::unique_lock lock(mutex);
        finished.wait(lock, [&] { return busy == 0; });
        job = nullptr;
        if (!error)
            error = failure;
        lock.unlock();
        if (error)
            std::rethrow_exception(error);
    }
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
    const AxisPositions x = positions(box.x0, columns, taps, screen[0], screen[2], center[0],
                                      crop[2] / zoom, source[0]);
    const AxisPositions y =
        positions(box.y0, rows, taps, screen[1], screen[3], center[1], crop[3] / zoom, source[1]);
    const float dissolve = get(block, n::dissolve);
    const bool both = dissolve > 0.003f;
    const std::array<const PlanePixels*, 2> pictures{&first, &second};
    std::array<PictureTaps, 2> placed{picture_taps(x, y, first), {}};
    if (both)
        placed[1] = picture_taps(x, y, second);

    const std::size_t width = columns * static_cast<std::size_t>(taps);
    for (Worker& w : pool_->workers) {
        for (RowCache& cache : w.rows)
            cache.reset(width);
        w.sums.resize(6 * columns);
    }
    const float scale = 1.0f / static_cast<float>(taps * taps);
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
                        const std::uint8_t* y0 =
                            cy.row(t.luma_y.first[ly], p.y.data(), p.width, t.luma_x);
                        const std::uint8_t* y1 =
                            cy.row(t.luma_y.second[ly], p.y.data(), p.width, t.luma_x);
                        const std::uint8_t* u0 =
                            cu.row(t.chroma_y.first[ly], p.u.data(), cw, t.chroma_x);
                        const std::uint8_t* u1 =
                            cu.row(t.chroma_y.second[ly], p.u.data(), cw, t.chroma_x);
                        const std::uint8_t* v0 =
                            cv.row(t.chroma_y.first[ly], p.v.data(), cw, t.chroma_x);
                        const std::uint8_t* v1 =
                            cv.row(t.chroma_y.second[ly], p.v.data(), cw, t.chroma_x);
                        for (std::size_t i = 0; i < static_cast<std::size_t>(taps); ++i) {
                            const std::size_t o = i * columns;
                            add_taps(y0 + o, y1 + o, t.luma_y.weight[ly], u0 + o, u1 + o, v0 + o,
                                     v1 + o, t.chroma_y.weight[ly], columns, sums, sums + columns,
                                     sums + 2 * columns);
                        }
                    }
                }
                const float* s = w.sums.data();
                pack(s, s + columns, s + 2 * columns, both ? s + 3 * columns : nullptr, scale,
                     dissolve, x.on.data(), words, columns);
            }
        }
    };
    pool_->run(job);
}

}  // namespace orvelle_render::gpu
