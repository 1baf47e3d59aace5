// The editing commands on the full one-hour project, each next to one edit
// transaction of the same project (the cost every change has anyway):
// automatic jump cuts on a one-hour recording with an Opus microphone track
// (reading the levels, next to ffmpeg decoding the same track, and the rest),
// easing the speed changes, the idle speed-up over 200 ranges and a split.
//
// The recording is generated once into
// $TMPDIR/orvelle-bench-hour-mic.orvelle (about 30 MB) and kept for later runs.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "hour_project.hpp"
#include "orvelle_editor/editor_state.hpp"
#include "orvelle_editor/ops.hpp"
#include "orvelle_encode/pipeline.hpp"
#include "orvelle_encode/sink.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_engine/soundtrack.hpp"

namespace {

namespace fs = std::filesystem;
using orvelle_core::project::Project;
using orvelle_editor::EditorState;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "editor_commands_bench: %s\n", what.c_str());
    std::exit(1);
}

// Speech: a wobbling 220 Hz tone in bursts of 2 to 9 s, then a pause of 0.3
// to 1.5 s with the room's noise at about -60 dB.
float voice(std::size_t frame) {
    const double ms = static_cast<double>(frame) / 48.0;
    const auto block = static_cast<std::uint64_t>(ms / 10'000);
    const double in_block = ms - static_cast<double>(block) * 10'000;
    const double speech = 2000 + static_cast<double>((block * 7919) % 7000);
    const double pause = 300 + static_cast<double>((block * 104'729) % 1200);
    if (in_block >= speech && in_block < speech + pause) {
        const auto hash = static_cast<std::uint32_t>(frame) * 2654435761u;
        return 0.002f * (static_cast<float>(hash >> 8) / 16777216.0f - 0.5f);
    }
    const double t = static_cast<double>(frame) / 48'000.0;
    const double wobble = 0.6 + 0.4 * std::sin(2 * M_PI * 3.0 * t);
    return static_cast<float>(0.4 * wobble * std::sin(2 * M_PI * 220.0 * t));
}

// The package of a recording as long as the one-hour project: a small screen
// video at 1 fps and the microphone as its only audio track.
const fs::path& hour_package() {
    static const fs::path* const path = [] {
        auto* folder = new fs::path(fs::temp_directory_path() / "orvelle-bench-hour-mic.orvelle");
        const orvelle_engine::package::Package package(*folder);
        if (package.load_project())
            return folder;
        fs::create_directories(*folder);
        using namespace orvelle_encode;
        pipeline::ExportConfig config;
        config.video = {.threads = 2,
                        .width = 128,
                        .height = 32,
                        .fps_num = 1,
                        .fps_den = 1,
                        .kbps = 50,
                        .keyframe_interval = 0,
                        .codec = types::VideoCodec::H264,
                        .effort = 1,
                        .hardware = 0};
        config.audio.push_back({48'000, 64, 1});
        auto sink = sink::FileSink::create(*folder / "screen.mp4");
        if (!sink)
            fail("cannot create the screen file");
        auto exporter = pipeline::ThreadedExporter::spawn(std::move(config), std::move(*sink));
        if (!exporter)
            fail(exporter.error().to_string());
        const auto seconds = static_cast<std::uint32_t>(bench::recording_ms / 1000);
        std::vector<float> samples(48'000);
        for (std::uint32_t s = 0; s < seconds; ++s) {
            for (std::size_t i = 0; i < samples.size(); ++i)
                samples[i] = voice(std::size_t{s} * 48'000 + i);
            if (!exporter->send(pipeline::Msg::Audio{0, samples}))
                fail("audio refused");
            auto picture = std::make_shared<const types::I420>(types::I420::new_(128, 32));
            if (!exporter->send(
                    pipeline::Msg::Video{std::move(picture), std::int64_t{s} * 1'000'000}))
                fail("picture refused");
        }
        if (!std::move(*exporter).finish())
            fail("the recording did not finish");
        Project project = bench::full_hour_project();
        project.media.has_microphone = true;
        project.media.mic_track = 0;
        if (!package.save_project(project))
            fail("cannot write project.json");
        return folder;
    }();
    return *path;
}

const Project& hour_package_project() {
    static const Project* const p =
        new Project(orvelle_engine::package::Package(hour_package()).load_project().value());
    return *p;
}

// The levels read once, handed to the command as a test would.
struct GivenLevels final : orvelle_editor::AudioAnalysis {
    std::vector<float> levels_db;
    std::expected<std::vector<float>, std::string> levels(const fs::path&,
                                                          const Project&) override {
        return levels_db;
    }
    std::optional<std::vector<orvelle_core::pace::Range>> speech(const fs::path&,
                                                                 const Project&) override {
        return std::nullopt;
    }
};

EditorState hour_editor(const Project& project) {
    return EditorState::with_project(project, bench::hour_log(), hour_package());
}

// Anchor of every command: one transaction of the same project.
void BM_Transaction(benchmark::State& state) {
    auto editor = hour_editor(bench::full_hour_project());
    double zoom = 2.0;
    for (auto _ : state) {
        zoom = zoom == 2.0 ? 2.5 : 2.0;
        editor.edit([zoom](Project& p) { p.config.animations.default_zoom = zoom; });
    }
}
BENCHMARK(BM_Transaction)->Unit(benchmark::kMillisecond);

void BM_JumpCutLevels(benchmark::State& state) {
    const orvelle_engine::package::Package package(hour_package());
    std::size_t count = 0;
    for (auto _ : state) {
        auto levels = orvelle_engine::jumpcuts::audio_levels(package, hour_package_project());
        if (!levels)
            fail(levels.error().text);
        count = levels->size();
    }
    state.counters["levels"] = static_cast<double>(count);
}
BENCHMARK(BM_JumpCutLevels)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Anchor of the levels: ffmpeg decoding the same Opus track, run as a child.
void BM_AnchorFfmpegDecodesTheTrack(benchmark::State& state) {
    const std::string screen = (hour_package() / "screen.mp4").string();
    double cpu = 0;
    for (auto _ : state) {
        const auto used = bench_child::reap(
            bench_child::spawn({"ffmpeg", "-v", "error", "-i", screen, "-map", "0:a:0", "-ar",
                                "48000", "-ac", "2", "-f", "null", "-"}));
        if (used.cpu_s < 0)
            fail("ffmpeg failed");
        cpu = used.cpu_s;
    }
    state.counters["child_cpu_s"] = cpu;
}
BENCHMARK(BM_AnchorFfmpegDecodesTheTrack)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// Everything after the levels: silences, healing, cutting every clip, the
// transaction.
void BM_JumpCutRest(benchmark::State& state) {
    auto analysis = std::make_shared<GivenLevels>();
    analysis->levels_db =
        orvelle_engine::jumpcuts::audio_levels(orvelle_engine::package::Package(hour_package()),
                                               hour_package_project())
            .value();
    auto editor = hour_editor(hour_package_project());
    editor.analysis = analysis;
    std::size_t cuts = 0;
    for (auto _ : state)
        cuts = editor.auto_jump_cuts({450.0, 110.0, 0.5}).value().count;
    state.counters["cuts"] = static_cast<double>(cuts);
    state.counters["clips"] = static_cast<double>(editor.project.scene.slices.size());
}
BENCHMARK(BM_JumpCutRest)->Unit(benchmark::kMillisecond);

// Runs `command` on a fresh copy of `base` each time (the copy untimed).
template <typename Command>
void on_fresh_project(benchmark::State& state, const Project& base, Command command) {
    auto editor = hour_editor(base);
    for (auto _ : state) {
        state.PauseTiming();
        editor.project = base;
        editor.undo_stack.clear();
        state.ResumeTiming();
        command(editor);
    }
    state.counters["clips_after"] = static_cast<double>(editor.project.scene.slices.size());
}

// Every 50th clip at speed 2.5: 80 changes of speed to ease.
void BM_EaseAll(benchmark::State& state) {
    Project p = bench::full_hour_project();
    for (std::size_t i = 0; i < p.scene.slices.size(); i += 50)
        p.scene.slices.edit()[i].time_scale = 2.5;
    on_fresh_project(state, p, [](EditorState& e) { benchmark::DoNotOptimize(e.ease_all(400)); });
}
BENCHMARK(BM_EaseAll)->Unit(benchmark::kMillisecond);

// Every clip at another speed than the one before: 1,999 boundaries.
void BM_EaseAllEveryBoundary(benchmark::State& state) {
    Project p = bench::full_hour_project();
    for (std::size_t i = 0; i < p.scene.slices.size(); i += 2)
        p.scene.slices.edit()[i].time_scale = 2.0;
    on_fresh_project(state, p, [](EditorState& e) { benchmark::DoNotOptimize(e.ease_all(400)); });
}
BENCHMARK(BM_EaseAllEveryBoundary)->Unit(benchmark::kMillisecond);

// 200 idle ranges of 3 s spread over the hour, as the pace panel applies them.
void BM_ApplyIdle200(benchmark::State& state) {
    std::vector<orvelle_core::pace::Range> ranges;
    for (int r = 0; r < 200; ++r) {
        const double start = r * (bench::recording_ms / 200) + 700;
        ranges.push_back({start, start + 3000});
    }
    on_fresh_project(state, bench::full_hour_project(), [&](EditorState& e) {
        // Ids formed as the pieces need them.
        e.with_ids("slice", 0, [&](orvelle_core::project::IdSupply& ids) {
            e.edit([&](Project& p) {
                benchmark::DoNotOptimize(
                    orvelle_editor::ops::apply_idle(p.scene.slices.edit(), ranges, 4.0, ids));
            });
        });
    });
}
BENCHMARK(BM_ApplyIdle200)->Unit(benchmark::kMillisecond);

void BM_SplitAtPlayhead(benchmark::State& state) {
    on_fresh_project(state, bench::full_hour_project(), [](EditorState& e) {
        e.seek(e.timeline_length() / 2 + 900);
        e.split_at_playhead();
    });
}
BENCHMARK(BM_SplitAtPlayhead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
