// The window host under Xvfb (llvmpipe): an idle window draws nothing, one
// frame of a bar-sized window of kit-like shapes next to ImGui's own demo
// window at the same size, and start-up to the first frame with our fonts
// next to ImGui's default atlas alone.
//
// Anchors: `ImGui::ShowDemoWindow` (what a stock ImGui program draws) and
// ImGui's default font atlas (ProggyClean only), each in the same run.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>

#include "child_process.hpp"
#include "orvelle_ui/painter.hpp"
#include "orvelle_ui/window_host.hpp"

namespace {

using namespace orvelle_ui;
using namespace std::chrono_literals;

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

const WindowSpec bar{.title = "bench bar",
                     .size = {1260, 76},
                     .position = ImVec2{20, 20},
                     .decorated = false,
                     .transparent = true,
                     .floating = true,
                     .resizable = false};

// Forty pills and labels as the recorder bar draws them.
void kit_like(const Frame& f) {
    DrawListPainter p(*ImGui::GetBackgroundDrawList(), f.fonts());
    p.rect_filled({{0, 0}, {1260, 76}}, theme::PANEL, theme::window_radius);
    for (int i = 0; i < 40; ++i) {
        const float x = 8 + static_cast<float>(i % 20) * 62, y = i < 20 ? 6 : 40;
        const Rect r{{x, y}, {x + 58, y + 30}};
        p.rect_filled(r, i % 7 == 0 ? theme::PRIMARY_SOFT : theme::CONTROL, 15);
        p.rect_stroke(r, 15, {1, i % 7 == 0 ? theme::PRIMARY : theme::LINE_FAINT});
        p.text(r.center(), Anchor::Center, i % 2 ? "Display" : "Mic", theme::TextStyle::Button,
               theme::PILL_TEXT);
    }
}

void demo(const Frame&) {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({1260, 76});
    ImGui::ShowDemoWindow();
}

// (1) An idle window over 10 s: frames drawn and CPU used.
void BM_IdleWindow(benchmark::State& state) {
    need_display();
    auto host = WindowHost::start().value();
    const RepaintHandle repaint = host->repaint_handle();
    auto frame = [&] {
        host->begin_frame();
        host->show(1, bar, [](Frame& f) { kit_like(f); });
        host->end_frame();
    };
    // Settle: the new window's expose and the frames after it.
    for (int i = 0; i < 5; ++i) {
        repaint.request();
        host->wait();
        frame();
    }
    while (host->poll())
        frame();
    for (auto _ : state) {
        const auto drawn = host->frames_drawn();
        const double cpu = cpu_seconds();
        repaint.request_at(RepaintClock::now() + 10s);  // the only request: the end
        const Wake wake = host->wait();
        state.counters["frames"] = static_cast<double>(host->frames_drawn() - drawn);
        state.counters["cpu_s"] = cpu_seconds() - cpu;
        state.counters["woke_by_input"] = wake.reason == Wake::Reason::Input;
    }
}
BENCHMARK(BM_IdleWindow)->Iterations(1)->Unit(benchmark::kSecond);

// (2) One frame of the bar-sized window: ours, then the demo window.
template <void (*Content)(const Frame&)>
void BM_Frame(benchmark::State& state) {
    need_display();
    auto host = WindowHost::start().value();
    auto frame = [&] {
        host->begin_frame();
        host->show(1, bar, [](Frame& f) { Content(f); });
        host->end_frame();
    };
    for (int i = 0; i < 10; ++i)
        frame();
    for (auto _ : state)
        frame();
}
BENCHMARK(BM_Frame<kit_like>)->Name("BM_Frame/kit_like_40")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Frame<demo>)->Name("BM_Frame/imgui_demo")->Unit(benchmark::kMicrosecond);

// (3) Start to first frame: host start, window, font atlas, first frame.
void BM_StartToFirstFrame(benchmark::State& state) {
    need_display();
    // The font file is read from disk once per run, as the program does.
    const auto font = theme::read_ui_font(theme::default_font_candidates());
    for (auto _ : state) {
        auto host = WindowHost::start({.font = font}).value();
        host->begin_frame();
        host->show(1, bar, [](Frame& f) { kit_like(f); });
        host->end_frame();
    }
}
BENCHMARK(BM_StartToFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(5);

// The anchor of (3): the same with ImGui's default atlas alone (ProggyClean).
void BM_DefaultAtlas(benchmark::State& state) {
    for (auto _ : state) {
        ImGuiContext* ctx = ImGui::CreateContext();
        ImGui::SetCurrentContext(ctx);
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        benchmark::DoNotOptimize(pixels);
        ImGui::DestroyContext(ctx);
    }
}
BENCHMARK(BM_DefaultAtlas)->Unit(benchmark::kMillisecond);

// Our atlas alone (five styles baked with FreeType), headless.
void BM_FontSetAtlas(benchmark::State& state) {
    const auto font = theme::read_ui_font(theme::default_font_candidates());
    for (auto _ : state) {
        ImGuiContext* ctx = ImGui::CreateContext();
        ImGui::SetCurrentContext(ctx);
        theme::install(font, 1);
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        ImGui::GetIO().Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        benchmark::DoNotOptimize(pixels);
        ImGui::DestroyContext(ctx);
    }
}
BENCHMARK(BM_FontSetAtlas)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
