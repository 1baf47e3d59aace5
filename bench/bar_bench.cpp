// The recorder bar in the headless harness (CPU of the GUI thread, no GL):
// one frame of the idle bar (1260 x 76) and of the bar with the quality menu
// open (1260 x 406), each next to `ImGui::ShowDemoWindow` in a window of the
// same size; a recording-state frame (bar and meters); and building the
// Projects menu over 200 packages next to `list_packages` plus 8
// `load_project` calls alone.
//
// The same frames also in a real host window under Xvfb (llvmpipe; a private
// Xvfb is started when DISPLAY is unset), and the recording state run for
// 10 s on the host's repaint requests: frames drawn and CPU used.
//
// Anchors: ImGui's demo window (what a stock ImGui program draws) and the
// engine's package listing and project reads (the work the menu cannot avoid).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <fstream>

#include "child_process.hpp"
#include "fakes.hpp"
#include "orvelle_desktop/fake_desktop.hpp"
#include "orvelle_recorder/bar.hpp"
#include "orvelle_ui/window_host.hpp"
#include "orvelle_ui_testing/harness.hpp"

namespace {

using namespace orvelle_recorder_testing;
using orvelle_ui::Rect;

// A recorder on fakes with its settings in a fresh folder.
struct Rig {
    Rig() {
        char pattern[] = "/tmp/orvelle-bar-bench-XXXXXX";
        root = ::mkdtemp(pattern);
        env.home = root.native();
        env.cwd = root;
        store.emplace(env);
        listings->set_sources(two_displays());
        RecorderServices services{std::make_shared<FakeEngine>(),
                                  listings,
                                  std::make_shared<orvelle::desktop::FakePermissions>(),
                                  std::make_shared<orvelle::desktop::FakeOpener>(),
                                  std::make_shared<orvelle::desktop::FakeFolderDialog>(),
                                  clock,
                                  {}};
        recorder.emplace(std::move(services), *store);
        recorder->sources = two_displays();
        recorder->display = 22;
    }
    ~Rig() {
        recorder.reset();
        store.reset();
        fs::remove_all(root);
    }
    void show(const orvelle_ui::theme::FontSet& fonts, ImVec2 size,
              std::function<void(std::chrono::nanoseconds)> repaint = {}) {
        orvelle_ui::DrawListPainter p(*ImGui::GetWindowDrawList(), fonts);
        orvelle::recorder::BarFrame f{p, *store, Rect{{0, 0}, size}, {}, std::move(repaint)};
        benchmark::DoNotOptimize(recorder->show(f));
    }
    fs::path root;
    orvelle::paths::Environment env;
    std::shared_ptr<FakeListings> listings = std::make_shared<FakeListings>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::optional<orvelle::prefs::PrefsStore> store;
    std::optional<Recorder> recorder;
};

void bar_frames(benchmark::State& state, ImVec2 size, const std::function<void(Rig&)>& setup) {
    Rig rig;
    setup(rig);
    orvelle_ui_testing::Harness h(size);
    h.move({600, size.y - 30});
    for (auto _ : state) {
        h.frame([&] { rig.show(h.fonts(), size); });
    }
}

void demo_frames(benchmark::State& state, ImVec2 size) {
    orvelle_ui_testing::Harness h(size);
    h.move({600, size.y - 30});
    for (auto _ : state) {
        h.frame([&] {
            ImGui::SetNextWindowPos({0, 0});
            ImGui::SetNextWindowSize(size);
            ImGui::ShowDemoWindow();
        });
    }
}

void BM_IdleBar(benchmark::State& state) {
    bar_frames(state, {1260, 76}, [](Rig&) {});
}
BENCHMARK(BM_IdleBar)->Unit(benchmark::kMicrosecond);

void BM_DemoWindow_1260x76(benchmark::State& state) {
    demo_frames(state, {1260, 76});
}
BENCHMARK(BM_DemoWindow_1260x76)->Unit(benchmark::kMicrosecond);

void BM_QualityMenuOpen(benchmark::State& state) {
    bar_frames(state, {1260, 406}, [](Rig& r) {
        r.recorder->open_menu(
            Menu{MenuKind::Quality, r.recorder->quality_items(r.store->get()), 790});
    });
}
BENCHMARK(BM_QualityMenuOpen)->Unit(benchmark::kMicrosecond);

void BM_DemoWindow_1260x406(benchmark::State& state) {
    demo_frames(state, {1260, 406});
}
BENCHMARK(BM_DemoWindow_1260x406)->Unit(benchmark::kMicrosecond);

// The bar while recording: thumbnail-less, timer, pulsing dot, two meters.
void BM_RecordingBar(benchmark::State& state) {
    auto stats = std::make_shared<orvelle::recorder::LiveStats>();
    stats->mic_level = 0.4f;
    stats->system_level = 0.7f;
    bar_frames(state, {1260, 60}, [&](Rig& r) {
        r.recorder->state = RecState::Recording;
        r.recorder->recording_from = r.clock->t - std::chrono::seconds(83);
        r.recorder->stats = stats;
    });
}
BENCHMARK(BM_RecordingBar)->Unit(benchmark::kMicrosecond);

// 200 packages, each with an unreadable project (named from its folder) but
// the newest 8, which hold a real one.
struct Packages {
    Packages() {
        char pattern[] = "/tmp/orvelle-bar-packages-XXXXXX";
        root = ::mkdtemp(pattern);
        const auto base = fs::file_time_type::clock::now() - std::chrono::hours(400);
        orvelle_core::project::Project project;
        for (int i = 0; i < 200; ++i) {
            const fs::path dir = root / ("Recording " + std::to_string(i) + ".orvelle");
            fs::create_directory(dir);
            if (i >= 192)
                (void)orvelle_engine::package::Package(dir).save_project(project);
            else
                std::ofstream(dir / "project.json") << "{";
            fs::last_write_time(dir, base + std::chrono::hours(i));
        }
    }
    ~Packages() { fs::remove_all(root); }
    fs::path root;
};

void BM_ProjectsMenu200(benchmark::State& state) {
    Packages p;
    for (auto _ : state)
        benchmark::DoNotOptimize(orvelle::recorder::project_items(p.root, 1714554423));
}
BENCHMARK(BM_ProjectsMenu200)->Unit(benchmark::kMicrosecond);

void BM_ListPackagesAndLoad8(benchmark::State& state) {
    Packages p;
    for (auto _ : state) {
        const auto list = orvelle_engine::package::list_packages(p.root);
        for (size_t i = 0; i < 8 && i < list.size(); ++i)
            benchmark::DoNotOptimize(list[i].package.load_project());
    }
}
BENCHMARK(BM_ListPackagesAndLoad8)->Unit(benchmark::kMicrosecond);

}  // namespace
// [SECTION] In a host window under Xvfb

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6 +
           double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) / 1e6;
}

orvelle_ui::WindowSpec bar_window(ImVec2 size) {
    return {.title = "bench bar",
            .size = size,
            .position = ImVec2{20, 20},
            .decorated = false,
            .transparent = true,
            .floating = true,
            .resizable = false};
}

// Content drawn in a full-window ImGui window, as the application will.
template <typename F>
void in_window(ImVec2 size, F&& draw) {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(size);
    ImGui::Begin("bar", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                     ImGuiWindowFlags_NoSavedSettings);
    draw();
    ImGui::End();
}

void gl_frames(benchmark::State& state, ImVec2 size, const std::function<void(Rig&)>& setup,
               bool demo) {
    if (!std::getenv("DISPLAY"))
        bench_child::xvfb();
    Rig rig;
    setup(rig);
    auto host = orvelle_ui::WindowHost::start().value();
    const auto spec = bar_window(size);
    auto frame = [&] {
        host->begin_frame();
        host->show(1, spec, [&](orvelle_ui::Frame& f) {
            if (demo) {
                ImGui::SetNextWindowPos({0, 0});
                ImGui::SetNextWindowSize(size);
                ImGui::ShowDemoWindow();
            } else {
                in_window(size, [&] { rig.show(f.fonts(), size); });
            }
        });
        host->end_frame();
    };
    for (int i = 0; i < 10; ++i)
        frame();
    const double cpu = cpu_seconds();
    for (auto _ : state)
        frame();
    state.counters["cpu_us"] =
        benchmark::Counter((cpu_seconds() - cpu) * 1e6 / static_cast<double>(state.iterations()));
}

void BM_GL_IdleBar(benchmark::State& state) {
    gl_frames(
        state, {1260, 76}, [](Rig&) {}, false);
}
BENCHMARK(BM_GL_IdleBar)->Unit(benchmark::kMicrosecond);

void BM_GL_DemoWindow_1260x76(benchmark::State& state) {
    gl_frames(
        state, {1260, 76}, [](Rig&) {}, true);
}
BENCHMARK(BM_GL_DemoWindow_1260x76)->Unit(benchmark::kMicrosecond);

void BM_GL_QualityMenuOpen(benchmark::State& state) {
    gl_frames(
        state, {1260, 406},
        [](Rig& r) {
            r.recorder->open_menu(
                Menu{MenuKind::Quality, r.recorder->quality_items(r.store->get()), 790});
        },
        false);
}
BENCHMARK(BM_GL_QualityMenuOpen)->Unit(benchmark::kMicrosecond);

void BM_GL_DemoWindow_1260x406(benchmark::State& state) {
    gl_frames(
        state, {1260, 406}, [](Rig&) {}, true);
}
BENCHMARK(BM_GL_DemoWindow_1260x406)->Unit(benchmark::kMicrosecond);

// (2) The recording state for 10 s, driven only by the bar's own repaint
// requests: frames drawn, frames a second, GUI-thread ms per frame, CPU share.
void BM_GL_Recording10s(benchmark::State& state) {
    if (!std::getenv("DISPLAY"))
        bench_child::xvfb();
    Rig rig;
    auto stats = std::make_shared<orvelle::recorder::LiveStats>();
    stats->mic_level = 0.4f;
    stats->system_level = 0.7f;
    rig.recorder->state = RecState::Recording;
    rig.recorder->recording_from = rig.clock->t - std::chrono::seconds(83);
    rig.recorder->stats = stats;
    auto host = orvelle_ui::WindowHost::start().value();
    const auto repaint = host->repaint_handle();
    const ImVec2 size{1260, 60};
    const auto spec = bar_window(size);
    double frame_s = 0;
    auto frame = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        host->begin_frame();
        host->show(1, spec, [&](orvelle_ui::Frame& f) {
            in_window(size, [&] {
                rig.show(f.fonts(), size,
                         [&](std::chrono::nanoseconds d) { repaint.request_after(d); });
            });
        });
        host->end_frame();
        frame_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    for (int i = 0; i < 5; ++i) {
        repaint.request();
        host->wait();
        frame();
    }
    for (auto _ : state) {
        const auto drawn = host->frames_drawn();
        const double cpu = cpu_seconds();
        frame_s = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            host->wait();
            frame();
        }
        const double frames = static_cast<double>(host->frames_drawn() - drawn);
        state.counters["frames"] = frames;
        state.counters["fps"] = frames / 10;
        state.counters["ms_per_frame"] = frames > 0 ? frame_s * 1000 / frames : 0;
        state.counters["cpu_share_pct"] = (cpu_seconds() - cpu) / 10 * 100;
    }
}
BENCHMARK(BM_GL_Recording10s)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
