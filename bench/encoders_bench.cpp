// 1080p30 screen content through each video encoder at the settings an export
// uses (8000 kbit/s, a key frame every 60 frames, effort 1, automatic
// threads), next to the same library driven by the ffmpeg command line with
// the same settings on the same frames. The counter "fps" is frames encoded
// per second of wall time. The command line's figure includes its start-up
// and reading the raw frames from a file.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "orvelle_encode/codec.hpp"
#include "orvelle_encode/types.hpp"
#include "run_program.hpp"
#include "screen_frames.hpp"

namespace {

using orvelle_encode::types::I420;
using orvelle_encode::types::SharedI420;
using orvelle_encode::types::VideoCodec;
using orvelle_encode::types::VideoConfig;

constexpr std::uint32_t width = 1920;
constexpr std::uint32_t height = 1080;
constexpr std::uint32_t frame_count = 90;
constexpr std::uint32_t kbps = 8000;
constexpr std::uint32_t keyframe_interval = 60;
constexpr std::uint8_t effort = 1;

const std::vector<SharedI420>& frames() {
    static const auto* all =
        new std::vector<SharedI420>(screen_frames::draw_all(width, height, frame_count));
    return *all;
}

// The same frames as one raw I420 file for the command line, written once.
const std::string& raw_file() {
    static const auto* path = [] {
        auto* p = new std::string(
            (std::filesystem::temp_directory_path() / "orvelle-encoders-bench.yuv").string());
        std::FILE* f = std::fopen(p->c_str(), "wb");
        for (const auto& frame : frames()) {
            std::fwrite(frame->y.data(), 1, frame->y.size(), f);
            std::fwrite(frame->u.data(), 1, frame->u.size(), f);
            std::fwrite(frame->v.data(), 1, frame->v.size(), f);
        }
        std::fclose(f);
        return p;
    }();
    return *path;
}

void ours(benchmark::State& state, VideoCodec codec) {
    const auto& input = frames();
    const VideoConfig config{.threads = 0,
                             .width = width,
                             .height = height,
                             .fps_num = 30,
                             .fps_den = 1,
                             .kbps = kbps,
                             .keyframe_interval = keyframe_interval,
                             .codec = codec,
                             .effort = effort,
                             .hardware = 0};
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto encoder = orvelle_encode::codec::create_video_encoder(config);
        if (!encoder) {
            state.SkipWithError(encoder.error().to_string().c_str());
            return;
        }
        bytes = 0;
        for (std::uint32_t i = 0; i < frame_count; ++i) {
            auto out = (*encoder)->encode(input[i], std::int64_t{i} * 1'000'000 / 30);
            for (const auto& p : *out)
                bytes += p.data.size();
        }
        const auto rest = (*encoder)->flush();
        for (const auto& p : *rest)
            bytes += p.data.size();
    }
    state.counters["fps"] = benchmark::Counter(
        static_cast<double>(frame_count) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
    state.counters["kbit/s"] = static_cast<double>(bytes) * 8 * 30 / frame_count / 1000;
}

void command_line(benchmark::State& state, std::vector<std::string> codec_args) {
    const std::string threads = std::to_string(VideoConfig{}.resolved_threads());
    std::vector<std::string> args = {
        "ffmpeg",   "-v",
        "error",    "-nostdin",
        "-f",       "rawvideo",
        "-pix_fmt", "yuv420p",
        "-s",       std::to_string(width) + "x" + std::to_string(height),
        "-r",       "30",
        "-i",       raw_file(),
        "-b:v",     std::to_string(kbps) + "k",
        "-g",       std::to_string(keyframe_interval)};
    for (auto& a : codec_args) {
        const auto at = a.find("{threads}");
        if (at != std::string::npos)
            a.replace(at, 9, threads);
        args.push_back(a);
    }
    args.insert(args.end(), {"-f", "null", "-"});
    for (auto _ : state) {
        const auto ran = orvelle_encode_test::run_program(args);
        if (ran.status != 0) {
            state.SkipWithError(ran.err.c_str());
            return;
        }
    }
    state.counters["fps"] = benchmark::Counter(
        static_cast<double>(frame_count) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(ours, x264, VideoCodec::H264)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(command_line, x264,
                  {"-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-profile:v",
                   "high", "-bf", "0", "-threads", "{threads}", "-x264-params",
                   "colorprim=bt709:transfer=bt709:colormatrix=bt709"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(ours, svt_av1, VideoCodec::Av1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(command_line, svt_av1,
                  {"-c:v", "libsvtav1", "-preset", "8", "-svtav1-params",
                   "pred-struct=1:lookahead=1:irefresh-type=2:lp={threads}:color-primaries=1:"
                   "transfer-characteristics=1:matrix-coefficients=1"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(ours, libvpx_vp9, VideoCodec::Vp9)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(
    command_line, libvpx_vp9,
    {"-c:v",          "libvpx-vp9", "-deadline",      "good",     "-cpu-used",        "5",
     "-row-mt",       "1",          "-tile-columns",  "2",        "-aq-mode",         "3",
     "-tune-content", "screen",     "-lag-in-frames", "0",        "-error-resilient", "0",
     "-keyint_min",   "0",          "-threads",       "{threads}"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
