// Scene building for every frame of the one-hour project at 60 frames per
// second (hour_project.hpp: 216,000 frames), without the overlay drawing:
// through one SceneBuilder, as the export and the preview build frame after
// frame, with the project as it is and with ripples on every click. The
// anchor, run in the same program, is the render track computation of the
// same project at the same rate (the step before scene building in every
// export). Divide the anchor's time by the scenes' time for the ratio.
// One scene through build_scene_with (a builder of its own per frame, the
// overlay step included, which draws nothing here) shows the one-off cost,
// and the same without the overlay step what of it is the overlay's.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "hour_project.hpp"
#include "orvelle_core/track/render_track.hpp"
#include "orvelle_render/scene.hpp"

namespace {

using namespace orvelle_core;
using orvelle_render::scene::SceneBuilder;

constexpr std::uint32_t out_w = 1920, out_h = 1080;

const track::RenderTrack& hour_track() {
    static const auto* const t =
        new track::RenderTrack(track::compute_track(bench::hour_project(), bench::hour_log(), 60));
    return *t;
}

const project::Project& rippling_project() {
    static const auto* const p = [] {
        auto* out = new project::Project(bench::hour_project());
        out->config.cursor.click_effect = project::ClickEffect::Ripple;
        out->media.camera = "camera.mp4";
        return out;
    }();
    return *p;
}

// The anchor.
void BM_TrackAnchor(benchmark::State& state) {
    for (auto _ : state) {
        const auto t = track::compute_track(bench::hour_project(), bench::hour_log(), 60);
        benchmark::DoNotOptimize(t.cursor_x.data());
    }
    state.counters["frames"] = static_cast<double>(hour_track().frame_count);
}
BENCHMARK(BM_TrackAnchor)->Unit(benchmark::kMillisecond);

void scenes(benchmark::State& state, const project::Project& project) {
    const auto& track = hour_track();
    for (auto _ : state) {
        const SceneBuilder builder(project, track);
        for (std::uint64_t f = 0; f < track.frame_count; ++f) {
            const auto scene = builder.build_without_layers(f, out_w, out_h);
            benchmark::DoNotOptimize(&scene);
        }
    }
    state.counters["frames"] = static_cast<double>(track.frame_count);
    state.counters["per_frame"] = benchmark::Counter(
        static_cast<double>(track.frame_count),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Scenes(benchmark::State& state) {
    scenes(state, bench::hour_project());
}
BENCHMARK(BM_Scenes)->Unit(benchmark::kMillisecond);

void BM_ScenesWithRipplesAndCamera(benchmark::State& state) {
    scenes(state, rippling_project());
}
BENCHMARK(BM_ScenesWithRipplesAndCamera)->Unit(benchmark::kMillisecond);

void BM_OneScene(benchmark::State& state) {
    const auto& track = hour_track();
    std::uint64_t f = 0;
    for (auto _ : state) {
        const auto scene =
            orvelle_render::scene::build_scene_with(bench::hour_project(), track, f, out_w, out_h);
        benchmark::DoNotOptimize(&scene);
        f = (f + 997) % track.frame_count;
    }
}
BENCHMARK(BM_OneScene)->Unit(benchmark::kMicrosecond);

// The same frames through a builder of their own, without the overlay step.
void BM_OneSceneWithoutLayers(benchmark::State& state) {
    const auto& track = hour_track();
    std::uint64_t f = 0;
    for (auto _ : state) {
        const auto scene =
            SceneBuilder(bench::hour_project(), track).build_without_layers(f, out_w, out_h);
        benchmark::DoNotOptimize(&scene);
        f = (f + 997) % track.frame_count;
    }
}
BENCHMARK(BM_OneSceneWithoutLayers)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
