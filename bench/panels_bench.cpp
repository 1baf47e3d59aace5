// The inspector panels in the headless harness (CPU of the GUI thread, no
// GL), and the edit transaction a slider drag runs on a large project.
//
// 1. One frame of the crop panel in a 320 x 900 column, next to
//    `ImGui::ShowDemoWindow` in a window of that size (what a stock ImGui
//    program draws).
// 2. One frame of a slider drag (one keyed transaction that changes one
//    field and joins the step before it) on a project of 3,000 captions
//    with word starts, an 8 MB background data URL, 500 clips and 2,000
//    annotations, next to a plain copy of that project and a comparison of
//    two equal copies (the two halves no transaction can avoid).
// 3. The memory 200 undo steps of such changes hold, next to one project.
//
// The benchmarks run interleaved in random order, 9 repetitions each, with
// the minimum and the median reported; the load average is printed first.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "demo_window.hpp"
#include "hour_project.hpp"
#include "interleaved_main.hpp"
#include "orvelle_panels/crop.hpp"
#include "orvelle_ui_testing/harness.hpp"
#include "panel_bench.hpp"
#include "peak_rss.hpp"

namespace {

using orvelle_core::project::Project;
using orvelle_editor::EditorState;
namespace panels = orvelle::editor::panels;
using bench::editor_on;
using bench::large_project;

const ImVec2 column{320, 900};

double min_of(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}

void BM_CropPanelFrame(benchmark::State& state) {
    auto editor = editor_on(Project{}, std::chrono::milliseconds(16));
    editor.project.config.crop = {0.125, 0.05, 0.75, 0.8};
    panels::PanelsState ps;
    ps.tab = orvelle_editor::SideTab::Crop;
    orvelle_ui_testing::Harness h(column);
    h.move({160, 120});  // over the first slider
    // As in a window of the host, which keeps no probe of the widgets.
    h.frame([] { orvelle_ui::context_slots()->probe = nullptr; });
    for (auto _ : state) {
        h.frame([&] {
            const ImVec2 at = ImGui::GetCursorScreenPos();
            panels::show(editor, ps, {at, {at.x + ImGui::GetContentRegionAvail().x, column.y}});
        });
    }
}
BENCHMARK(BM_CropPanelFrame)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", min_of);

void BM_AnchorDemoWindowFrame(benchmark::State& state) {
    bench::demo_window_frames(state, column, {160, 120});
}
BENCHMARK(BM_AnchorDemoWindowFrame)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", min_of);

void BM_SliderDragFrame(benchmark::State& state) {
    // 16 ms between changes of one key: every frame joins the drag's step.
    auto editor = editor_on(large_project(), std::chrono::milliseconds(16));
    double x = 0.1;
    for (auto _ : state) {
        x = x == 0.1 ? 0.2 : 0.1;
        editor.edit_keyed(panels::crop::key, [x](Project& p) { p.config.crop.x = x; });
    }
    state.counters["undo_steps"] = static_cast<double>(editor.undo_stack.size());
}
BENCHMARK(BM_SliderDragFrame)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", min_of);

void BM_AnchorCopy(benchmark::State& state) {
    for (auto _ : state) {
        Project copy = large_project();  // a whole copy, lists and all
        bench::own_every_list(copy);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_AnchorCopy)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", min_of);

void BM_AnchorCompareEqualCopies(benchmark::State& state) {
    const Project a = large_project();
    Project b = large_project();
    bench::own_every_list(b);  // compared item by item, not as shared lists
    for (auto _ : state)
        benchmark::DoNotOptimize(a == b);
}
BENCHMARK(BM_AnchorCompareEqualCopies)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", min_of);

// 200 steps of slider changes a second apart (each its own step), next to
// one project with a picture of its own.
void BM_UndoMemory200Steps(benchmark::State& state) {
    for (auto _ : state) {
        (void)large_project();
        malloc_trim(0);
        const double heap0 = heap_mib(), rss0 = rss_mib();
        Project one = large_project();
        one.config.styles.background.image = orvelle_core::project::SharedText(
            std::string(one.config.styles.background.image->view()));
        bench::own_every_list(one);
        state.counters["one_project_heap_mib"] = heap_mib() - heap0;
        state.counters["one_project_rss_mib"] = rss_mib() - rss0;

        auto editor = editor_on(large_project(), std::chrono::milliseconds(1000));
        const double heap1 = heap_mib(), rss1 = rss_mib();
        for (int i = 1; i <= 200; ++i)
            editor.edit_keyed(panels::crop::key, [i](Project& p) { p.config.crop.x = i / 1000.0; });
        state.counters["undo200_heap_mib"] = heap_mib() - heap1;
        state.counters["undo200_rss_mib"] = rss_mib() - rss1;
        state.counters["undo_steps"] = static_cast<double>(editor.undo_stack.size());
        benchmark::DoNotOptimize(one);
    }
}
BENCHMARK(BM_UndoMemory200Steps)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return run_interleaved(argc, argv);
}
