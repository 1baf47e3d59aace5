// The top bar's menus in the headless harness (CPU of the GUI thread, no GL),
// and the raw copy.
//
// 1. One frame of the open presets menu reading a 5 MB "presets.json" (a user
//    preset holding a 4 MB background picture), next to
//    `ImGui::ShowDemoWindow` in a window of the same size.
// 2. One frame of the projects menu over a recordings folder of 200
//    packages, next to `list_packages` and 8 `load_project` calls alone.
// 3. A copy of a 2 GB file through `copy_file` (pending file, commit), next
//    to `cp` on the same disk; and the longest gap between the GUI thread's
//    frames while that copy runs on its worker.
//
// The benchmarks run interleaved in random order, 9 repetitions each, with
// the minimum and the median reported; the load average is printed first.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "demo_window.hpp"
#include "interleaved_main.hpp"
#include "orvelle_dialogs/dialogs.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_ui/context.hpp"
#include "orvelle_ui_testing/harness.hpp"

namespace {

namespace dl = orvelle::editor::dialogs;
namespace fs = std::filesystem;
using orvelle_editor::EditorState;

const ImVec2 window{600, 700};

double min_of(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}

// A folder of its own under the temporary folder, made once per process.
const fs::path& scratch() {
    static const fs::path dir = [] {
        fs::path d =
            fs::temp_directory_path() / ("orvelle-menus-bench-" + std::to_string(getpid()));
        fs::create_directories(d);
        std::atexit([] {
            fs::remove_all(fs::temp_directory_path() /
                           ("orvelle-menus-bench-" + std::to_string(getpid())));
        });
        return d;
    }();
    return dir;
}

dl::Services services_in(const fs::path& root) {
    dl::Services s;
    s.env.home = root.string();
    s.env.xdg_data_home = (root / "data").string();
    s.env.recordings_override = (root / "videos").string();
    s.env.cwd = root;
    return s;
}

// A presets file of about 5 MB: one preset with a 4 MB picture, three saved ones.
const dl::Services& big_presets() {
    static const dl::Services s = [] {
        dl::Services out = services_in(scratch() / "presets");
        orvelle_core::project::Config config;
        dl::Presets list;
        for (int i = 0; i < 3; ++i)
            list.push_back({"Saved " + std::to_string(i), dl::capture_preset(config)});
        config.styles.background.kind = "image";
        std::string picture = "data:image/png;base64,";
        picture.resize(4 << 20, 'A');
        orvelle_core::json::Value patch = dl::capture_preset(config);
        (*patch.get_if<orvelle_core::json::Value::Object>())["styles"] =
            orvelle_core::json::Value::Object{
                {"background", orvelle_core::json::Value::Object{{"image", picture}}}};
        list.push_back({"With picture", patch});
        dl::save_user_presets(list, out.env);
        return out;
    }();
    return s;
}

const dl::Services& many_projects() {
    static const dl::Services s = [] {
        dl::Services out = services_in(scratch() / "projects");
        for (int i = 0; i < 200; ++i) {
            const fs::path folder =
                scratch() / "projects" / "videos" / ("Recording " + std::to_string(i) + ".orvelle");
            fs::create_directories(folder);
            orvelle_core::project::Project p;
            p.name = "Recording " + std::to_string(i);
            (void)orvelle_engine::package::Package(folder).save_project(p);
        }
        return out;
    }();
    return s;
}

void menu_frames(benchmark::State& state, const dl::Services& services, bool presets) {
    orvelle_core::project::Project p;
    p.name = "Demo";
    EditorState editor = EditorState::with_project(p, {}, scratch() / "Demo.orvelle");
    dl::DialogState dialog;
    orvelle_ui_testing::Harness h(window);
    h.move({500, 650});
    h.frame([] { orvelle_ui::context_slots()->probe = nullptr; });
    for (auto _ : state) {
        dialog.menus.presets_open = presets;
        dialog.menus.projects_open = !presets;
        dialog.menus.presets_anchor = orvelle_core::project::Rect{300, 8, 100, 32};
        dialog.menus.projects_anchor = orvelle_core::project::Rect{10, 8, 90, 32};
        h.frame([&] { dl::show(editor, dialog, services, window, h.painter()); });
    }
}

void BM_PresetsMenuFrame5MB(benchmark::State& state) {
    menu_frames(state, big_presets(), true);
}
BENCHMARK(BM_PresetsMenuFrame5MB)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", min_of);

void BM_ProjectsMenuFrame200(benchmark::State& state) {
    menu_frames(state, many_projects(), false);
}
BENCHMARK(BM_ProjectsMenuFrame200)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", min_of);

void BM_AnchorDemoWindowFrame(benchmark::State& state) {
    bench::demo_window_frames(state, window, {500, 650});
}
BENCHMARK(BM_AnchorDemoWindowFrame)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", min_of);

void BM_AnchorListAndLoad8(benchmark::State& state) {
    const fs::path videos = scratch() / "projects" / "videos";
    (void)many_projects();
    for (auto _ : state) {
        const auto list = orvelle_engine::package::list_packages(videos);
        for (std::size_t i = 0; i < std::min<std::size_t>(8, list.size()); ++i)
            benchmark::DoNotOptimize(list[i].package.load_project());
    }
}
BENCHMARK(BM_AnchorListAndLoad8)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", min_of);

// A 2 GB source beside the copies (same disk: the scratch folder).
const fs::path& big_source() {
    static const fs::path file = [] {
        const fs::path f = scratch() / "big.mp4";
        std::ofstream out(f, std::ios::binary);
        std::string block(8 << 20, '\0');
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 2654435761u >> 13);
        for (int i = 0; i < 256; ++i)
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        return f;
    }();
    return file;
}

void BM_RawCopy2GB(benchmark::State& state) {
    const fs::path dest = scratch() / "copy.mp4";
    for (auto _ : state) {
        const auto copied = dl::copy_file(big_source(), dest, {});
        if (!copied)
            state.SkipWithError(copied.error().c_str());
        state.PauseTiming();
        fs::remove(dest);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(fs::file_size(big_source())));
}
BENCHMARK(BM_RawCopy2GB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->ComputeStatistics("min", min_of);

// `cp` as a user would run it, then `sync` of the copy (the raw copy makes its
// bytes durable before it takes the name).
void BM_AnchorCp2GB(benchmark::State& state) {
    const fs::path dest = scratch() / "cp.mp4";
    for (auto _ : state) {
        const std::string cmd = "cp '" + big_source().string() + "' '" + dest.string() +
                                "' && sync '" + dest.string() + "'";
        if (std::system(cmd.c_str()) != 0)
            state.SkipWithError("cp failed");
        state.PauseTiming();
        fs::remove(dest);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() *
                            static_cast<std::int64_t>(fs::file_size(big_source())));
}
BENCHMARK(BM_AnchorCp2GB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->ComputeStatistics("min", min_of);

// The GUI thread while a raw copy of the 2 GB file runs on its worker: the
// raw-files menu's frames (showing "Copying… n%") every 8 ms until the
// outcome arrives; reported, the longest gap between two frames' starts (the
// aim: none above 50 ms) and the number of frames.
void BM_RawCopyFrameGap(benchmark::State& state) {
    const fs::path package = scratch() / "Gap.orvelle";
    fs::create_directories(package);
    std::error_code linked;
    if (!fs::exists(package / "screen.mp4"))
        fs::create_hard_link(big_source(), package / "screen.mp4", linked);
    if (linked) {
        state.SkipWithError(linked.message().c_str());
        return;
    }
    orvelle_core::project::Project p;
    p.name = "Gap";
    p.media.screen = "screen.mp4";
    EditorState editor = EditorState::with_project(p, {}, package);
    dl::DialogState dialog;
    const dl::Services services = services_in(scratch() / "gap");
    const fs::path dest = scratch() / "gap-copy.mp4";
    orvelle_ui_testing::Harness h(window);
    double longest_ms = 0, frames = 0;
    for (auto _ : state) {
        dl::start_raw_copy(editor, dialog.menus, services, "screen.mp4", dest);
        auto last = std::chrono::steady_clock::now();
        while (dialog.menus.raw_copy) {
            dialog.menus.raw_files_open = true;
            h.frame([&] { dl::show(editor, dialog, services, window, h.painter()); });
            ++frames;
            std::this_thread::sleep_for(std::chrono::milliseconds(8));
            const auto now = std::chrono::steady_clock::now();
            longest_ms =
                std::max(longest_ms, std::chrono::duration<double, std::milli>(now - last).count());
            last = now;
        }
        if (editor.error_message)
            state.SkipWithError(editor.error_message->c_str());
        state.PauseTiming();
        fs::remove(dest);
        state.ResumeTiming();
    }
    state.counters["longest_gap_ms"] = longest_ms;
    state.counters["frames"] = frames;
}
BENCHMARK(BM_RawCopyFrameGap)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    return run_interleaved(argc, argv);
}
