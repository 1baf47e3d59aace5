// An export through the dialog's launch (project save, the worker set's
// thread, the job's progress and status) next to `export_project` called
// directly with the same settings, on a 10-second 1280 x 720 package made
// by ffmpeg (testsrc2 in H.264 without B-frames, as our recordings are, with
// a sine in Opus) with one zoom region (2.5 to 5.5 s, so the zoom's moves are
// motion-blurred), MP4 at 720p30. The two alternate round by round, and
// after them the anchor, what a user would run instead: ffmpeg decoding the
// recording, scaling it to 90 % onto a gradient picture (made once), x264 at
// the export's settings (preset veryfast, tune zerolatency, no B-frames, the
// same bit rate) and the sound as AAC. Wall time of each, minimum and median
// of 5.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "orvelle_dialogs/export_ui.hpp"
#include "orvelle_engine/package.hpp"
#include "side_by_side.hpp"

namespace fs = std::filesystem;
namespace eu = orvelle::editor::export_ui;

int main() {
    const fs::path dir =
        fs::temp_directory_path() / ("orvelle-launch-bench-" + std::to_string(::getpid()));
    const fs::path package = dir / "Bench.orvelle";
    fs::create_directories(package);
    const std::string make =
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30:duration=10 -f lavfi -i "
        "sine=frequency=440:sample_rate=48000:duration=10 -c:v libx264 -bf 0 -pix_fmt yuv420p -c:a "
        "libopus -shortest '" +
        (package / "screen.mp4").string() + "'";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the package\n");
        return 1;
    }
    orvelle_core::project::Media media;
    media.width = 1280;
    media.height = 720;
    media.bounds = {0, 0, 1280, 720};
    media.duration_ms = 10'000;
    media.has_system_audio = true;
    media.system_track = 0;
    auto project = orvelle_core::project::Project::from_recording("Bench", media);
    orvelle_core::project::ZoomRegion zoom;
    zoom.id = "zoom-0";
    zoom.zoom = 2.0;
    zoom.source_start_ms = 2500;
    zoom.source_end_ms = 5500;
    project.scene.zooms.push_back(zoom);
    if (!orvelle_engine::package::Package(package).save_project(project)) {
        std::fprintf(stderr, "cannot write the project\n");
        return 1;
    }
    auto opened = orvelle_editor::EditorState::open(package);
    if (!opened) {
        std::fprintf(stderr, "cannot open the package: %s\n", opened.error().c_str());
        return 1;
    }
    auto& editor = *opened;
    eu::ExportState form;
    form.height = 720;
    form.fps = 30;
    orvelle_support::Workers workers;
    eu::Services services;
    services.spawn = eu::spawn_in(workers);
    services.write = [](const fs::path& p, const orvelle_core::project::Project& pr) {
        return orvelle_engine::text_result(orvelle_engine::package::Package(p).save_project(pr));
    };

    // The settings launch hands the engine, for the direct call.
    const eu::Estimate e = eu::estimate(form, editor.project);
    orvelle_engine::export_::ExportSettings settings;
    settings.kbps = e.video_kbps;
    settings.height = 720;
    settings.fps = 30;
    auto blurred = editor.project;
    blurred.config.animations.motion_blur = 0.8;

    const fs::path gradient = dir / "gradient.png";
    const std::string draw_gradient =
        "ffmpeg -v error -nostdin -y -f lavfi -i "
        "gradients=s=1280x720:c0=0xf0a060:c1=0x6040a0:speed=0.00001 -frames:v 1 '" +
        gradient.string() + "'";
    const std::string ffmpeg_export =
        "ffmpeg -v error -nostdin -y -framerate 30 -i '" + gradient.string() + "' -i '" +
        (package / "screen.mp4").string() +
        "' -filter_complex '[0:v]format=yuv420p,loop=loop=-1:size=1,setpts=N/30/TB[bg];"
        "[1:v]scale=1152:648:flags=bilinear[screen];[bg][screen]overlay=64:36:shortest=1[v]' "
        "-map '[v]' -map 1:a -c:v libx264 -preset veryfast -tune zerolatency -bf 0 -b:v " +
        std::to_string(e.video_kbps) + "k -g 60 -profile:v high -c:a aac -b:a 160k '" +
        (dir / "ffmpeg.mp4").string() + "'";
    if (std::system(draw_gradient.c_str()) != 0) {
        std::fprintf(stderr, "ffmpeg could not draw the gradient\n");
        return 1;
    }

    std::printf("load average before: %.2f\n", load_average());
    Times ours, anchor, ffmpeg;
    for (int round = 0; round < 5; ++round) {
        alternate(
            round,
            [&] {
                ours.s.push_back(seconds_of([&] {
                    eu::launch(editor, form, services, dir / "launch.mp4");
                    workers.join_all();
                }));
            },
            [&] {
                anchor.s.push_back(seconds_of([&] {
                    auto r = orvelle_engine::export_::export_project(
                        package, blurred, settings, dir / "direct.mp4", [](float) { return true; });
                    if (!r)
                        std::fprintf(stderr, "direct export failed: %s\n", r.error().text.c_str());
                }));
            });
        ffmpeg.s.push_back(seconds_of([&] {
            if (std::system(ffmpeg_export.c_str()) != 0)
                std::fprintf(stderr, "the ffmpeg export failed\n");
        }));
    }
    std::printf("load average after: %.2f\n", load_average());
    std::printf("launch:        min %.3f s  median %.3f s\n", ours.min(), ours.median());
    std::printf("export_project min %.3f s  median %.3f s\n", anchor.min(), anchor.median());
    std::printf("ratio (min):   %.3f   (median): %.3f\n", ours.min() / anchor.min(),
                ours.median() / anchor.median());
    std::printf("ffmpeg         min %.3f s  median %.3f s\n", ffmpeg.min(), ffmpeg.median());
    std::printf("launch per ffmpeg (min): %.3f   (median): %.3f\n", ours.min() / ffmpeg.min(),
                ours.median() / ffmpeg.median());
    form.poll();
    if (form.result)
        if (const auto* f = std::get_if<orvelle::editor::export_ui::ExportFailure>(&*form.result))
            std::fprintf(stderr, "launch failed: %s\n", f->text.c_str());
    fs::remove_all(dir);
    return 0;
}
