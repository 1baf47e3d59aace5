// The area picker and the recording frame under Xvfb (llvmpipe), each next to
// its anchor in the same run: a bare clear-and-swap of a transparent window
// of the same size (what any overlay costs at least).
//
// (a) One pointer move of a drag on the picker over 1920 x 1080: the drag's
//     new corner, the picker's frame, its swap.
// (b) One frame of the "rec" frame around a 1280 x 720 area of a 1920 x 1080
//     display.
// (c) The live previews driving the GUI loop for 3 s: a 30 fps camera in Idle
//     (frames per second, at most the camera's 30, the anchor), the same with
//     an editor open (none caused), and a microphone sending 100 blocks a
//     second (at most 25 frames per second).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "child_process.hpp"
#include "orvelle_engine/recording.hpp"
#include "orvelle_recorder/area.hpp"
#include "orvelle_recorder/live.hpp"
#include "orvelle_ui/window_host.hpp"

namespace {

using namespace orvelle::recorder;
using namespace orvelle_ui;

const orvelle_capture::DisplayInfo display{"Main Display", 0, 0, 1920, 1080, 1, true};

void need_display() {
    if (!std::getenv("DISPLAY"))
        bench_child::xvfb();
}

void BM_PickerPointerMove(benchmark::State& state) {
    need_display();
    auto host = WindowHost::start().value();
    Picker picker(display, std::nullopt);
    picker.pointer(true, true, false, {200, 150});
    float x = 400;
    for (auto _ : state) {
        x = x > 1800 ? 400 : x + 7;
        picker.pointer(false, true, false, {x, x * 0.5f});
        host->begin_frame();
        benchmark::DoNotOptimize(picker.show(*host));
        host->end_frame();
    }
}
BENCHMARK(BM_PickerPointerMove)->Unit(benchmark::kMillisecond);

void BM_RecFrame(benchmark::State& state) {
    need_display();
    auto host = WindowHost::start().value();
    const std::vector<orvelle_capture::DisplayInfo> displays{display};
    for (auto _ : state) {
        host->begin_frame();
        draw_frame(*host, {320, 180, 1280, 720}, "rec", displays);
        host->end_frame();
    }
}
BENCHMARK(BM_RecFrame)->Unit(benchmark::kMillisecond);

double process_cpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A 3 s recording of a 1280 x 720 area, with the "rec" frame drawn by the GUI
// loop at its own pace (a frame every 60 ms) or without any GUI: GUI ms per
// frame and frames per second, the process's CPU seconds per second, and the
// frames the recording wrote against the 90 due.
void rec_while_recording(benchmark::State& state, bool with_frame) {
    need_display();
    auto host = WindowHost::start().value();
    const std::vector<orvelle_capture::DisplayInfo> displays{display};
    const orvelle_capture::PointRect area{320, 180, 1280, 720};
    for (auto _ : state) {
        const auto dir = std::filesystem::temp_directory_path() / "orvelle-area-bench";
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        orvelle_engine::recorder::RecordOptions options;
        options.package = dir;
        options.target = orvelle_capture::CaptureTarget::region(std::nullopt, area);
        options.fps = 30;
        auto recording = orvelle_engine::recorder::Recording::start(options);
        if (!recording) {
            state.SkipWithError(recording.error().text.c_str());
            return;
        }
        const double cpu0 = process_cpu();
        const auto t0 = std::chrono::steady_clock::now(), end = t0 + std::chrono::seconds(3);
        int frames = 0;
        std::chrono::duration<double, std::milli> drawing{0};
        host->repaint_handle().request_at(end);
        while (std::chrono::steady_clock::now() < end) {
            if (!with_frame) {
                std::this_thread::sleep_until(end);
                break;
            }
            host->wait();
            const auto f0 = std::chrono::steady_clock::now();
            host->begin_frame();
            draw_frame(*host, area, "rec", displays);
            host->end_frame();
            drawing += std::chrono::steady_clock::now() - f0;
            ++frames;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = process_cpu() - cpu0;
        auto finished = std::move(*recording).stop();
        state.counters["gui_ms_per_frame"] = frames ? drawing.count() / frames : 0;
        state.counters["gui_fps"] = frames / seconds;
        state.counters["cpu_s_per_s"] = cpu / seconds;
        state.counters["frames_written"] = finished ? static_cast<double>(finished->frames) : -1;
        std::filesystem::remove_all(dir);
    }
}
void BM_RecordingWithRecFrame(benchmark::State& s) {
    rec_while_recording(s, true);
}
void BM_RecordingAlone(benchmark::State& s) {
    rec_while_recording(s, false);
}
BENCHMARK(BM_RecordingWithRecFrame)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_RecordingAlone)->Iterations(1)->Unit(benchmark::kSecond);

// The anchor: a transparent 1920 x 1080 window cleared and swapped.
void BM_ClearAndSwap(benchmark::State& state) {
    need_display();
    auto host = WindowHost::start().value();
    WindowSpec spec{.title = "anchor",
                    .size = {1920, 1080},
                    .position = ImVec2{0, 0},
                    .decorated = false,
                    .transparent = true,
                    .floating = true,
                    .resizable = false};
    spec.clear_color = {0, 0, 0, 0};
    for (auto _ : state) {
        host->begin_frame();
        host->show(7, spec, [](Frame&) {});
        host->end_frame();
    }
}
BENCHMARK(BM_ClearAndSwap)->Unit(benchmark::kMillisecond);

// A device that delivers on its own thread until stopped.
class Ticker final : public LiveSource {
  public:
    template <typename F>
    Ticker(std::chrono::milliseconds every, F tick)
        : thread_([this, every, tick = std::move(tick)]() mutable {
              while (!quit_.load()) {
                  tick();
                  std::this_thread::sleep_for(every);
              }
          }) {}
    ~Ticker() override { stop(); }
    void stop() override {
        quit_.store(true);
        if (thread_.joinable())
            thread_.join();
    }

  private:
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

class BenchClock final : public Clock {
  public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    std::int64_t unix_seconds() const override { return 0; }
};

// Frames the GUI loop draws in 3 s with the live previews of `settings`.
void live_loop(benchmark::State& state, bool camera, bool microphone, bool editor_open) {
    need_display();
    auto host = WindowHost::start().value();
    LiveStarters starters;
    starters.camera = [](const std::optional<std::string>&, std::uint8_t,
                         orvelle_capture::camera::OnFrame on_frame)
        -> std::expected<std::unique_ptr<LiveSource>, std::string> {
        return std::make_unique<Ticker>(std::chrono::milliseconds(33), [on_frame] {
            on_frame({std::vector<std::uint8_t>(64 * 48 * 3, 90), 64, 48, {}});
        });
    };
    starters.audio = [](const orvelle_audio::capture::CaptureConfig&,
                        orvelle_audio::capture::BlockSender sender)
        -> std::expected<std::unique_ptr<LiveSource>, std::string> {
        return std::make_unique<Ticker>(std::chrono::milliseconds(10), [sender] {
            (void)sender.send({std::vector<float>(480, 0.3f), 0, 48000, 1, {}});
        });
    };
    Live live(std::make_shared<orvelle_capture::camera::CameraHub>(), host->repaint_handle(),
              {[&](const Image& i) { return host->upload_texture(i); },
               [&](ImTextureID t) { host->delete_texture(t); }},
              starters, std::make_shared<BenchClock>());
    orvelle::prefs::Prefs settings;
    settings.camera = camera;
    settings.microphone = microphone;
    settings.system_audio = false;
    const WindowSpec bar{.title = "bar",
                         .size = {400, 76},
                         .position = ImVec2{20, 20},
                         .decorated = false,
                         .floating = true,
                         .resizable = false};
    auto frame = [&] {
        live.sync(settings, RecState::Idle, editor_open, 0);
        host->begin_frame();
        if (!editor_open)
            host->show(1, bar, [&](Frame&) {
                if (auto t = live.camera_texture())
                    ImGui::GetBackgroundDrawList()->AddImage(*t, {4, 4}, {72, 72});
            });
        host->end_frame();
    };
    // Let the devices start and the window settle.
    const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < settle) {
        host->repaint_handle().request_after(std::chrono::milliseconds(20));
        host->wait();
        frame();
    }
    for (auto _ : state) {
        int wakes = 0;  // frames the GUI loop ran, drawn window or not
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        host->repaint_handle().request_at(end);
        while (std::chrono::steady_clock::now() < end) {
            host->wait();
            ++wakes;
            frame();
        }
        // The last wake is the end of the measurement.
        state.counters["gui_fps"] = static_cast<double>(wakes - 1) / 3.0;
    }
}
void BM_LiveCamera30(benchmark::State& s) {
    live_loop(s, true, false, false);
}
void BM_LiveCamera30EditorOpen(benchmark::State& s) {
    live_loop(s, true, false, true);
}
void BM_LiveMicMeter(benchmark::State& s) {
    live_loop(s, false, true, false);
}
BENCHMARK(BM_LiveCamera30)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LiveCamera30EditorOpen)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LiveMicMeter)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
