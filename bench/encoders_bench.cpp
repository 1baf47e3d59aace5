// 1080p30 screen content through each video encoder at the settings an export
// uses (8000 kbit/s, a key frame every 60 frames, effort 1, automatic
// threads), next to the same library driven by the ffmpeg command line with
// the same settings on the same frames. Both sides read the frames from the
// same raw I420 file, which stays in the page cache; ours reads each frame
// into a picture it reuses once the encoder has let go of it. The counter
// "fps" is frames encoded per second of wall time; the command line's figure
// also includes its start-up. Automatic thread counts follow the processors
// the process may run on, so `taskset -c 0,1 build-bench/bench/encoders_bench`
// compares both sides pinned to two cores.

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
using orvelle_encode::types::VideoCodec;
using orvelle_encode::types::VideoConfig;

constexpr std::uint32_t width = 1920;
constexpr std::uint32_t height = 1080;
constexpr std::uint32_t frame_count = 90;
constexpr std::uint32_t kbps = 8000;
constexpr std::uint32_t keyframe_interval = 60;
constexpr std::uint8_t effort = 1;

// The frames as one raw I420 file, written once.
const std::string& raw_file() {
    static const auto* path = [] {
        auto* p = new std::string(
            (std::filesystem::temp_directory_path() / "orvelle-encoders-bench.yuv").string());
        std::FILE* f = std::fopen(p->c_str(), "wb");
        for (const auto& frame : screen_frames::draw_all(width, height, frame_count)) {
            std::fwrite(frame->y.data(), 1, frame->y.size(), f);
            std::fwrite(frame->u.data(), 1, frame->u.size(), f);
            std::fwrite(frame->v.data(), 1, frame->v.size(), f);
        }
        std::fclose(f);
        return p;
    }();
    return *path;
}

// Reads frame `index` of the raw file into `picture`, or gives false.
bool read_frame(int fd, std::uint32_t index, I420& picture) {
    picture.reshape(width, height);
    const std::size_t frame_bytes = picture.y.size() + picture.u.size() + picture.v.size();
    auto offset = static_cast<off_t>(std::size_t{index} * frame_bytes);
    for (auto* plane : {&picture.y, &picture.u, &picture.v}) {
        if (pread(fd, plane->data(), plane->size(), offset) !=
            static_cast<ssize_t>(plane->size())) {
            return false;
        }
        offset += static_cast<off_t>(plane->size());
    }
    return true;
}

void ours(benchmark::State& state, VideoCodec codec) {
    const int fd = open(raw_file().c_str(), O_RDONLY | O_CLOEXEC);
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
    auto picture = std::make_shared<I420>();
    for (auto _ : state) {
        auto encoder = orvelle_encode::codec::create_video_encoder(config);
        if (!encoder) {
            state.SkipWithError(encoder.error().to_string().c_str());
            break;
        }
        bytes = 0;
        for (std::uint32_t i = 0; i < frame_count; ++i) {
            if (picture.use_count() > 1) {
                picture = std::make_shared<I420>();  // the encoder still holds it
            }
            if (!read_frame(fd, i, *picture)) {
                state.SkipWithError("could not read the raw frames");
                break;
            }
            auto out = (*encoder)->encode(picture, std::int64_t{i} * 1'000'000 / 30);
            for (const auto& p : *out)
                bytes += p.data.size();
        }
        const auto rest = (*encoder)->flush();
        for (const auto& p : *rest)
            bytes += p.data.size();
    }
    close(fd);
    state.counters["fps"] = benchmark::Counter(
        static_cast<double>(frame_count) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
    state.counters["kbit/s"] = static_cast<double>(bytes) * 8 * 30 / frame_count / 1000;
    state.counters["threads"] = static_cast<double>(config.resolved_threads());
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
// The command line with x264's own automatic thread count (1.5 per processor
// it may run on), for comparison with the count ours chooses.
BENCHMARK_CAPTURE(command_line, x264_own_threads,
                  {"-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-profile:v",
                   "high", "-bf", "0", "-x264-params",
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
