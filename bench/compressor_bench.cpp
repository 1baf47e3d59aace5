// The compressor window and its job (Release; the load average is printed
// first):
//
// 1. BM_JobVsDirectVsFfmpeg: a one-minute 1080p60 screen recording
//    compressed to 720p30 at the window's default quality through the
//    window's job (`start` with a stand-in chooser, the worker set, the job
//    check), next to `compress_video` called directly with the same options
//    and to `ffmpeg -i in.mp4 -vf scale=-2:720 -r 30 -c:v libx264 -b:v
//    {the plan's kbps}k -c:a libopus -b:a 128k out.mp4`, alternated in each
//    of 3 runs: min and median wall time of each, the ratios, both sizes.
// 2. BM_EstimateVsReal/<source>: the window's estimate next to the size of
//    the file written, for each preset, over a table of 10 s sources (a still
//    screen, a scrolling page, camera-like noise from ffmpeg, 60 fps, a low
//    bit rate, no audio): real / estimated per preset and the worst miss.
// 3. BM_WindowFrame and BM_DemoFrame: one 900 x 640 frame of the window with
//    a loaded file, next to `ImGui::ShowDemoWindow` in a window of that size,
//    on the window host under Xvfb (GUI thread, llvmpipe); min of 3 runs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "orvelle_dialogs/compressor.hpp"
#include "run_program.hpp"
#include "screen_recording.hpp"

namespace {

namespace cz = orvelle::compressor;
namespace cp = orvelle_engine::compress;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path& folder() {
    static auto* path = new fs::path;
    return *path;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sorts a copy and returns the element at index size / 2, which is the upper middle when the count
// is even: {3, 1, 2} gives 2, and {4, 1, 3, 2} gives 3. Callers fill the vector once per finished
// iteration.
double median(std::vector<double> v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
}

// A chooser that names `output` for every question.
class Answers final : public orvelle::desktop::FileDialog {
  public:
    explicit Answers(fs::path output) : output_(std::move(output)) {}
    // Records that a question is pending. Returning true reports that it was asked, so the window
    // then waits for `try_answer`.
    bool ask(const orvelle::desktop::FileRequest&) override { return asked_ = true; }
    std::optional<std::expected<orvelle::desktop::FileChoice, std::string>> try_answer() override {
        // `exchange` clears the pending flag, so each `ask` gets exactly one answer. Later polls
        // return nullopt, as a chooser that is still open would.
        if (!std::exchange(asked_, false))
            return std::nullopt;
        return orvelle::desktop::FileChoice(output_);
    }
    bool showing() const override { return asked_; }

  private:
    fs::path output_;
    bool asked_ = false;
};

// A compressor on `workers` whose chooser answers `output`.
cz::Compressor compressor(orvelle_support::Workers& workers, const fs::path& output) {
    // The job's thread goes to `workers`, which the lambda holds by reference. `workers` must
    // therefore outlive the compressor and every job it starts. Each benchmark declares `workers`
    // before the compressor for this reason.
    cz::Services s;
    s.files = std::make_shared<Answers>(output);
    s.spawn = [&workers](std::string name, std::function<void(std::stop_token)> work) {
        workers.start(std::move(name), std::move(work));
    };
    return cz::Compressor(std::move(s));
}

// The options the window's job hands the engine.
cp::CompressOptions job_options(const cz::Compressor& c, const fs::path& output) {
    // Mirrors the window's job so that the direct run and the job compress with identical
    // settings.
    cp::CompressOptions o;
    o.input = c.source->path;
    o.output = output;
    o.height = c.target_height;
    // An unset target frame rate leaves the engine's default in `o.fps`.
    if (c.target_fps)
        o.fps = float(*c.target_fps);
    o.keep_audio = c.keep_audio;
    // 128 kb/s matches the `-b:a 128k` given to ffmpeg.
    o.audio_kbps = 128;
    // The window's quality goes through `job_quality`, together with the plan for these options
    // and the source's bit rate, just as the job does.
    o.quality = cz::job_quality(
        c.quality, cp::plan(c.source->width, c.source->height, c.source->fps, o), c.source->kbps);
    return o;
}

void BM_JobVsDirectVsFfmpeg(benchmark::State& state) {
    const fs::path in = folder() / "screen-1080p60-60s.mp4";
    // The recording lives in the run's folder, so it is written once and reused by every
    // iteration.
    if (!fs::exists(in) && !bench_media::write_screen_recording(in, {.seconds = 60})) {
        state.SkipWithError("could not write the recording");
        return;
    }
    const fs::path job_out = folder() / "job.mp4", direct_out = folder() / "direct.mp4",
                   ffmpeg_out = folder() / "ffmpeg.mp4";
    orvelle_support::Workers workers;
    auto c = compressor(workers, job_out);
    c.load(in);
    // Without a source, the compressor's own message says why loading failed.
    if (!c.source) {
        state.SkipWithError(c.message.c_str());
        return;
    }
    c.target_height = 720;
    c.target_fps = 30;
    const cp::CompressOptions direct = job_options(c, direct_out);
    // ffmpeg gets the plan's video bit rate for the same options, so all three encoders aim at the
    // same size.
    const auto kbps = cp::plan(c.source->width, c.source->height, c.source->fps, direct).video_kbps;
    std::vector<double> job_s, direct_s, ffmpeg_s;
    for (auto _ : state) {
        // The job time covers the whole path. `start` asks the chooser and `take_file_answer`
        // collects `Answers`' reply. `join_all` then waits for the job on the worker, and
        // `check_job` reads its result into `last_output` or `message`.
        auto start = std::chrono::steady_clock::now();
        c.start();
        c.take_file_answer();
        workers.join_all();
        c.check_job();
        job_s.push_back(seconds_since(start));
        if (!c.last_output) {
            state.SkipWithError(c.message.c_str());
            return;
        }

        start = std::chrono::steady_clock::now();
        if (auto done = cp::compress_video(direct, {}); !done) {
            state.SkipWithError(done.error().text.c_str());
            return;
        }
        direct_s.push_back(seconds_since(start));

        start = std::chrono::steady_clock::now();
        // `scale=-2:720` keeps the aspect ratio with an even width, which libx264 needs.
        const auto ran = orvelle_encode_test::run_program(
            {"ffmpeg", "-v",        "error",   "-nostdin",     "-y",
             "-i",     in.native(), "-vf",     "scale=-2:720", "-r",
             "30",     "-c:v",      "libx264", "-b:v",         std::to_string(kbps) + "k",
             "-c:a",   "libopus",   "-b:a",    "128k",         ffmpeg_out.native()});
        if (ran.status != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        ffmpeg_s.push_back(seconds_since(start));
    }
    // The ratios use medians, so one slow run does not skew them. Only the job's file and ffmpeg's
    // file are sized.
    state.counters["kbps"] = kbps;
    state.counters["job_min_s"] = *std::ranges::min_element(job_s);
    state.counters["job_median_s"] = median(job_s);
    state.counters["direct_min_s"] = *std::ranges::min_element(direct_s);
    state.counters["direct_median_s"] = median(direct_s);
    state.counters["ffmpeg_min_s"] = *std::ranges::min_element(ffmpeg_s);
    state.counters["ffmpeg_median_s"] = median(ffmpeg_s);
    state.counters["job_per_direct"] = median(job_s) / median(direct_s);
    state.counters["job_per_ffmpeg"] = median(job_s) / median(ffmpeg_s);
    state.counters["job_MB"] = double(fs::file_size(job_out)) / 1e6;
    state.counters["ffmpeg_MB"] = double(fs::file_size(ffmpeg_out)) / 1e6;
}
BENCHMARK(BM_JobVsDirectVsFfmpeg)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

// The sources of the estimate table, each 10 s.
enum Source { Still, Scrolling, Camera, Sixty, LowRate, NoAudio };

fs::path source_file(Source which) {
    static const char* names[] = {"still", "scrolling", "camera", "sixty", "low", "silent"};
    const fs::path path = folder() / (std::string("src-") + names[which] + ".mp4");
    // Each source is written once per run and then reused by later benchmarks.
    if (fs::exists(path))
        return path;
    bool ok = true;
    switch (which) {
        case Still:
            ok =
                bench_media::write_screen_recording(path, {.fps = 30, .kbps = 8000, .still = true});
            break;
        case Scrolling:
            ok = bench_media::write_screen_recording(path, {.fps = 30, .kbps = 8000});
            break;
        case Camera:
            // The camera-like source comes from ffmpeg's lavfi test pattern with temporal noise,
            // 10 s at 1280 x 720 and 30 fps. The others come from `write_screen_recording`.
            ok = orvelle_encode_test::run_program(
                     {"ffmpeg", "-v",      "error",      "-nostdin",
                      "-f",     "lavfi",   "-i",         "testsrc2=size=1280x720:rate=30",
                      "-f",     "lavfi",   "-i",         "sine=f=440:sample_rate=48000",
                      "-t",     "10",      "-vf",        "noise=alls=14:allf=t",
                      "-c:v",   "libx264", "-preset",    "veryfast",
                      "-b:v",   "6M",      "-c:a",       "libopus",
                      "-b:a",   "128k",    path.native()})
                     .status == 0;
            break;
        case Sixty:
            ok = bench_media::write_screen_recording(path, {.fps = 60, .kbps = 12'000});
            break;
        case LowRate:
            ok = bench_media::write_screen_recording(path, {.fps = 30, .kbps = 800});
            break;
        case NoAudio:
            ok = bench_media::write_screen_recording(path,
                                                     {.fps = 30, .kbps = 8000, .audio = false});
            break;
    }
    // An empty path tells the caller that writing failed.
    return ok ? path : fs::path();
}

void BM_EstimateVsReal(benchmark::State& state) {
    const fs::path in = source_file(Source(state.range(0)));
    if (in.empty()) {
        state.SkipWithError("could not write the source");
        return;
    }
    const fs::path out = folder() / "estimate.mp4";
    orvelle_support::Workers workers;
    for (auto _ : state) {
        double worst = 0;
        for (std::size_t i = 0; i < cz::presets.size(); ++i) {
            // A fresh compressor for each preset keeps state from one job out of the next. All of
            // them write the same `out`, which each job overwrites.
            auto c = compressor(workers, out);
            c.load(in);
            if (!c.source) {
                state.SkipWithError(c.message.c_str());
                return;
            }
            c.preset = i;
            c.target_height = cz::presets[i].height;
            c.target_fps = cz::presets[i].fps;
            c.quality = cz::presets[i].quality;
            // The estimate is read before the job runs. It is the first member of the pair that
            // `estimate()` returns.
            const double estimated = c.estimate()->first;
            // `begin` takes the output path directly, so no chooser is asked.
            c.begin(out);
            workers.join_all();
            c.check_job();
            if (!c.last_output) {
                state.SkipWithError(c.message.c_str());
                return;
            }
            const double ratio = double(fs::file_size(out)) / estimated;
            state.counters["real_per_est_" + std::to_string(i)] = ratio;
            // `worst` is the largest relative miss in either direction. Ratios of 1.1 and 0.8 give
            // 0.2.
            worst = std::max(worst, std::fabs(ratio - 1));
        }
        state.counters["worst_miss"] = worst;
    }
}
BENCHMARK(BM_EstimateVsReal)
    ->ArgName("source")
    ->DenseRange(Still, NoAudio)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

void need_display() {
    // The private X server starts only when no display is set. `xvfb()` then sets DISPLAY for the
    // window host, and the server is stopped at exit.
    if (!std::getenv("DISPLAY"))
        bench_child::xvfb();
}

void BM_WindowFrame(benchmark::State& state) {
    need_display();
    auto host = orvelle_ui::WindowHost::start().value();
    orvelle_support::Workers workers;
    auto c = compressor(workers, folder() / "unused.mp4");
    // A source described from fixed figures avoids reading a file. 5400 samples over 90 s amount
    // to 60 fps at 1920 x 1080.
    c.source = cz::describe("/videos/Demo.mp4", {.samples = 5400,
                                                 .last_us = 89'966'667,
                                                 .duration_us = 90'000'000,
                                                 .width = 1920,
                                                 .height = 1080,
                                                 .has_audio = true,
                                                 .size = 112'345'678});
    auto frame = [&] {
        host->begin_frame();
        c.show(*host);
        host->end_frame();
    };
    // Ten untimed frames let the host and the GUI settle before measuring.
    for (int i = 0; i < 10; ++i)
        frame();
    for (auto _ : state)
        frame();
}
// Three repetitions, of which the "min" statistic reports the fastest.
BENCHMARK(BM_WindowFrame)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(3)
    ->ComputeStatistics("min",
                        [](const std::vector<double>& v) { return *std::ranges::min_element(v); });

void BM_DemoFrame(benchmark::State& state) {
    need_display();
    auto host = orvelle_ui::WindowHost::start().value();
    auto frame = [&] {
        host->begin_frame();
        // The demo is shown under the compressor window's id and spec and fills the frame, so it
        // draws in a window of the same size.
        host->show(cz::Compressor::window_id(), cz::Compressor::window_spec(),
                   [](orvelle_ui::Frame& f) {
                       ImGui::SetNextWindowPos({0, 0});
                       ImGui::SetNextWindowSize(f.size());
                       ImGui::ShowDemoWindow();
                   });
        host->end_frame();
    };
    for (int i = 0; i < 10; ++i)
        frame();
    for (auto _ : state)
        frame();
}
BENCHMARK(BM_DemoFrame)
    ->Name("BM_DemoFrame/imgui_demo")
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(3)
    ->ComputeStatistics("min",
                        [](const std::vector<double>& v) { return *std::ranges::min_element(v); });

}  // namespace

int main(int argc, char** argv) {
    // The load average goes out before any benchmark, for reading the timings against it.
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        char line[128] = {};
        if (std::fgets(line, sizeof line, f))
            std::printf("load average: %s", line);
        std::fclose(f);
    }
    // `mkdtemp` replaces the trailing XXXXXX in place. Every file of the run goes in this folder,
    // which is removed after the benchmarks.
    std::string pattern = (fs::temp_directory_path() / "orvelle-compressor-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    folder() = pattern;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(folder(), ignored);
    return 0;
}
