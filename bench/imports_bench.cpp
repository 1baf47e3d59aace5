// The editor's imports, each next to its anchor in the same run:
// - adding a 10-minute MP3 as music: the whole import (chooser answered, copy
//   and decode on "orvelle-import", the clip added in a frame) next to
//   `decode_file` of the same file alone, with the longest GUI frame of the
//   import as a counter (the work is off the GUI thread: one ordinary frame);
// - importing a 5000-cue subtitle file (read, parse, one transaction) next to
//   `srt::parse` of the same text alone.
//
// The MP3 is made once with ffmpeg into $TMPDIR/orvelle-bench-10min.mp3.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "child_process.hpp"
#include "interleaved_main.hpp"
#include "orvelle_audio/decode.hpp"
#include "orvelle_captions/srt.hpp"
#include "orvelle_desktop/fake_desktop.hpp"
#include "orvelle_editor/editor_state.hpp"
#include "orvelle_editor/imports.hpp"
#include "orvelle_support/workers.hpp"

namespace {

namespace fs = std::filesystem;
using orvelle_core::project::Project;
using orvelle_editor::EditorState;

// Reports the reason on stderr and ends the whole program with status 1, so a broken setup or
// import stops the run instead of producing timings.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "imports_bench: %s\n", what.c_str());
    std::exit(1);
}

// An unset or empty TMPDIR both fall back to /tmp.
fs::path temp_dir() {
    const char* t = std::getenv("TMPDIR");
    return t && *t ? fs::path(t) : fs::path("/tmp");
}

const fs::path& ten_minute_mp3() {
    // Runs once per process. A file already at the final name is reused across runs. ffmpeg writes
    // to a separate .part name that is renamed only after success, so a half-written file is never
    // taken as the finished MP3.
    static const fs::path path = [] {
        const fs::path p = temp_dir() / "orvelle-bench-10min.mp3";
        if (!fs::exists(p)) {
            const fs::path part = temp_dir() / "orvelle-bench-10min.part.mp3";
            const auto made = bench_child::reap(
                bench_child::spawn({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                    "sine=frequency=330:sample_rate=44100:duration=600", "-ac", "2",
                                    "-c:a", "libmp3lame", "-b:a", "192k", part.native()}));
            // A negative processor time from reap is taken as ffmpeg having failed.
            if (made.cpu_s < 0)
                fail("ffmpeg could not make the MP3");
            fs::rename(part, p);
        }
        return p;
    }();
    return path;
}

// A fresh folder per benchmark. mkdtemp rewrites the XXXXXX in the string's own buffer, which is
// why the pattern is a mutable string. The destructor deletes the folder and everything in it.
struct Package {
    fs::path dir;
    Package() {
        std::string pattern = (temp_dir() / "orvelle-imports-bench-XXXXXX").native();
        if (!::mkdtemp(pattern.data()))
            fail("no temporary folder");
        dir = pattern;
    }
    ~Package() { fs::remove_all(dir); }
};

// A single slice covering all 600,000 ms, the same 10 minutes as the generated MP3.
Project one_clip() {
    Project p;
    p.media.duration_ms = 600'000;
    p.scene.slices.resize(1);
    p.scene.slices.edit()[0].source_end_ms = 600'000;
    return p;
}

void BM_AddMusic(benchmark::State& state) {
    const fs::path& mp3 = ten_minute_mp3();
    Package package;
    auto chooser = std::make_shared<orvelle::desktop::FakeFileDialog>();
    double longest_ms = 0.0;
    for (auto _ : state) {
        // A new editor each iteration, so music_clips starts empty and the loop below waits for
        // this import's clip.
        auto editor = EditorState::with_project(one_clip(), {}, package.dir);
        editor.file_dialog = chooser;
        editor.add_music();
        // Answers the chooser as if the user picked the file; the editor only sees the answer
        // through take_file_answers.
        chooser->close(mp3);
        // Frames as the window would run them, each timed.
        while (editor.project.scene.music_clips.empty()) {
            // Only take_file_answers is timed per frame. The 500 µs sleeps stay in the iteration's
            // wall time, which covers the whole import. longest_ms keeps the maximum over all
            // iterations.
            const auto start = std::chrono::steady_clock::now();
            editor.take_file_answers();
            longest_ms = std::max(longest_ms, std::chrono::duration<double, std::milli>(
                                                  std::chrono::steady_clock::now() - start)
                                                  .count());
            if (editor.error_message)
                fail(*editor.error_message);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        // Deletes the copied files untimed, so the next iteration copies into an empty folder.
        state.PauseTiming();
        for (const auto& entry : fs::directory_iterator(package.dir))
            fs::remove(entry.path());
        state.ResumeTiming();
    }
    state.counters["longest_frame_ms"] = longest_ms;
    // Waits for the app's workers before the benchmark returns.
    orvelle_support::app_workers().join_all();
}
// Fixed at 3 iterations because each one decodes ten minutes of audio.
BENCHMARK(BM_AddMusic)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_DecodeFileAlone(benchmark::State& state) {
    const fs::path& mp3 = ten_minute_mp3();
    for (auto _ : state) {
        auto pcm = orvelle_audio::decode::decode_file(mp3);
        if (!pcm)
            fail(pcm.error());
        benchmark::DoNotOptimize(pcm->data());
    }
}
BENCHMARK(BM_DecodeFileAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Built once. Cue i starts at i*700 ms and lasts 650 ms; for example, i=4999 gives a=3,499,300,
// printed as 00:58:19,300, and b ends at 00:58:19,950.
const std::string& five_thousand_cues() {
    static const std::string text = [] {
        std::string out;
        for (int i = 0; i < 5000; ++i) {
            const int a = i * 700, b = a + 650;
            out += fmt::format(
                "{}\n{:02}:{:02}:{:02},{:03} --> {:02}:{:02}:{:02},{:03}\n"
                "Cue number {} says <i>something</i>\nacross two lines\n\n",
                i + 1, a / 3600000, a / 60000 % 60, a / 1000 % 60, a % 1000, b / 3600000,
                b / 60000 % 60, b / 1000 % 60, b % 1000, i);
        }
        return out;
    }();
    return text;
}

void BM_ImportSrt(benchmark::State& state) {
    Package package;
    const fs::path file = package.dir / "cues.srt";
    std::ofstream(file) << five_thousand_cues();
    auto chooser = std::make_shared<orvelle::desktop::FakeFileDialog>();
    Project project = one_clip();
    // Lengthened to one hour so the last cue, ending at 3,499,950 ms, still lies inside the clip.
    project.media.duration_ms = 3'600'000;
    project.scene.slices.edit()[0].source_end_ms = 3'600'000;
    for (auto _ : state) {
        // Building the editor and answering the chooser are untimed, so only reading, parsing and
        // applying the file are measured.
        state.PauseTiming();
        auto editor = EditorState::with_project(project, {}, package.dir);
        editor.file_dialog = chooser;
        editor.import_srt();
        chooser->close(file);
        state.ResumeTiming();
        editor.take_file_answers();
        if (editor.project.scene.subtitles.size() != 5000)
            fail("the cues did not arrive");
        state.PauseTiming();
        { auto gone = std::move(editor); }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ImportSrt)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SrtParseAlone(benchmark::State& state) {
    const std::string& text = five_thousand_cues();
    for (auto _ : state)
        benchmark::DoNotOptimize(orvelle_captions::srt::parse(text).size());
}
BENCHMARK(BM_SrtParseAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return run_interleaved(argc, argv);
}
