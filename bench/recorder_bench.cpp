// The recorder's costs on the GUI thread and through the controller thread.
//
// BM_Refresh: `Recorder::refresh` once per idle frame with 50 windows listed,
// with no listing due (/0) and with a listing due every frame (/1: a probe
// thread is started and the previous probe's result taken). Target: under
// 0.2 ms.
//
// BM_StartStop: a recording of the X display in DISPLAY (1280 x 720 at most,
// 30 fps, no sound) started and stopped through the controller (/1: from
// `Controller::start` to `Evt::Started`, from `Controller::stop` to
// `Evt::Stopped`) next to its anchor, `Recording::start` and `stop` called
// directly (/0), in the same run. Target: the controller adds at most 5 ms.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "fakes.hpp"
#include "orvelle_desktop/fake_desktop.hpp"

namespace {

using namespace orvelle_recorder_testing;
using namespace std::chrono_literals;

orvelle_capture::Sources fifty_windows() {
    auto s = two_displays();
    s.windows.clear();
    for (std::uint32_t i = 0; i < 50; ++i)
        s.windows.push_back(
            {"Window " + std::to_string(i), "app", 10.0 * i, 20, 800, 600, 0x400000 + i});
    return s;
}

struct Home {
    fs::path root;
    orvelle::paths::Environment env;
    explicit Home(std::string base = "/tmp") {
        std::string pattern = base + "/orvelle-rec-bench-XXXXXX";
        root = ::mkdtemp(pattern.data());
        env.home = root.native();
        env.cwd = root;
    }
    ~Home() { fs::remove_all(root); }
};

void BM_Refresh(benchmark::State& state) {
    const bool due = state.range(0) == 1;
    Home home;
    orvelle::prefs::PrefsStore store(home.env);
    auto listings = std::make_shared<FakeListings>();
    listings->set_sources(fifty_windows());
    auto clock = std::make_shared<FakeClock>();
    auto probes = std::make_shared<std::atomic<int>>(0);  // results sent
    Recorder recorder(RecorderServices{std::make_shared<FakeEngine>(), listings,
                                       std::make_shared<orvelle::desktop::FakePermissions>(),
                                       std::make_shared<orvelle::desktop::FakeOpener>(),
                                       std::make_shared<orvelle::desktop::FakeFolderDialog>(),
                                       clock, [probes] { ++*probes; }},
                      store);
    while (!recorder.sources) {  // the first listing
        recorder.refresh(store);
        std::this_thread::yield();
    }
    for (auto _ : state) {
        if (due) {
            // The last probe's result is queued (off the clock): this frame
            // takes it, applies 50 windows and starts the next probe thread.
            state.PauseTiming();
            while (probes->load() < listings->source_calls.load())
                std::this_thread::yield();
            clock->advance(4s);
            state.ResumeTiming();
        }
        recorder.refresh(store);
    }
    state.SetLabel(due ? "listing due" : "nothing due");
}
BENCHMARK(BM_Refresh)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Waits for the controller's events.
struct Events {
    std::mutex mutex;
    std::condition_variable cv;
    int wakes = 0;  // guarded by mutex
};

void BM_StartStop(benchmark::State& state) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("needs an X display in DISPLAY");
        return;
    }
    const bool through_controller = state.range(0) == 1;
    Home home;
    auto options = [&] {
        auto package = orvelle_engine::package::Package::create_in(home.root, "bench");
        RecordOptions o;
        o.package = package->path();
        o.max_size = 1280;
        o.fps = 30;
        return o;
    };
    auto events = std::make_shared<Events>();
    auto controller = Controller::spawn(system_engine(), [events] {
        {
            std::lock_guard lock(events->mutex);
            ++events->wakes;
        }
        events->cv.notify_all();
    });
    auto next_event = [&] {
        for (;;) {
            if (auto e = controller.try_event())
                return std::move(*e);
            std::unique_lock lock(events->mutex);
            const int seen = events->wakes;
            events->cv.wait_for(lock, 100ms, [&] { return events->wakes != seen; });
        }
    };
    double start_ms = 0, stop_ms = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point t1, t2;
        if (through_controller) {
            controller.start(options());
            auto started = next_event();
            t1 = std::chrono::steady_clock::now();
            if (!std::holds_alternative<Evt::Started>(started.what)) {
                state.SkipWithError("the recording did not start");
                return;
            }
            controller.stop();
            auto stopped = next_event();
            t2 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(stopped);
        } else {
            auto recording = orvelle_engine::recorder::Recording::start(options());
            t1 = std::chrono::steady_clock::now();
            if (!recording) {
                state.SkipWithError(recording.error().text.c_str());
                return;
            }
            auto finished = std::move(*recording).stop();
            t2 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(finished);
        }
        start_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
        stop_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
    }
    state.counters["start_ms"] = start_ms / static_cast<double>(state.iterations());
    state.counters["stop_ms"] = stop_ms / static_cast<double>(state.iterations());
    state.SetLabel(through_controller ? "controller" : "direct (anchor)");
}
BENCHMARK(BM_StartStop)
    ->Arg(0)
    ->Arg(1)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The controller's own cost, without the screen's noise: the same scripted
// engine (which writes a small "project.json" on stop) called directly (/0)
// and through the controller (/1).
void BM_ControllerOverhead(benchmark::State& state) {
    const bool through_controller = state.range(0) == 1;
    Home home("/dev/shm");  // the fake's project write costs no fsync wait there
    auto engine = std::make_shared<FakeEngine>();
    auto events = std::make_shared<Events>();
    auto controller = Controller::spawn(engine, [events] {
        {
            std::lock_guard lock(events->mutex);
            ++events->wakes;
        }
        events->cv.notify_all();
    });
    RecordOptions options;
    options.package = home.root;
    int seen = 0;
    auto next_event = [&] {
        std::unique_lock lock(events->mutex);
        events->cv.wait(lock, [&] { return events->wakes != seen; });
        seen = events->wakes;
        lock.unlock();
        return *controller.try_event();
    };
    for (auto _ : state) {
        if (through_controller) {
            controller.start(options);
            benchmark::DoNotOptimize(next_event());
            controller.stop();
            benchmark::DoNotOptimize(next_event());
        } else {
            auto running = engine->start(options);
            benchmark::DoNotOptimize((*running)->stop());
        }
    }
    state.SetLabel(through_controller ? "controller" : "direct (anchor)");
}
BENCHMARK(BM_ControllerOverhead)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
