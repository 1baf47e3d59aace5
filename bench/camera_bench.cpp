// Camera pictures to the BGRA the camera capturer sends: YUYV and Motion JPEG
// frames of 1280 x 720 and 1920 x 1080 decoded to RGB (as the camera thread
// does) and then turned into BGRA (as the capturer does, at the same size).
// Anchors in the same run, allocating their output per picture like ours:
// libyuv's YUY2ToARGB and MJPGToARGB, and TurboJPEG decoding straight to BGRA
// with the same fast DCT and upsampling flags as ours (libyuv's ARGB is BGRA in byte
// order). Our two steps are also timed alone.
//
// The Motion JPEG frames are 4:2:2 at quality 85, as USB cameras send them,
// of a picture with gradients, edges and sensor-like noise.

#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "orvelle_capture/camera_capture.hpp"
#include "orvelle_capture/camera_convert.hpp"

namespace {

using namespace orvelle_capture;
using camera::PixelFormat;
using camera::RawFrame;

struct Frames {
    std::vector<uint8_t> rgb;
    std::vector<uint8_t> yuyv;
    std::vector<uint8_t> jpeg;
};

const Frames& frames(uint32_t width, uint32_t height) {
    static std::map<uint32_t, Frames> cache;
    auto [it, added] = cache.try_emplace(width);
    Frames& f = it->second;
    if (!added)
        return f;
    std::mt19937 rng(width);
    std::normal_distribution<double> noise(0.0, 4.0);
    f.rgb.resize(size_t{width} * height * 3);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const double u = double(x) / width, v = double(y) / height;
            const double edge = ((x / 97 + y / 61) % 2) ? 40.0 : 0.0;
            const double base[3] = {200 * u + edge, 150 * v + 30 * std::sin(u * 20),
                                    120 + 80 * std::cos(v * 9) - edge};
            for (int c = 0; c < 3; ++c)
                f.rgb[(size_t{y} * width + x) * 3 + c] =
                    static_cast<uint8_t>(std::clamp(base[c] + noise(rng), 0.0, 255.0));
        }
    }
    f.yuyv.resize(size_t{width} * height * 2);
    for (size_t p = 0; p < size_t{width} * height; ++p) {
        const uint8_t* s = &f.rgb[p * 3];
        const double yl = 16 + 0.257 * s[0] + 0.504 * s[1] + 0.098 * s[2];
        const double cb = 128 - 0.148 * s[0] - 0.291 * s[1] + 0.439 * s[2];
        const double cr = 128 + 0.439 * s[0] - 0.368 * s[1] - 0.071 * s[2];
        f.yuyv[p * 2] = static_cast<uint8_t>(yl);
        f.yuyv[p * 2 + 1] = static_cast<uint8_t>(p % 2 == 0 ? cb : cr);
    }
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, f.rgb.data(), int(width), int(width) * 3, int(height), TJPF_RGB, &jpeg, &size,
                TJSAMP_422, 85, 0);
    f.jpeg.assign(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(tj);
    return f;
}

RawFrame raw(PixelFormat format, uint32_t width, uint32_t height) {
    const Frames& f = frames(width, height);
    if (format == PixelFormat::Mjpeg)
        return {format, width, height, 0, f.jpeg};
    return {format, width, height, width * 2, f.yuyv};
}

// Ours: decode to RGB, then RGB to BGRA at the same size.
void BM_Ours(benchmark::State& state, PixelFormat format) {
    const auto w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
    const RawFrame frame = raw(format, w, h);
    camera::FrameDecoder decoder;
    for (auto _ : state) {
        camera::CamFrame picture{decoder.to_rgb(frame).value(), w, h, {}};
        auto bgra = camera_capture::rgb_to_bgra(picture, {0, 0, w, h}, w, h);
        benchmark::DoNotOptimize(bgra.data());
    }
    state.counters["bytes_in"] = double(frame.data.size());
}

void BM_OursDecodeOnly(benchmark::State& state, PixelFormat format) {
    const auto w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
    const RawFrame frame = raw(format, w, h);
    camera::FrameDecoder decoder;
    for (auto _ : state) {
        auto rgb = decoder.to_rgb(frame).value();
        benchmark::DoNotOptimize(rgb.data());
    }
}

void BM_OursRgbToBgraOnly(benchmark::State& state) {
    const auto w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
    const camera::CamFrame picture{frames(w, h).rgb, w, h, {}};
    for (auto _ : state) {
        auto bgra = camera_capture::rgb_to_bgra(picture, {0, 0, w, h}, w, h);
        benchmark::DoNotOptimize(bgra.data());
    }
}

// An anchor: `convert(frames, bgra, width, height)` into a new picture each time.
template <typename Convert>
void anchor(benchmark::State& state, Convert convert) {
    const auto w = int(state.range(0)), h = int(state.range(1));
    const Frames& f = frames(uint32_t(w), uint32_t(h));
    for (auto _ : state) {
        std::vector<uint8_t> bgra(size_t(w) * h * 4);
        convert(f, bgra.data(), w, h);
        benchmark::DoNotOptimize(bgra.data());
    }
}

void BM_LibyuvYuy2ToArgb(benchmark::State& state) {
    anchor(state, [](const Frames& f, uint8_t* bgra, int w, int h) {
        libyuv::YUY2ToARGB(f.yuyv.data(), w * 2, bgra, w * 4, w, h);
    });
}

void BM_LibyuvMjpgToArgb(benchmark::State& state) {
    anchor(state, [](const Frames& f, uint8_t* bgra, int w, int h) {
        libyuv::MJPGToARGB(f.jpeg.data(), f.jpeg.size(), bgra, w * 4, w, h, w, h);
    });
}

void BM_TurboJpegToBgra(benchmark::State& state) {
    tjhandle tj = tjInitDecompress();
    anchor(state, [tj](const Frames& f, uint8_t* bgra, int w, int h) {
        tjDecompress2(tj, f.jpeg.data(), f.jpeg.size(), bgra, w, w * 4, h, TJPF_BGRA,
                      TJFLAG_FASTDCT | TJFLAG_FASTUPSAMPLE);
    });
    tjDestroy(tj);
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(BM_Ours, Yuyv, PixelFormat::Yuyv)->Apply(sizes);
BENCHMARK(BM_LibyuvYuy2ToArgb)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Ours, Mjpeg, PixelFormat::Mjpeg)->Apply(sizes);
BENCHMARK(BM_LibyuvMjpgToArgb)->Apply(sizes);
BENCHMARK(BM_TurboJpegToBgra)->Apply(sizes);
BENCHMARK_CAPTURE(BM_OursDecodeOnly, Yuyv, PixelFormat::Yuyv)->Apply(sizes);
BENCHMARK_CAPTURE(BM_OursDecodeOnly, Mjpeg, PixelFormat::Mjpeg)->Apply(sizes);
BENCHMARK(BM_OursRgbToBgraOnly)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
