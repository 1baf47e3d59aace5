// Screen capture of a 2560 x 1440 X screen at 30 frames per second: CPU
// seconds per captured second of our display capture next to ffmpeg's
// x11grab (`ffmpeg -f x11grab -framerate 30 -video_size 2560x1440 -i
// $DISPLAY -c:v rawvideo -f null -`), the program a user would pick instead,
// on the same screen in the same run, once with moving content and once on a
// static screen. Each runs in a process of its own and is measured by its
// rusage; the two are interleaved, three rounds, medians reported.
//
// The benchmark starts its own Xvfb (-screen 0 2560x1440x24) and, for moving
// content, a painter process that repaints a full-screen window in a new
// colour 60 times a second.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "child_process.hpp"
#include "orvelle_capture/screen.hpp"
#include "screen_window.hpp"

namespace {

using namespace std::chrono_literals;

constexpr double kSeconds = 4.0;
constexpr int kRounds = 3;

// Waits for the child; its CPU seconds (negative when it failed).
double reap(pid_t pid) {
    return bench_child::reap(pid).cpu_s;
}

// A process that covers the screen with a window; with `moving` it repaints
// the window in a new colour 60 times a second until killed.
pid_t start_painter(bool moving) {
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    const auto [c, s, w] = bench_child::cover_screen(0x204060);
    xcb_flush(c);
    for (std::uint32_t i = 0;; ++i) {
        std::this_thread::sleep_for(16ms);
        if (!moving)
            continue;
        const std::uint32_t rgb = (i * 0x050301u) & 0xffffffu;
        xcb_change_window_attributes(c, w, XCB_CW_BACK_PIXEL, &rgb);
        xcb_clear_area(c, 0, w, 0, 0, 0, 0);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
}

struct Run {
    double cpu = -1.0;  // CPU seconds
    double pictures = 0.0;
};

// Our display capture at 30 fps for kSeconds in a child process.
Run run_ours() {
    int fds[2];
    if (pipe(fds) != 0)
        std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        auto [tx, rx] = orvelle_support::channel::bounded<orvelle_capture::Event>(
            orvelle_capture::kCaptureQueueCapacity);
        orvelle_capture::backend_x11::PlatformCapturer capturer;
        orvelle_capture::CaptureRequest request;
        request.fps = 30;
        request.lend = true;  // as a recording asks
        if (auto info = capturer.start(request, orvelle_support::start_clock_now(), std::move(tx));
            !info) {
            std::fprintf(stderr, "capture: %s\n", info.error().c_str());
            _exit(1);
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(kSeconds);
        std::uint64_t pictures = 0;
        while (std::chrono::steady_clock::now() < end) {
            if (auto e = rx.recv_for(10ms)) {
                // Read, then given back, as the recording does.
                if (auto* video = std::get_if<orvelle_capture::Event::Video>(&e->value)) {
                    ++pictures;
                    video->give_back();
                }
            }
        }
        capturer.stop();
        if (write(fds[1], &pictures, sizeof pictures) != sizeof pictures)
            _exit(1);
        _exit(0);
    }
    close(fds[1]);
    std::uint64_t pictures = 0;
    if (read(fds[0], &pictures, sizeof pictures) != sizeof pictures)
        pictures = 0;
    close(fds[0]);
    return {reap(pid), double(pictures)};
}

Run run_ffmpeg() {
    const pid_t pid = bench_child::spawn(
        {"ffmpeg", "-nostdin", "-loglevel", "fatal", "-f", "x11grab", "-framerate", "30",
         "-video_size", "2560x1440", "-i", bench_child::xvfb().display(), "-t",
         std::to_string(kSeconds), "-c:v", "rawvideo", "-f", "null", "-"});
    return {pid > 0 ? reap(pid) : -1.0, kSeconds * 30};
}

double median(std::vector<double> v) {
    std::ranges::sort(v);
    return v[v.size() / 2];
}

void capture_cpu(benchmark::State& state, bool moving) {
    bench_child::xvfb();
    const pid_t painter = start_painter(moving);
    std::this_thread::sleep_for(300ms);
    std::vector<double> ours, theirs, ratios, fps;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            const Run a = run_ours();
            const Run b = run_ffmpeg();
            if (a.cpu < 0 || b.cpu <= 0) {
                state.SkipWithError(a.cpu < 0 ? "our capture failed" : "ffmpeg failed");
                break;
            }
            ours.push_back(a.cpu / kSeconds);
            theirs.push_back(b.cpu / kSeconds);
            ratios.push_back(a.cpu / b.cpu);
            fps.push_back(a.pictures / kSeconds);
        }
    }
    kill(painter, SIGKILL);
    waitpid(painter, nullptr, 0);
    if (ours.empty())
        return;
    state.counters["ours_cpu_per_s"] = median(ours);
    state.counters["ffmpeg_cpu_per_s"] = median(theirs);
    state.counters["ratio"] = median(ratios);
    state.counters["ours_pictures_per_s"] = median(fps);
}

void BM_CaptureMoving2560x1440(benchmark::State& state) {
    capture_cpu(state, true);
}
void BM_CaptureStatic2560x1440(benchmark::State& state) {
    capture_cpu(state, false);
}

BENCHMARK(BM_CaptureMoving2560x1440)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CaptureStatic2560x1440)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
