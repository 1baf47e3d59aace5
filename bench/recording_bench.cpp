// A whole recording of a 2560 x 1440 X screen (or the size in
// ORVELLE_BENCH_SCREEN, as "1920x1080") at 30 frames per second for 10 s: our recording (capture,
// conversion, pacing, x264 into "screen.mp4") next to what a user would run instead on the same
// screen in the same run,
//
//   ffmpeg -f x11grab -framerate 30 -video_size 2560x1440 -i $DISPLAY
//          -c:v libx264 -preset veryfast -b:v <our kbps>k -g 15 -pix_fmt yuv420p
//
// and the same with -tune zerolatency. Each runs in a process of its own,
// measured by its rusage: CPU seconds per recorded second, peak resident
// memory, and repeated slots (a frame of the file showing the same picture
// as the one before: the painter shows a new frame number 60 times a
// second, so every slot should show a new one). Once on every core, once
// with every process pinned to cores 0 and 1 (as `taskset -c 0,1` does);
// each twice, the second time in the opposite order, and the counters are
// the means of the two.
//
// BM_RecordJournal: the same recording of ours with the journals that make
// a killed recording recoverable and without them (its anchor), in turns
// with system sound and the microphone (PulseAudio when one is there): CPU
// seconds per recorded second, write calls per second and bytes sent to
// storage per second (from /proc/self/io), and the ratio of the CPU.
//
// The benchmark starts its own Xvfb (-screen 0 2560x1440x24, as scripts/test
// starts its server) and a painter process drawing moving screen-like
// content: lines of text-like blocks scrolling, a moving window-sized panel
// and the frame number as 16 black and white blocks across the top.

#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "orvelle_engine/recording.hpp"
#include "screen_window.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The screen's size, the benchmark's X server's (2560 x 1440 unless
// ORVELLE_BENCH_SCREEN says otherwise, as "1920x1080").
const int kWidth = bench_child::screen_size().first;
const int kHeight = bench_child::screen_size().second;
constexpr int kSeconds = 10;
constexpr int kBits = 16;
constexpr int kBand = 64;  // height of the frame number's band

// Covers the screen and repaints it 60 times a second until killed.
pid_t start_painter() {
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    const auto [c, s, w] = bench_child::cover_screen(0xf4f4f4);
    auto gc = [&](std::uint32_t rgb) {
        const xcb_gcontext_t g = xcb_generate_id(c);
        xcb_create_gc(c, g, w, XCB_GC_FOREGROUND, &rgb);
        return g;
    };
    const xcb_gcontext_t paper = gc(0xf4f4f4), ink = gc(0x202020), white = gc(0xffffff),
                         black = gc(0x000000), panel = gc(0x3a6ea5);
    auto fill = [&](xcb_gcontext_t g, int x, int y, int rw, int rh) {
        const xcb_rectangle_t r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                                static_cast<std::uint16_t>(rw), static_cast<std::uint16_t>(rh)};
        xcb_poly_fill_rectangle(c, w, g, 1, &r);
    };
    // A page of text-like lines, drawn once.
    fill(paper, 0, kBand, kWidth, kHeight - kBand);
    for (int line = 0; kBand + 40 + line * 36 < kHeight - 20; ++line) {
        int x = 80;
        for (int word = 0; x < 1500; ++word) {
            const int len = 30 + ((line * 7 + word * 13) % 9) * 12;
            fill(ink, x, kBand + 40 + line * 36, len, 14);
            x += len + 14;
        }
    }
    auto next = std::chrono::steady_clock::now();
    for (std::uint32_t n = 0;; ++n) {
        // What changes on a working screen: a line being typed, a panel
        // sliding across, and the frame number.
        const int typed_y = kBand + 40 + static_cast<int>(n / 90 % 36) * 36;
        const int typed = static_cast<int>(n % 90) * 16;
        fill(paper, 80, typed_y, 1500, 14);
        fill(ink, 80, typed_y, typed, 14);
        const int panel_x = 1600 + static_cast<int>(n * 4 % 700);
        fill(paper, panel_x - 4, 300, 4, 400);
        fill(panel, panel_x, 300, 260, 400);
        if (panel_x + 264 >= 1600 + 700 + 260)
            fill(paper, 1600, 300, 960, 400);
        for (int bit = 0; bit < kBits; ++bit)
            fill(((n >> (kBits - 1 - bit)) & 1) ? white : black, bit * (kWidth / kBits), 0,
                 kWidth / kBits, kBand);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        next += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(next);
    }
}

using bench_child::reap;
using bench_child::Usage;

void pin_to_two_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    CPU_SET(1, &set);
    sched_setaffinity(0, sizeof set, &set);
}

struct Run {
    Usage usage;
    double seconds = 0.0;  // recorded length
    std::string file;
    double pacer_repeats = -1.0;  // slots the pacer filled again (ours only)
};

struct Recorded {
    double seconds = 0.0;
    double repeated = 0.0;
    double write_calls = 0.0;    // the process's write system calls
    double storage_bytes = 0.0;  // bytes it caused to be sent to storage
};

// "syscw" and "write_bytes" of /proc/self/io.
std::pair<double, double> own_writes() {
    std::ifstream in("/proc/self/io");
    std::string key;
    double value = 0, calls = 0, bytes = 0;
    while (in >> key >> value) {
        if (key == "syscw:")
            calls = value;
        else if (key == "write_bytes:")
            bytes = value;
    }
    return {calls, bytes};
}

// Our recording of the whole display in a child process.
Run run_ours(const fs::path& dir, bool pinned, bool journal = true, bool sound = false,
             Recorded* writes = nullptr) {
    const fs::path package = dir / "ours.orvelle";
    fs::remove_all(package);
    int fds[2];
    if (pipe(fds) != 0)
        std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (pinned)
            pin_to_two_cores();
        orvelle_engine::recorder::RecordOptions options;
        options.package = package;
        options.target = orvelle_capture::CaptureTarget::display();
        options.fps = 30;
        options.system_audio = sound;
        options.microphone = sound;
        orvelle_engine::recorder::StartSettings settings;
        settings.journal = journal;
        auto recording = orvelle_engine::recorder::Recording::start(options, settings);
        if (!recording) {
            std::fprintf(stderr, "recording: %s\n", recording.error().text.c_str());
            _exit(1);
        }
        const auto recording_stats = recording->stats();
        std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
        auto finished = std::move(*recording).stop();
        if (!finished) {
            std::fprintf(stderr, "stop: %s\n", finished.error().text.c_str());
            _exit(1);
        }
        const auto [calls, bytes] = own_writes();
        const Recorded recorded{finished->duration_ms / 1000.0,
                                double(recording_stats->repeated.load()), calls, bytes};
        if (write(fds[1], &recorded, sizeof recorded) != sizeof recorded)
            _exit(1);
        _exit(0);
    }
    close(fds[1]);
    Recorded recorded;
    if (read(fds[0], &recorded, sizeof recorded) != sizeof recorded)
        recorded = {};
    close(fds[0]);
    if (writes)
        *writes = recorded;
    return {reap(pid), recorded.seconds, (package / "screen.mp4").string(), recorded.repeated};
}

Run run_ffmpeg(const fs::path& dir, bool pinned, bool zerolatency, std::uint32_t kbps) {
    const std::string file = (dir / (zerolatency ? "ffmpeg-zl.mp4" : "ffmpeg.mp4")).string();
    std::vector<std::string> args{"ffmpeg",
                                  "-nostdin",
                                  "-loglevel",
                                  "error",
                                  "-y",
                                  "-f",
                                  "x11grab",
                                  "-framerate",
                                  "30",
                                  "-video_size",
                                  std::to_string(kWidth) + "x" + std::to_string(kHeight),
                                  "-i",
                                  bench_child::xvfb().display(),
                                  "-t",
                                  std::to_string(kSeconds),
                                  "-c:v",
                                  "libx264",
                                  "-preset",
                                  "veryfast"};
    if (pinned)
        args.insert(args.begin(), {"taskset", "-c", "0,1"});
    if (zerolatency)
        args.insert(args.end(), {"-tune", "zerolatency"});
    args.insert(args.end(),
                {"-b:v", std::to_string(kbps) + "k", "-g", "15", "-pix_fmt", "yuv420p", file});
    return {reap(bench_child::spawn(args)), double(kSeconds), file};
}

// Frames of the file that show the frame number of the frame before, and
// the number of frames read.
std::pair<int, int> repeated_slots(const std::string& file) {
    const std::string raw = file + ".gray";
    if (reap(bench_child::spawn({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", file, "-vf",
                                 "scale=256:144", "-f", "rawvideo", "-pix_fmt", "gray", raw}))
            .cpu_s < 0)
        return {-1, 0};
    std::ifstream in(raw, std::ios::binary);
    std::vector<unsigned char> frame(256 * 144);
    int frames = 0, repeats = 0;
    std::int64_t last = -1;
    while (in.read(reinterpret_cast<char*>(frame.data()), std::streamsize(frame.size()))) {
        std::uint32_t number = 0;
        for (int bit = 0; bit < kBits; ++bit) {
            const int x = bit * 16 + 8;
            number = (number << 1) | (frame[std::size_t{3} * 256 + x] > 128 ? 1u : 0u);
        }
        repeats += std::int64_t{number} == last;
        last = number;
        ++frames;
    }
    fs::remove(raw);
    return {repeats, frames};
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Adds one run's figures to `sums` (divided by the rounds at the end).
void report(std::map<std::string, double>& sums, const std::string& who, const Run& run) {
    const auto [repeats, frames] = repeated_slots(run.file);
    sums[who + "_cpu_per_s"] += run.usage.cpu_s / run.seconds;
    sums[who + "_peak_MiB"] += run.usage.peak_mib;
    sums[who + "_repeated_pct"] += frames > 0 ? 100.0 * repeats / frames : -1.0;
    sums[who + "_frames"] += frames;
    if (run.pacer_repeats >= 0 && frames > 0)
        sums[who + "_pacer_repeated_pct"] += 100.0 * run.pacer_repeats / frames;
}

// Whether DISPLAY's screen has the benchmark's size: a server that died
// early could leave the name to another one, which must not be recorded.
bool own_screen() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    bool same = false;
    if (!xcb_connection_has_error(c)) {
        const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        same = s->width_in_pixels == kWidth && s->height_in_pixels == kHeight;
    }
    xcb_disconnect(c);
    return same;
}

void record(benchmark::State& state, bool pinned) {
    bench_child::xvfb();
    if (!own_screen()) {
        state.SkipWithError("the benchmark's X server is not running at its size");
        return;
    }
    const fs::path dir =
        fs::temp_directory_path() / ("orvelle-recording-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const pid_t painter = start_painter();
    std::this_thread::sleep_for(500ms);
    const std::uint32_t kbps = orvelle_engine::recorder::recording_kbps(kWidth, kHeight, 30);
    const std::string load_before = load_average();
    std::map<std::string, double> sums;
    int rounds = 0;
    for (auto _ : state) {
        // Ours first in even rounds, last in odd ones.
        Run ours, ffmpeg, ffmpeg_zl;
        if (rounds % 2 == 0) {
            ours = run_ours(dir, pinned);
            ffmpeg = run_ffmpeg(dir, pinned, false, kbps);
            ffmpeg_zl = run_ffmpeg(dir, pinned, true, kbps);
        } else {
            ffmpeg_zl = run_ffmpeg(dir, pinned, true, kbps);
            ffmpeg = run_ffmpeg(dir, pinned, false, kbps);
            ours = run_ours(dir, pinned);
        }
        if (ours.usage.cpu_s < 0 || ffmpeg.usage.cpu_s < 0 || ffmpeg_zl.usage.cpu_s < 0) {
            state.SkipWithError(ours.usage.cpu_s < 0 ? "our recording failed" : "ffmpeg failed");
            break;
        }
        report(sums, "ours", ours);
        report(sums, "ffmpeg", ffmpeg);
        report(sums, "ffmpeg_zl", ffmpeg_zl);
        sums["ratio_to_ffmpeg"] +=
            (ours.usage.cpu_s / ours.seconds) / (ffmpeg.usage.cpu_s / ffmpeg.seconds);
        sums["ratio_to_ffmpeg_zl"] +=
            (ours.usage.cpu_s / ours.seconds) / (ffmpeg_zl.usage.cpu_s / ffmpeg_zl.seconds);
        sums["peak_ratio_to_ffmpeg_zl"] += ours.usage.peak_mib / ffmpeg_zl.usage.peak_mib;
        ++rounds;
    }
    for (const auto& [name, sum] : sums)
        state.counters[name] = sum / std::max(rounds, 1);
    state.counters["kbps"] = kbps;
    kill(painter, SIGKILL);
    waitpid(painter, nullptr, 0);
    fs::remove_all(dir);
    state.SetLabel(std::to_string(kWidth) + "x" + std::to_string(kHeight) + ", load " +
                   load_before + " -> " + load_average());
}

// Ours with and without the journals, in turns (with first in even rounds).
void BM_RecordJournal(benchmark::State& state) {
    bench_child::xvfb();
    if (!own_screen()) {
        state.SkipWithError("the benchmark's X server is not running at its size");
        return;
    }
    const fs::path dir =
        fs::temp_directory_path() / ("orvelle-journal-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const pid_t painter = start_painter();
    std::this_thread::sleep_for(500ms);
    const bool sound = std::getenv("PULSE_SERVER") != nullptr;
    const std::string load_before = load_average();
    std::map<std::string, double> sums;
    int rounds = 0;
    for (auto _ : state) {
        Recorded with_io, without_io;
        Run with, without;
        for (int k = 0; k < 2; ++k) {
            if ((k == 0) == (rounds % 2 == 0))
                with = run_ours(dir, false, true, sound, &with_io);
            else
                without = run_ours(dir, false, false, sound, &without_io);
        }
        if (with.usage.cpu_s < 0 || without.usage.cpu_s < 0 || with.seconds <= 0 ||
            without.seconds <= 0) {
            state.SkipWithError("a recording failed");
            break;
        }
        sums["journal_cpu_per_s"] += with.usage.cpu_s / with.seconds;
        sums["anchor_cpu_per_s"] += without.usage.cpu_s / without.seconds;
        sums["cpu_ratio"] +=
            (with.usage.cpu_s / with.seconds) / (without.usage.cpu_s / without.seconds);
        sums["journal_write_calls_per_s"] += with_io.write_calls / with.seconds;
        sums["anchor_write_calls_per_s"] += without_io.write_calls / without.seconds;
        sums["journal_storage_KiB_per_s"] += with_io.storage_bytes / 1024 / with.seconds;
        sums["anchor_storage_KiB_per_s"] += without_io.storage_bytes / 1024 / without.seconds;
        ++rounds;
    }
    for (const auto& [name, sum] : sums)
        state.counters[name] = sum / std::max(rounds, 1);
    kill(painter, SIGKILL);
    waitpid(painter, nullptr, 0);
    fs::remove_all(dir);
    state.SetLabel(std::to_string(kWidth) + "x" + std::to_string(kHeight) +
                   (sound ? ", with sound" : ", no sound server") + ", load " + load_before +
                   " -> " + load_average());
}

void BM_RecordAllCores(benchmark::State& state) {
    record(state, false);
}
void BM_RecordTwoCores(benchmark::State& state) {
    record(state, true);
}

BENCHMARK(BM_RecordAllCores)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RecordTwoCores)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RecordJournal)->Iterations(4)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
