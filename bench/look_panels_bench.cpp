// The appearance, cursor and zoom panels in the headless harness (CPU of the
// GUI thread, no GL), and the wallpaper previews' first frame.
//
// 1. One frame of each panel in a 320 x 900 column (appearance on the
//    wallpaper kind with its 12 previews already made, cursor, zoom with 3
//    selected regions), next to `ImGui::ShowDemoWindow` in a window of that
//    size.
// 2. The first frame of the wallpaper kind (12 previews drawn on the CPU and
//    handed to the harness's texture maker) next to a later frame; and, when
//    an X display is there, the 12 uploads to GL textures of the window host
//    (and their deletion) on their own.
// 3. Choosing a 4000 x 3000 PNG as the background picture (the chooser
//    answered, then decoding, Lanczos-3 to 2560 wide, PNG encoding and
//    Base64 on the import's thread, and the panel storing the data URL)
//    next to `convert in.png -filter Lanczos -resize 2560x out.png`
//    (ImageMagick) on the same file, alternated in each of 5 rounds: min and
//    median wall time of each, their ratio, and the CPU time of both (convert
//    runs on every core).
//
// The benchmarks run interleaved in random order, 9 repetitions each (the
// picture's 5 rounds once), with the minimum and the median reported; the
// load average is printed first.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "demo_window.hpp"
#include "interleaved_main.hpp"
#include "orvelle_desktop/fake_desktop.hpp"
#include "orvelle_editor/imports.hpp"
#include "orvelle_panels/appearance.hpp"
#include "orvelle_render/images.hpp"
#include "orvelle_render/wallpapers.hpp"
#include "orvelle_support/workers.hpp"
#include "orvelle_ui/window_host.hpp"
#include "orvelle_ui_testing/harness.hpp"
#include "side_by_side.hpp"

namespace {

using orvelle_core::project::Project;
using orvelle_editor::EditorState;
using orvelle_editor::SideTab;
namespace panels = orvelle::editor::panels;

class SteppingClock final : public orvelle_editor::Clock {
  public:
    orvelle_editor::SteadyTime now() const override { return at_ += std::chrono::milliseconds(16); }
    std::uint64_t wall_us() const override { return 1; }

  private:
    mutable orvelle_editor::SteadyTime at_{};
};

const ImVec2 column{320, 900};

double min_of(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}

EditorState editor_on(SideTab tab) {
    Project project;
    for (int i = 0; i < 3; ++i) {
        orvelle_core::project::ZoomRegion z;
        z.id = "zoom-" + std::to_string(i);
        z.source_start_ms = i * 3000;
        z.source_end_ms = i * 3000 + 2500;
        project.scene.zooms.push_back(z);
    }
    orvelle_editor::OpenOptions options;
    options.clock = std::make_shared<SteppingClock>();
    auto editor =
        EditorState::with_project(std::move(project), {}, "/tmp/bench.orvelle", std::move(options));
    editor.show_tab = tab;
    editor.select(orvelle_editor::Sel::of(orvelle_editor::SelKind::Zoom, "zoom-1"));
    editor.multi_selection = {"zoom-0", "zoom-1", "zoom-2"};
    return editor;
}

void draw(EditorState& editor, panels::PanelsState& ps) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    panels::show(editor, ps, {at, {at.x + ImGui::GetContentRegionAvail().x, column.y}});
}

void panel_frames(benchmark::State& state, SideTab tab) {
    auto editor = editor_on(tab);
    panels::PanelsState ps;
    orvelle_ui_testing::Harness h(column);
    h.move({160, 200});
    // As in a window of the host, which keeps no probe of the widgets.
    h.frame([&] {
        orvelle_ui::context_slots()->probe = nullptr;
        draw(editor, ps);  // the previews are made here
    });
    for (auto _ : state)
        h.frame([&] { draw(editor, ps); });
}

void BM_AppearancePanelFrame(benchmark::State& state) {
    panel_frames(state, SideTab::Appearance);
}
BENCHMARK(BM_AppearancePanelFrame)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", min_of);

void BM_CursorPanelFrame(benchmark::State& state) {
    panel_frames(state, SideTab::Cursor);
}
BENCHMARK(BM_CursorPanelFrame)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", min_of);

void BM_ZoomPanelFrame(benchmark::State& state) {
    panel_frames(state, SideTab::Zoom);
}
BENCHMARK(BM_ZoomPanelFrame)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", min_of);

void BM_AnchorDemoWindowFrame(benchmark::State& state) {
    bench::demo_window_frames(state, column, {160, 200});
}
BENCHMARK(BM_AnchorDemoWindowFrame)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", min_of);

// The first frame of the wallpaper kind: every preview drawn and made.
void BM_AppearanceFirstFrame(benchmark::State& state) {
    orvelle_ui_testing::Harness h(column);
    h.frame([] { orvelle_ui::context_slots()->probe = nullptr; });
    for (auto _ : state) {
        state.PauseTiming();
        auto editor = editor_on(SideTab::Appearance);
        panels::PanelsState ps;
        state.ResumeTiming();
        h.frame([&] { draw(editor, ps); });
        state.PauseTiming();
        benchmark::DoNotOptimize(ps.swatches.size());
        { auto gone = std::move(ps); }
        { auto gone = std::move(editor); }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AppearanceFirstFrame)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", min_of);

// The twelve previews uploaded to GL textures of a window host, and deleted.
void BM_SwatchUploadsOnHost(benchmark::State& state) {
    static auto host = orvelle_ui::WindowHost::start();
    if (!host) {
        state.SkipWithError("no X display");
        return;
    }
    std::vector<orvelle_ui::Image> previews;
    for (const auto& w : orvelle_render::wallpapers::presets())
        previews.push_back({120, 90, orvelle_render::wallpapers::thumbnail(w.name, 120, 90)});
    for (auto _ : state) {
        std::vector<ImTextureID> made;
        for (const orvelle_ui::Image& image : previews)
            made.push_back((*host)->upload_texture(image));
        for (ImTextureID t : made)
            (*host)->delete_texture(t);
    }
}
BENCHMARK(BM_SwatchUploadsOnHost)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", min_of);

// [SECTION] Choosing a background picture

namespace fs = std::filesystem;

fs::path temp_dir() {
    const char* t = std::getenv("TMPDIR");
    return t && *t ? fs::path(t) : fs::path("/tmp");
}

// A 4000 x 3000 opaque picture like a photograph (smooth colour with a
// little grain), written once as PNG.
const fs::path& big_png() {
    static const fs::path path = [] {
        const fs::path p = temp_dir() / "orvelle-bench-4000x3000.png";
        if (fs::exists(p))
            return p;
        constexpr std::uint32_t w = 4000, h = 3000;
        orvelle_render::overlay::DecodedImage img{
            w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
        std::uint32_t seed = 12345;
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) {
                seed = seed * 1664525u + 1013904223u;
                const int grain = static_cast<int>(seed >> 28) - 8;
                std::uint8_t* px = img.rgba.data() + (std::size_t{y} * w + x) * 4;
                px[0] = static_cast<std::uint8_t>(
                    std::clamp(static_cast<int>(x * 200 / w) + 30 + grain, 0, 255));
                px[1] = static_cast<std::uint8_t>(
                    std::clamp(static_cast<int>(y * 180 / h) + 40 + grain, 0, 255));
                px[2] = static_cast<std::uint8_t>(
                    std::clamp(static_cast<int>((x + y) * 120 / (w + h)) + 90 + grain, 0, 255));
                px[3] = 255;
            }
        const auto png = orvelle_editor::imgdata::encode_png(img);
        if (!png) {
            std::fprintf(stderr, "look_panels_bench: %s\n", png.error().c_str());
            std::exit(1);
        }
        const fs::path part = temp_dir() / "orvelle-bench-4000x3000.part.png";
        std::ofstream(part, std::ios::binary)
            .write(reinterpret_cast<const char*>(png->data()),
                   static_cast<std::streamsize>(png->size()));
        fs::rename(part, p);
        return p;
    }();
    return path;
}

double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6 +
           double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) / 1e6;
}

void BM_ChooseBackgroundVsConvert(benchmark::State& state) {
    const fs::path& in = big_png();
    const fs::path out = temp_dir() / "orvelle-bench-convert-out.png";
    auto chooser = std::make_shared<orvelle::desktop::FakeFileDialog>();
    Project project;
    project.config.styles.background.kind = "image";
    Times ours, convert;
    double ours_cpu = 0, convert_cpu = 0;
    std::size_t ours_bytes = 0;
    bool failed = false;
    // The whole choice as the editor window runs it: the chooser answers,
    // frames poll for the import's result, the panel stores it.
    auto choose = [&] {
        orvelle_editor::OpenOptions options;
        options.clock = std::make_shared<SteppingClock>();
        auto editor =
            EditorState::with_project(project, {}, "/tmp/bench.orvelle", std::move(options));
        editor.file_dialog = chooser;
        const double cpu = cpu_seconds(RUSAGE_SELF);
        ours.s.push_back(seconds_of([&] {
            orvelle_editor::imgdata::pick_image_data_url(
                editor, panels::appearance::background_width, panels::appearance::store_background);
            chooser->close(in);
            while (!editor.project.config.styles.background.image && !editor.error_message) {
                editor.take_file_answers();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }));
        ours_cpu += cpu_seconds(RUSAGE_SELF) - cpu;
        const auto& url = editor.project.config.styles.background.image;
        const auto stored = url ? orvelle_render::overlay::decode_image(*url) : std::nullopt;
        failed = failed || !stored || stored->width != 2560 || stored->height != 1920;
        if (url)
            ours_bytes = (url->size() - std::string_view("data:image/png;base64,").size()) * 3 / 4;
        orvelle_support::app_workers().join_all();
    };
    auto anchor = [&] {
        const double cpu = cpu_seconds(RUSAGE_CHILDREN);
        convert.s.push_back(seconds_of([&] {
            const auto used = bench_child::reap(bench_child::spawn(
                {"convert", in.native(), "-filter", "Lanczos", "-resize", "2560x", out.native()}));
            failed = failed || used.cpu_s < 0;
        }));
        convert_cpu += cpu_seconds(RUSAGE_CHILDREN) - cpu;
    };
    int round = 0;
    for (auto _ : state)
        alternate(round++, choose, anchor);
    if (failed) {
        state.SkipWithError("a picture was not made at 2560 x 1920 (is ImageMagick installed?)");
        return;
    }
    state.counters["ours_min_s"] = ours.min();
    state.counters["ours_median_s"] = ours.median();
    state.counters["convert_min_s"] = convert.min();
    state.counters["convert_median_s"] = convert.median();
    state.counters["ours_per_convert"] = ours.median() / convert.median();
    state.counters["ours_cpu_s"] = ours_cpu / round;
    state.counters["convert_cpu_s"] = convert_cpu / round;
    state.counters["ours_MB"] = double(ours_bytes) / 1e6;
    state.counters["convert_MB"] = double(fs::file_size(out)) / 1e6;
    fs::remove(out);
}
BENCHMARK(BM_ChooseBackgroundVsConvert)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(5)
    ->Repetitions(1);

}  // namespace

int main(int argc, char** argv) {
    return run_interleaved(argc, argv);
}
