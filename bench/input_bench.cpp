// The input tracker under steady pointer motion, on a private X server that
// this program starts: XTest moves the pointer every 4 ms (faster than the
// tracker polls) for 10 s (ORVELLE_INPUT_SECONDS=60 for a minute) while
// `xinput test-xi2 --root`, the tool a user would run to watch the same input,
// consumes the same motion. Reports the processor time of the tracker's two
// threads and of xinput as a share of one core, and their ratio.
//
// Also the memory of a one-hour log at the tracker's highest rate: a pointer
// sample every 8 ms tick, a click pair every 1.6 s, a key every 0.33 s and a
// caret every 56 ms while typing, held in the tracker's buffers and then as
// the `InputLog` that finish returns.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "input_shared.hpp"
#include "orvelle_capture/input.hpp"

// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
// clang-format on

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace input = orvelle_capture::input;

pid_t spawn(std::vector<std::string> argv, int out_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Processor seconds (user + system) from a /proc stat file.
double stat_seconds(const std::filesystem::path& stat) {
    std::ifstream in(stat);
    std::string text;
    std::getline(in, text);
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15)
            ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double tracker_seconds() {
    double s = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && (name == "orvelle-input" || name == "orvelle-keys"))
            s += stat_seconds(task.path() / "stat");
    }
    return s;
}

// A private X server for this program, started before any thread.
struct PrivateX {
    pid_t pid = -1;
    PrivateX() {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        const std::string fd = std::to_string(fds[1]);
        pid = spawn({"Xvfb", "-displayfd", fd, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
                    open("/dev/null", O_WRONLY));
        close(fds[1]);
        char buf[16] = {};
        const auto n = read(fds[0], buf, sizeof buf - 1);
        close(fds[0]);
        if (n > 0) {
            std::string display(":");
            display.append(buf, strcspn(buf, "\n"));
            setenv("DISPLAY", display.c_str(), 1);
        }
    }
    ~PrivateX() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

void BM_SteadyPointerMotion(benchmark::State& state) {
    const char* env = std::getenv("ORVELLE_INPUT_SECONDS");
    const auto seconds = std::chrono::seconds(env ? std::atoi(env) : 10);
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) {
        state.SkipWithError("no X server");
        return;
    }
    for (auto _ : state) {
        const int null = open("/dev/null", O_WRONLY);
        const pid_t anchor = spawn({"xinput", "test-xi2", "--root"}, null);
        close(null);
        std::this_thread::sleep_for(300ms);
        const auto start = std::chrono::steady_clock::now();
        auto tracker = input::InputTracker::start();
        std::this_thread::sleep_for(100ms);
        const double anchor_before = stat_seconds("/proc/" + std::to_string(anchor) + "/stat");
        const double tracker_before = tracker_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; std::chrono::steady_clock::now() - t0 < seconds; ++i) {
            const double a = i * 0.01;
            XTestFakeMotionEvent(d, 0, 960 + static_cast<int>(400 * std::cos(a)),
                                 540 + static_cast<int>(400 * std::sin(a)), 0);
            XFlush(d);
            std::this_thread::sleep_for(4ms);
        }
        XSync(d, False);
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double tracker_cpu = tracker_seconds() - tracker_before;
        std::this_thread::sleep_for(100ms);
        const double anchor_cpu =
            stat_seconds("/proc/" + std::to_string(anchor) + "/stat") - anchor_before;
        const auto log = std::move(tracker).finish(start, {0, 0, 1920, 1080});
        kill(anchor, SIGTERM);
        waitpid(anchor, nullptr, 0);
        state.counters["seconds"] = wall;
        state.counters["moves"] = static_cast<double>(log.moves.size());
        state.counters["tracker_cpu_pct"] = 100 * tracker_cpu / wall;
        state.counters["xinput_cpu_pct"] = 100 * anchor_cpu / wall;
        state.counters["tracker_per_xinput"] = anchor_cpu > 0 ? tracker_cpu / anchor_cpu : 0;
    }
    XCloseDisplay(d);
}
BENCHMARK(BM_SteadyPointerMotion)->Iterations(1)->Unit(benchmark::kSecond);

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_OneHourLogMemory(benchmark::State& state) {
    for (auto _ : state) {
        const double before = peak_rss_mib();
        const auto origin = std::chrono::steady_clock::now();
        input::Buffers b;
        constexpr int kTicks = 3600 * 125;  // one 8 ms tick each
        for (int i = 0; i < kTicks; ++i) {
            const auto t = origin + std::chrono::milliseconds(8 * i);
            b.samples.push_back({t, 100.0 + i % 1000, 200.0 + i % 700, 0});
            if (i % 200 == 0) {
                b.clicks.push_back({t, 1, 2, 0, true});
                b.clicks.push_back({t, 1, 2, 0, false});
            }
            if (i % 41 == 0)
                b.keys.push_back({i % 3 == 0 ? "A" : "", t, 0, 1});
            if (i % 7 == 0)
                b.carets.push_back({400, 300, 2, 18, t});
        }
        const double buffers_mib =
            static_cast<double>(b.samples.capacity() * sizeof(input::Sample) +
                                b.clicks.capacity() * sizeof(input::Click) +
                                b.keys.capacity() * sizeof(input::Key) +
                                b.carets.capacity() * sizeof(input::Caret)) /
            (1024.0 * 1024.0);
        const auto log = input::to_log(std::move(b), origin, {0, 0, 1920, 1080});
        benchmark::DoNotOptimize(log);
        const double log_mib = static_cast<double>(log.moves.capacity() * sizeof(log.moves[0]) +
                                                   log.clicks.capacity() * sizeof(log.clicks[0]) +
                                                   log.keys.capacity() * sizeof(log.keys[0]) +
                                                   log.carets.capacity() * sizeof(log.carets[0])) /
                               (1024.0 * 1024.0);
        state.counters["moves"] = static_cast<double>(log.moves.size());
        state.counters["buffers_MiB"] = buffers_mib;
        state.counters["log_MiB"] = log_mib;
        state.counters["peak_rss_growth_MiB"] = peak_rss_mib() - before;
    }
}
BENCHMARK(BM_OneHourLogMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    PrivateX x;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
