// The editor's edit transaction on the full one-hour project (2,000 clips,
// 1,000 zoom regions, 500 captions, 100 annotations, 3 music clips, a 5 MB
// background picture): one change of one field (copy, change, compare, undo
// step), next to what every change causes afterwards, the render track of
// the same project at 60 fps (whole, and brought up to date after one step of
// a zoom region's drag, with the stage's copy of it); and the memory 200 undo
// steps hold, next to the memory of one project.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "hour_project.hpp"
#include "orvelle_core/track/render_track.hpp"
#include "orvelle_editor/editor_state.hpp"
#include "peak_rss.hpp"

namespace {

using orvelle_core::project::Project;
using orvelle_editor::EditorState;

// A clock a second further on each reading: every change is an undo step.
class SteppingClock final : public orvelle_editor::Clock {
  public:
    orvelle_editor::SteadyTime now() const override { return at_ += std::chrono::seconds(1); }
    std::uint64_t wall_us() const override { return 1; }

  private:
    mutable orvelle_editor::SteadyTime at_{};
};

EditorState hour_editor(bool every_change_a_step) {
    orvelle_editor::OpenOptions options;
    if (every_change_a_step)
        options.clock = std::make_shared<SteppingClock>();
    return EditorState::with_project(bench::full_hour_project(), bench::hour_log(),
                                     "/tmp/hour.orvelle", std::move(options));
}

void BM_Transaction(benchmark::State& state) {
    // Every change a step: the oldest of 200 is dropped each time.
    auto editor = hour_editor(true);
    double zoom = 2.0;
    for (auto _ : state) {
        zoom = zoom == 2.0 ? 2.5 : 2.0;
        editor.edit([zoom](Project& p) { p.config.animations.default_zoom = zoom; });
    }
    state.counters["undo_steps"] = static_cast<double>(editor.undo_stack.size());
}
BENCHMARK(BM_Transaction)->Unit(benchmark::kMillisecond);

// Anchor: the render track every change makes the editor recompute.
void BM_AnchorTrackAfterAChange(benchmark::State& state) {
    orvelle_core::track::RenderTrack track;
    for (auto _ : state) {
        orvelle_core::track::compute_track_into(track, bench::full_hour_project(),
                                                bench::hour_log(), 60.0);
        benchmark::DoNotOptimize(track.frame_count);
    }
}
BENCHMARK(BM_AnchorTrackAfterAChange)->Unit(benchmark::kMillisecond);

// What one step of a zoom region's drag costs the editor's track on the same
// project: the edit, then the track brought up to date from the project it
// was computed for, then (range 1) the copy the stage takes for its requests.
void BM_TrackAfterAZoomDrag(benchmark::State& state) {
    auto editor = hour_editor(false);
    editor.refresh_full_track();
    const std::size_t middle = editor.project.scene.zooms.size() / 2;
    double shift = 40.0;
    for (auto _ : state) {
        shift = -shift;
        editor.edit([&](Project& p) {
            p.scene.zooms.edit()[middle].source_start_ms += shift;
            p.scene.zooms.edit()[middle].source_end_ms += shift;
        });
        editor.refresh_full_track();
        if (state.range(0) != 0) {
            auto copy = std::make_shared<const orvelle_core::track::RenderTrack>(editor.full_track);
            benchmark::DoNotOptimize(copy->frame_count);
        }
    }
}
BENCHMARK(BM_TrackAfterAZoomDrag)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// 200 undo steps of single-field changes, next to one project with a
// picture of its own.
void BM_UndoMemory(benchmark::State& state) {
    for (auto _ : state) {
        (void)bench::full_hour_project();
        (void)bench::hour_log();
        malloc_trim(0);
        const double rss0 = rss_mib();
        const double heap0 = heap_mib();
        Project one = bench::full_hour_project();
        one.config.styles.background.image = orvelle_core::project::SharedText(
            std::string(one.config.styles.background.image->view()));
        bench::own_every_list(one);
        const double one_rss = rss_mib() - rss0;
        const double one_heap = heap_mib() - heap0;

        auto editor = hour_editor(true);
        const double rss1 = rss_mib();
        const double heap1 = heap_mib();
        for (int i = 1; i <= 200; ++i)
            editor.edit([i](Project& p) { p.config.animations.default_zoom = 2.0 + i; });
        state.counters["one_project_rss_mib"] = one_rss;
        state.counters["one_project_heap_mib"] = one_heap;
        state.counters["undo200_rss_mib"] = rss_mib() - rss1;
        state.counters["undo200_heap_mib"] = heap_mib() - heap1;
        state.counters["undo_steps"] = static_cast<double>(editor.undo_stack.size());
        benchmark::DoNotOptimize(one);
    }
}
BENCHMARK(BM_UndoMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
