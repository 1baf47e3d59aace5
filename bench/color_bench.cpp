// BGRA to I420 of one 1920 x 1080 picture: our conversion on one band and on
// as many bands as there are processors, and libyuv's ARGBToI420 on the same
// bytes as the speed reference (libyuv uses another matrix, so only the
// times compare). Each row kernel this processor can run is also measured on
// its own, on the whole picture and on 16 rows that stay in the cache, so the
// narrower kernels can be compared on a machine that has wider ones.

#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "color_rows.hpp"
#include "orvelle_encode/color.hpp"
#include "orvelle_encode/types.hpp"

namespace {

constexpr std::uint32_t width = 1920;
constexpr std::uint32_t height = 1080;

const std::vector<std::uint8_t>& picture() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> b(std::size_t{width} * height * 4);
        std::mt19937 rng(1);
        for (auto& x : b) {
            x = static_cast<std::uint8_t>(rng());
        }
        return b;
    }();
    return bytes;
}

void convert(benchmark::State& state, std::size_t threads) {
    const auto& src = picture();
    for (auto _ : state) {
        auto out = orvelle_encode::color::to_i420(src, width, height, width * 4, false, threads);
        benchmark::DoNotOptimize(out.y.data());
    }
}

void BM_ToI420OneBand(benchmark::State& state) {
    convert(state, 0);
}

void BM_ToI420AllBands(benchmark::State& state) {
    convert(state, std::max(1u, std::thread::hardware_concurrency()));
}

// libyuv's ARGBToI420 on the first `rows` rows of the picture, into planes
// allocated like ours, once per picture.
void libyuv_rows(benchmark::State& state, std::uint32_t rows) {
    const auto& src = picture();
    for (auto _ : state) {
        std::vector<std::uint8_t> y(std::size_t{width} * rows);
        std::vector<std::uint8_t> u(std::size_t{width} * rows / 4);
        std::vector<std::uint8_t> v(std::size_t{width} * rows / 4);
        libyuv::ARGBToI420(src.data(), width * 4, y.data(), width, u.data(), width / 2, v.data(),
                           width / 2, width, static_cast<int>(rows));
        benchmark::DoNotOptimize(y.data());
    }
}

void BM_LibyuvARGBToI420(benchmark::State& state) {
    libyuv_rows(state, height);
}

// One band of `rows` rows of the picture through one set of row kernels,
// into planes allocated like the conversion's.
void BM_RowKernels(benchmark::State& state, const orvelle_encode::color::rows::Kernels* kernels,
                   std::uint32_t rows) {
    const auto& src = picture();
    for (auto _ : state) {
        auto out = orvelle_encode::types::I420::new_(width, rows);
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
    benchmark::RegisterBenchmark("BM_LibyuvRows/16", libyuv_rows, 16u)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    return true;
}();

}  // namespace

BENCHMARK(BM_ToI420OneBand)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ToI420AllBands)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibyuvARGBToI420)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
