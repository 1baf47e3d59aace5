// The render track of a one-hour project with the input log of a busy hour
// (hour_project.hpp). Computed at 60 and at 240 frames per second by the
// library, into a new track (the first call) and into a reused one, and by
// the plain computation that scans every list for every frame (kept in the
// core tests as the reference).

#include <benchmark/benchmark.h>

#include <cstdint>

#include "hour_project.hpp"
#include "orvelle_core/track/render_track.hpp"
#include "track_reference.hpp"

namespace {

using namespace orvelle_core;

using bench::hour_log;
using bench::hour_project;

void BM_Track(benchmark::State& state) {
    const auto& project = hour_project();
    const auto& log = hour_log();
    const auto rate = static_cast<double>(state.range(0));
    std::uint64_t frames = 0;
    for (auto _ : state) {
        const auto track = track::compute_track(project, log, rate);
        frames = track.frame_count;
        benchmark::DoNotOptimize(track.cursor_x.data());
    }
    state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_Track)->Arg(60)->Arg(240)->Unit(benchmark::kMillisecond);

// The editor's case: the track recomputed after each change into the same
// storage. The track is computed once before timing, so every timed call
// reuses its lists.
void BM_TrackReused(benchmark::State& state) {
    const auto& project = hour_project();
    const auto& log = hour_log();
    const auto rate = static_cast<double>(state.range(0));
    track::RenderTrack track;
    track::compute_track_into(track, project, log, rate);
    for (auto _ : state) {
        track::compute_track_into(track, project, log, rate);
        benchmark::DoNotOptimize(track.cursor_x.data());
    }
    state.counters["frames"] = static_cast<double>(track.frame_count);
}
BENCHMARK(BM_TrackReused)->Arg(60)->Arg(240)->Unit(benchmark::kMillisecond);

void BM_TrackReference(benchmark::State& state) {
    const auto& project = hour_project();
    const auto& log = hour_log();
    const auto rate = static_cast<double>(state.range(0));
    for (auto _ : state) {
        const auto track = track::reference::compute_track(project, log, rate);
        benchmark::DoNotOptimize(track.cursor_x.data());
    }
}
BENCHMARK(BM_TrackReference)->Arg(60)->Arg(240)->Iterations(1)->Unit(benchmark::kMillisecond);

// The two computations agree on this input too (checked once, not timed).
void BM_TracksAgree(benchmark::State& state) {
    const auto& project = hour_project();
    const auto& log = hour_log();
    bool same = false;
    for (auto _ : state) {
        const auto a = track::compute_track(project, log, 60);
        const auto b = track::reference::compute_track(project, log, 60);
        same = a.source_ms == b.source_ms && a.center_x == b.center_x && a.cursor_x == b.cursor_x &&
               a.cursor_scale == b.cursor_scale && a.transition_progress == b.transition_progress &&
               a.layout_region == b.layout_region && a.click_marks == b.click_marks &&
               a.key_marks == b.key_marks && a.zoom_scale == b.zoom_scale;
    }
    if (!same)
        state.SkipWithError("the tracks differ");
}
BENCHMARK(BM_TracksAgree)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
