// The MP4 and WebM export end to end on the GPU compositor (EGL surfaceless,
// no display): a package with a numbered screen recording, a camera, an
// input log, a zoom region, a dissolve cut and a music clip, exported and
// read back by ffprobe, ffmpeg and mkvinfo. The frame numbers drawn in the
// recording are read back from the decoded export.
//
// The recording is 640 x 360 and the export 360 lines; ORVELLE_EXPORT_SIZE
// (e.g. "1920x1080") sets both for a full-size run.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "export_frames.hpp"
#include "media_check.hpp"
#include "orvelle_core/input/input_log.hpp"
#include "orvelle_core/track/render_track.hpp"
#include "orvelle_engine/export.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_engine/source.hpp"
#include "orvelle_render/scene.hpp"
#include "recorded_media.hpp"
#include "temp_dir.hpp"

namespace {

using namespace orvelle_engine::export_;
using orvelle_core::project::Project;
using orvelle_encode::types::VideoCodec;
using orvelle_encode_test::run_program;
using orvelle_engine_test::decode_gray;
using orvelle_engine_test::number_in;
using orvelle_engine_test::probe;

// Defaults to a 640x360 recording and export when ORVELLE_EXPORT_SIZE is unset.
struct Size {
    std::uint32_t width = 640;
    std::uint32_t height = 360;
};

Size size_from_environment() {
    Size size;
    if (const char* text = std::getenv("ORVELLE_EXPORT_SIZE")) {
        char* end = nullptr;
        // strtoul stops at the 'x', and end then points at it. "1920x1080" gives 1920 by 1080,
        // while "1280" alone changes only the width, leaving the height at 360.
        size.width = static_cast<std::uint32_t>(std::strtoul(text, &end, 10));
        if (*end == 'x')
            size.height = static_cast<std::uint32_t>(std::strtoul(end + 1, nullptr, 10));
    }
    return size;
}

// One rate shared by the recordings, the export settings and the computed track, so timeline frame
// i and source frame i line up in time.
constexpr std::uint32_t fps = 30;

class GpuExport : public orvelle_engine_test::TempDirTest {
  protected:
    // Every test gets a freshly built package. ASSERT_NO_FATAL_FAILURE makes a failed build stop
    // SetUp, so the test body does not run on a half-made package.
    void SetUp() override {
        TempDirTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(make_package());
    }

    // 12 s of screen (frame i shows i) and camera (1000 + i); clips 0-5 s and
    // 7-12 s joined by a dissolve: a 10 s timeline.
    void make_package() {
        // 12 s at 30 fps is 360 source frames for both the screen and the camera recordings.
        const std::uint32_t frames = 12 * fps;
        ASSERT_NO_FATAL_FAILURE(recorded_media::write(dir_ / "screen.mp4", {.width = size_.width,
                                                                            .height = size_.height,
                                                                            .fps = fps,
                                                                            .frames = frames,
                                                                            .kbps = 2000}));
        ASSERT_NO_FATAL_FAILURE(recorded_media::write(
            dir_ / "camera.mp4",
            {.width = 320, .height = 240, .fps = fps, .frames = frames, .number_base = 1000}));
        ASSERT_EQ(run_program({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                               "sine=frequency=330:duration=6", "-ac", "2",
                               (dir_ / "music.wav").string()})
                      .status,
                  0);

        // The pointer stays in the lower half, away from the numbers.
        orvelle_core::input::InputLog log;
        const double w = size_.width, h = size_.height;
        log.bounds = {0, 0, w, h};
        // One move every 100 ms for 12 s (k = 0 … 120). x sweeps 0.2 … 0.8 of the width, repeating
        // every 40 moves. y stays within 0.45 … 0.85 of the height, below the row at a quarter of
        // the height where number_in reads the bits.
        for (int k = 0; k <= 120; ++k) {
            const double t = k * 100.0;
            log.moves.push_back({t, w * (0.2 + 0.6 * (k % 40) / 40.0),
                                 h * (0.65 + 0.2 * std::sin(k * 0.3)),
                                 orvelle_core::input::CursorKind::Arrow});
        }
        // A press and a release 80 ms later, at 1.5 s and at 8 s, so each clip has a click.
        for (double t : {1500.0, 8000.0}) {
            log.clicks.push_back({t, w * 0.5, h * 0.75, orvelle_core::input::Button::Left, true});
            log.clicks.push_back(
                {t + 80, w * 0.5, h * 0.75, orvelle_core::input::Button::Left, false});
        }
        std::ofstream(dir_ / "input.json") << log.serialize();

        orvelle_core::project::Media media;
        media.width = size_.width;
        media.height = size_.height;
        media.bounds = {0, 0, w, h};
        media.duration_ms = 12'000;
        media.camera = "camera.mp4";
        project_ = Project::from_recording("export", media);
        // from_recording yields a single slice, which is cut to 0–5 s. A copy with a new id covers
        // 7–12 s and enters with a 500 ms dissolve.
        auto& slices = project_.scene.slices.edit();
        ASSERT_EQ(slices.size(), 1u);
        slices[0].source_end_ms = 5000;
        auto second = slices[0];
        second.id = "slice-1";
        second.source_start_ms = 7000;
        second.source_end_ms = 12'000;
        second.transition = orvelle_core::project::Transition{"dissolve", 500};
        slices.push_back(second);
        orvelle_core::project::ZoomRegion zoom;
        zoom.id = "zoom-0";
        // The zoom covers 2–3.5 s of source time, inside the first clip.
        zoom.source_start_ms = 2000;
        zoom.source_end_ms = 3500;
        project_.scene.zooms.push_back(zoom);
        orvelle_core::project::MusicClip music;
        music.id = "music-0";
        music.file = "music.wav";
        // The music starts 1 s into the timeline and plays 5 s of the 6 s file.
        music.offset_ms = 1000;
        music.dur_ms = 5000;
        music.file_dur_ms = 6000;
        project_.scene.music_clips.push_back(music);
        // Saving puts the project into the package directory, which export_project is then given
        // along with the project itself.
        ASSERT_TRUE(orvelle_engine::package::Package(dir_).save_project(project_).has_value());
    }

    orvelle_engine::Result<ExportResult> run(const std::filesystem::path& out, VideoCodec codec,
                                             bool webm) {
        ExportSettings settings;
        settings.height = size_.height;
        settings.fps = fps;
        settings.codec = codec;
        // The webm flag is passed as 1 or 0; the progress callback always returns true, so the
        // export is never cancelled.
        settings.webm = webm ? 1 : 0;
        settings.audio = true;
        settings.effort = 0;
        return export_project(dir_, project_, settings, out, [](float) { return true; });
    }

    Size size_ = size_from_environment();
    Project project_;
};

TEST_F(GpuExport, Mp4HasEveryFrameTheSoundtrackAndTheRightSourcePictures) {
    const auto out = dir_ / "export.mp4";
    const auto result = run(out, VideoCodec::H264, false);
    ASSERT_TRUE(result.has_value()) << result.error();
    // The input log and the track are built from the effective project, so frame times and scenes
    // are compared against the same timeline the export rendered.
    const Project effective = project_.effective();
    const auto log = orvelle_engine::package::Package(dir_).load_input(effective);
    const auto track = orvelle_core::track::compute_track(effective, log, fps);
    // The test expects a 10 s timeline at 30 fps to produce 301 frames.
    EXPECT_EQ(track.frame_count, 301u);
    EXPECT_EQ(result->frames, track.frame_count);

    const auto video =
        probe(out.string(), "v", "stream=codec_name,width,height,nb_read_frames,duration", true);
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0].at("codec_name"), "h264");
    EXPECT_EQ(video[0].at("width"), std::to_string(result->width));
    EXPECT_EQ(video[0].at("height"), std::to_string(result->height));
    EXPECT_EQ(video[0].at("nb_read_frames"), std::to_string(track.frame_count));
    const auto audio = probe(out.string(), "a", "stream=codec_name,sample_rate,channels,duration");
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].at("codec_name"), "opus");
    EXPECT_EQ(audio[0].at("sample_rate"), "48000");
    EXPECT_EQ(audio[0].at("channels"), "2");
    // The audio must end within 20 ms of the video.
    EXPECT_NEAR(std::stod(audio[0].at("duration")), std::stod(video[0].at("duration")), 0.020);
    orvelle_engine_test::expect_decodes_cleanly(out.string());

    // The music plays: the track is not silent.
    const auto samples = orvelle_engine_test::decode_track(out.string(), 0);
    // The largest absolute sample; an empty decode counts as silence and fails the check below.
    const float peak =
        samples.empty()
            ? 0.0f
            : std::abs(*std::max_element(samples.begin(), samples.end(), [](float a, float b) {
                  return std::abs(a) < std::abs(b);
              }));
    EXPECT_GT(peak, 0.05f);

    // Every frame shown whole, outside the zoom and the dissolve, shows the
    // source frame of its time, on both sides of the cut.
    auto screen = orvelle_engine::source::VideoSource::open(dir_ / "screen.mp4").value();
    const auto frames = decode_gray(out.string(), result->width, result->height);
    ASSERT_EQ(frames.size(), track.frame_count);
    const orvelle_render::scene::SceneBuilder builder(effective, track);
    std::size_t checked = 0, before_cut = 0, after_cut = 0;
    for (std::uint64_t i = 0; i < track.frame_count; ++i) {
        const auto scene = builder.build(i, result->width, result->height);
        // number_in assumes the whole recording is drawn unzoomed at scene.screen. Frames with a
        // zoom, a dissolve, a transition or any dissolve weight are therefore skipped rather than
        // read.
        if (std::abs(scene.zoom - 1.0f) > 1e-4f || scene.dissolve > 0.0f || scene.transition ||
            track.dissolve_weight[i] > 0.0)
            continue;
        // sample_at gives the index of the source picture shown at that source time. Recording
        // picture i shows the number i, so the index is also the expected number.
        const auto expected = static_cast<std::uint32_t>(screen.sample_at(track.source_ms[i]));
        EXPECT_EQ(number_in(frames[i], result->width, scene), expected) << "frame " << i;
        ++checked;
        (track.source_ms[i] < 6000 ? before_cut : after_cut) += 1;
    }
    // Each side of the cut, and the export as a whole, must have enough readable frames for the
    // check to mean something.
    EXPECT_GT(before_cut, 60u);
    EXPECT_GT(after_cut, 60u);
    EXPECT_GT(checked, 200u);
}

// The exports' compositor keeps the shared picture a slot shows and skips
// uploading it again, or a picture of the same pixels: every frame still
// shows the picture it was given, and a new one replaces it at once.
TEST(GpuCompositorSeam, RepeatedAndEqualPicturesShowWhatWasGiven) {
    using orvelle_encode::types::I420;
    auto made = headless_compositor();
    ASSERT_TRUE(made) << made.error();
    FrameCompositor& compositor = **made;
    // Each call makes a new 64x36 picture whose luma is filled with y, so two calls with the same
    // value give equal pixels in distinct objects.
    const auto grey = [](std::uint8_t y) {
        auto p = std::make_shared<I420>(I420::new_(64, 36));
        std::fill(p->y.begin(), p->y.end(), y);
        return std::shared_ptr<const I420>(std::move(p));
    };
    orvelle_render::scene::Scene scene;
    scene.out_w = scene.src_w = 64;
    scene.out_h = scene.src_h = 36;
    scene.screen = scene.frame = scene.screen_now = scene.shadow_rect = {0, 0, 64, 36};
    scene.crop = {0, 0, 1, 1};
    // The red channel of the middle pixel after uploading `picture`.
    const auto shown = [&](const std::shared_ptr<const I420>& picture) {
        if (picture)
            compositor.upload_shared(0, picture);
        else
            compositor.clear_slot(0);
        EXPECT_TRUE(compositor.render(scene));
        RgbaBytes rgba;
        EXPECT_TRUE(compositor.read_rgba_into(rgba));
        // (18 × 64 + 32) × 4 is the red byte of pixel (32, 18), the middle of the picture. A read
        // of the wrong size returns -1, which fails the comparisons.
        return rgba.size() == 64u * 36 * 4 ? int{rgba[(18 * 64 + 32) * 4]} : -1;
    };
    const auto dark = grey(60), same_pixels = grey(60), light = grey(200);
    const int dark_red = shown(dark);
    // Grey luma 60 expands from limited range as (60 − 16) × 255 / 219 ≈ 51; for 200 it is (200 −
    // 16) × 255 / 219 ≈ 214.
    EXPECT_NEAR(dark_red, (60 - 16) * 255 / 219, 1);
    EXPECT_EQ(shown(dark), dark_red) << "the same picture again";
    EXPECT_EQ(shown(same_pixels), dark_red) << "another picture of the same pixels";
    const int light_red = shown(light);
    EXPECT_NEAR(light_red, (200 - 16) * 255 / 219, 1) << "a new picture";
    EXPECT_EQ(shown(light), light_red);
    EXPECT_EQ(shown(dark), dark_red) << "the first one back";
    EXPECT_EQ(shown(nullptr), 0) << "an emptied slot shows black";
    EXPECT_EQ(shown(dark), dark_red) << "the same picture after the slot was emptied";
}

TEST_F(GpuExport, WebmWithVp9AndAv1ReadsBack) {
    struct Case {
        VideoCodec codec;
        const char* name;
    };
    // The same export is made as WebM twice, once with VP9 video and once with AV1.
    for (const Case c : {Case{VideoCodec::Vp9, "vp9"}, Case{VideoCodec::Av1, "av1"}}) {
        SCOPED_TRACE(c.name);
        const auto out = dir_ / (std::string(c.name) + ".webm");
        const auto result = run(out, c.codec, true);
        ASSERT_TRUE(result.has_value()) << result.error();
        // mkvinfo reads the Matroska structure directly, apart from ffprobe, and must find both a
        // video and an audio track.
        const auto info = run_program({"mkvinfo", out.string()});
        EXPECT_EQ(info.status, 0) << info.err;
        EXPECT_NE(info.out.find("Track type: video"), std::string::npos);
        EXPECT_NE(info.out.find("Track type: audio"), std::string::npos);
        const auto video = probe(out.string(), "v", "stream=codec_name,nb_read_frames", true);
        ASSERT_EQ(video.size(), 1u);
        EXPECT_EQ(video[0].at("codec_name"), c.name);
        // The counted frames must equal the number the export reports writing.
        EXPECT_EQ(video[0].at("nb_read_frames"), std::to_string(result->frames));
        const auto audio = probe(out.string(), "a", "stream=codec_name");
        ASSERT_EQ(audio.size(), 1u);
        EXPECT_EQ(audio[0].at("codec_name"), "opus");
    }
}

}  // namespace
