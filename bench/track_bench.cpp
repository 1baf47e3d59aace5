// The render track of a one-hour project with the input log of a busy hour
// (hour_project.hpp). Computed at 60 and at 240 frames per second by the
// library, into a new track (the first call) and into a reused one, brought
// up to date after an edit (the editor's case), and by
// the plain computation that scans every list for every frame (kept in the
// core tests as the reference).

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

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

// The editor's case with update_track: one edit after another, each at
// one of 16 places spread over the hour, then undone, so every timed call
// brings the track from the project before the edit to the one after it.
// Arg 0 moves a zoom region's start by half a second (the camera settles a
// few seconds after it); arg 1 shortens a clip by half a second, which moves
// every later frame, so on average half the hour is computed again.
void BM_TrackUpdated(benchmark::State& state) {
    const auto& project = hour_project();
    const auto& log = hour_log();
    const bool clip_edit = state.range(0) == 1;
    constexpr int places = 16;
    std::vector<project::Project> edited;
    for (int k = 0; k < places; ++k) {
        project::Project p = project;
        const auto at = [&](std::size_t size) { return (2 * k + 1) * size / (2 * places); };
        if (clip_edit)
            p.scene.slices.edit()[at(p.scene.slices.size())].source_end_ms -= 500.0;
        else
            p.scene.zooms.edit()[at(p.scene.zooms.size())].source_start_ms += 500.0;
        edited.push_back(std::move(p));
    }
    track::RenderTrack track;
    track::compute_track_into(track, project, log, 60);
    std::size_t n = 0;
    for (auto _ : state) {
        // Edit, then undo: the same place's two changes.
        const auto& after = edited[(n / 2) % places];
        if (n % 2 == 0)
            track::update_track(track, project, after, log, 60);
        else
            track::update_track(track, after, project, log, 60);
        ++n;
        benchmark::DoNotOptimize(track.cursor_x.data());
    }
    state.counters["frames"] = static_cast<double>(track.frame_count);
}
BENCHMARK(BM_TrackUpdated)->Arg(0)->Arg(1)->Iterations(64)->Unit(benchmark::kMillisecond);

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
