// The program's shell under Xvfb (llvmpipe), each next to its anchor in the
// same run:
//   (1) start to the first frame of the bar (host, settings, hot key,
//       recorder, live previews, the first frame) next to a GLFW window with
//       one empty ImGui frame (GLFW, context, ImGui's own GLFW and OpenGL3
//       backends);
//   (2) 60 s idle with the live previews off: frames drawn and CPU, next to
//       that GLFW window waiting 60 s in glfwWaitEvents;
//   (3) Stop to the editor window mapped, next to the engine's
//       `Recording::stop` of the same recording (timed around the call);
//   (4) 30 s of the idle bar as users start it (default settings, the live
//       previews on: the system-sound meter in silence where a sound server
//       runs), and (5) 30 s of an idle editor window over a fresh recording
//       with the bar hidden: frames drawn and CPU, each next to the GLFW
//       window waiting 30 s in the same run, with their ratio.
// System sound is off in (3) and (5), so no sound server is needed there.

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <benchmark/benchmark.h>
#include <imgui.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "child_process.hpp"
#include "orvelle_app/app.hpp"
#include "orvelle_app/editor_port.hpp"
#include "orvelle_recorder/engine_port.hpp"
#include "orvelle_ui/window_host.hpp"
#include "side_by_side.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6 +
           double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) / 1e6;
}

void need_display() {
    if (!std::getenv("DISPLAY"))
        bench_child::xvfb();
}

// A fresh HOME for the program's settings and recordings, live previews off.
fs::path fresh_home() {
    static int n = 0;
    const fs::path home =
        fs::temp_directory_path() /
        ("orvelle-shell-bench-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(home);
    fs::create_directories(home);
    ::setenv("ORVELLE_NO_LIVE", "1", 1);
    return home;
}

orvelle::shell::AppServices services(const fs::path& home) {
    auto s = orvelle::shell::system_services();
    s.env.home = home.native();
    s.env.xdg_data_home.reset();
    s.env.recordings_override.reset();
    s.env.cwd = home;
    s.hooks = {};
    return s;
}

// The anchor: GLFW, a 1260 x 76 window, ImGui with its stock backends.
struct GlfwImGui {
    GLFWwindow* window = nullptr;
    ImGuiContext* ctx = nullptr;
    GlfwImGui() {
        glfwInit();
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
        glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
        window = glfwCreateWindow(1260, 76, "anchor", nullptr, nullptr);
        glfwMakeContextCurrent(window);
        glfwSwapInterval(0);
        ctx = ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;
        ImGui_ImplGlfw_InitForOpenGL(window, true);
        ImGui_ImplOpenGL3_Init("#version 330 core");
    }
    void frame() {
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        ImGui::Render();
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window);
    }
    ~GlfwImGui() {
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext(ctx);
        glfwDestroyWindow(window);
        glfwTerminate();
    }
};

// The anchor waiting `span` in glfwWaitEvents after one frame: the frames it
// drew and its CPU share in percent.
std::pair<int, double> idle_anchor(std::chrono::seconds span) {
    GlfwImGui anchor;
    anchor.frame();
    const double cpu = cpu_seconds();
    const auto end = Clock::now() + span;
    int frames = 0;
    while (Clock::now() < end) {
        glfwWaitEventsTimeout(std::chrono::duration<double>(end - Clock::now()).count());
        if (Clock::now() < end) {
            anchor.frame();
            ++frames;
        }
    }
    return {frames, (cpu_seconds() - cpu) / double(span.count()) * 100};
}

// (1) ours
void BM_StartToBarFrame(benchmark::State& state) {
    need_display();
    for (auto _ : state) {
        const fs::path home = fresh_home();
        {
            auto host = orvelle_ui::WindowHost::start().value();
            orvelle::shell::App app(*host, services(home));
            host->wait();
            host->begin_frame();
            app.frame();
            host->end_frame();
            state.PauseTiming();
        }
        fs::remove_all(home);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartToBarFrame)->Unit(benchmark::kMillisecond)->Iterations(5);

// (1) anchor
void BM_StartToEmptyImGuiFrame(benchmark::State& state) {
    need_display();
    for (auto _ : state) {
        auto anchor = std::make_unique<GlfwImGui>();
        anchor->frame();
        state.PauseTiming();
        anchor.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartToEmptyImGuiFrame)->Unit(benchmark::kMillisecond)->Iterations(5);

// (2) ours: the bar settled, then 60 s with nothing happening.
void BM_Idle60s(benchmark::State& state) {
    need_display();
    const fs::path home = fresh_home();
    auto host = orvelle_ui::WindowHost::start().value();
    orvelle::shell::App app(*host, services(home));
    const auto repaint = host->repaint_handle();
    auto pump_until = [&](Clock::time_point end) {
        while (Clock::now() < end) {
            repaint.request_at(end);  // wakes the loop at the end at the latest
            host->wait();
            if (Clock::now() >= end)
                break;
            host->begin_frame();
            app.frame();
            host->end_frame();
        }
    };
    pump_until(Clock::now() + 6s);  // the listings, the first probes, settling
    for (auto _ : state) {
        const auto drawn = host->frames_drawn();
        const double cpu = cpu_seconds();
        pump_until(Clock::now() + 60s);
        state.counters["frames"] = double(host->frames_drawn() - drawn);
        state.counters["cpu_pct"] = (cpu_seconds() - cpu) / 60 * 100;
    }
    fs::remove_all(home);
}
BENCHMARK(BM_Idle60s)->Unit(benchmark::kSecond)->Iterations(1);

// (2) anchor
void BM_IdleEmptyImGui60s(benchmark::State& state) {
    need_display();
    for (auto _ : state) {
        const auto [frames, cpu_pct] = idle_anchor(60s);
        state.counters["frames"] = frames;
        state.counters["cpu_pct"] = cpu_pct;
    }
}
BENCHMARK(BM_IdleEmptyImGui60s)->Unit(benchmark::kSecond)->Iterations(1);

// Runs the program's frames until `end` (woken at `end` at the latest).
void pump_app(orvelle_ui::WindowHost& host, orvelle::shell::App& app, Clock::time_point end) {
    const auto repaint = host.repaint_handle();
    while (Clock::now() < end) {
        repaint.request_at(end);
        host.wait();
        if (Clock::now() >= end)
            break;
        host.begin_frame();
        app.frame();
        host.end_frame();
    }
}

// Frames drawn and CPU share of 30 s of `app`.
std::pair<double, double> idle_30s(orvelle_ui::WindowHost& host, orvelle::shell::App& app) {
    const auto drawn = host.frames_drawn();
    const double cpu = cpu_seconds();
    pump_app(host, app, Clock::now() + 30s);
    return {double(host.frames_drawn() - drawn), (cpu_seconds() - cpu) / 30 * 100};
}

// Ours beside the anchor, which runs once the program's host is gone (GLFW
// is one per process).
void report_side_by_side(benchmark::State& state, std::pair<double, double> ours) {
    const auto [anchor_frames, anchor_cpu_pct] = idle_anchor(30s);
    state.counters["frames"] = ours.first;
    state.counters["cpu_pct"] = ours.second;
    state.counters["anchor_frames"] = anchor_frames;
    state.counters["anchor_cpu_pct"] = anchor_cpu_pct;
    state.counters["cpu_ratio"] = anchor_cpu_pct > 0 ? ours.second / anchor_cpu_pct : 0;
    state.counters["load"] = load_average();
}

// (4) The idle bar with the default settings and the live previews on.
void BM_IdleBarDefaults30sVsGlfw(benchmark::State& state) {
    need_display();
    const fs::path home = fresh_home();
    ::unsetenv("ORVELLE_NO_LIVE");
    for (auto _ : state) {
        std::pair<double, double> ours;
        {
            auto host = orvelle_ui::WindowHost::start().value();
            orvelle::shell::App app(*host, services(home));
            pump_app(*host, app, Clock::now() + 6s);  // listings, probes, meters settle
            ours = idle_30s(*host, app);
        }
        report_side_by_side(state, ours);
    }
    ::setenv("ORVELLE_NO_LIVE", "1", 1);
    fs::remove_all(home);
}
BENCHMARK(BM_IdleBarDefaults30sVsGlfw)->Unit(benchmark::kSecond)->Iterations(1);

// Recordings without sound (no sound server needed), at most 1280 wide.
void silent_720p(orvelle::shell::App& app) {
    app.prefs().update([](auto& p) {
        p.system_audio = false;
        p.microphone = false;
        p.max_long_side = 1280;
    });
}

// Starts a recording through the frame logic and lets it run 2 s; the
// toast (or a word) when it did not start.
template <typename FramesUntil>
std::optional<std::string> record_2s(orvelle::shell::App& app, FramesUntil frames_until) {
    using orvelle::recorder::RecState;
    frames_until([&] { return app.recorder().sources.has_value(); });
    app.core().start_capture();
    if (!frames_until([&] { return app.recorder().state == RecState::Recording; }))
        return app.recorder().toast.value_or("no recording");
    const auto until = Clock::now() + 2s;
    frames_until([&] { return Clock::now() >= until; });
    return std::nullopt;
}

// The engine with its stop timed.
class TimedEngine final : public orvelle::recorder::Engine {
  public:
    std::expected<std::unique_ptr<orvelle::recorder::Running>, std::string> start(
        orvelle::recorder::RecordOptions options) override {
        auto running = inner_->start(std::move(options));
        if (!running)
            return running;
        return std::make_unique<Timed>(std::move(*running), stop_ns);
    }
    std::atomic<std::int64_t> stop_ns{0};

  private:
    class Timed final : public orvelle::recorder::Running {
      public:
        Timed(std::unique_ptr<Running> inner, std::atomic<std::int64_t>& ns)
            : inner_(std::move(inner)), ns_(ns) {}
        const fs::path& folder() const override { return inner_->folder(); }
        std::shared_ptr<orvelle::recorder::LiveStats> stats() const override {
            return inner_->stats();
        }
        std::expected<orvelle::recorder::Finished, std::string> stop() override {
            const auto t0 = Clock::now();
            auto done = inner_->stop();
            ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
            return done;
        }

      private:
        std::unique_ptr<Running> inner_;
        std::atomic<std::int64_t>& ns_;
    };
    std::shared_ptr<Engine> inner_ = orvelle::recorder::system_engine();
};

// (3) Stop to the editor window mapped; the counter holds the engine's stop alone.
void BM_StopToEditorMapped(benchmark::State& state) {
    need_display();
    const fs::path home = fresh_home();
    auto host = orvelle_ui::WindowHost::start().value();
    auto s = services(home);
    auto engine = std::make_shared<TimedEngine>();
    s.recorder.engine = engine;
    s.hot_key = false;
    orvelle::shell::App app(*host, std::move(s));
    silent_720p(app);
    const auto repaint = host->repaint_handle();
    auto frame = [&] {
        repaint.request_after(5ms);
        host->wait();
        host->begin_frame();
        app.frame();
        host->end_frame();
    };
    auto frames_until = [&](auto done) {
        const auto end = Clock::now() + 30s;
        while (!done() && Clock::now() < end)
            frame();
        return done();
    };
    double total_ms = 0, stop_ms = 0;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        app.core().editors.clear();
        if (const auto failed = record_2s(app, frames_until)) {
            state.SkipWithError(failed->c_str());
            break;
        }
        state.ResumeTiming();
        const auto t0 = Clock::now();
        app.core().handle_action({orvelle::recorder::Action::Stop{}});
        frames_until([&] { return !app.core().editors.empty(); });
        const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        total_ms += ms;
        stop_ms += double(engine->stop_ns.load()) / 1e6;
        ++n;
    }
    if (n) {
        state.counters["stop_to_editor_ms"] = total_ms / n;
        state.counters["recording_stop_ms"] = stop_ms / n;
        state.counters["extra_ms"] = (total_ms - stop_ms) / n;
    }
    app.core().editors.clear();
    fs::remove_all(home);
}
BENCHMARK(BM_StopToEditorMapped)->Unit(benchmark::kMillisecond)->Iterations(3);

// (5) An editor window over a fresh 2 s recording, idle, the bar hidden.
void BM_IdleEditor30sVsGlfw(benchmark::State& state) {
    need_display();
    const fs::path home = fresh_home();
    for (auto _ : state) {
        std::pair<double, double> ours;
        {
            auto host = orvelle_ui::WindowHost::start().value();
            auto s = services(home);
            s.hot_key = false;
            orvelle::shell::App app(*host, std::move(s));
            silent_720p(app);
            auto frames_until = [&](auto done) {
                const auto end = Clock::now() + 30s;
                while (!done() && Clock::now() < end)
                    pump_app(*host, app, Clock::now() + 5ms);
                return done();
            };
            if (const auto failed = record_2s(app, frames_until)) {
                state.SkipWithError(failed->c_str());
                return;
            }
            app.core().handle_action({orvelle::recorder::Action::Stop{}});
            if (!frames_until([&] { return !app.core().editors.empty(); })) {
                state.SkipWithError("no editor");
                return;
            }
            pump_app(*host, app, Clock::now() + 6s);  // the first preview frames, settling
            ours = idle_30s(*host, app);
            app.core().editors.clear();
        }
        report_side_by_side(state, ours);
    }
    fs::remove_all(home);
}
BENCHMARK(BM_IdleEditor30sVsGlfw)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
