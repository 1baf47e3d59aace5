// The GIF export on a package of a real screen recording, composed by the
// exports' fake compositor: frames, delays and loop as other programs read
// them, sizes, progress, cancel, failures, and write failures under a
// file-size limit in a child process.

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "export_frames.hpp"
#include "fake_compositor.hpp"
#include "full_disk.hpp"
#include "gif_files.hpp"
#include "orvelle_core/track/render_track.hpp"
#include "orvelle_engine/gif.hpp"
#include "orvelle_engine/source.hpp"
#include "recorded_media.hpp"
#include "screen_frames.hpp"
#include "temp_dir.hpp"

namespace {

using fake::FakeCompositor;
using orvelle_core::project::Project;
using orvelle_engine::export_::FrameCompositor;
using orvelle_engine::export_::Result;
using orvelle_engine::gif::export_gif;
using orvelle_engine::gif::GifResult;
using orvelle_engine::gif::Progress;

// Frame rate of the recorded screen. The tests assert that compute_track at 15 fps turns 300 such
// frames into 151 export frames.
constexpr std::uint32_t source_fps = 30;

using screen_frames::mix;

// Render n reads back a picture whose left quarter is the flat colour
// (n, 255 - n, 128) and whose rest is a gradient with fine texture.
fake::RgbaBytes picture(std::size_t n, const FakeCompositor::Rendered& r) {
    // For each render, the flat left quarter lets a test find render n's colour in the first pixel
    // of a decoded GIF frame, even after palette quantisation. The rest of the picture is not
    // flat. Past n = 255 the colour wraps, because the casts keep only the low byte.
    fake::RgbaBytes rgba(std::size_t{r.width} * r.height * 4);
    for (std::uint32_t y = 0; y < r.height; ++y) {
        for (std::uint32_t x = 0; x < r.width; ++x) {
            std::uint8_t* p = rgba.data() + (std::size_t{y} * r.width + x) * 4;
            // Columns 0 to 63 for a 256-wide render.
            if (x < r.width / 4) {
                p[0] = static_cast<std::uint8_t>(n);
                p[1] = static_cast<std::uint8_t>(255 - n);
                p[2] = 128;
            } else {
                // mix scrambles position and render number into t. Its low bits give up to 15 of
                // noise, XORed into red and green.
                const std::uint32_t t = mix(x * 131 + y * 7919 + static_cast<std::uint32_t>(n));
                // * and / bind tighter than ^, so the gradient is computed first and the noise is
                // XORed into it.
                p[0] = static_cast<std::uint8_t>(x * 255 / r.width ^ (t & 15));
                p[1] = static_cast<std::uint8_t>(y * 255 / r.height ^ ((t >> 4) & 15));
                p[2] = static_cast<std::uint8_t>((x + y + n) & 255);
            }
            p[3] = 255;
        }
    }
    return rgba;
}

class GifExport : public orvelle_engine_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        out_ = dir_ / "out.gif";
    }

    // A package of a screen recording at 30 fps, `frames` long.
    void write_screen(std::uint32_t frames) {
        // media's size, bounds and duration describe the file just written. For example, 300
        // frames at 30 fps give 10000 ms.
        ASSERT_NO_FATAL_FAILURE(recorded_media::write(
            dir_ / "screen.mp4",
            {.width = 256, .height = 144, .fps = source_fps, .frames = frames}));
        orvelle_core::project::Media media;
        media.width = 256;
        media.height = 144;
        media.bounds = {0, 0, 256, 144};
        media.duration_ms = frames * 1000.0 / source_fps;
        project_ = Project::from_recording("test", media);
    }

    std::uint64_t frame_count() const {
        // The same track computation at 15 fps that the export's frame count is checked against.
        return orvelle_core::track::compute_track(project_.effective(), {}, 15).frame_count;
    }

    // Exports with a new fake compositor, kept in `fake_` for inspection
    // after the export has dropped its handle to it.
    orvelle_engine::Result<GifResult> run(std::uint32_t height, const Progress& progress = {}) {
        // A fresh fake on each run, so renders and calls count only that export.
        fake_ = std::make_unique<FakeCompositor>();
        fake_->picture = picture;
        return export_gif(dir_, project_, height, out_, progress,
                          [this]() -> Result<std::unique_ptr<FrameCompositor>> {
                              // The export owns only the borrowing wrapper. fake_ stays in the
                              // fixture, so it can still be read after export_gif has dropped its
                              // compositor.
                              return std::make_unique<fake::BorrowedCompositor>(*fake_);
                          });
    }

    static std::string read(const std::filesystem::path& path) {
        std::ostringstream bytes;
        bytes << std::ifstream(path, std::ios::binary).rdbuf();
        return bytes.str();
    }

    Project project_;
    std::filesystem::path out_;             // in the test's folder
    std::unique_ptr<FakeCompositor> fake_;  // of the last run
};

TEST_F(GifExport, TenSecondsGiveEveryFrameOnceWithDelayLoopAndProgress) {
    ASSERT_NO_FATAL_FAILURE(write_screen(300));
    // 300 source frames at 30 fps give 151 frames at 15 fps.
    ASSERT_EQ(frame_count(), 151u);
    std::vector<float> reports;
    const auto result = run(100, [&](float f) {
        reports.push_back(f);
        return true;
    });
    ASSERT_TRUE(result.has_value()) << result.error();
    // The expected size is for height 144, though 100 was asked: the next test shows heights below
    // 144 are raised to it.
    const auto size = orvelle_engine::export_::export_size(project_.effective(), 144);
    EXPECT_EQ(result->width, size.width);
    EXPECT_EQ(result->height, size.height);
    EXPECT_EQ(result->size_bytes, std::filesystem::file_size(out_));
    EXPECT_FALSE(std::filesystem::exists(out_.string() + ".part"));
    ASSERT_NE(fake_, nullptr);
    EXPECT_EQ(fake_->renders.size(), 151u);

    // Frames 0, 2, ..., 150 as they are written, then 1.0.
    ASSERT_EQ(reports.size(), 77u);
    // Report k is frame 2k's share of 151. Report 1 is 2/151 and report 75 is 150/151; the 77th
    // report is the final 1.0.
    for (std::size_t k = 0; k + 1 < reports.size(); ++k) {
        EXPECT_FLOAT_EQ(reports[k], static_cast<float>(2.0 * k / 151.0)) << k;
    }
    EXPECT_EQ(reports.back(), 1.0f);

    gif_files::expect_frames_of_70_ms_looping_forever(out_, 151);

    // Frame i is render i, in order: its flat quarter decodes to (i, 255 - i, 128).
    int error = 0;
    GifFileType* gif = DGifOpenFileName(out_.c_str(), &error);
    ASSERT_NE(gif, nullptr) << GifErrorString(error);
    ASSERT_EQ(DGifSlurp(gif), GIF_OK) << GifErrorString(gif->Error);
    EXPECT_EQ(gif->SWidth, static_cast<int>(size.width));
    EXPECT_EQ(gif->SHeight, static_cast<int>(size.height));
    ASSERT_EQ(gif->ImageCount, 151);
    for (int i = 0; i < gif->ImageCount; ++i) {
        const SavedImage& image = gif->SavedImages[i];
        ASSERT_NE(image.ImageDesc.ColorMap, nullptr);
        // Pixel 0 lies in the flat quarter, so its palette entry must be render i's colour. The
        // margin of 4 allows for quantisation.
        const GifColorType c = image.ImageDesc.ColorMap->Colors[image.RasterBits[0]];
        EXPECT_NEAR(c.Red, i, 4) << i;
        EXPECT_NEAR(c.Green, 255 - i, 4) << i;
        EXPECT_NEAR(c.Blue, 128, 4) << i;
    }
    DGifCloseFile(gif, &error);
}

TEST_F(GifExport, HeightIsHeldTo144To540AndMotionBlurIsNotRendered) {
    ASSERT_NO_FATAL_FAILURE(write_screen(15));
    // A zoom that eases in and out: the camera moves, and an MP4 export
    // would blur those frames over several renders.
    orvelle_core::project::ZoomRegion zoom;
    zoom.zoom = 2.0;
    zoom.kind = orvelle_core::project::ZoomKind::Manual;
    zoom.source_start_ms = 50;
    zoom.source_end_ms = 450;
    zoom.ease_in_ms = 150;
    zoom.ease_out_ms = 150;
    project_.scene.zooms.push_back(zoom);
    project_.config.animations.motion_blur = 1.0;
    const auto track = orvelle_core::track::compute_track(project_.effective(), {}, 15);
    double most = 0;
    // The largest camera move between the two neighbours of each inner frame. A value above 0.01
    // proves the zoom really moves the camera.
    for (std::uint64_t i = 1; i + 1 < track.frame_count; ++i) {
        using orvelle_render::scene::CamOverride;
        most = std::max(most, orvelle_engine::export_::camera_motion(
                                  CamOverride::at(track, i - 1), CamOverride::at(track, i + 1)));
    }
    ASSERT_GT(most, 0.01);

    struct Case {
        std::uint32_t requested, used;
    };
    // 1080 is cut to 540, 100 is raised to 144, and 300, which lies between, is kept.
    for (const Case c : {Case{1080, 540}, Case{100, 144}, Case{300, 300}}) {
        SCOPED_TRACE(c.requested);
        const auto result = run(c.requested);
        ASSERT_TRUE(result.has_value()) << result.error();
        const auto size = orvelle_engine::export_::export_size(project_.effective(), c.used);
        EXPECT_EQ(result->width, size.width);
        EXPECT_EQ(result->height, size.height);
        ASSERT_NE(fake_, nullptr);
        // One render per frame even with motion_blur at 1.0, so no blur passes are drawn.
        EXPECT_EQ(fake_->renders.size(), track.frame_count);
        for (const auto& r : fake_->renders) {
            EXPECT_EQ(r.width, size.width);
            EXPECT_EQ(r.height, size.height);
        }
        int error = 0;
        GifFileType* gif = DGifOpenFileName(out_.c_str(), &error);
        ASSERT_NE(gif, nullptr) << GifErrorString(error);
        EXPECT_EQ(gif->SWidth, static_cast<int>(size.width));
        EXPECT_EQ(gif->SHeight, static_cast<int>(size.height));
        DGifCloseFile(gif, &error);
    }
}

TEST_F(GifExport, AStopAtFrame6LeavesTheChosenPathAsItWas) {
    ASSERT_NO_FATAL_FAILURE(write_screen(30));
    for (const bool existed : {false, true}) {
        SCOPED_TRACE(existed);
        std::filesystem::remove(out_);
        if (existed) {
            std::ofstream(out_) << "an earlier export";
        }
        int calls = 0;
        float last = -1;
        const auto result = run(144, [&](float f) {
            last = f;
            // Calls 1 to 3 return true. The 4th call, at frame 6, returns false and the export
            // stops.
            return ++calls < 4;  // frames 0, 2, 4, then stop at 6
        });
        EXPECT_TRUE(result.error().kind == orvelle_engine::Failure::Kind::Cancelled);
        EXPECT_EQ(calls, 4);
        // The last report is frame 6's share of the frame count.
        EXPECT_FLOAT_EQ(last, 6.0f / static_cast<float>(frame_count()));
        ASSERT_NE(fake_, nullptr);
        // Frame 6 was rendered before its report, so there are 7 renders: frames 0 to 6.
        EXPECT_EQ(fake_->renders.size(), 7u);
        // An absent path stays absent, and an earlier file keeps its contents.
        EXPECT_EQ(std::filesystem::exists(out_), existed);
        if (existed) {
            EXPECT_EQ(read(out_), "an earlier export");
        }
        EXPECT_FALSE(std::filesystem::exists(out_.string() + ".part"));
    }
}

TEST_F(GifExport, FailuresReturnTheirTextAndLeaveNoFile) {
    ASSERT_NO_FATAL_FAILURE(write_screen(15));
    std::ofstream(out_) << "kept";
    const auto expect_kept = [&] {
        EXPECT_EQ(read(out_), "kept");
        EXPECT_FALSE(std::filesystem::exists(out_.string() + ".part"));
    };

    // Every clip switched off: the track would still have one frame.
    Project all_off = project_;
    // With every slice disabled the export refuses, even though the track would still have a
    // frame. The swaps put this project in place only for the one run.
    for (auto& s : all_off.scene.slices.edit()) {
        s.disabled = true;
    }
    std::swap(all_off, project_);
    EXPECT_EQ(run(144).error().text, "nothing to export: the timeline is empty");
    std::swap(all_off, project_);
    expect_kept();

    // When the compositor cannot be made, its text is returned unchanged.
    const auto no_gpu = export_gif(dir_, project_, 144, out_, {}, [] {
        return Result<std::unique_ptr<FrameCompositor>>(std::unexpected("no GPU adapter: none"));
    });
    EXPECT_EQ(no_gpu.error().text, "no GPU adapter: none");
    expect_kept();

    const auto broken =
        export_gif(dir_, project_, 144, out_, {}, []() -> Result<std::unique_ptr<FrameCompositor>> {
            auto f = std::make_unique<FakeCompositor>();
            // Render index 3 (the fourth render) fails with the fake's default fail_text. This
            // fake is owned by the export, not borrowed.
            f->fail_render = 3;
            return f;
        });
    EXPECT_EQ(broken.error().text, "GPU wait: device lost");
    expect_kept();

    project_.media.screen = "missing.mp4";
    EXPECT_EQ(run(144).error().text,
              "cannot open " + (dir_ / "missing.mp4").string() + ": No such file or directory");
    expect_kept();
    project_.media.screen = "screen.mp4";

    // A folder as the output fails before any compositor is asked for. The factory records a test
    // failure if it is called.
    const auto folder = export_gif(dir_, project_, 144, dir_, {}, [] {
        ADD_FAILURE() << "no work starts for a folder";
        return Result<std::unique_ptr<FrameCompositor>>(std::unexpected("none"));
    });
    EXPECT_EQ(folder.error().text, "cannot export to " + dir_.string() + ": it is a folder");

    // A missing parent folder fails when the file is created. The system's reason follows the
    // colon.
    out_ = dir_ / "no-such-folder" / "out.gif";
    const auto nowhere = run(144);
    EXPECT_TRUE(nowhere.error().text.starts_with("cannot create " + out_.string() + ": "))
        << nowhere.error();
}

// A ".part" file that a killed export left behind blocks nothing.
TEST_F(GifExport, AStalePartFileBlocksNothing) {
    ASSERT_NO_FATAL_FAILURE(write_screen(15));
    std::ofstream(out_.string() + ".part") << "stale";
    const auto exported = run(144);
    ASSERT_TRUE(exported.has_value()) << exported.error();
    // The export succeeds and leaves the stale file's contents as they were.
    EXPECT_EQ(read(out_.string() + ".part"), "stale");
}

// A full disk says so and leaves the chosen path as it was.
TEST_F(GifExport, AFullDiskIsReportedAsTheCause) {
    std::string why;
    // A 256 KiB tmpfs. The test skips where neither a direct mount nor a user namespace works.
    const auto disk = orvelle_engine_test::FullDisk::mount(256, why);
    if (!disk) {
        GTEST_SKIP() << why;
    }
    ASSERT_NO_FATAL_FAILURE(write_screen(15));
    out_ = disk->path() / "out.gif";
    std::ofstream(out_) << "kept";
    // Filled after "kept" was written, so the old file survives and no byte is free.
    disk->fill();
    const auto full = run(144);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().text, "cannot write " + out_.string() + ": No space left on device");
    EXPECT_EQ(full.error().kind, orvelle_engine::Failure::Kind::NoSpace);
    EXPECT_EQ(read(out_), "kept");
    // Only the filler and the old file are there: no partial output is left.
    EXPECT_EQ(disk->names(), (std::vector<std::string>{"filler", "out.gif"}));
}

TEST_F(GifExport, WriteFailuresAmongTheFramesAndAtTheCloseLeaveNoFile) {
    ASSERT_NO_FATAL_FAILURE(write_screen(30));
    // The file's size without a limit tells where the last buffer begins.
    const auto whole = run(144);
    ASSERT_TRUE(whole.has_value()) << whole.error();
    const std::uint64_t size = whole->size_bytes;
    constexpr std::uint64_t buffer = orvelle_engine::gif::GifWriter::buffer_bytes;
    // The size must not be a whole number of buffers, so the last, partial buffer is written only
    // at the close.
    ASSERT_NE(size % buffer, 0u);
    ASSERT_GT(size, 2 * buffer);

    const std::string too_large = "cannot write " + out_.string() + ": File too large";
    // A one-buffer limit fails among the frames. A limit at the start of the last buffer lets
    // every full buffer through and fails at the close: if a buffer were 65536 bytes and the file
    // 300000, that limit would be 262144.
    for (const rlim_t limit : {rlim_t{buffer}, rlim_t{size - size % buffer}}) {
        SCOPED_TRACE(limit);
        std::ofstream(out_) << "kept";
        // Runs in a child process so the file-size limit stays out of the test process. The report
        // count and the error come back as one text.
        const std::string text = gif_files::in_child_with_file_limit(limit, [&] {
            int reports = 0;
            const auto result = run(144, [&](float) {
                ++reports;
                return true;
            });
            // How many frames were written before the failure, and the error.
            return std::to_string(reports) + " " +
                   (result ? std::string("exported") : result.error().text);
        });
        const auto space = text.find(' ');
        ASSERT_NE(space, std::string::npos) << text;
        const int reports = std::stoi(text.substr(0, space));
        EXPECT_EQ(text.substr(space + 1), too_large);
        if (limit == buffer) {
            // Fewer reports than half the frames means the write failed among the frames.
            EXPECT_LT(reports, static_cast<int>(frame_count() / 2));
        } else {
            // Every frame written; the close failed.
            EXPECT_EQ(reports, static_cast<int>((frame_count() + 1) / 2));
        }
        EXPECT_EQ(read(out_), "kept");
        EXPECT_FALSE(std::filesystem::exists(out_.string() + ".part"));
    }
}

// End to end on the GPU compositor (EGL surfaceless): every frame of the GIF
// shows the recording's picture of its time.
TEST_F(GifExport, OnTheGpuEveryFrameShowsTheRightSourcePicture) {
    ASSERT_NO_FATAL_FAILURE(write_screen(300));
    // Without a factory argument, the export makes its own compositor.
    const auto result = export_gif(dir_, project_, 144, out_, {});
    ASSERT_TRUE(result.has_value()) << result.error();
    gif_files::expect_frames_of_70_ms_looping_forever(out_, 151);

    const Project effective = project_.effective();
    const auto track = orvelle_core::track::compute_track(effective, {}, 15);
    auto screen = orvelle_engine::source::VideoSource::open(dir_ / "screen.mp4").value();
    const auto frames =
        orvelle_engine_test::decode_gray(out_.string(), result->width, result->height);
    ASSERT_EQ(frames.size(), track.frame_count);
    const orvelle_render::scene::SceneBuilder builder(effective, track);
    for (std::uint64_t i = 0; i < track.frame_count; ++i) {
        const auto scene = builder.build(i, result->width, result->height);
        // The source's value at this frame's source time must match the value read from the
        // decoded frame, where the scene places the screen.
        const auto expected = static_cast<std::uint32_t>(screen.sample_at(track.source_ms[i]));
        EXPECT_EQ(orvelle_engine_test::number_in(frames[i], result->width, scene), expected)
            << "frame " << i;
    }
}

}  // namespace
