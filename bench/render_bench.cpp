// CPU drawing at 1920 x 1080 and picture decoding, each next to what a user
// of the libraries underneath would write instead:
// - `blur` (three box passes each way) next to pixman's convolution filter
//   doing the same three box passes (Cairo's own pixel library; the cost of a
//   plain convolution grows with the radius, ours does not);
// - `fill_with_shadow` of a rounded 1600 x 900 rectangle next to Cairo
//   filling the same path without a shadow;
// - `decode_image` of a 4 MB PNG data URL (Base64 included) next to libpng
//   alone decoding the same PNG bytes to RGBA.

#include <benchmark/benchmark.h>
#include <pixman.h>
#include <png.h>

#include <random>
#include <vector>

#include "orvelle_render/images.hpp"
#include "orvelle_render/overlay_draw.hpp"
#include "orvelle_render/skia.hpp"
#include "picture_writers.hpp"

namespace {

using namespace orvelle_render;

constexpr std::uint32_t width = 1920;
constexpr std::uint32_t height = 1080;

// A premultiplied picture with soft shapes and some noise.
skia::Pixmap scene() {
    auto p = *skia::Pixmap::create(width, height);
    auto bytes = p.data();
    std::mt19937 rng(7);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* px = bytes.data() + (std::size_t{y} * width + x) * 4;
            const auto a = static_cast<std::uint8_t>(128 + (x + y) % 128);
            for (int c = 0; c < 3; ++c)
                px[c] = static_cast<std::uint8_t>((((x >> (c + 2)) ^ (y >> 3)) + rng() % 16) % a);
            px[3] = a;
        }
    p.mark_dirty();
    return p;
}

void BM_Blur(benchmark::State& state) {
    auto p = scene();
    const auto radius = static_cast<float>(state.range(0));
    for (auto _ : state) {
        skia::blur(p, radius);
        benchmark::DoNotOptimize(p.data().data());
    }
    state.SetBytesProcessed(state.iterations() * std::int64_t{width} * height * 4);
}

// The anchor: three rounds of a horizontal and a vertical (2n + 1)-tap box
// kernel through pixman's convolution filter, edges repeated.
void BM_PixmanConvolutionBlur(benchmark::State& state) {
    auto p = scene();
    const int n = static_cast<int>(state.range(0));
    const int taps = 2 * n + 1;
    auto kernel = [&](int w, int h) {
        std::vector<pixman_fixed_t> params{pixman_int_to_fixed(w), pixman_int_to_fixed(h)};
        params.insert(params.end(), static_cast<std::size_t>(taps),
                      pixman_double_to_fixed(1.0 / taps));
        return params;
    };
    const auto horizontal = kernel(taps, 1);
    const auto vertical = kernel(1, taps);
    std::vector<std::uint32_t> scratch(std::size_t{width} * height);
    auto* picture =
        pixman_image_create_bits(PIXMAN_a8r8g8b8, width, height,
                                 reinterpret_cast<std::uint32_t*>(p.data().data()), width * 4);
    auto* temp =
        pixman_image_create_bits(PIXMAN_a8r8g8b8, width, height, scratch.data(), width * 4);
    auto pass = [&](pixman_image_t* src, pixman_image_t* dst,
                    const std::vector<pixman_fixed_t>& k) {
        pixman_image_set_filter(src, PIXMAN_FILTER_CONVOLUTION, k.data(),
                                static_cast<int>(k.size()));
        pixman_image_set_repeat(src, PIXMAN_REPEAT_PAD);
        pixman_image_composite32(PIXMAN_OP_SRC, src, nullptr, dst, 0, 0, 0, 0, 0, 0, width, height);
    };
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
            pass(picture, temp, horizontal);
            pass(temp, picture, vertical);
        }
        benchmark::DoNotOptimize(scratch.data());
    }
    pixman_image_unref(temp);
    pixman_image_unref(picture);
    state.SetBytesProcessed(state.iterations() * std::int64_t{width} * height * 4);
}

BENCHMARK(BM_Blur)->Arg(4)->Arg(9)->Arg(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PixmanConvolutionBlur)->Arg(4)->Arg(9)->Arg(30)->Unit(benchmark::kMillisecond);

// The screen's rounded rectangle with the default shadow at 1080 lines
// (blur 20, moved 25 down).
void BM_FillWithShadow(benchmark::State& state) {
    auto p = *skia::Pixmap::create(width, height);
    const auto path = *skia::round_rect(160, 90, 1600, 900, 16);
    const skia::Shadow shadow{{0, 0, 0, 0.3f}, 20, 0, 25};
    for (auto _ : state) {
        skia::fill_with_shadow(p, path, {1, 1, 1, 1}, shadow);
        benchmark::DoNotOptimize(p.data().data());
    }
}

void BM_CairoFillAlone(benchmark::State& state) {
    auto p = *skia::Pixmap::create(width, height);
    const auto path = *skia::round_rect(160, 90, 1600, 900, 16);
    for (auto _ : state) {
        overlay::fill(p, path, {1, 1, 1, 1});
        benchmark::DoNotOptimize(p.data().data());
    }
}

BENCHMARK(BM_FillWithShadow)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CairoFillAlone)->Unit(benchmark::kMillisecond);

// A 1920 x 1080 photo-like picture whose PNG is about 3 MB, so its data URL
// is about 4 MB.
const testing::Bytes& png_bytes() {
    static const testing::Bytes png = [] {
        testing::Bytes rgba(std::size_t{width} * height * 4);
        std::mt19937 rng(3);
        for (std::uint32_t y = 0; y < height; ++y)
            for (std::uint32_t x = 0; x < width; ++x) {
                std::uint8_t* px = rgba.data() + (std::size_t{y} * width + x) * 4;
                px[0] = static_cast<std::uint8_t>(x / 8 + rng() % 8);
                px[1] = static_cast<std::uint8_t>(y / 5 + rng() % 8);
                px[2] = static_cast<std::uint8_t>((x + y) / 12);
                px[3] = 255;
            }
        return testing::write_png(width, height, rgba);
    }();
    return png;
}

void BM_DecodeImagePngDataUrl(benchmark::State& state) {
    const std::string url = testing::data_url("image/png", png_bytes());
    for (auto _ : state) {
        auto image = overlay::decode_image(url);
        benchmark::DoNotOptimize(image->rgba.data());
    }
    state.counters["url_MB"] = static_cast<double>(url.size()) / 1e6;
}

// libpng alone, through its own simple reading interface: the same bytes to
// 8-bit RGBA in one buffer.
bool libpng_decode(const testing::Bytes& bytes, std::vector<std::uint8_t>& out) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        return false;
    image.format = PNG_FORMAT_RGBA;
    out.resize(PNG_IMAGE_SIZE(image));
    return png_image_finish_read(&image, nullptr, out.data(), 0, nullptr) != 0;
}

void BM_LibpngAlone(benchmark::State& state) {
    const auto& bytes = png_bytes();
    for (auto _ : state) {
        // A fresh picture each time, as decode_image returns one.
        std::vector<std::uint8_t> out;
        benchmark::DoNotOptimize(libpng_decode(bytes, out));
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["png_MB"] = static_cast<double>(bytes.size()) / 1e6;
}

BENCHMARK(BM_DecodeImagePngDataUrl)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibpngAlone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
