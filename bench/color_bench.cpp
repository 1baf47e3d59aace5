// BGRA to I420 of one 1920 x 1080 and one 2560 x 1440 picture, as a recording
// or an export converts every frame: into a picture the caller reuses, on one
// band and on as many bands as the process has processors (the pool decides
// how many threads it wakes), next to libyuv's ARGBToI420 on one thread into
// planes that are reused too, the speed reference (libyuv uses another
// matrix, so only the times compare). The allocating form is measured too.
// BM_Bands/<height>/<n> asks for n bands and threads at a time, whatever the
// pool would choose, to show where splitting pays. Each row kernel this
// processor can run is also measured on its own, on the whole picture and on
// 16 rows that stay in the cache, so the narrower kernels can be compared on
// a machine that has wider ones.

#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "color_rows.hpp"
#include "orvelle_encode/color.hpp"
#include "orvelle_encode/types.hpp"
#include "orvelle_support/thread.hpp"
#include "work_pool.hpp"

namespace {

constexpr std::uint32_t width = 1920;
constexpr std::uint32_t height = 1080;

// Random BGRA pixels of a picture `h` rows high and 16:9 wide.
const std::vector<std::uint8_t>& picture(std::uint32_t h = height) {
    static std::map<std::uint32_t, std::vector<std::uint8_t>> pictures;
    auto& bytes = pictures[h];
    if (bytes.empty()) {
        bytes.resize(std::size_t{h * 16 / 9} * h * 4);
        std::mt19937 rng(h);
        for (auto& x : bytes) {
            x = static_cast<std::uint8_t>(rng());
        }
    }
    return bytes;
}

std::size_t all_cpus() {
    return std::max<std::size_t>(1, orvelle_support::usable_cpus());
}

void BM_ToI420(benchmark::State& state, bool all_bands) {
    const auto h = static_cast<std::uint32_t>(state.range(0));
    const std::uint32_t w = h * 16 / 9;
    const auto& src = picture(h);
    const std::size_t threads = all_bands ? all_cpus() : 0;
    orvelle_encode::types::I420 out;
    for (auto _ : state) {
        orvelle_encode::color::to_i420(src, w, h, std::size_t{w} * 4, false, threads, out);
        benchmark::DoNotOptimize(out.y.data());
    }
}

void BM_ToI420NewPicture(benchmark::State& state) {
    const auto& src = picture();
    for (auto _ : state) {
        auto out = orvelle_encode::color::to_i420(src, width, height, width * 4, false, 0);
        benchmark::DoNotOptimize(out.y.data());
    }
}

// libyuv's ARGBToI420 on the first `rows` rows of a picture `h` rows high,
// into planes made once.
void libyuv_rows(benchmark::State& state, std::uint32_t h, std::uint32_t rows) {
    const std::uint32_t w = h * 16 / 9;
    const auto& src = picture(h);
    std::vector<std::uint8_t> y(std::size_t{w} * rows);
    std::vector<std::uint8_t> u(std::size_t{w} * rows / 4);
    std::vector<std::uint8_t> v(std::size_t{w} * rows / 4);
    for (auto _ : state) {
        libyuv::ARGBToI420(src.data(), static_cast<int>(w * 4), y.data(), static_cast<int>(w),
                           u.data(), static_cast<int>(w / 2), v.data(), static_cast<int>(w / 2),
                           static_cast<int>(w), static_cast<int>(rows));
        benchmark::DoNotOptimize(y.data());
    }
}

void BM_LibyuvARGBToI420(benchmark::State& state) {
    const auto h = static_cast<std::uint32_t>(state.range(0));
    libyuv_rows(state, h, h);
}

// Bands of one picture on exactly n threads (the caller and n - 1 workers).
struct Bands {
    const std::uint8_t* source;
    std::uint32_t width;
    std::uint32_t pairs_per_band;
    std::uint32_t pairs;
    orvelle_encode::types::I420* out;
};

void convert_band(void* context, std::size_t band) noexcept {
    const Bands& b = *static_cast<const Bands*>(context);
    const auto& kernels = orvelle_encode::color::rows::best();
    const std::size_t w = b.width;
    const std::size_t end = std::min<std::size_t>((band + 1) * b.pairs_per_band, b.pairs);
    for (std::size_t pair = band * b.pairs_per_band; pair < end; ++pair) {
        const std::uint8_t* top = b.source + 2 * pair * w * 4;
        std::uint8_t* y = b.out->y.data() + 2 * pair * w;
        kernels.pair(top, top + w * 4, y, y + w, b.out->u.data() + pair * w / 2,
                     b.out->v.data() + pair * w / 2, b.width, false);
    }
}

void BM_Bands(benchmark::State& state) {
    const auto h = static_cast<std::uint32_t>(state.range(0));
    const auto n = static_cast<std::size_t>(state.range(1));
    const std::uint32_t w = h * 16 / 9;
    orvelle_encode::types::I420 out = orvelle_encode::types::I420::new_(w, h);
    const auto plan = orvelle_encode::color::band_plan(h, n);
    Bands bands{picture(h).data(), w, plan.pairs_per_band, h / 2, &out};
    for (auto _ : state) {
        orvelle_encode::work_pool::run(plan.count, convert_band, &bands, n - 1);
        benchmark::DoNotOptimize(out.y.data());
    }
}

// One band of `rows` rows of the picture through one set of row kernels,
// into planes made once.
void BM_RowKernels(benchmark::State& state, const orvelle_encode::color::rows::Kernels* kernels,
                   std::uint32_t rows) {
    const auto& src = picture();
    auto out = orvelle_encode::types::I420::new_(width, rows);
    for (auto _ : state) {
        for (std::uint32_t pair = 0; pair < rows / 2; ++pair) {
            const std::uint8_t* top = src.data() + std::size_t{2} * pair * width * 4;
            std::uint8_t* y = out.y.data() + std::size_t{2} * pair * width;
            kernels->pair(top, top + std::size_t{width} * 4, y, y + width,
                          out.u.data() + std::size_t{pair} * width / 2,
                          out.v.data() + std::size_t{pair} * width / 2, width, false);
        }
        benchmark::DoNotOptimize(out.y.data());
    }
}

// Registers the per-kernel benchmarks, named by kernel and row count, and
// libyuv on the same 16 rows.
const bool registered = [] {
    for (const std::uint32_t rows : {height, 16u}) {
        for (const auto& k : orvelle_encode::color::rows::available()) {
            const std::string name =
                "BM_RowKernels/" + std::string(k.name) + "/" + std::to_string(rows);
            benchmark::RegisterBenchmark(name.c_str(), BM_RowKernels, &k, rows)
                ->Unit(rows == height ? benchmark::kMillisecond : benchmark::kMicrosecond)
                ->UseRealTime();
        }
    }
    benchmark::RegisterBenchmark("BM_LibyuvRows/16", libyuv_rows, height, 16u)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    return true;
}();

}  // namespace

BENCHMARK_CAPTURE(BM_ToI420, OneBand, false)
    ->Arg(1080)
    ->Arg(1440)
    ->Arg(2160)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ToI420, AllBands, true)
    ->Arg(1080)
    ->Arg(1440)
    ->Arg(2160)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_LibyuvARGBToI420)->Arg(1080)->Arg(1440)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ToI420NewPicture)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bands)
    ->ArgsProduct({{1080, 1440, 2160}, {1, 2, 3, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
