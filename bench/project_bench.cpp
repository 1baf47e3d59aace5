// Writing and reading "project.json" of a heavily edited project: 2,000 clips,
// 1,000 zoom regions and a 5 MB background picture; and the copy and compare
// the editor makes around every edit. Reports bytes per second.

#include <benchmark/benchmark.h>

#include <string>

#include "orvelle_core/project/project.hpp"

namespace {

using namespace orvelle_core::project;

Project big_project() {
    Media media;
    media.duration_ms = 3'600'000;
    Project p = Project::from_recording("Benchmark", media);
    p.scene.slices.clear();
    for (int i = 0; i < 2000; ++i) {
        Slice s;
        s.id = "slice-" + std::to_string(i);
        s.source_start_ms = i * 1800.0 + 0.125;
        s.source_end_ms = i * 1800.0 + 1750.5;
        s.time_scale = i % 7 == 0 ? 1.5 : 1.0;
        s.disabled = i % 11 == 0;
        if (i % 5 == 0)
            s.transition = Transition{"dissolve", 400};
        p.scene.slices.push_back(std::move(s));
    }
    for (int i = 0; i < 1000; ++i) {
        ZoomRegion z;
        z.id = "zoom-" + std::to_string(i);
        z.zoom = 1.85 + (i % 10) * 0.05;
        z.source_start_ms = i * 3600.0 + 12.34;
        z.source_end_ms = z.source_start_ms + 2500.0;
        z.manual_target_point = {(i % 100) / 100.0, 0.4375};
        if (i % 3 == 0)
            z.ease_in_ms = 350.0;
        p.scene.zooms.push_back(std::move(z));
    }
    // A 5 MB Base64 payload, as the appearance panel stores a picture.
    std::string image = "data:image/png;base64,";
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; image.size() < 5'000'000; ++i)
        image += alphabet[(i * 7919) % 64];
    p.config.styles.background.kind = "image";
    p.config.styles.background.image = SharedText(std::move(image));
    return p;
}

void BM_WriteProject(benchmark::State& state) {
    const Project p = big_project();
    // One untimed write sizes the buffer every timed write reuses.
    std::string out;
    p.write_pretty(out);
    for (auto _ : state) {
        out.clear();
        p.write_pretty(out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
    state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_WriteProject)->Unit(benchmark::kMillisecond);

void BM_ReadProject(benchmark::State& state) {
    std::string text;
    big_project().write_pretty(text);
    benchmark::DoNotOptimize(Project::read(text));  // untimed warm-up
    for (auto _ : state) {
        auto project = Project::read(text);
        if (!project)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(project);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadProject)->Unit(benchmark::kMillisecond);

// The editor's edit transaction: copy the project, change it, compare.
void BM_CopyAndCompare(benchmark::State& state) {
    const Project p = big_project();
    for (auto _ : state) {
        Project copy = p;
        copy.scene.zooms.edit()[500].zoom += 0.05;
        benchmark::DoNotOptimize(copy == p);
    }
}
BENCHMARK(BM_CopyAndCompare)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
