// The camera, annotations and audio panels in the headless harness (CPU of
// the GUI thread, no GL).
//
// 1. One frame of each panel in a 320 x 900 column: the camera panel's block
//    view, the annotations panel listing 500 annotations, the annotations
//    panel with one text annotation selected, and the audio panel with a
//    music clip selected; next to `ImGui::ShowDemoWindow` in a window of
//    that size (what a stock ImGui program draws).
// 2. Typing into the annotation text field on the large project: one
//    character a frame, each one keyed transaction that joins the step
//    before it, 200 frames per run; next to the same 200 characters typed
//    into a bare `ImGui::InputTextMultiline` (the text field alone).
//
// The benchmarks run interleaved in random order, 9 repetitions each, with
// the minimum and the median reported; the load average is printed first.

#include <benchmark/benchmark.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "demo_window.hpp"
#include "interleaved_main.hpp"
#include "orvelle_editor/ops.hpp"
#include "orvelle_panels/panels.hpp"
#include "orvelle_ui_testing/harness.hpp"
#include "panel_bench.hpp"

namespace {

using bench::editor_on;
using bench::large_project;
using orvelle_core::project::Project;
using orvelle_editor::EditorState;
using orvelle_editor::Sel;
using orvelle_editor::SelKind;
using orvelle_editor::SideTab;
namespace panels = orvelle::editor::panels;

const ImVec2 column{320, 900};

double min_of(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}

Project recording() {
    Project p;
    p.scene.slices.push_back({});
    p.scene.slices.edit()[0].id = "slice-0";
    p.scene.slices.edit()[0].source_end_ms = 600'000;
    p.media.duration_ms = 600'000;
    p.media.camera = "camera.mp4";
    p.media.mic = "mic.m4a";
    p.media.has_microphone = p.media.has_system_audio = true;
    return p;
}

void draw(EditorState& editor, panels::PanelsState& ps) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    panels::show(editor, ps, {at, {at.x + ImGui::GetContentRegionAvail().x, column.y}});
}

// Frames of `editor`'s panel with the pointer over the column, as in a
// window of the host (which keeps no probe of the widgets).
void panel_frames(benchmark::State& state, EditorState& editor, panels::PanelsState& ps) {
    orvelle_ui_testing::Harness h(column);
    h.move({160, 300});
    h.frame([] { orvelle_ui::context_slots()->probe = nullptr; });
    for (auto _ : state)
        h.frame([&] { draw(editor, ps); });
}

void BM_CameraBlockViewFrame(benchmark::State& state) {
    Project p = recording();
    orvelle_core::project::CameraConfig own;
    own.border = true;
    for (int i = 0; i < 50; ++i)
        p.scene.camera_layouts.push_back(
            {"layout-" + std::to_string(i), i * 5000.0, i * 5000.0 + 4000, "bubble", own});
    auto editor = editor_on(p, std::chrono::milliseconds(16));
    panels::PanelsState ps;
    ps.tab = SideTab::Camera;
    editor.select(Sel::of(SelKind::Layout, "layout-25"));
    panel_frames(state, editor, ps);
}
BENCHMARK(BM_CameraBlockViewFrame)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", min_of);

Project with_notes(int count) {
    Project p = recording();
    for (int i = 0; i < count; ++i) {
        const char* kind = i % 4 == 0 ? "text" : i % 4 == 1 ? "box" : i % 4 == 2 ? "arrow" : "blur";
        auto note = orvelle_editor::ops::new_annotation(kind, "annot-" + std::to_string(i),
                                                        i * 1000.0, i * 1000.0 + 3500);
        note.text = "A text annotation with a longer line of words " + std::to_string(i);
        p.scene.annotations.push_back(std::move(note));
    }
    return p;
}

void BM_AnnotationsListFrame(benchmark::State& state) {
    auto editor = editor_on(with_notes(500), std::chrono::milliseconds(16));
    panels::PanelsState ps;
    ps.tab = SideTab::Annotate;
    panel_frames(state, editor, ps);
}
BENCHMARK(BM_AnnotationsListFrame)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", min_of);

void BM_AnnotationSelectedFrame(benchmark::State& state) {
    auto editor = editor_on(with_notes(500), std::chrono::milliseconds(16));
    panels::PanelsState ps;
    ps.tab = SideTab::Annotate;
    editor.select(Sel::of(SelKind::Annotation, "annot-240"));
    panel_frames(state, editor, ps);
}
BENCHMARK(BM_AnnotationSelectedFrame)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", min_of);

void BM_AudioMusicSelectedFrame(benchmark::State& state) {
    Project p = recording();
    for (int i = 0; i < 3; ++i) {
        orvelle_core::project::MusicClip clip;
        clip.id = "music-" + std::to_string(i);
        clip.file = "music/song.m4a";
        clip.offset_ms = i * 60'000.0;
        clip.dur_ms = 50'000;
        clip.fade_in_ms = 1500;
        p.scene.music_clips.push_back(std::move(clip));
    }
    p.config.audio.click_sounds = p.config.audio.key_sounds = p.config.audio.duck_music = true;
    auto editor = editor_on(p, std::chrono::milliseconds(16));
    panels::PanelsState ps;
    ps.tab = SideTab::Audio;
    editor.select(Sel::of(SelKind::Music, "music-1"));
    panel_frames(state, editor, ps);
}
BENCHMARK(BM_AudioMusicSelectedFrame)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", min_of);

void BM_AnchorDemoWindowFrame(benchmark::State& state) {
    bench::demo_window_frames(state, column, {160, 300});
}
BENCHMARK(BM_AnchorDemoWindowFrame)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", min_of);

// Clicks into the text field (at `field`) and types one letter a frame.
template <typename Gui>
void type_200(benchmark::State& state, orvelle_ui_testing::Harness& h, ImVec2 field, Gui&& gui) {
    h.move(field);
    h.frame(gui);
    h.press();
    h.frame(gui);
    h.release();
    h.frame(gui);
    int typed = 0;
    for (auto _ : state) {
        h.text(static_cast<unsigned>('a' + typed++ % 26));
        h.frame(gui);
    }
}

// The text field's middle in the panel with a text annotation selected.
ImVec2 text_field(EditorState& editor, panels::PanelsState& ps) {
    orvelle_ui_testing::Harness h(column);
    h.frame([&] { draw(editor, ps); });
    const orvelle_ui::ProbeEntry* field =
        h.probe().find(orvelle_ui::ProbeKind::Label, "Text field");
    return field ? field->rect.center() : ImVec2{160, 330};
}

void BM_TypingIntoTheTextFieldLargeProject(benchmark::State& state) {
    // 16 ms between readings of the clock: every letter joins the step before.
    auto editor = editor_on(large_project(), std::chrono::milliseconds(16));
    panels::PanelsState ps;
    ps.tab = SideTab::Annotate;
    editor.select(Sel::of(SelKind::Annotation, "annot-1000"));  // a text annotation
    const ImVec2 field = text_field(editor, ps);
    orvelle_ui_testing::Harness h(column);
    h.frame([] { orvelle_ui::context_slots()->probe = nullptr; });
    type_200(state, h, field, [&] { draw(editor, ps); });
    state.counters["undo_steps"] = static_cast<double>(editor.undo_stack.size());
    state.counters["typed_bytes"] =
        static_cast<double>(editor.project.scene.annotations[1000].text.size());
}
BENCHMARK(BM_TypingIntoTheTextFieldLargeProject)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", min_of);

void BM_AnchorTypingIntoABareTextField(benchmark::State& state) {
    std::string text = "Look here";
    orvelle_ui_testing::Harness h(column);
    type_200(state, h, {160, 40}, [&] { ImGui::InputTextMultiline("##text", &text, {300, 64}); });
}
BENCHMARK(BM_AnchorTypingIntoABareTextField)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", min_of);

}  // namespace

int main(int argc, char** argv) {
    return run_interleaved(argc, argv);
}
