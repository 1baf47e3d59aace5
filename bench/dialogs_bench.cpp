// The export dialog in the headless harness (CPU of the GUI thread, no GL).
//
// 1. One frame of the form with the compression rows and the estimate card
//    in a 426 x 600 window, next to `ImGui::ShowDemoWindow` in a window of
//    that size (what a stock ImGui program draws).
// 2. What the GUI thread does per frame while an export runs: the poll and
//    one frame of the progress view.
//
// The benchmarks run interleaved in random order, 9 repetitions each, with
// the minimum and the median reported; the load average is printed first.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "demo_window.hpp"
#include "interleaved_main.hpp"
#include "orvelle_dialogs/export_ui.hpp"
#include "orvelle_ui/context.hpp"
#include "orvelle_ui_testing/harness.hpp"

namespace {

namespace eu = orvelle::editor::export_ui;
using orvelle_editor::EditorState;

const ImVec2 window{426, 600};

double min_of(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}

EditorState editor_with_form() {
    orvelle_core::project::Project p;
    p.name = "Demo";
    orvelle_core::project::Slice clip;
    clip.id = "slice-0";
    clip.source_end_ms = 60'000;
    p.scene.slices = {clip};
    p.media.has_microphone = true;
    EditorState e = EditorState::with_project(p, {}, "/videos/Demo.orvelle");
    return e;
}

// The form with the compression rows and both files.
eu::ExportState form_with_compression() {
    eu::ExportState s;
    s.open = true;
    s.compress = true;
    s.both = true;
    return s;
}

void BM_ExportFormFrame(benchmark::State& state) {
    auto editor = editor_with_form();
    auto form = form_with_compression();
    eu::Services services;
    orvelle_ui_testing::Harness h(window);
    h.move({200, 120});
    // As in a window of the host, which keeps no probe of the widgets.
    h.frame([] { orvelle_ui::context_slots()->probe = nullptr; });
    for (auto _ : state)
        h.frame([&] { eu::show(editor, form, services, window, h.painter()); });
}
BENCHMARK(BM_ExportFormFrame)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", min_of);

void BM_AnchorDemoWindowFrame(benchmark::State& state) {
    bench::demo_window_frames(state, window, {200, 120});
}
BENCHMARK(BM_AnchorDemoWindowFrame)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", min_of);

// The poll of a running job: one slot checked.
void BM_PollWhileRunning(benchmark::State& state) {
    orvelle::editor::export_ui::ExportState st;
    st.job = std::make_shared<orvelle::editor::export_ui::ExportJob>();
    st.job->set_status("Step 1 of 2 · Rendering… 37%");
    for (auto _ : state) {
        st.poll();
        benchmark::DoNotOptimize(st.job);
    }
}
BENCHMARK(BM_PollWhileRunning)->Unit(benchmark::kNanosecond)->ComputeStatistics("min", min_of);

void BM_ProgressViewFrame(benchmark::State& state) {
    auto editor = editor_with_form();
    auto form = form_with_compression();
    form.job = std::make_shared<orvelle::editor::export_ui::ExportJob>();
    form.job->set_progress(370);
    form.job->set_status("Step 1 of 2 · Rendering… 37%");
    eu::Services services;
    orvelle_ui_testing::Harness h(window);
    h.frame([] { orvelle_ui::context_slots()->probe = nullptr; });
    for (auto _ : state)
        h.frame([&] {
            form.poll();
            eu::show(editor, form, services, window, h.painter());
        });
}
BENCHMARK(BM_ProgressViewFrame)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", min_of);

}  // namespace

int main(int argc, char** argv) {
    return run_interleaved(argc, argv);
}
