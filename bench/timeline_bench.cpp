// The timeline panel: (1) one frame on the full one-hour project (2,000
// clips, 1,000 zoom regions, 500 captions, 100 annotations, 3 music clips
// with waveforms) at zoom 1 and 60: building the blocks, layout and painting
// into the recording painter and on into an ImDrawList, in the headless
// harness; next to `ImGui::ShowDemoWindow` at the same size. (2) The
// waveform of one hour of 48 kHz stereo music (decoding and the reduction)
// with the peak resident memory, next to ffmpeg drawing the same file's
// waveform picture (`showwavespic`), run as a child.
//
// Also a drag frame on a clip's end grip next to a panel frame, and the
// commit at release next to one transaction with the render track.
//
// Anchors: `ImGui::ShowDemoWindow` (what a stock ImGui program draws),
// ffmpeg's `showwavespic` filter, and the editor's own transaction with
// `compute_track_into`, each in the same run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "child_process.hpp"
#include "hour_project.hpp"
#include "orvelle_editor/editor_state.hpp"
#include "orvelle_editor/peaks.hpp"
#include "orvelle_editor/preview.hpp"
#include "orvelle_editor/stage_handles.hpp"
#include "orvelle_editor/timeline_edit.hpp"
#include "orvelle_editor/timeline_view.hpp"
#include "orvelle_engine/soundtrack.hpp"
#include "orvelle_ui_testing/harness.hpp"
#include "peak_rss.hpp"

namespace {

using orvelle_editor::EditorState;

const ImVec2 panel{1600, 420};

void fail(const std::string& why) {
    std::fprintf(stderr, "timeline_bench: %s\n", why.c_str());
    std::exit(1);
}

EditorState hour_editor() {
    auto editor = EditorState::with_project(bench::full_hour_project(), bench::hour_log(),
                                            "/tmp/hour.orvelle");
    std::vector<float> values(5000);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<float>((i * 7919) % 1000) / 1000.0f;
    const auto peaks = std::make_shared<const std::vector<float>>(std::move(values));
    for (const auto& m : editor.project.scene.music_clips)
        editor.music_peaks[m.file] = peaks;
    return editor;
}

// (1) One frame of the panel; the argument is the zoom factor.
void BM_TimelineFrame(benchmark::State& state) {
    orvelle_ui_testing::Harness h(panel);
    auto editor = hour_editor();
    auto& view = editor.timeline_view;
    const double zoom = static_cast<double>(state.range(0));
    h.move({800, 200});
    std::size_t ops = 0;
    for (auto _ : state) {
        // The view as a user left it: zoomed, scrolled to the middle.
        view.fit_pending = false;
        view.zoom_factor = zoom;
        view.scroll_x = static_cast<float>((panel.x - 58) * (zoom - 1) / 2);
        h.frame([&] {
            orvelle_ui::DrawListPainter list(*ImGui::GetWindowDrawList(), h.fonts());
            orvelle_ui::RecordingPainter p(h.fonts(), &list);
            orvelle_editor::timeline::body(editor, p, {{0, 0}, panel});
            ops = p.ops().size();
        });
    }
    state.counters["paint_ops"] = static_cast<double>(ops);
}
BENCHMARK(BM_TimelineFrame)->Arg(1)->Arg(60)->Unit(benchmark::kMicrosecond);

// The part of a frame that builds the blocks.
void BM_TimelineBuild(benchmark::State& state) {
    auto editor = hour_editor();
    orvelle_editor::timeline::Blocks blocks;
    for (auto _ : state) {
        orvelle_editor::timeline::build_blocks_into(
            blocks, editor.project, editor.selection, editor.multi_selection,
            [&](const std::string& file) { return editor.peaks_for(file); });
        benchmark::DoNotOptimize(blocks.blocks.data());
    }
    state.counters["blocks"] = static_cast<double>(blocks.blocks.size());
}
BENCHMARK(BM_TimelineBuild)->Unit(benchmark::kMicrosecond);

// Anchor: ImGui's demo window at the same size, in the same harness.
void BM_AnchorDemoWindow(benchmark::State& state) {
    orvelle_ui_testing::Harness h(panel);
    h.move({800, 200});
    for (auto _ : state)
        h.frame([] {
            ImGui::SetNextWindowPos({0, 0});
            ImGui::SetNextWindowSize(panel);
            ImGui::ShowDemoWindow();
        });
}
BENCHMARK(BM_AnchorDemoWindow)->Unit(benchmark::kMicrosecond);

// Issue 51's figures. A drag frame on clip 1000's end grip: the controller
// and the preview (no transaction), next to BM_TimelineFrame/1.
void BM_GripDragFrame(benchmark::State& state) {
    using namespace orvelle_editor::timeline;
    auto editor = hour_editor();
    editor.timeline_view.fit_pending = false;
    const Blocks blocks =
        build_blocks(editor.project, editor.selection, editor.multi_selection, {});
    const Geometry g = geometry(0, 0, panel.x, panel.y, editor.timeline_view, blocks);
    const auto r = block_rect(g, blocks.blocks[1000], std::nullopt);
    editor.timeline_view.press = BlockPress{.id = blocks.blocks[1000].id,
                                            .start = blocks.blocks[1000].start,
                                            .end = blocks.blocks[1000].end,
                                            .x = r.x1 - 2,
                                            .edge = Edge::End,
                                            .kind = BlockKind::Clip};
    float dx = 4;
    for (auto _ : state) {
        dx = dx > 40 ? 4 : dx + 1;
        on_drag(editor, blocks, g, {.x = r.x1 - 2 + dx, .y = 50});
        benchmark::DoNotOptimize(editor.timeline_view.drag);
    }
}
BENCHMARK(BM_GripDragFrame)->Unit(benchmark::kMicrosecond);

// The commit at release of that drag: the commit and one transaction, next
// to one transaction and the render track it makes stale.
void BM_GripDragCommit(benchmark::State& state) {
    using namespace orvelle_editor::timeline;
    auto editor = hour_editor();
    const auto& clip = editor.project.scene.slices[1000];
    const BlockPress press{.id = clip.id,
                           .start = 1000 * bench::clip_ms,
                           .end = 1001 * bench::clip_ms,
                           .moved = true,
                           .edge = Edge::End,
                           .kind = BlockKind::Clip};
    double extra = 10;
    for (auto _ : state) {
        extra = extra > 100 ? 10 : extra + 10;
        const TimelineDrag drag{.id = press.id, .start = press.start, .end = press.end + extra};
        const auto next = editor.with_ids("zoom", 8, [&](orvelle_core::project::IdSupply& ids) {
            return committed(editor.project, press, drag, ids);
        });
        if (next)
            editor.edit([&](orvelle_core::project::Project& p) { p = *next; });
    }
}
BENCHMARK(BM_GripDragCommit)->Unit(benchmark::kMillisecond);

void BM_AnchorTransactionAndTrack(benchmark::State& state) {
    auto editor = hour_editor();
    orvelle_core::track::RenderTrack track;
    double zoom = 2.0;
    for (auto _ : state) {
        zoom = zoom == 2.0 ? 2.5 : 2.0;
        editor.edit(
            [zoom](orvelle_core::project::Project& p) { p.config.animations.default_zoom = zoom; });
        orvelle_core::track::compute_track_into(track, editor.project, bench::hour_log(), 60.0);
        benchmark::DoNotOptimize(track.frame_count);
    }
}
BENCHMARK(BM_AnchorTransactionAndTrack)->Unit(benchmark::kMillisecond);

// One frame of an annotation drag on the stage with the track kept: the
// keyed edit, the check that the track's inputs are unchanged, and the
// shared copy of the project a request to the preview worker carries; next
// to BM_AnchorTrackAlone, the recompute it avoids.
void BM_AnnotationDragFrame(benchmark::State& state) {
    namespace handles = orvelle_editor::stage::handles;
    auto editor = hour_editor();
    const auto& a = editor.project.scene.annotations[10];
    orvelle_editor::preview::PreviewGeo geo;
    geo.width = 1920;
    geo.height = 1080;
    const handles::AnnotDrag drag{
        .id = a.id, .pointer = {100, 100}, .start = {a.x, a.y, a.w, a.h, a.x2, a.y2}};
    float x = 100;
    bool kept = true;
    for (auto _ : state) {
        x = x > 400 ? 100 : x + 3;
        const orvelle_core::project::Project before = editor.project;
        handles::drag_annotation(editor, drag, {x, 120}, 0.5, geo);
        kept = kept && !orvelle_editor::track_inputs_differ(before, editor.project);
        auto shared = std::make_shared<const orvelle_core::project::Project>(editor.project);
        benchmark::DoNotOptimize(shared);
    }
    state.counters["track_kept"] = kept ? 1 : 0;
}
BENCHMARK(BM_AnnotationDragFrame)->Unit(benchmark::kMillisecond);

void BM_AnchorTrackAlone(benchmark::State& state) {
    orvelle_core::track::RenderTrack track;
    for (auto _ : state) {
        orvelle_core::track::compute_track_into(track, bench::full_hour_project(),
                                                bench::hour_log(), 60.0);
        benchmark::DoNotOptimize(track.frame_count);
    }
}
BENCHMARK(BM_AnchorTrackAlone)->Unit(benchmark::kMillisecond);

// One hour of 48 kHz stereo AAC (a tone under noise), made once.
const std::filesystem::path& hour_music() {
    static const std::filesystem::path path = [] {
        const std::filesystem::path p =
            std::filesystem::temp_directory_path() / "orvelle-bench-hour-music.m4a";
        if (!std::filesystem::exists(p)) {
            const auto tmp = p.string() + ".part.m4a";
            const auto used = bench_child::reap(bench_child::spawn(
                {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                 "sine=frequency=330:sample_rate=48000:duration=3600", "-f", "lavfi", "-i",
                 "anoisesrc=color=pink:amplitude=0.1:sample_rate=48000:duration=3600",
                 "-filter_complex", "[0][1]amix=inputs=2,aformat=channel_layouts=stereo", "-c:a",
                 "aac", "-b:a", "96k", tmp}));
            if (used.cpu_s < 0)
                fail("ffmpeg could not make the hour of music");
            std::filesystem::rename(tmp, p);
        }
        return p;
    }();
    return path;
}

// (2) Decoding and the reduction, as the peaks thread does them (once: the
// engine's decoder caches the file for the process).
void BM_WaveformOfAnHour(benchmark::State& state) {
    const auto& path = hour_music();
    std::size_t values = 0;
    peak_rss_mib(true);
    for (auto _ : state) {
        const auto pcm = orvelle_engine::export_::decode_music(path);
        if (!pcm)
            fail("the hour of music could not be decoded");
        values = orvelle_editor::peaks::reduce(*pcm).size();
    }
    state.counters["values"] = static_cast<double>(values);
    state.counters["peak_rss_mib"] = peak_rss_mib(false);
}
BENCHMARK(BM_WaveformOfAnHour)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Anchor: ffmpeg drawing the same file's waveform, as a child.
void BM_AnchorFfmpegShowwavespic(benchmark::State& state) {
    const auto& path = hour_music();
    const auto out = std::filesystem::temp_directory_path() / "orvelle-bench-wave.png";
    bench_child::Usage used;
    for (auto _ : state) {
        used = bench_child::reap(bench_child::spawn(
            {"ffmpeg", "-v", "error", "-y", "-i", path.string(), "-filter_complex",
             "showwavespic=s=6000x120", "-frames:v", "1", out.string()}));
        if (used.cpu_s < 0)
            fail("ffmpeg showwavespic failed");
    }
    state.counters["child_cpu_s"] = used.cpu_s;
    state.counters["child_peak_rss_mib"] = used.peak_mib;
}
BENCHMARK(BM_AnchorFfmpegShowwavespic)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
