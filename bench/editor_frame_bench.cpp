// The editor window under Xvfb (llvmpipe), GUI thread only: one frame of a
// 1440 x 900 editor on a fixture project (empty timeline area, the panel's
// placeholder, no preview picture) next to ImGui's demo window in a window of
// the same size, and an open, paused editor over 60 s: frames drawn and CPU.
// (3) An hour-long recording with the most captions a project takes (one
// imported SRT at the cap, the Captions tab open) next to the same project
// without captions: a plain frame, and a frame with an edit in it (what a
// key press costs), whose time must stay under 16 ms.
//
// Anchor: `ImGui::ShowDemoWindow`, what a stock ImGui program draws, in the
// same run.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>

#include "child_process.hpp"
#include "orvelle_app/editor_frame.hpp"
#include "orvelle_ui/window_host.hpp"

namespace {

using namespace orvelle_ui;
using namespace std::chrono_literals;
namespace fe = orvelle::editor;

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6 +
           double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) / 1e6;
}

void need_display() {
    if (!std::getenv("DISPLAY"))
        bench_child::xvfb();
}

const WindowSpec editor_window{.title = "bench editor", .size = {1440, 900}};

// A two-minute recording in three clips, with zoom regions and captions.
orvelle_editor::EditorState fixture() {
    orvelle_core::project::Project p;
    p.name = "Fixture project";
    for (int i = 0; i < 3; ++i) {
        orvelle_core::project::Slice s;
        s.id = "slice-" + std::to_string(i);
        s.source_start_ms = i * 40'000.0;
        s.source_end_ms = (i + 1) * 40'000.0;
        p.scene.slices.push_back(s);
        orvelle_core::project::ZoomRegion z;
        z.id = "zoom-" + std::to_string(i);
        z.source_start_ms = i * 40'000.0 + 5'000;
        z.source_end_ms = i * 40'000.0 + 9'000;
        p.scene.zooms.push_back(z);
    }
    auto editor = orvelle_editor::EditorState::with_project(p, {}, "/tmp/bench.orvelle");
    editor.seek(1000);
    return editor;
}

struct Editor {
    orvelle_editor::EditorState state = fixture();
    fe::EditorWindow window;
    void draw(Frame& f) {
        fe::WindowPainter p(f.fonts());
        fe::ui(state, window, {f.size(), f.keys(), f.fonts().pixel_ratio()}, p);
    }
};

void demo(Frame& f) {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(f.size());
    ImGui::ShowDemoWindow();
}

// Frames of `editor` in a 1440 x 900 window, ten before the measured ones;
// `before` runs ahead of each.
template <typename Before>
void editor_frames(benchmark::State& state, Editor& editor, Before before) {
    need_display();
    auto host = WindowHost::start().value();
    editor.window.repaint = host->repaint_handle();
    auto frame = [&] {
        before();
        host->begin_frame();
        host->show(1, editor_window, [&](Frame& f) { editor.draw(f); });
        host->end_frame();
    };
    for (int i = 0; i < 10; ++i)
        frame();
    for (auto _ : state)
        frame();
}

// (1) One frame of the editor, then of the demo window, at 1440 x 900.
void BM_EditorFrame(benchmark::State& state) {
    Editor editor;
    editor_frames(state, editor, [] {});
}
BENCHMARK(BM_EditorFrame)->Unit(benchmark::kMicrosecond);

void BM_DemoFrame(benchmark::State& state) {
    need_display();
    auto host = WindowHost::start().value();
    auto frame = [&] {
        host->begin_frame();
        host->show(1, editor_window, [](Frame& f) { demo(f); });
        host->end_frame();
    };
    for (int i = 0; i < 10; ++i)
        frame();
    for (auto _ : state)
        frame();
}
BENCHMARK(BM_DemoFrame)->Name("BM_DemoFrame/imgui_demo")->Unit(benchmark::kMicrosecond);

// (2) An open, paused editor over 60 s after its first frames: frames drawn
// and CPU used (the host's own request at the end is the only wake).
void BM_PausedEditor60s(benchmark::State& state) {
    need_display();
    auto host = WindowHost::start().value();
    Editor editor;
    editor.window.repaint = host->repaint_handle();
    const RepaintHandle repaint = host->repaint_handle();
    auto frame = [&] {
        host->begin_frame();
        host->show(1, editor_window, [&](Frame& f) { editor.draw(f); });
        host->end_frame();
    };
    for (int i = 0; i < 5; ++i) {
        repaint.request();
        host->wait();
        frame();
    }
    while (host->poll())
        frame();
    for (auto _ : state) {
        const auto drawn = host->frames_drawn();
        const double cpu = cpu_seconds();
        const auto until = RepaintClock::now() + 60s;
        repaint.request_at(until);
        while (RepaintClock::now() < until) {
            host->wait();
            if (RepaintClock::now() < until)
                frame();
        }
        const double spent = cpu_seconds() - cpu;
        state.counters["frames"] = static_cast<double>(host->frames_drawn() - drawn);
        state.counters["cpu_pct_of_core"] = spent / 60.0 * 100.0;
    }
}
BENCHMARK(BM_PausedEditor60s)->Iterations(1)->Unit(benchmark::kSecond);

// An hour in one clip, with `captions` captions of a few words a second
// apart (as an SRT at the cap gives), the Captions tab shown.
orvelle_editor::EditorState hour(std::size_t captions) {
    orvelle_core::project::Project p;
    p.name = "Hour";
    p.media.duration_ms = 3'600'000;
    orvelle_core::project::Slice s;
    s.id = "slice-0";
    s.source_end_ms = 3'600'000;
    p.scene.slices.push_back(s);
    for (std::size_t i = 0; i < captions; ++i)
        p.scene.subtitles.push_back({.id = "cap-" + std::to_string(i),
                                     .source_start_ms = double(i) * 180.0,
                                     .source_end_ms = double(i) * 180.0 + 170.0,
                                     .text = "a caption of a few words " + std::to_string(i),
                                     .word_starts = {}});
    auto editor = orvelle_editor::EditorState::with_project(p, {}, "/tmp/bench.orvelle");
    editor.show_tab = orvelle_editor::SideTab::Captions;
    editor.seek(1'800'000);
    return editor;
}

// One frame of the hour editor; with `edit`, a change of the project in it
// (as a key press makes: the transaction's snapshot, compare and undo step).
void hour_frame(benchmark::State& state, bool edit) {
    Editor editor;
    editor.state = hour(static_cast<std::size_t>(state.range(0)));
    double size = 40.0;
    // A caption style change: it moves nothing on the timeline, so what the
    // frame costs is the edit itself and the drawing.
    editor_frames(state, editor, [&] {
        if (edit)
            editor.state.edit([&](orvelle_core::project::Project& p) {
                p.config.subtitles.size = (size += 0.001);
            });
    });
    state.counters["captions"] = double(state.range(0));
}
void BM_HourFrame(benchmark::State& state) {
    hour_frame(state, false);
}
void BM_HourEditFrame(benchmark::State& state) {
    hour_frame(state, true);
}
BENCHMARK(BM_HourFrame)->Arg(0)->Arg(20'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HourEditFrame)->Arg(0)->Arg(20'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
