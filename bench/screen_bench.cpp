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
//
// With our own windows: under a compositing manager (xcompmgr), the capture
// process shows what a recording shows of the program (a 340 x 60 bar, a
// 52 x 22 badge and a 2-pixel outline around the screen) and rebuilds those
// parts from what lies beneath them every picture; measured against the
// same capture without those windows and against ffmpeg in the same run.
// Here each side's CPU includes the X server's, which does the reading of
// pictures and windows for it.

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

// Windows of the calling process where a recording shows the program's: the
// bar near the bottom, the REC badge and an outline of 2 pixels around the
// screen (four strips), above every other window.
void show_own_windows(xcb_connection_t* c) {
    const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const int w = s->width_in_pixels, h = s->height_in_pixels;
    const int parts[][4] = {{(w - 340) / 2, h - 150, 340, 60},
                            {0, 4, 52, 22},
                            {0, 0, w, 2},
                            {0, h - 2, w, 2},
                            {0, 0, 2, h},
                            {w - 2, 0, 2, h}};
    for (const auto& r : parts) {
        const xcb_window_t win = xcb_generate_id(c);
        const std::uint32_t values[] = {0x0b101a, 1};
        xcb_create_window(c, std::uint8_t{XCB_COPY_FROM_PARENT}, win, s->root, std::int16_t(r[0]),
                          std::int16_t(r[1]), std::uint16_t(r[2]), std::uint16_t(r[3]), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c, win);
    }
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

// Our display capture at 30 fps for kSeconds in a child process; with
// `own_windows` the child shows windows of its own that the capture rebuilds.
// With `with_server`, the X server's CPU over the run is added.
Run run_ours(bool own_windows = false, bool with_server = false) {
    const double server_before =
        with_server ? bench_child::cpu_so_far(bench_child::xvfb().pid()) : 0;
    int fds[2];
    if (pipe(fds) != 0)
        std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        xcb_connection_t* own = own_windows ? xcb_connect(nullptr, nullptr) : nullptr;
        if (own)
            show_own_windows(own);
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
        if (own)
            xcb_disconnect(own);
        if (write(fds[1], &pictures, sizeof pictures) != sizeof pictures)
            _exit(1);
        _exit(0);
    }
    close(fds[1]);
    std::uint64_t pictures = 0;
    if (read(fds[0], &pictures, sizeof pictures) != sizeof pictures)
        pictures = 0;
    close(fds[0]);
    Run run{reap(pid), double(pictures)};
    if (with_server && run.cpu >= 0)
        run.cpu += bench_child::cpu_so_far(bench_child::xvfb().pid()) - server_before;
    return run;
}

Run run_ffmpeg(bool with_server = false) {
    const double server_before =
        with_server ? bench_child::cpu_so_far(bench_child::xvfb().pid()) : 0;
    const pid_t pid = bench_child::spawn(
        {"ffmpeg", "-nostdin", "-loglevel", "fatal", "-f", "x11grab", "-framerate", "30",
         "-video_size", "2560x1440", "-i", bench_child::xvfb().display(), "-t",
         std::to_string(kSeconds), "-c:v", "rawvideo", "-f", "null", "-"});
    Run run{pid > 0 ? reap(pid) : -1.0, kSeconds * 30};
    if (with_server && run.cpu >= 0)
        run.cpu += bench_child::cpu_so_far(bench_child::xvfb().pid()) - server_before;
    return run;
}

// xcompmgr, returned once it owns the compositing selection (-1 when it
// did not start).
pid_t start_compositor() {
    const pid_t pid = bench_child::spawn({"xcompmgr"});
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const char name[] = "_NET_WM_CM_S0";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
    bool owned = false;
    for (int i = 0; i < 200 && atom && pid > 0 && !owned; ++i) {
        auto* r = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
        owned = r && r->owner != XCB_WINDOW_NONE;
        std::free(r);
        if (!owned)
            std::this_thread::sleep_for(50ms);
    }
    std::free(atom);
    xcb_disconnect(c);
    return owned ? pid : -1;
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

// Moving content under xcompmgr: our capture with its own windows to rebuild
// (the recording with the bar showing), the same without them, and ffmpeg.
void BM_CaptureMovingOwnWindowsComposited2560x1440(benchmark::State& state) {
    bench_child::xvfb();
    const pid_t compositor = start_compositor();
    if (compositor < 0) {
        state.SkipWithError("xcompmgr did not start");
        return;
    }
    const pid_t painter = start_painter(true);
    std::this_thread::sleep_for(300ms);
    std::vector<double> rebuilt, plain, theirs, over_plain, over_ffmpeg, fps;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            const Run a = run_ours(true, true);
            const Run b = run_ours(false, true);
            const Run c = run_ffmpeg(true);
            if (a.cpu < 0 || b.cpu <= 0 || c.cpu <= 0) {
                state.SkipWithError(c.cpu <= 0 ? "ffmpeg failed" : "our capture failed");
                break;
            }
            rebuilt.push_back(a.cpu / kSeconds);
            plain.push_back(b.cpu / kSeconds);
            theirs.push_back(c.cpu / kSeconds);
            over_plain.push_back(a.cpu / b.cpu);
            over_ffmpeg.push_back(a.cpu / c.cpu);
            fps.push_back(a.pictures / kSeconds);
        }
    }
    kill(painter, SIGKILL);
    waitpid(painter, nullptr, 0);
    kill(compositor, SIGTERM);
    waitpid(compositor, nullptr, 0);
    if (rebuilt.empty())
        return;
    state.counters["rebuilt_cpu_per_s"] = median(rebuilt);
    state.counters["plain_cpu_per_s"] = median(plain);
    state.counters["ffmpeg_cpu_per_s"] = median(theirs);
    state.counters["rebuilt_over_plain"] = median(over_plain);
    state.counters["ratio"] = median(over_ffmpeg);
    state.counters["rebuilt_pictures_per_s"] = median(fps);
}

BENCHMARK(BM_CaptureMoving2560x1440)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CaptureMovingOwnWindowsComposited2560x1440)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_CaptureStatic2560x1440)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
