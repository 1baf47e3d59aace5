// The caption worker with pocketsphinx, next to the recogniser's own program.
//
// - BM_TranscribeVsContinuous: Festival's HTS voice speaks a paragraph,
//   looped to 5 minutes, into a package's microphone track (Opus, 48 kHz
//   stereo). Ours: `transcribe` with the "en-us" model (track reading,
//   resampling, recognition, word filtering and grouping). Anchor:
//     pocketsphinx_continuous -infile speech.wav (the same speech as a
//     16 kHz mono WAV, Debian's model, log to /dev/null)
//   alternating round by round (5 rounds). Counters: real-time factor of
//   each (seconds of work per second of speech), min and median, the median
//   as seconds per minute of speech, and ours over the anchor.
// - BM_TrackAudioPeakMemory: one hour of stereo Opus read as 16 kHz speech
//   audio (`read_speech_audio`) in a child process, whose peak resident
//   memory is reset before and read after. Counter: the peak in MB, next to
//   the 691 MB that holding the whole hour as a 48 kHz mono buffer would
//   take before any copy.
//
// ORVELLE_SPEECH_BENCH_SECONDS and ORVELLE_SPEECH_BENCH_ROUNDS shorten the
// first for a quick look (defaults 300 and 5).

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "orvelle_captions/pocketsphinx.hpp"
#include "orvelle_captions/worker.hpp"
#include "run_program.hpp"
#include "side_by_side.hpp"

namespace {

namespace fs = std::filesystem;
namespace speech = orvelle_captions::speech;
using orvelle_encode_test::run_program;

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

const fs::path& folder() {
    static const auto* path = [] {
        auto* p = new fs::path(fs::temp_directory_path() /
                               ("orvelle-speech-bench-" + std::to_string(getpid())));
        fs::create_directories(*p);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(folder(), ec);
        });
        return p;
    }();
    return *path;
}

bool run_ok(const std::vector<std::string>& args, benchmark::State& state) {
    const auto ran = run_program(args);
    if (ran.status != 0)
        state.SkipWithError((args[0] + " failed: " + ran.err).c_str());
    return ran.status == 0;
}

const char* const paragraph =
    "The old lighthouse stood at the edge of the harbor for more than a century. Every "
    "evening the keeper climbed the narrow stairs to light the lamp. Sailors trusted its "
    "steady beam to guide them home through fog and storms. When the town finally replaced "
    "it with an automatic light, people gathered to thank the last keeper for his years of "
    "service.";

void BM_TranscribeVsContinuous(benchmark::State& state) {
    const int seconds = env_int("ORVELLE_SPEECH_BENCH_SECONDS", 300);
    const int rounds = env_int("ORVELLE_SPEECH_BENCH_ROUNDS", 5);
    const fs::path dir = folder() / "speech";
    fs::create_directories(dir);
    std::ofstream(dir / "paragraph.txt") << paragraph << "\n";
    if (!run_ok({"text2wave", "-eval", "(voice_cmu_us_slt_arctic_hts)", "-o",
                 (dir / "paragraph.wav").string(), (dir / "paragraph.txt").string()},
                state) ||
        !run_ok({"ffmpeg", "-v", "error", "-y", "-stream_loop", "-1", "-i",
                 (dir / "paragraph.wav").string(), "-t", std::to_string(seconds), "-ar", "16000",
                 "-ac", "1", (dir / "speech.wav").string()},
                state) ||
        !run_ok({"ffmpeg", "-v", "error", "-y", "-i", (dir / "speech.wav").string(), "-ar", "48000",
                 "-ac", "2", "-c:a", "libopus", "-b:a", "96k", (dir / "screen.mp4").string()},
                state))
        return;

    speech::Request request;
    request.package_dir = dir;
    request.model = "en-us";
    request.project.media.mic_track = 0;
    const fs::path model = speech::debian_model_dir;
    const std::vector<std::string> anchor_args{"pocketsphinx_continuous",
                                               "-infile",
                                               (dir / "speech.wav").string(),
                                               "-hmm",
                                               (model / "en-us").string(),
                                               "-lm",
                                               (model / "en-us.lm.bin").string(),
                                               "-dict",
                                               (model / "cmudict-en-us.dict").string(),
                                               "-logfn",
                                               "/dev/null"};

    const double load_before = load_average();
    Times ours, anchor;
    std::size_t captions = 0;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            const auto run_ours = [&] {
                ours.s.push_back(seconds_of([&] {
                    auto [tx, rx] = orvelle_support::channel::unbounded<speech::CapEvent>();
                    auto final = speech::transcribe(request, tx, {}, speech::built_engines());
                    if (final && std::holds_alternative<speech::Done>(*final))
                        captions = std::get<speech::Done>(*final).captions.size();
                }));
            };
            const auto run_anchor = [&] {
                anchor.s.push_back(seconds_of([&] { (void)run_program(anchor_args); }));
            };
            alternate(round, run_ours, run_anchor);
        }
    }
    state.counters["speech_s"] = seconds;
    state.counters["captions"] = static_cast<double>(captions);
    state.counters["rtf_ours_min"] = ours.min() / seconds;
    state.counters["rtf_ours_median"] = ours.median() / seconds;
    state.counters["rtf_anchor_min"] = anchor.min() / seconds;
    state.counters["rtf_anchor_median"] = anchor.median() / seconds;
    // The same as seconds of work per minute of speech.
    state.counters["s_per_speech_min_ours_median"] = ours.median() / seconds * 60;
    state.counters["s_per_speech_min_anchor_median"] = anchor.median() / seconds * 60;
    state.counters["ours_over_anchor_min"] = ours.min() / anchor.min();
    state.counters["ours_over_anchor_median"] = ours.median() / anchor.median();
    state.counters["load_before"] = load_before;
    state.counters["load_after"] = load_average();
}
BENCHMARK(BM_TranscribeVsContinuous)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The peak resident memory of the calling process, in kB.
long peak_kb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

void BM_TrackAudioPeakMemory(benchmark::State& state) {
    const fs::path dir = folder() / "hour";
    fs::create_directories(dir);
    if (!run_ok({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                 "anoisesrc=d=3600:c=pink:r=48000:a=0.1", "-ac", "2", "-c:a", "libopus", "-b:a",
                 "32k", (dir / "screen.mp4").string()},
                state))
        return;
    speech::Request request;
    request.package_dir = dir;
    request.project.media.system_track = 0;
    const double load_before = load_average();
    double peak_mb = 0, growth_mb = 0, samples = 0;
    for (auto _ : state) {
        int pipe_fd[2];
        if (pipe(pipe_fd) != 0) {
            state.SkipWithError("pipe failed");
            return;
        }
        const pid_t child = fork();
        if (child == 0) {
            close(pipe_fd[0]);
            std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak
            const long before = peak_kb();
            auto audio = speech::read_speech_audio(request, {});
            const double result[3] = {
                static_cast<double>(peak_kb()), static_cast<double>(before),
                audio && *audio ? static_cast<double>((*audio)->samples.size()) : -1.0};
            (void)!write(pipe_fd[1], result, sizeof result);
            _exit(0);
        }
        close(pipe_fd[1]);
        double result[3] = {0, 0, 0};
        (void)!read(pipe_fd[0], result, sizeof result);
        close(pipe_fd[0]);
        waitpid(child, nullptr, 0);
        peak_mb = result[0] / 1024;
        growth_mb = (result[0] - result[1]) / 1024;
        samples = result[2];
    }
    state.counters["peak_mb"] = peak_mb;
    state.counters["growth_mb"] = growth_mb;
    state.counters["samples_16k"] = samples;
    state.counters["whole_hour_48k_mono_mb"] = 3600.0 * 48000 * 4 / 1e6;
    state.counters["load_before"] = load_before;
    state.counters["load_after"] = load_average();
}
BENCHMARK(BM_TrackAudioPeakMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
