// The appearance, cursor and zoom panels in the headless harness (CPU of the
// GUI thread, no GL), and the wallpaper previews' first frame.
//
// 1. One frame of each panel in a 320 x 900 column (appearance on the
//    wallpaper kind with its 12 previews already made, cursor, zoom with 3
//    selected regions), next to `ImGui::ShowDemoWindow` in a window of that
//    size.
// 2. The first frame of the wallpaper kind (12 previews drawn on the CPU and
//    handed to the harness's texture maker) next to a later frame; and, when
//    an X display is there, the 12 uploads to GL textures of the window host
//    (and their deletion) on their own.
//
// The benchmarks run interleaved in random order, 9 repetitions each, with
// the minimum and the median reported; the load average is printed first.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "demo_window.hpp"
#include "interleaved_main.hpp"
#include "orvelle_panels/appearance.hpp"
#include "orvelle_render/wallpapers.hpp"
#include "orvelle_ui/window_host.hpp"
#include "orvelle_ui_testing/harness.hpp"

namespace {

using orvelle_core::project::Project;
using orvelle_editor::EditorState;
using orvelle_editor::SideTab;
namespace panels = orvelle::editor::panels;

class SteppingClock final : public orvelle_editor::Clock {
  public:
    orvelle_editor::SteadyTime now() const override { return at_ += std::chrono::milliseconds(16); }
    std::uint64_t wall_us() const override { return 1; }

  private:
    mutable orvelle_editor::SteadyTime at_{};
};

const ImVec2 column{320, 900};

double min_of(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}

EditorState editor_on(SideTab tab) {
    Project project;
    for (int i = 0; i < 3; ++i) {
        orvelle_core::project::ZoomRegion z;
        z.id = "zoom-" + std::to_string(i);
        z.source_start_ms = i * 3000;
        z.source_end_ms = i * 3000 + 2500;
        project.scene.zooms.push_back(z);
    }
    orvelle_editor::OpenOptions options;
    options.clock = std::make_shared<SteppingClock>();
    auto editor = EditorState::with_project(std::move(project), {}, "/tmp/bench.orvelle",
                                            std::move(options));
    editor.side_tab = tab;
    editor.select(orvelle_editor::Sel::of(orvelle_editor::SelKind::Zoom, "zoom-1"));
    editor.multi_selection = {"zoom-0", "zoom-1", "zoom-2"};
    return editor;
}

void draw(EditorState& editor) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    panels::show(editor, {at, {at.x + ImGui::GetContentRegionAvail().x, column.y}});
}

void panel_frames(benchmark::State& state, SideTab tab) {
    auto editor = editor_on(tab);
    orvelle_ui_testing::Harness h(column);
    h.move({160, 200});
    // As in a window of the host, which keeps no probe of the widgets.
    h.frame([&] {
        orvelle_ui::context_slots()->probe = nullptr;
        draw(editor);  // the previews are made here
    });
    for (auto _ : state)
        h.frame([&] { draw(editor); });
}

void BM_AppearancePanelFrame(benchmark::State& state) {
    panel_frames(state, SideTab::Appearance);
}
BENCHMARK(BM_AppearancePanelFrame)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", min_of);

void BM_CursorPanelFrame(benchmark::State& state) {
    panel_frames(state, SideTab::Cursor);
}
BENCHMARK(BM_CursorPanelFrame)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", min_of);

void BM_ZoomPanelFrame(benchmark::State& state) {
    panel_frames(state, SideTab::Zoom);
}
BENCHMARK(BM_ZoomPanelFrame)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", min_of);

void BM_AnchorDemoWindowFrame(benchmark::State& state) {
    bench::demo_window_frames(state, column, {160, 200});
}
BENCHMARK(BM_AnchorDemoWindowFrame)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", min_of);

// The first frame of the wallpaper kind: every preview drawn and made.
void BM_AppearanceFirstFrame(benchmark::State& state) {
    orvelle_ui_testing::Harness h(column);
    h.frame([] { orvelle_ui::context_slots()->probe = nullptr; });
    for (auto _ : state) {
        state.PauseTiming();
        auto editor = editor_on(SideTab::Appearance);
        state.ResumeTiming();
        h.frame([&] { draw(editor); });
        state.PauseTiming();
        benchmark::DoNotOptimize(editor.swatches.size());
        { auto gone = std::move(editor); }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AppearanceFirstFrame)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", min_of);

// The twelve previews uploaded to GL textures of a window host, and deleted.
void BM_SwatchUploadsOnHost(benchmark::State& state) {
    static auto host = orvelle_ui::WindowHost::start();
    if (!host) {
        state.SkipWithError("no X display");
        return;
    }
    std::vector<orvelle_ui::Image> previews;
    for (const auto& w : orvelle_render::wallpapers::presets())
        previews.push_back({120, 90, orvelle_render::wallpapers::thumbnail(w.name, 120, 90)});
    for (auto _ : state) {
        std::vector<ImTextureID> made;
        for (const orvelle_ui::Image& image : previews)
            made.push_back((*host)->upload_texture(image));
        for (ImTextureID t : made)
            (*host)->delete_texture(t);
    }
}
BENCHMARK(BM_SwatchUploadsOnHost)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", min_of);

}  // namespace

int main(int argc, char** argv) {
    return run_interleaved(argc, argv);
}
