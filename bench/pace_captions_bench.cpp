// The pace and captions panels in the headless harness (CPU of the GUI
// thread, no GL), and the GUI thread's share of the pace panel's two
// analyses on the one-hour project.
//
// 1. One frame of the captions panel listing 3,000 captions (sorted every
//    frame, 60 rows shown) and one of the pace panel on the one-hour project
//    (2,000 clips), each in a 320 x 900 column, next to
//    `ImGui::ShowDemoWindow` in a window of that size.
// 2. "Find jump cuts": the voice's levels are read on a worker, so the GUI
//    thread pays the frame of the click (the worker is started with a copy
//    of the project) and the frame the levels arrive in (the cuts as one
//    transaction); next to the core's analysis on the same levels called
//    directly (`find_silences` and `apply_jump_cuts` over every clip).
// 3. "Find and speed up": the frame that runs the speed-up (idle search with
//    speech, `apply_idle` as one transaction, the eases) next to the core's
//    idle search called directly (`idle_segments`). The speech ranges come
//    from a stand-in; reading them from a recording's microphone is the
//    engine's decode, which the panel covers with a busy frame.
//
// The benchmarks run interleaved in random order, 9 repetitions each; the
// load average is printed first.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "demo_window.hpp"
#include "hour_project.hpp"
#include "interleaved_main.hpp"
#include "orvelle_core/jumpcut/jumpcut.hpp"
#include "orvelle_core/pace/idle.hpp"
#include "orvelle_editor/timeline_view.hpp"
#include "orvelle_panels/captions.hpp"
#include "orvelle_panels/pace.hpp"
#include "orvelle_ui_testing/harness.hpp"

namespace {

using orvelle_core::project::Project;
using orvelle_editor::EditorState;
namespace panels = orvelle::editor::panels;

const ImVec2 column{320, 900};
constexpr double window_ms = 20.0;

double min_of(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}

// Levels of an hour of talk in 20 ms windows, as dB: in every 10 s, 2 to 9 s
// of speech, then room noise.
const std::vector<float>& hour_levels() {
    static const std::vector<float> levels = [] {
        std::vector<float> out(static_cast<std::size_t>(bench::recording_ms / window_ms));
        for (std::size_t i = 0; i < out.size(); ++i) {
            const double ms = static_cast<double>(i) * window_ms;
            const auto block = static_cast<std::uint64_t>(ms / 10'000);
            const double in_block = ms - static_cast<double>(block) * 10'000;
            const double speech = 2000 + static_cast<double>((block * 7919) % 7000);
            const bool quiet = in_block >= speech;
            out[i] =
                quiet ? -62.0f + static_cast<float>(i % 5) : -18.0f - static_cast<float>(i % 7);
        }
        return out;
    }();
    return levels;
}

// The analyses of a recording without its files: the hour's levels and
// speech ranges (the talk above).
struct HourAnalysis final : orvelle_editor::AudioAnalysis {
    std::expected<std::vector<float>, std::string> levels(const std::filesystem::path&,
                                                          const Project&) override {
        return hour_levels();
    }
    std::optional<std::vector<orvelle_core::pace::Range>> speech(const std::filesystem::path&,
                                                                 const Project&) override {
        std::vector<orvelle_core::pace::Range> out;
        for (double at = 0; at < bench::recording_ms; at += 10'000)
            out.push_back({at, at + 2000 + std::fmod(at * 0.7919, 7000)});
        return out;
    }
};

// An hour of someone talking over a screen, clicking every 30 s and
// otherwise still: idle between the clicks wherever nobody talks.
const orvelle_core::input::InputLog& talk_log() {
    static const orvelle_core::input::InputLog log = [] {
        orvelle_core::input::InputLog out;
        out.bounds = {0, 0, 2560, 1440};
        for (double t = 15'000; t < bench::recording_ms; t += 30'000) {
            out.clicks.push_back({t, 100, 100, orvelle_core::input::Button::Left, true});
            out.clicks.push_back({t + 90, 100, 100, orvelle_core::input::Button::Left, false});
        }
        return out;
    }();
    return log;
}

EditorState hour_editor() {
    Project project = bench::full_hour_project();
    project.media.mic = "mic.m4a";
    EditorState editor =
        EditorState::with_project(std::move(project), talk_log(), "/tmp/bench.orvelle");
    editor.analysis = std::make_shared<HourAnalysis>();
    return editor;
}

// The panels' state of a column showing `page` (the pace panel by default).
panels::PanelsState showing(orvelle_editor::SideTab page = orvelle_editor::SideTab::Pace) {
    panels::PanelsState ps;
    ps.tab = page;
    return ps;
}

// One frame of the column showing the page of `ps`.
void column_frame(orvelle_ui_testing::Harness& h, EditorState& editor, panels::PanelsState& ps) {
    h.frame([&] {
        const ImVec2 at = ImGui::GetCursorScreenPos();
        panels::show(editor, ps, {at, {at.x + ImGui::GetContentRegionAvail().x, column.y}});
    });
}

// A harness as a window of the host is: no probe of the widgets.
std::unique_ptr<orvelle_ui_testing::Harness> column_harness() {
    auto h = std::make_unique<orvelle_ui_testing::Harness>(column);
    h->move({160, 120});
    h->frame([] { orvelle_ui::context_slots()->probe = nullptr; });
    return h;
}

void captions_frames(benchmark::State& state, int captions) {
    Project project = bench::hour_project();
    for (int c = 0; c < captions; ++c) {
        // Out of order, so the sort has work to do.
        const double start = static_cast<double>((c * 7919) % captions) * 1200.0;
        project.scene.subtitles.push_back({"cap-" + std::to_string(c),
                                           start,
                                           start + 1100.0,
                                           "eight words spoken here, about one caption line",
                                           {start, start + 300.0}});
    }
    EditorState editor = EditorState::with_project(std::move(project), {}, "/tmp/bench.orvelle");
    panels::PanelsState ps = showing(orvelle_editor::SideTab::Captions);
    ps.captions.model_id = "en-us";
    auto h = column_harness();
    for (auto _ : state)
        column_frame(*h, editor, ps);
}

void BM_CaptionsPanelFrame3000(benchmark::State& state) {
    captions_frames(state, 3000);
}
BENCHMARK(BM_CaptionsPanelFrame3000)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", min_of);

// The same panel without captions: the controls alone.
void BM_CaptionsPanelFrameNone(benchmark::State& state) {
    captions_frames(state, 0);
}
BENCHMARK(BM_CaptionsPanelFrameNone)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", min_of);

void BM_PacePanelFrameHour(benchmark::State& state) {
    EditorState editor = hour_editor();
    editor.select(orvelle_editor::Sel::of(orvelle_editor::SelKind::Slice, "slice-1000"));
    panels::PanelsState ps = showing();
    auto h = column_harness();
    for (auto _ : state)
        column_frame(*h, editor, ps);
}
BENCHMARK(BM_PacePanelFrameHour)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", min_of);

void BM_AnchorDemoWindowFrame(benchmark::State& state) {
    bench::demo_window_frames(state, column, {160, 120});
}
BENCHMARK(BM_AnchorDemoWindowFrame)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", min_of);

orvelle_core::jumpcut::SilenceParams pace_params(const panels::PaceOpts& o) {
    return {o.silence_s * 1000.0, o.keep_s * 1000.0, o.sensitivity};
}

// The click's frame: what `start_jump_cuts` does on the GUI thread.
void BM_JumpCutsClickFrame(benchmark::State& state) {
    EditorState editor = hour_editor();
    panels::PaceOpts pace;
    for (auto _ : state) {
        orvelle_editor::timeline::start_jump_cuts(editor, pace_params(pace), pace.jump_result);
        state.PauseTiming();
        while (!orvelle_editor::timeline::take_jump_cuts(editor, pace.jump_result)) {
        }
        editor = hour_editor();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_JumpCutsClickFrame)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", min_of);

// The frame the levels arrive in: one panel frame that makes the cuts.
void BM_JumpCutsArrivalFrame(benchmark::State& state) {
    auto h = column_harness();
    for (auto _ : state) {
        state.PauseTiming();
        EditorState editor = hour_editor();
        using Levels = std::expected<std::vector<float>, std::string>;
        auto [tx, rx] = orvelle_support::channel::unbounded<Levels>();
        (void)tx.send(Levels(hour_levels()));
        panels::PanelsState ps = showing();
        editor.jump_cut_run = EditorState::JumpCutRun{pace_params(ps.pace), std::move(rx)};
        state.ResumeTiming();
        column_frame(*h, editor, ps);
        state.PauseTiming();
        state.SetLabel(ps.pace.jump_result);
        { EditorState gone = std::move(editor); }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_JumpCutsArrivalFrame)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", min_of);

void BM_AnchorCoreJumpCuts(benchmark::State& state) {
    const Project& project = bench::hour_project();
    const panels::PaceOpts opts;
    std::size_t id = 0;
    const std::function<std::string()> next = [&id] { return "slice-n" + std::to_string(++id); };
    for (auto _ : state) {
        const auto silences =
            orvelle_core::jumpcut::find_silences(hour_levels(), pace_params(opts), window_ms);
        std::vector<orvelle_core::project::Slice> out;
        for (const auto& clip : project.scene.slices)
            orvelle_core::jumpcut::apply_jump_cuts(clip, silences, next, out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_AnchorCoreJumpCuts)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", min_of);

// The frame that runs "Find and speed up" (after its busy frame).
void BM_IdleSpeedUpRunFrame(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        EditorState editor = hour_editor();
        panels::PaceOpts pace;
        pace.idle_min_s = 1.0;
        state.ResumeTiming();
        panels::pace::speed_up_idle(editor, pace);
        state.PauseTiming();
        state.SetLabel(pace.idle_result);
        { EditorState gone = std::move(editor); }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_IdleSpeedUpRunFrame)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", min_of);

void BM_AnchorCoreIdleSegments(benchmark::State& state) {
    HourAnalysis analysis;
    const auto speech = analysis.speech({}, {});
    const auto mask = orvelle_core::pace::speech_mask(*speech, bench::recording_ms);
    for (auto _ : state) {
        auto ranges =
            orvelle_core::pace::idle_segments(talk_log(), mask, bench::recording_ms, 1000.0, 250.0);
        benchmark::DoNotOptimize(ranges);
    }
}
BENCHMARK(BM_AnchorCoreIdleSegments)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", min_of);

}  // namespace

int main(int argc, char** argv) {
    return run_interleaved(argc, argv);
}
