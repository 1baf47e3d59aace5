// The export pipeline at 1080p60, H.264 with a stereo Opus track, on
// synthetic screen content:
//
// - BM_EncoderAlone: the H.264 encoder by itself on the same pictures (the
//   speed reference);
// - BM_Pipeline: the whole pipeline (queue, encoder thread, Opus, MP4
//   writer, file writes); its fps should stay close to the encoder's;
// - BM_PipelineShareOfEncoder: both, alternating, with the pipeline's fps as
//   a share of the encoder's (steadier on a busy machine);
// - BM_PipelineOwnCost: the pipeline around an encoder that hands back a
//   packet of the H.264 encoder's size at once, so what remains is the
//   pipeline's own time per frame (queue, Opus, writer, file writes); next
//   to BM_EncoderAlone's time per frame it gives the share the pipeline
//   leaves the encoder, and it stays readable on a loaded machine;
// - BM_PeakMemory/fed:1 and /fed:0: 60 s of video into an MP4 with one audio
//   track, fed with a tone or given nothing at all; the growth of the
//   process's peak resident memory after the first 10 s shows that a silent
//   track does not make the pipeline keep the video in memory.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "orvelle_encode/codec.hpp"
#include "orvelle_encode/pipeline.hpp"
#include "orvelle_encode/sink.hpp"
#include "peak_rss.hpp"
#include "screen_frames.hpp"

namespace {

using orvelle_encode::pipeline::ExportConfig;
using orvelle_encode::pipeline::Msg;
using orvelle_encode::pipeline::ThreadedExporter;
using orvelle_encode::types::AudioConfig;
using orvelle_encode::types::I420;
using orvelle_encode::types::SharedI420;
using orvelle_encode::types::VideoCodec;
using orvelle_encode::types::VideoConfig;

constexpr std::uint32_t width = 1920;
constexpr std::uint32_t height = 1080;
constexpr int fps = 60;
constexpr int frames_per_run = 600;  // 10 s of video
constexpr std::uint32_t distinct_pictures = 30;

VideoConfig video_config() {
    return VideoConfig{.threads = 0,
                       .width = width,
                       .height = height,
                       .fps_num = fps,
                       .fps_den = 1,
                       .kbps = 12'000,
                       .codec = VideoCodec::H264,
                       .effort = 0};
}

// The encoders' benchmark screen content (a scrolling text window, a
// terminal, a sliding picture tile and a pointer), drawn once.
const std::vector<SharedI420>& pictures() {
    static const auto* all =
        new std::vector<SharedI420>(screen_frames::draw_all(width, height, distinct_pictures));
    return *all;
}

// One 60 fps frame's worth of a 440 Hz stereo tone (800 samples a channel).
std::vector<float> tone(std::size_t first) {
    std::vector<float> s(800 * 2);
    for (std::size_t i = 0; i < 800; ++i) {
        const auto v = static_cast<float>(
            0.3 * std::sin(2.0 * std::numbers::pi * 440.0 * double(first + i) / 48000.0));
        s[2 * i] = v;
        s[2 * i + 1] = v;
    }
    return s;
}

std::int64_t pts(int i) {
    return std::int64_t{i} * 1'000'000 / fps;
}

std::string temp_file() {
    return (std::filesystem::temp_directory_path() / "orvelle-pipeline-bench.mp4").string();
}

int create(const std::string& path) {
    return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

// Encodes `frames_per_run` pictures with the encoder alone; false (after
// reporting) on an error.
bool run_encoder(benchmark::State& state) {
    const auto& pics = pictures();
    auto encoder = orvelle_encode::codec::create_video_encoder(video_config());
    if (!encoder) {
        state.SkipWithError(encoder.error().to_string().c_str());
        return false;
    }
    for (int i = 0; i < frames_per_run; ++i) {
        auto packets = (*encoder)->encode(pics[std::size_t(i) % pics.size()], pts(i));
        benchmark::DoNotOptimize(packets);
    }
    auto rest = (*encoder)->flush();
    benchmark::DoNotOptimize(rest);
    return true;
}

void BM_EncoderAlone(benchmark::State& state) {
    pictures();
    for (auto _ : state) {
        if (!run_encoder(state))
            return;
    }
    state.counters["fps"] = benchmark::Counter(double(frames_per_run) * double(state.iterations()),
                                               benchmark::Counter::kIsRate);
}

// Hands back a packet of the H.264 encoder's mean size at this bit rate
// (12 Mbit/s at 60 fps: 25,000 bytes) for every picture, at once.
class InstantEncoder final : public orvelle_encode::codec::VideoEncoder {
  public:
    std::string_view name() const override { return "instant"; }
    orvelle_encode::types::Bytes extradata() const override {
        return {1, 0x64, 0, 0x28, 0xFF, 0xE1, 0, 4, 0x67, 0x64, 0, 0x28, 1, 0, 2, 0x68, 0xEE};
    }
    orvelle_encode::error::Result<std::vector<orvelle_encode::types::Packet>> encode(
        const SharedI420&, std::int64_t pts_us) override {
        std::vector<orvelle_encode::types::Packet> out;
        out.push_back({orvelle_encode::types::Bytes(25'000, 0x11), pts_us, frame_++ % 120 == 0});
        return out;
    }
    orvelle_encode::error::Result<std::vector<orvelle_encode::types::Packet>> flush() override {
        return std::vector<orvelle_encode::types::Packet>{};
    }

  private:
    int frame_ = 0;
};

// Runs one export of `frames` pictures; audio of track 0 only when `feed`;
// `after_frame`, when given, runs after each picture is sent; `instant`
// puts InstantEncoder in place of the H.264 encoder. Returns false (after
// reporting) on an error.
bool run_export(benchmark::State& state, int frames, bool feed,
                const std::function<void(int)>& after_frame = {}, bool instant = false) {
    const auto& pics = pictures();
    ExportConfig config;
    config.audio = {AudioConfig{48000, 128, 2}};
    config.video = video_config();
    const std::string file = temp_file();
    orvelle_encode::pipeline::EncoderMaker maker = orvelle_encode::codec::create_video_encoder;
    if (instant) {
        maker = [](const VideoConfig&)
            -> orvelle_encode::error::Result<std::unique_ptr<orvelle_encode::codec::VideoEncoder>> {
            return std::make_unique<InstantEncoder>();
        };
    }
    auto exporter = ThreadedExporter::spawn(
        config, std::make_unique<orvelle_encode::sink::FileSink>(create(file)), maker);
    if (!exporter) {
        state.SkipWithError(exporter.error().to_string().c_str());
        return false;
    }
    for (int i = 0; i < frames; ++i) {
        if (!exporter->send(Msg::Video{pics[std::size_t(i) % pics.size()], pts(i)}))
            break;
        if (feed && !exporter->send(Msg::Audio{0, tone(std::size_t(i) * 800)}))
            break;
        if (after_frame)
            after_frame(i);
    }
    auto summary = std::move(*exporter).finish();
    std::filesystem::remove(file);
    if (!summary) {
        state.SkipWithError(summary.error().to_string().c_str());
        return false;
    }
    state.counters["file_MiB"] = double(summary->bytes_written) / (1024.0 * 1024.0);
    return true;
}

void BM_Pipeline(benchmark::State& state) {
    pictures();
    for (auto _ : state) {
        if (!run_export(state, frames_per_run, true))
            return;
    }
    state.counters["fps"] = benchmark::Counter(double(frames_per_run) * double(state.iterations()),
                                               benchmark::Counter::kIsRate);
}

void BM_PipelineOwnCost(benchmark::State& state) {
    pictures();
    for (auto _ : state) {
        if (!run_export(state, frames_per_run, true, {}, true))
            return;
    }
    state.counters["us_per_frame"] =
        benchmark::Counter(double(frames_per_run) * double(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Both runs back to back in each iteration (their order alternating), so a
// machine whose load changes during the benchmark still compares like with
// like: the pipeline's frames per second as a share of the encoder's.
void BM_PipelineShareOfEncoder(benchmark::State& state) {
    pictures();
    double encoder_s = 0;
    double pipeline_s = 0;
    bool encoder_first = true;
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            const bool encoder_now = (k == 0) == encoder_first;
            const auto start = std::chrono::steady_clock::now();
            if (!(encoder_now ? run_encoder(state) : run_export(state, frames_per_run, true)))
                return;
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            (encoder_now ? encoder_s : pipeline_s) += took.count();
        }
        encoder_first = !encoder_first;
    }
    const double frames = double(frames_per_run) * double(state.iterations());
    state.counters["encoder_fps"] = frames / encoder_s;
    state.counters["pipeline_fps"] = frames / pipeline_s;
    state.counters["share_pct"] = 100.0 * encoder_s / pipeline_s;
}

// The peak after the first 10 s (encoder and buffers warmed up) and at the
// end: a bounded pipeline gains next to nothing in the last 50 s, while one
// that keeps the video would gain most of the file's size.
void BM_PeakMemory(benchmark::State& state) {
    const bool feed = state.range(0) != 0;
    pictures();
    for (auto _ : state) {
        double peak_at_10s = 0;
        peak_rss_mib(true);
        const auto sample = [&](int frame) {
            if (frame == 10 * fps)
                peak_at_10s = peak_rss_mib(false);
        };
        if (!run_export(state, 60 * fps, feed, sample))
            return;
        const double peak = peak_rss_mib(false);
        state.counters["peak_rss_MiB"] = peak;
        state.counters["peak_at_10s_MiB"] = peak_at_10s;
        state.counters["growth_after_10s_MiB"] = peak - peak_at_10s;
    }
}

BENCHMARK(BM_EncoderAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Pipeline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PipelineOwnCost)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_PipelineShareOfEncoder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_PeakMemory)
    ->ArgName("fed")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
