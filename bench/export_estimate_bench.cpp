// The export dialog's size estimate next to the size of the file the export
// really writes. Three 20-second 1920 x 1080 60 fps packages:
//
//   typing     a still screen where text is typed into an editor pane
//   scrolling  a busy screen: a page scrolling 3 pixels a frame, a terminal
//              filling, a sliding picture, a moving pointer
//   camera     the typing screen with the camera bubble (a noisy camera
//              picture) and a music clip over the whole timeline
//
// each exported through the dialog's own `launch` (the real engine, the
// worker set's thread) with the dialog's defaults (1080p60, motion blur on)
// changed one choice at a time: MP4 H.264 at each quality, MP4 AV1, WebM,
// GIF (540 lines), and MP4 with each compression preset ("Export both", so
// the Balanced render and the compressed file come from the same run). Each
// row prints the card's number (`estimate`), the written size as ffprobe
// reads it and their ratio; the aim for MP4 and WebM is within 15 %. The GIF
// rows also give the per-pixel factor that would make the GIF estimate exact
// on each package, and the one fitted over all three (least squares of the
// relative error), beside the factor the estimate uses.
//
// The exports run one after another (no anchor runs beside them: the
// figures are sizes, not times); the wall time of each export and the load
// average before and after are printed. Package names as arguments run only
// those (e.g. `export_estimate_bench camera`), so the three can run side by
// side; the fit over all three then comes from the three exact factors.
// ORVELLE_BENCH_SECONDS shortens the packages for a quick look (default 20).

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvelle_dialogs/export_ui.hpp"
#include "orvelle_engine/package.hpp"
#include "run_program.hpp"
#include "screen_recording.hpp"
#include "side_by_side.hpp"

namespace {

namespace fs = std::filesystem;
namespace eu = orvelle::editor::export_ui;
using orvelle::editor::export_ui::CompressPreset;
using orvelle::editor::export_ui::ExportFormat;
using orvelle::editor::export_ui::ExportQuality;
using orvelle_encode::types::I420;
using orvelle_encode::types::VideoCodec;
using orvelle_encode_test::run_program;

constexpr std::uint32_t width = 1920, height = 1080, fps = 60;

int bench_seconds() {
    const char* text = std::getenv("ORVELLE_BENCH_SECONDS");
    const int s = text ? std::atoi(text) : 20;
    return s > 0 ? s : 20;
}

// The still screen with text typed into a white pane at about ten letters a
// second, a line at a time, with a caret blinking twice a second.
I420 typing_picture(const I420& desktop, std::uint64_t i) {
    I420 p = desktop;
    const std::uint32_t x0 = width / 20 + 40, x1 = width * 11 / 20 - 40;
    const std::uint32_t y0 = height / 2, y1 = height * 10 / 12 - 20;
    screen_frames::fill(p, x0, y0, x1, y1, 250, 128, 128);
    const std::uint64_t line_px = x1 - x0 - 24;
    const std::uint64_t typed = i * 90 / fps;  // pixels of letters so far
    const std::uint64_t lines = (y1 - y0 - 16) / 20;
    const std::uint64_t current = typed / line_px;
    const std::uint64_t first = current >= lines ? current - lines + 1 : 0;
    std::uint32_t caret_x = x0 + 8, caret_y = y0 + 8;
    for (std::uint64_t l = first; l <= current; ++l) {
        const auto top = static_cast<long>(y0 + 8 + (l - first) * 20);
        const std::uint64_t shown = l < current ? line_px : typed % line_px;
        const auto end = static_cast<std::uint32_t>(x0 + 8 + shown + 12);
        screen_frames::text_line(p, x0, std::min(end, x1), top, y0, y1,
                                 static_cast<std::uint32_t>(l), 30);
        caret_x = static_cast<std::uint32_t>(x0 + 8 + shown);
        caret_y = static_cast<std::uint32_t>(top + 2);
    }
    if ((i * 4 / fps) % 2 == 0)
        screen_frames::fill(p, caret_x, caret_y, caret_x + 2, caret_y + 16, 20, 128, 128);
    return p;
}

enum class Fixture { Typing, Scrolling, Camera };
constexpr const char* fixture_names[] = {"typing", "scrolling", "camera"};

bool ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {"ffmpeg", "-v", "error", "-nostdin", "-y"});
    const auto ran = run_program(args);
    if (ran.status != 0)
        std::fprintf(stderr, "ffmpeg failed: %s\n", ran.err.c_str());
    return ran.status == 0;
}

// Writes the package of `which` into `folder`.
bool make_package(Fixture which, const fs::path& folder) {
    fs::create_directories(folder);
    const int seconds = bench_seconds();
    const bench_media::ScreenRecording wanted{
        .width = width, .height = height, .fps = fps, .seconds = seconds, .kbps = 12'000};
    bool ok = false;
    if (which == Fixture::Scrolling) {
        ok = bench_media::write_recording(folder / "screen.mp4", wanted, [](std::uint64_t i) {
            return std::make_shared<const I420>(
                screen_frames::draw(width, height, static_cast<std::uint32_t>(i)));
        });
    } else {
        const I420 desktop = screen_frames::draw(width, height, 0);
        ok = bench_media::write_recording(folder / "screen.mp4", wanted, [&](std::uint64_t i) {
            return std::make_shared<const I420>(typing_picture(desktop, i));
        });
    }
    if (!ok) {
        std::fprintf(stderr, "could not write the screen recording\n");
        return false;
    }
    orvelle_core::project::Media media;
    media.width = width;
    media.height = height;
    media.bounds = {0, 0, double(width), double(height)};
    media.duration_ms = seconds * 1000.0;
    media.has_system_audio = true;
    media.system_track = 0;
    const std::string d = std::to_string(seconds);
    if (which == Fixture::Camera) {
        // A camera picture with sensor-like noise (no B-frames, as our
        // recordings), and music: a chord with a slow swell over pink noise.
        if (!ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=" + d, "-vf",
                     "noise=alls=12:allf=t", "-c:v", "libx264", "-bf", "0", "-preset", "veryfast",
                     "-b:v", "4M", "-pix_fmt", "yuv420p", (folder / "camera.mp4").string()}) ||
            !ffmpeg({"-f", "lavfi", "-i",
                     "aevalsrc=(0.15*sin(2*PI*220*t)+0.1*sin(2*PI*277.2*t)+0.1*sin(2*PI*329.6*t))"
                     "*(0.7+0.3*sin(2*PI*0.5*t))|(0.15*sin(2*PI*220.5*t)+0.1*sin(2*PI*277*t)"
                     "+0.1*sin(2*PI*330*t))*(0.7+0.3*sin(2*PI*0.5*t)):s=48000:d=" +
                         d,
                     "-f", "lavfi", "-i", "anoisesrc=color=pink:amplitude=0.05:r=48000:d=" + d,
                     "-filter_complex", "[0][1]amix=inputs=2:normalize=0", "-ac", "2",
                     (folder / "music.wav").string()}))
            return false;
        media.camera = "camera.mp4";
    }
    auto project = orvelle_core::project::Project::from_recording(fixture_names[int(which)], media);
    if (which == Fixture::Camera) {
        orvelle_core::project::MusicClip music;
        music.id = "music-0";
        music.file = "music.wav";
        music.dur_ms = music.file_dur_ms = seconds * 1000.0;
        project.scene.music_clips.push_back(music);
    }
    if (auto saved = orvelle_engine::package::Package(folder).save_project(project); !saved) {
        std::fprintf(stderr, "cannot write the project: %s\n", saved.error().text.c_str());
        return false;
    }
    return true;
}

// A row of the table: the dialog's choices, starting from its defaults.
struct Choice {
    const char* label = "";
    ExportFormat format = ExportFormat::Mp4;
    ExportQuality quality = ExportQuality::Balanced;
    VideoCodec codec = VideoCodec::H264;
    std::optional<CompressPreset> compress = std::nullopt;
};

const std::vector<Choice>& choices() {
    using enum ExportQuality;
    static const std::vector<Choice> all = {
        {.label = "MP4 H.264 Small", .quality = Small},
        {.label = "MP4 H.264 High", .quality = High},
        {.label = "MP4 H.264 Max", .quality = Max},
        {.label = "MP4 AV1 Balanced", .codec = VideoCodec::Av1},
        {.label = "WebM Balanced", .format = ExportFormat::WebM},
        {.label = "GIF 540", .format = ExportFormat::Gif},
        // The first compression row also gives the Balanced MP4 row: its
        // full-size file is that export.
        {.label = "compressed Balanced", .compress = CompressPreset::Balanced},
        {.label = "compressed Smaller", .compress = CompressPreset::Smaller},
        {.label = "compressed Smallest", .compress = CompressPreset::Smallest},
    };
    return all;
}

// The size of `file` as ffprobe reads it, in bytes; -1 when it cannot.
double probed_size(const fs::path& file) {
    const auto ran = run_program({"ffprobe", "-v", "error", "-show_entries", "format=size", "-of",
                                  "default=noprint_wrappers=1:nokey=1", file.string()});
    return ran.status == 0 ? std::atof(ran.out.c_str()) : -1;
}

struct Measured {
    std::string fixture, label;
    double estimate = 0, actual = 0, seconds = 0;
    bool aimed = false;  // MP4 and WebM: within 15 % is the aim
};

void print(const Measured& m) {
    const double ratio = m.actual / m.estimate;
    std::printf("| %-9s | %-22s | %10.2f | %10.2f | %6.3f | %+6.1f %% | %-4s | %6.1f s |\n",
                m.fixture.c_str(), m.label.c_str(), m.estimate / 1e6, m.actual / 1e6, ratio,
                (ratio - 1) * 100, m.aimed ? (std::fabs(ratio - 1) <= 0.15 ? "yes" : "MISS") : "-",
                m.seconds);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path dir =
        fs::temp_directory_path() / ("orvelle-estimate-bench-" + std::to_string(::getpid()));
    std::printf("load average before: %.2f\n", load_average());
    std::printf(
        "packages of %d s, %u x %u at %u fps; exports at the dialog's defaults (1080p60, "
        "motion blur on) but for the row's choices\n\n",
        bench_seconds(), width, height, fps);
    std::printf(
        "| package   | row                    | estimate MB | real MB | real/est | error "
        "| aim  | export |\n");
    std::printf("|---|---|---:|---:|---:|---:|---|---:|\n");

    orvelle_support::Workers workers;
    eu::Services services;
    services.spawn = eu::spawn_in(workers);
    services.write = [](const fs::path& p, const orvelle_core::project::Project& pr) {
        return orvelle_engine::text_result(orvelle_engine::package::Package(p).save_project(pr));
    };

    struct GifPoint {
        std::string fixture;
        double base, actual;  // base: the estimate's bytes divided by its factor
    };
    std::vector<GifPoint> gifs;
    const auto began = std::chrono::steady_clock::now();
    int failures = 0;
    const std::vector<std::string> wanted(argv + 1, argv + argc);
    for (const Fixture which : {Fixture::Typing, Fixture::Scrolling, Fixture::Camera}) {
        const std::string name = fixture_names[int(which)];
        if (!wanted.empty() && std::ranges::find(wanted, name) == wanted.end())
            continue;
        const fs::path package = dir / (name + ".orvelle");
        if (!make_package(which, package))
            return 1;
        auto opened = orvelle_editor::EditorState::open(package);
        if (!opened) {
            std::fprintf(stderr, "cannot open %s: %s\n", name.c_str(), opened.error().c_str());
            return 1;
        }
        auto& editor = *opened;
        orvelle::editor::export_ui::ExportState state;
        for (const Choice& choice : choices()) {
            state = orvelle::editor::export_ui::ExportState::default_();
            state.format = choice.format;
            state.quality = choice.quality;
            state.codec = choice.codec;
            state.compress = choice.compress.has_value();
            state.cpreset = choice.compress.value_or(CompressPreset::Balanced);
            state.both = true;
            const eu::Estimate planned = eu::estimate(state, editor.project);
            const fs::path chosen =
                dir / "out" /
                (name + " " + choice.label + "." + std::string(eu::extension(choice.format)));
            fs::create_directories(chosen.parent_path());
            // The name launch gives the compressed file in the empty folder.
            const fs::path compressed = eu::compressed_path(chosen);
            const double took = seconds_of([&] {
                eu::launch(editor, state, services, chosen);
                workers.join_all();
            });
            state.poll();
            const auto* failed =
                state.result
                    ? std::get_if<orvelle::editor::export_ui::ExportFailure>(&*state.result)
                    : nullptr;
            if (!state.result || failed) {
                std::fprintf(stderr, "%s, %s: export failed: %s\n", name.c_str(), choice.label,
                             failed ? failed->text.c_str() : "no outcome");
                ++failures;
                continue;
            }
            const bool video = choice.format != ExportFormat::Gif;
            if (!choice.compress || *choice.compress == CompressPreset::Balanced) {
                Measured m{name,
                           choice.compress ? "MP4 H.264 Balanced" : choice.label,
                           planned.original,
                           probed_size(chosen),
                           took,
                           video};
                print(m);
                if (!video)
                    gifs.push_back({name, planned.original / eu::gif_factor, m.actual});
            }
            if (choice.compress)
                print(
                    {name, choice.label, *planned.compressed, probed_size(compressed), took, true});
            fs::remove_all(chosen.parent_path());
        }
    }

    std::printf("\nGIF factor in the estimate: %.4f\n", eu::gif_factor);
    double sum_r = 0, sum_r2 = 0;
    for (const GifPoint& g : gifs) {
        std::printf("  factor exact on %-9s %.4f\n", g.fixture.c_str(), g.actual / g.base);
        const double r = g.base / g.actual;
        sum_r += r;
        sum_r2 += r * r;
    }
    if (sum_r2 > 0)
        std::printf("  fitted over all (least relative squares): %.4f\n", sum_r / sum_r2);
    std::printf("\nwall time of the whole run: %.0f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    std::printf("load average after: %.2f\n", load_average());
    fs::remove_all(dir);
    return failures == 0 ? 0 : 1;
}
