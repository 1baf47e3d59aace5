// The area picker and the recording frame under Xvfb (llvmpipe), each next to
// its anchor in the same run: a bare clear-and-swap of a transparent window
// of the same size (what any overlay costs at least).
//
// (a) One pointer move of a drag on the picker over 1920 x 1080: the drag's
//     new corner, the picker's frame, its swap.
// (b) One frame of the "rec" frame around a 1280 x 720 area of a 1920 x 1080
//     display.

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "child_process.hpp"
#include "orvelle_recorder/area.hpp"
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

}  // namespace

BENCHMARK_MAIN();
