// Reading recordings back and compressing them, on files our own pipeline
// writes from the encoders' synthetic screen content (1080p60 H.264 with a
// stereo Opus track), each measured next to the ffmpeg command line on the
// same file in the same run, alternating so both see the same machine load:
//
// - BM_SequentialVsFfmpeg: VideoSource::frame for every sample of a 10 s
//   recording next to `ffmpeg -threads 1 -i f.mp4 -f null -`; counters give
//   both frame rates and ours as a share of ffmpeg's;
// - BM_SequentialProcessesVsFfmpeg: the same two as whole processes, both
//   pinned to one core (`taskset -c 0`): this program's decode mode
//   (`--decode-child FILE`) against that ffmpeg command, alternating round by
//   round; the median wall and the CPU time of each, and ours as a share of
//   ffmpeg's speed;
// - BM_Dissolve: two decoders over the same file, 5 s apart, alternating
//   frame by frame (what a dissolve asks of the export): output frames/s;
// - BM_CompressVsFfmpeg: compress_video of a one-minute recording to 720p30
//   at quality 60 next to `ffmpeg -i f.mp4 -vf fps=30,scale=1280:720:
//   flags=area -c:v libx264 -preset veryfast -tune zerolatency -b:v <same>k
//   -g 60 -c:a libopus -b:a 160k`: wall time and file size of each, and the
//   ratios;
// - BM_CompressPeakMemory: the peak resident memory of a process that
//   compresses a one-minute and a ten-minute 360p60 recording (children of
//   this program), and their ratio: memory does not follow the length.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "orvelle_engine/compress.hpp"
#include "orvelle_engine/source.hpp"
#include "run_program.hpp"
#include "screen_recording.hpp"
#include "side_by_side.hpp"

namespace {

namespace compress = orvelle_engine::compress;
namespace source = orvelle_engine::source;

std::filesystem::path& folder() {
    static auto* path = new std::filesystem::path;
    return *path;
}

// A recording of `seconds` at `width` x `height`, 60 fps, with a stereo
// 440 Hz tone, written once per process; empty on failure.
std::string recording(std::uint32_t width, std::uint32_t height, int seconds) {
    const auto path =
        folder() / ("rec-" + std::to_string(height) + "p-" + std::to_string(seconds) + "s.mp4");
    if (std::filesystem::exists(path)) {
        return path.string();
    }
    if (!bench_media::write_screen_recording(path, {.width = width,
                                                    .height = height,
                                                    .seconds = seconds,
                                                    .kbps = width >= 1920 ? 12'000u : 2'000u})) {
        return {};
    }
    return path.string();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool run_ok(const std::vector<std::string>& args) {
    return orvelle_encode_test::run_program(args).status == 0;
}

// Every picture of `file`, in order, as the export reads a clip: how many,
// or why the file cannot be opened.
std::expected<std::size_t, std::string> decode_all(const std::string& file) {
    auto video = source::VideoSource::open(file);
    if (!video)
        return std::unexpected(video.error().text);
    for (std::size_t i = 0; i < video->sample_count(); ++i) {
        auto picture = video->frame(i);
        benchmark::DoNotOptimize(picture);
    }
    return video->sample_count();
}

void BM_SequentialVsFfmpeg(benchmark::State& state) {
    const auto file = recording(1920, 1080, 10);
    if (file.empty()) {
        state.SkipWithError("could not write the recording");
        return;
    }
    double ours_s = 0;
    double ffmpeg_s = 0;
    std::size_t frames = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        const auto decoded = decode_all(file);
        if (!decoded) {
            state.SkipWithError(decoded.error().c_str());
            return;
        }
        frames = *decoded;
        ours_s += seconds_since(start);
        start = std::chrono::steady_clock::now();
        if (!run_ok({"ffmpeg", "-v", "error", "-nostdin", "-threads", "1", "-i", file, "-f", "null",
                     "-"})) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        ffmpeg_s += seconds_since(start);
    }
    const double n = static_cast<double>(frames) * static_cast<double>(state.iterations());
    state.counters["ours_fps"] = n / ours_s;
    state.counters["ffmpeg_fps"] = n / ffmpeg_s;
    state.counters["ours_per_ffmpeg"] = ffmpeg_s / ours_s;
}

std::string& self_path() {
    static auto* path = new std::string;
    return *path;
}

void BM_SequentialProcessesVsFfmpeg(benchmark::State& state) {
    const auto file = recording(1920, 1080, 10);
    if (file.empty()) {
        state.SkipWithError("could not write the recording");
        return;
    }
    const std::vector<std::string> ours{"taskset", "-c", "0", self_path(), "--decode-child", file};
    const std::vector<std::string> ffmpeg{"taskset", "-c",       "0",        "ffmpeg", "-v",
                                          "error",   "-nostdin", "-threads", "1",      "-i",
                                          file,      "-f",       "null",     "-"};
    Times ours_wall, ffmpeg_wall;
    double ours_cpu = 0, ffmpeg_cpu = 0;
    bool failed = false;
    const auto run = [&](const std::vector<std::string>& args, Times& wall, double& cpu) {
        bench_child::Usage usage;
        wall.s.push_back(seconds_of([&] { usage = bench_child::reap(bench_child::spawn(args)); }));
        failed = failed || usage.cpu_s < 0;
        cpu += usage.cpu_s;
    };
    const double load_before = load_average();
    int round = 0;
    for (auto _ : state) {
        alternate(
            round++, [&] { run(ours, ours_wall, ours_cpu); },
            [&] { run(ffmpeg, ffmpeg_wall, ffmpeg_cpu); });
        if (failed) {
            state.SkipWithError("a decoding process failed");
            return;
        }
    }
    state.counters["ours_s"] = ours_wall.median();
    state.counters["ffmpeg_s"] = ffmpeg_wall.median();
    state.counters["ours_per_ffmpeg"] = ffmpeg_wall.median() / ours_wall.median();
    state.counters["cpu_ours_per_ffmpeg"] = ffmpeg_cpu / ours_cpu;
    state.counters["load"] = (load_before + load_average()) / 2;
}

void BM_Dissolve(benchmark::State& state) {
    const auto file = recording(1920, 1080, 10);
    if (file.empty()) {
        state.SkipWithError("could not write the recording");
        return;
    }
    std::size_t frames = 0;
    for (auto _ : state) {
        auto a = source::VideoSource::open(file);
        auto b = source::VideoSource::open(file);
        if (!a || !b) {
            state.SkipWithError("could not open the recording");
            return;
        }
        frames = a->sample_count() / 2;
        for (std::size_t i = 0; i < frames; ++i) {
            auto first = a->frame(i);
            auto second = b->frame(i + frames);
            benchmark::DoNotOptimize(first);
            benchmark::DoNotOptimize(second);
        }
    }
    state.counters["output_fps"] =
        benchmark::Counter(static_cast<double>(frames) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

void BM_CompressVsFfmpeg(benchmark::State& state) {
    const auto file = recording(1920, 1080, 60);
    if (file.empty()) {
        state.SkipWithError("could not write the recording");
        return;
    }
    compress::CompressOptions options;
    options.input = file;
    options.output = folder() / "ours.mp4";
    options.height = 720;
    options.fps = 30;
    options.quality = 60;
    options.audio_kbps = 160;
    const auto kbps = compress::plan(1920, 1080, 60, options).video_kbps;
    const auto theirs = (folder() / "ffmpeg.mp4").string();
    double ours_s = 0;
    double ffmpeg_s = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        const auto done = compress::compress_video(options, {});
        if (!done) {
            state.SkipWithError(done.error().text.c_str());
            return;
        }
        ours_s += seconds_since(start);
        start = std::chrono::steady_clock::now();
        if (!run_ok({"ffmpeg",
                     "-v",
                     "error",
                     "-nostdin",
                     "-y",
                     "-i",
                     file,
                     "-vf",
                     "fps=30,scale=1280:720:flags=area",
                     "-c:v",
                     "libx264",
                     "-preset",
                     "veryfast",
                     "-tune",
                     "zerolatency",
                     "-b:v",
                     std::to_string(kbps) + "k",
                     "-g",
                     "60",
                     "-c:a",
                     "libopus",
                     "-b:a",
                     "160k",
                     theirs})) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        ffmpeg_s += seconds_since(start);
    }
    const double runs = static_cast<double>(state.iterations());
    const auto ours_bytes = static_cast<double>(std::filesystem::file_size(options.output));
    const auto their_bytes = static_cast<double>(std::filesystem::file_size(theirs));
    state.counters["kbps"] = kbps;
    state.counters["ours_s"] = ours_s / runs;
    state.counters["ffmpeg_s"] = ffmpeg_s / runs;
    state.counters["time_per_ffmpeg"] = ours_s / ffmpeg_s;
    state.counters["ours_MB"] = ours_bytes / 1e6;
    state.counters["ffmpeg_MB"] = their_bytes / 1e6;
    state.counters["size_per_ffmpeg"] = ours_bytes / their_bytes;
}

// The peak resident memory in MiB of this program compressing `file` in a
// child process; negative on failure.
double compress_peak_mib(const std::string& self, const std::string& file) {
    const std::string out = (folder() / "peak.mp4").string();
    const pid_t pid = fork();
    if (pid == 0) {
        execl(self.c_str(), self.c_str(), "--compress-child", file.c_str(), out.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return -1;
    }
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_CompressPeakMemory(benchmark::State& state) {
    const auto one = recording(640, 360, 60);
    const auto ten = recording(640, 360, 600);
    if (one.empty() || ten.empty()) {
        state.SkipWithError("could not write the recordings");
        return;
    }
    for (auto _ : state) {
        const double one_mib = compress_peak_mib(self_path(), one);
        const double ten_mib = compress_peak_mib(self_path(), ten);
        if (one_mib < 0 || ten_mib < 0) {
            state.SkipWithError("the compression failed");
            return;
        }
        state.counters["one_minute_MiB"] = one_mib;
        state.counters["ten_minutes_MiB"] = ten_mib;
        state.counters["ten_per_one"] = ten_mib / one_mib;
    }
}

BENCHMARK(BM_SequentialVsFfmpeg)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SequentialProcessesVsFfmpeg)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(6);
BENCHMARK(BM_Dissolve)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CompressVsFfmpeg)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CompressPeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    // The child of BM_CompressPeakMemory: one compression at 720p30.
    if (argc == 4 && std::strcmp(argv[1], "--compress-child") == 0) {
        compress::CompressOptions options;
        options.input = argv[2];
        options.output = argv[3];
        options.height = 720;
        options.fps = 30;
        return compress::compress_video(options, {}) ? 0 : 1;
    }
    // The decoding process of BM_SequentialProcessesVsFfmpeg.
    if (argc == 3 && std::strcmp(argv[1], "--decode-child") == 0)
        return decode_all(argv[2]).has_value() ? 0 : 1;
    std::string pattern =
        (std::filesystem::temp_directory_path() / "orvelle-compress-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    folder() = pattern;
    self_path() = std::filesystem::canonical("/proc/self/exe").string();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(folder(), ignored);
    return 0;
}
