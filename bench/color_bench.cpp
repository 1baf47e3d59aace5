// BGRA to I420 of one 1920 x 1080 picture: our conversion on one band and on
// as many bands as there are processors, and libyuv's ARGBToI420 on the same
// bytes as the speed reference (libyuv uses another matrix, so only the
// times compare).

#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "orvelle_encode/color.hpp"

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

void BM_LibyuvARGBToI420(benchmark::State& state) {
    const auto& src = picture();
    // Planes allocated like ours, once per picture.
    for (auto _ : state) {
        std::vector<std::uint8_t> y(std::size_t{width} * height);
        std::vector<std::uint8_t> u(std::size_t{width} * height / 4);
        std::vector<std::uint8_t> v(std::size_t{width} * height / 4);
        libyuv::ARGBToI420(src.data(), width * 4, y.data(), width, u.data(), width / 2, v.data(),
                           width / 2, width, height);
        benchmark::DoNotOptimize(y.data());
    }
}

}  // namespace

BENCHMARK(BM_ToI420OneBand)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ToI420AllBands)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibyuvARGBToI420)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
