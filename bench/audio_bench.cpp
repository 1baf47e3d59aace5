// The stream aligner on one hour of device audio in 10 ms blocks, next to
// libswresample converting the same blocks with its drift compensation on;
// and decoding a 10-minute MP3 file whole, next to the ffmpeg command line
// decoding the same file to 48 kHz stereo f32:
//   ffmpeg -i <file> -f f32le -ar 48000 -ac 2 - >/dev/null
// Run pinned to one core and compare the pairs in the same run.

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "orvelle_audio/align.hpp"
#include "orvelle_audio/decode.hpp"
#include "run_program.hpp"

namespace {

constexpr std::int64_t hour_s = 3600;

// 10 ms of a stereo tone at `rate`.
std::vector<float> tone_block(std::uint32_t rate) {
    std::vector<float> block(2 * rate / 100);
    for (std::size_t f = 0; f < block.size() / 2; ++f) {
        const double phase = 2 * M_PI * 440 * static_cast<double>(f) / rate;
        block[2 * f] = static_cast<float>(0.5 * std::sin(phase));
        block[2 * f + 1] = static_cast<float>(0.5 * std::cos(phase));
    }
    return block;
}

void aligner_hour(benchmark::State& state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    const std::vector<float> block = tone_block(rate);
    std::int64_t frames = 0;
    for (auto _ : state) {
        orvelle_audio::align::StreamAligner aligner(0, rate, 2);
        for (std::int64_t k = 0; k < hour_s * 100; ++k) {
            const auto out = aligner.push(static_cast<std::uint64_t>(k) * 10'000'000, block);
            benchmark::DoNotOptimize(out.data());
        }
        frames += aligner.out_frames;
    }
    state.counters["out_frames_per_s"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

// The same blocks through libswresample to 48 kHz stereo f32, each block's
// output in a new vector as the aligner returns it, with a compensation of
// one frame per second so it resamples even at 48 kHz in.
void swresample_hour(benchmark::State& state) {
    const auto rate = static_cast<int>(state.range(0));
    const std::vector<float> block = tone_block(static_cast<std::uint32_t>(rate));
    const int in_frames = static_cast<int>(block.size() / 2);
    std::int64_t frames = 0;
    for (auto _ : state) {
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        SwrContext* swr = nullptr;
        if (swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_FLT, 48000, &stereo, AV_SAMPLE_FMT_FLT,
                                rate, 0, nullptr) < 0 ||
            swr_init(swr) < 0 || swr_set_compensation(swr, 1, 48000) < 0) {
            state.SkipWithError("libswresample refused the settings");
            swr_free(&swr);
            return;
        }
        const auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
        for (std::int64_t k = 0; k < hour_s * 100; ++k) {
            const int room = swr_get_out_samples(swr, in_frames);
            std::vector<float> out(2 * static_cast<std::size_t>(room));
            auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
            frames += swr_convert(swr, &dst, room, &in, in_frames);
            benchmark::DoNotOptimize(out.data());
        }
        swr_free(&swr);
    }
    state.counters["out_frames_per_s"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

BENCHMARK(aligner_hour)->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(swresample_hour)->Arg(48000)->Arg(44100)->Unit(benchmark::kMillisecond)->Iterations(1);

// The folder of the MP3 file, removed when the run ends.
std::filesystem::path bench_dir;

// A 10-minute 44.1 kHz stereo MP3 at 192 kbit/s of pink noise and a tone,
// made once per run.
const std::string& mp3_file() {
    static const std::string file = [] {
        std::string dir =
            (std::filesystem::temp_directory_path() / "orvelle-bench-XXXXXX").string();
        if (!mkdtemp(dir.data())) {
            return std::string();
        }
        bench_dir = dir;
        const std::string path = dir + "/ten-minutes.mp3";
        const auto ran = orvelle_encode_test::run_program(
            {"ffmpeg",
             "-nostdin",
             "-v",
             "error",
             "-y",
             "-f",
             "lavfi",
             "-i",
             "anoisesrc=color=pink:amplitude=0.2:sample_rate=44100:duration=600",
             "-f",
             "lavfi",
             "-i",
             "sine=frequency=440:sample_rate=44100:duration=600",
             "-filter_complex",
             "[0:a][1:a]amix=inputs=2,aformat=channel_layouts=stereo",
             "-c:a",
             "libmp3lame",
             "-b:a",
             "192k",
             path});
        return ran.status == 0 ? path : std::string();
    }();
    return file;
}

void decode_file_mp3(benchmark::State& state) {
    if (mp3_file().empty()) {
        state.SkipWithError("no MP3 file (is ffmpeg installed?)");
        return;
    }
    for (auto _ : state) {
        const auto decoded = orvelle_audio::decode::decode_file(mp3_file());
        if (!decoded) {
            state.SkipWithError(decoded.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(decoded->data());
    }
}

void ffmpeg_command_line_mp3(benchmark::State& state) {
    if (mp3_file().empty()) {
        state.SkipWithError("no MP3 file (is ffmpeg installed?)");
        return;
    }
    for (auto _ : state) {
        const auto ran = orvelle_encode_test::run_program(
            {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", mp3_file(), "-f", "f32le", "-ar",
             "48000", "-ac", "2", "/dev/null"});
        if (ran.status != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
    }
}

BENCHMARK(decode_file_mp3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(ffmpeg_command_line_mp3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!bench_dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(bench_dir, ignored);
    }
    return 0;
}
