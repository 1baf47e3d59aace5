// The exports' picture path and the MP4 and WebM export on a fake compositor:
// the decoder thread and its plan, slot uploads, motion blur, the conversion
// thread's times and audio blocks, and the export's results, progress,
// cancel and failures, with the files read back by ffprobe.

#include "orvelle_engine/export.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_compositor.hpp"
#include "full_disk.hpp"
#include "media_check.hpp"
#include "orvelle_core/track/render_track.hpp"
#include "recorded_media.hpp"
#include "temp_dir.hpp"

namespace {

using namespace orvelle_engine::export_;
using fake::FakeCompositor;
using orvelle_core::project::Project;
using orvelle_core::track::RenderTrack;
using orvelle_encode::pipeline::Msg;
using orvelle_engine::source::Frames;
using orvelle_render::scene::CamOverride;
using Call = FakeCompositor::Call;

// Frame rate of every test recording; write_screen uses it both for the file and for the media's
// duration, and the tests derive frame times and track rates from it.
constexpr std::uint32_t source_fps = 30;

// Changes only the height, frame rate and audio flag from the ExportSettings defaults. A height of
// 144 matches the 256 x 144 recording, so the default project's 16:9 shape gives 256 x 144.
ExportSettings small(std::uint32_t fps = 30, bool audio = false, std::uint32_t height = 144) {
    ExportSettings s;
    s.height = height;
    s.fps = fps;
    s.audio = audio;
    return s;
}

// A package of a screen recording at 30 fps whose frame i shows number i.
class Export : public orvelle_engine_test::TempDirTest {
  protected:
    // Every test starts with an MP4 path in its own temp folder; tests that need WebM, another
    // disk or a bad path overwrite out_ before running.
    void SetUp() override {
        TempDirTest::SetUp();
        out_ = dir_ / "out.mp4";
    }

    // Writes a 256 x 144 recording whose frame i shows number i, then builds project_ from media
    // that matches it. For example, 12 frames give a duration of 12 x 1000 / 30 = 400 ms. Each
    // call replaces project_, so edits made before it are lost.
    void write_screen(std::uint32_t frames,
                      std::vector<recorded_media::Recording::Audio> audio = {}) {
        ASSERT_NO_FATAL_FAILURE(
            recorded_media::write(dir_ / "screen.mp4", {.width = 256,
                                                        .height = 144,
                                                        .fps = source_fps,
                                                        .frames = frames,
                                                        .audio = std::move(audio)}));
        orvelle_core::project::Media media;
        media.width = 256;
        media.height = 144;
        media.bounds = {0, 0, 256, 144};
        media.duration_ms = frames * 1000.0 / source_fps;
        project_ = Project::from_recording("test", media);
    }

    // Computes the render track from the effective project at the given rate, the same way the
    // export does, so tests can predict frame counts and source times.
    RenderTrack track(double fps) const {
        return orvelle_core::track::compute_track(project_.effective(), {}, fps);
    }

    // Exports with a new fake compositor in `fake_`, which labels every
    // uploaded picture with the frame number it shows.
    orvelle_engine::Result<ExportResult> run(const ExportSettings& settings,
                                             const Progress& progress = {}) {
        // A fresh fake each run keeps render and upload records from earlier runs out of the
        // counts. The label lets each render record which frame number its slot picture shows. The
        // export owns a BorrowedCompositor, while the records land in fake_ for the test to read
        // afterwards.
        fake_ = FakeCompositor{};
        fake_.label = [](const orvelle_encode::types::I420& p) {
            return recorded_media::number_of(p);
        };
        return export_project(dir_, project_, settings, out_, progress,
                              [this]() -> Result<std::unique_ptr<FrameCompositor>> {
                                  return std::make_unique<fake::BorrowedCompositor>(fake_);
                              });
    }

    // Reads the whole file as raw bytes, sized by file_size, so tests can check that an output
    // path still holds exactly what it held before.
    std::string read(const std::filesystem::path& path) {
        std::string text(std::filesystem::file_size(path), '\0');
        std::ifstream(path, std::ios::binary)
            .read(text.data(), static_cast<std::streamsize>(text.size()));
        return text;
    }

    // Set by write_screen; tests edit its media and slices to provoke each case.
    Project project_;
    std::filesystem::path out_;
    FakeCompositor fake_;
};

// [SECTION] Decoder thread

TEST_F(Export, DecoderSendsOneItemPerFrameWithTheSecondPictureOnlyInVisibleDissolves) {
    // Twelve source frames, so the dissolve times at frames 9 and 10 fall inside the recording.
    ASSERT_NO_FATAL_FAILURE(write_screen(12));
    RenderTrack t = track(source_fps);
    // Five frames whose source times sit mid-frame, so frame i decodes picture i and a time
    // rounding either way could not pick a neighbour.
    t.frame_count = 5;
    const double frame_ms = 1000.0 / source_fps;
    t.source_ms = {0.5 * frame_ms, 1.5 * frame_ms, 2.5 * frame_ms, 3.5 * frame_ms, 4.5 * frame_ms};
    t.dissolve_source_ms = {9.5 * frame_ms, 9.5 * frame_ms, 9.5 * frame_ms, 10.5 * frame_ms,
                            10.5 * frame_ms};
    // Frames 0 and 1 (weights 0 and 0.003) must get no second picture, while frames 2 and 3
    // (0.0031 and 0.5) must. The cut-off therefore lies between 0.003 and 0.0031.
    t.dissolve_weight = {0.0, 0.003, 0.0031, 0.5};  // shorter than the track: none for frame 4

    // The plan has one entry per track frame, and a dissolve time only where the weight is
    // visible.
    const auto plan = decoding_plan(t);
    ASSERT_EQ(plan.size(), 5u);
    EXPECT_FALSE(plan[1].second_ms.has_value());
    EXPECT_EQ(plan[2].second_ms, 9.5 * frame_ms);

    // value() turns a failed spawn into an exception, so the test fails loudly instead of reading
    // from a decoder that does not exist.
    auto decoder = spawn_decoder(dir_, project_, t).value();
    const std::optional<std::uint32_t> none;
    // Expected numbers of the second screen picture for each frame: 9 for frame 2, 10 for frame 3,
    // none elsewhere.
    const std::vector<std::optional<std::uint32_t>> second = {none, none, 9u, 10u, none};
    for (std::uint32_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        // The outer result is the channel's (empty once the decoder's queue closes); the inner one
        // is the decode result for this frame.
        auto item = decoder.recv();
        ASSERT_TRUE(item.has_value());
        ASSERT_TRUE(item->has_value()) << item->error();
        const Frames& frames = **item;
        ASSERT_NE(frames.slots[Frames::screen], nullptr);
        EXPECT_EQ(recorded_media::number_of(*frames.slots[Frames::screen]), i);
        const auto& other = frames.slots[Frames::screen_second];
        EXPECT_EQ(other ? std::optional(recorded_media::number_of(*other)) : none, second[i]);
        // The recording has no camera, so both camera slots must stay empty for every frame.
        EXPECT_EQ(frames.slots[Frames::camera], nullptr);
        EXPECT_EQ(frames.slots[Frames::camera_second], nullptr);
    }
    // After the five planned frames, the thread ends and the queue reports Closed rather than
    // blocking.
    EXPECT_EQ(decoder.recv().error(), orvelle_support::channel::RecvError::Closed);
}

TEST_F(Export, DecoderEndsWhenItsQueueIsDroppedAndAnOpenFailureIsOneItem) {
    ASSERT_NO_FATAL_FAILURE(write_screen(60));
    {
        auto decoder = spawn_decoder(dir_, project_, track(source_fps)).value();
        for (int i = 0; i < 10; ++i)
            ASSERT_TRUE(decoder.recv().value().has_value());
        // Ends at the thread's next send; a hang here is the fault.
        decoder.join();
        // About 50 frames were never taken, yet after join the queue reports Closed and hands out
        // nothing more.
        EXPECT_EQ(decoder.recv().error(), orvelle_support::channel::RecvError::Closed);
    }
    // A missing source still spawns a decoder. The open failure arrives as one error item, and
    // then the queue closes.
    project_.media.screen = "missing.mp4";
    auto decoder = spawn_decoder(dir_, project_, track(source_fps)).value();
    auto first = decoder.recv().value();
    EXPECT_FALSE(first.has_value());
    EXPECT_EQ(decoder.recv().error(), orvelle_support::channel::RecvError::Closed);
}

// Slots are handled in index order with exactly one call each: filled slots are uploaded and empty
// ones cleared. The pattern shows the screen at slot 0 and the camera at slot 2.
TEST(UploadFrames, EmptySlotsAreClearedSoNoEarlierPictureIsDrawn) {
    Frames frames;
    auto picture = std::make_shared<const orvelle_encode::types::I420>(
        orvelle_encode::types::I420::new_(16, 16));
    frames.slots[Frames::screen] = picture;
    frames.slots[Frames::camera] = picture;
    FakeCompositor fake;
    upload_frames(fake, frames);
    ASSERT_EQ(fake.calls.size(), 4u);
    const Call::Kind kinds[] = {Call::Upload, Call::Clear, Call::Upload, Call::Clear};
    for (std::size_t slot = 0; slot < 4; ++slot) {
        EXPECT_EQ(fake.calls[slot].kind, kinds[slot]);
        EXPECT_EQ(fake.calls[slot].slot, slot);
    }
}

// [SECTION] Frame renderer

TEST(MotionBlur, SubFramesFollowTheCameraMotion) {
    // The expected counts fit round(40 x motion) + 2, capped at 6, spread evenly over [-shutter/2,
    // shutter/2]. For example, 0.05 gives 2 + 2 = 4 offsets at steps of 0.8 / 3. Motion of 0.01 or
    // less, a shutter of zero or below, or NaN motion gives no sub-frames.
    struct Case {
        double shutter, motion;
        std::vector<double> offsets;
    };
    const Case cases[] = {
        {0.8, 0.05, {-0.4, -2.0 / 15, 2.0 / 15, 0.4}},
        {0.8, 0.2, {-0.4, -0.24, -0.08, 0.08, 0.24, 0.4}},  // round(8) + 2 = 10, at most 6
        {1.0, 4 * 0.003, {-0.5, 0.5}},                      // a zoom change of 0.003
        {0.8, 0.01, {}},                                    // at the threshold
        {0.0, 1.0, {}},
        {-1.0, 1.0, {}},
        {0.8, std::nan(""), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.shutter << " " << c.motion);
        const auto offsets = shutter_offsets(c.shutter, c.motion);
        ASSERT_EQ(offsets.size(), c.offsets.size());
        for (std::size_t s = 0; s < offsets.size(); ++s)
            EXPECT_NEAR(offsets[s], c.offsets[s], 1e-12);
    }
    // The pointer alone does not count; zoom and centre do, 4 and 12 times.
    EXPECT_EQ(camera_motion({1, 0.5, 0.5, 0.1, 0.1}, {1, 0.5, 0.5, 0.9, 0.9}), 0.0);
    EXPECT_NEAR(camera_motion({1, 0.5, 0.5, 0, 0}, {1.003, 0.501, 0.498, 0, 0}),
                4 * 0.003 + 12 * 0.001 + 12 * 0.002, 1e-12);
    const CamOverride prev{1, 0.2, 0.2, 0.2, 0.2}, cur{2, 0.4, 0.4, 0.4, 0.4},
        next{4, 0.8, 0.8, 0.8, 0.8};
    // A negative offset moves from the current camera toward the previous one: -0.5 is halfway, so
    // zoom goes from 2 to 1.5 and the pointer from 0.4 to 0.3.
    const auto back = camera_between(prev, cur, next, -0.5);
    EXPECT_DOUBLE_EQ(back.zoom, 1.5);
    EXPECT_DOUBLE_EQ(back.pointer_x, 0.3);
    // A positive offset moves toward the next camera: 0.25 of the way gives zoom 2 + 0.25 x 2 =
    // 2.5 and centre_y 0.4 + 0.25 x 0.4 = 0.5.
    const auto ahead = camera_between(prev, cur, next, 0.25);
    EXPECT_DOUBLE_EQ(ahead.zoom, 2.5);
    EXPECT_DOUBLE_EQ(ahead.center_y, 0.5);
}

class RenderFrame : public Export {
  protected:
    void SetUp() override {
        Export::SetUp();
        ASSERT_NO_FATAL_FAILURE(write_screen(6));
        t_ = track(source_fps);
        // A zoom that grows by 0.00625 a frame: motion 0.05 around every
        // inner frame.
        for (std::size_t i = 0; i < t_.zoom_scale.size(); ++i)
            t_.zoom_scale[i] = 1.5 + 0.00625 * static_cast<double>(i);
    }
    // The six-frame track, with its zoom replaced in SetUp, shared by every RenderFrame test.
    RenderTrack t_;
};

TEST_F(RenderFrame, BlursTowardBothNeighboursAndOnlyInwardAtTheEnds) {
    ASSERT_GE(t_.frame_count, 5u);
    // Renders one frame with a 0.8 shutter on a fresh fake and returns the zoom of each sub-frame
    // render, checking that each is drawn at the requested size.
    const auto zooms = [&](std::uint64_t frame) {
        FakeCompositor fake;
        auto rgba = render_frame(fake, 0.8, project_, t_, frame, 256, 144);
        EXPECT_TRUE(rgba.has_value());
        std::vector<double> out;
        for (const auto& r : fake.renders) {
            EXPECT_EQ(r.width, 256u);
            EXPECT_EQ(r.height, 144u);
            out.push_back(r.zoom);
        }
        return out;
    };
    const double step = 0.00625;
    // Frame 2 gets four sub-frames at the zoom of its time plus each offset. For example, -0.4
    // gives 1.5 + 0.00625 x 1.6 = 1.51.
    const auto inner = zooms(2);
    ASSERT_EQ(inner.size(), 4u);
    const double offsets[] = {-0.4, -2.0 / 15, 2.0 / 15, 0.4};
    for (std::size_t s = 0; s < 4; ++s)
        EXPECT_NEAR(inner[s], 1.5 + step * (2 + offsets[s]), 1e-5);
    // Frame 0 sees itself as its previous frame: motion 4 x 0.00625 = 0.025,
    // three sub-frames, none before the frame; the first two show the frame
    // itself and are drawn once. So are the last two of the last frame.
    const auto first = zooms(0);
    // The three offsets -0.4, 0 and 0.4 yield only two renders. The first, at zoom 1.5, stands for
    // both of the first two sub-frames.
    ASSERT_EQ(first.size(), 2u);
    EXPECT_NEAR(first.front(), 1.5, 1e-6);
    EXPECT_NEAR(first.back(), 1.5 + 0.4 * step, 1e-5);
    const auto last_frame = t_.frame_count - 1;
    const auto last = zooms(last_frame);
    ASSERT_EQ(last.size(), 2u);
    EXPECT_NEAR(last.back(), 1.5 + step * static_cast<double>(last_frame), 1e-5);
    EXPECT_NEAR(last.front(), 1.5 + step * (static_cast<double>(last_frame) - 0.4), 1e-5);

    // A sub-frame drawn once counts as often as it shows: the means of
    // (10, 10, 40) and of (10, 40, 40), rounded half up, as each step does.
    for (const auto& [frame, mean] :
         {std::pair<std::uint64_t, std::uint8_t>{0, 20}, {last_frame, 30}}) {
        // The first render reads back 10 and every later one 40. Frame 0 mixes 10 -> (10 + 10 + 1)
        // / 2 = 10 -> (20 + 40 + 1) / 3 = 20. The last frame mixes 10 -> (10 + 40 + 1) / 2 = 25 ->
        // (50 + 40 + 1) / 3 = 30.
        FakeCompositor fake;
        fake.picture = [](std::size_t n, const FakeCompositor::Rendered&) {
            return RgbaBytes(4, n == 0 ? 10 : 40);
        };
        const auto rgba = render_frame(fake, 0.8, project_, t_, frame, 256, 144).value();
        EXPECT_EQ(fake.renders.size(), 2u);
        EXPECT_EQ(rgba, RgbaBytes(4, mean)) << frame;
    }

    // No shutter: one render.
    FakeCompositor fake;
    // A zero shutter means no sub-frames, so even an inner frame with motion is drawn once.
    ASSERT_TRUE(render_frame(fake, 0.0, project_, t_, 2, 256, 144).has_value());
    EXPECT_EQ(fake.renders.size(), 1u);
}

TEST_F(RenderFrame, SubFramesAverageRoundingHalfUpAndErrorsStopAtOnce) {
    FakeCompositor fake;
    // Sub-frames 0 to 3 read back 10, 20, 31 and 255 (the last byte 11 in
    // the second: a mean of 10 and 11 rounds up).
    fake.picture = [](std::size_t n, const FakeCompositor::Rendered&) {
        const std::uint8_t values[] = {10, 20, 31, 255};
        RgbaBytes bytes(8, values[n]);
        if (n == 1)
            bytes[7] = 11;
        if (n >= 2)
            bytes.resize(7);  // a shorter read-back averages only its bytes
        return bytes;
    };
    const auto rgba = render_frame(fake, 0.8, project_, t_, 2, 256, 144).value();
    // 10 -> (10 + 20 + 1) / 2 = 15 -> (30 + 31 + 1) / 3 = 20 -> (60 + 255 + 2) / 4 = 79.
    ASSERT_EQ(rgba.size(), 8u);
    EXPECT_EQ(rgba[0], 79);
    // 10 -> (10 + 11 + 1) / 2 = 11, then left alone.
    EXPECT_EQ(rgba[7], 11);

    // Frame-sized read-backs: every byte of four sub-frames of different
    // patterns, 16 bytes at a time and in the tail, as the formula gives it.
    constexpr std::size_t length = 16 * 64 + 5;
    // Each sub-frame scales the byte index by a different factor, so the four read-backs differ at
    // almost every byte.
    const auto pattern = [](std::size_t n, std::size_t k) {
        const std::size_t mixes[] = {1, 7, 255, 13};
        return static_cast<std::uint8_t>((k * mixes[n] + n * 3) % 256);
    };
    FakeCompositor wide;
    wide.picture = [&](std::size_t n, const FakeCompositor::Rendered&) {
        RgbaBytes bytes(length);
        for (std::size_t k = 0; k < length; ++k)
            bytes[k] = pattern(n, k);
        return bytes;
    };
    const auto blended = render_frame(wide, 0.8, project_, t_, 2, 256, 144).value();
    ASSERT_EQ(blended.size(), length);
    for (std::size_t k = 0; k < length; ++k) {
        // The reference mix: step s blends the running value with weight s against the new byte
        // with weight 1, adding (s + 1) / 2 before the integer division to round half up.
        std::uint32_t want = pattern(0, k);
        for (std::uint32_t step = 1; step < 4; ++step)
            want = (want * step + pattern(step, k) + (step + 1) / 2) / (step + 1);
        ASSERT_EQ(blended[k], want) << "byte " << k;
    }

    FakeCompositor failing;
    // The render's error text comes back unchanged, and rendering stops at once: only one render
    // is recorded.
    failing.fail_render = 1;
    EXPECT_EQ(render_frame(failing, 0.8, project_, t_, 2, 256, 144).error().text,
              "GPU wait: device lost");
    EXPECT_EQ(failing.renders.size(), 1u);
}

// Sub-frames after the first read back and mix in only the box the
// compositor says they drew: every other pixel is the same in each, so the
// frame is what mixing them whole gives.
TEST_F(RenderFrame, SubFramesMixOnlyWhatTheCompositorDrew) {
    constexpr std::uint32_t w = 16, h = 6;
    const orvelle_render::scene::OutputBox box{3, 1, 11, 4};
    // Maps byte index k to its pixel (k / 4), then to x and y in a 16-pixel-wide frame, and tests
    // the pixel against the box.
    const auto inside = [&](std::size_t k) {
        const std::size_t x = k / 4 % w, y = k / 4 / w;
        return x >= box.x0 && x < box.x1 && y >= box.y0 && y < box.y1;
    };
    // Sub-frame n: 7 n + k inside the box, k outside.
    const auto value = [&](std::size_t n, std::size_t k) {
        // Outside the box every sub-frame holds k, so the mix there stays k: (k x s + k + (s + 1)
        // / 2) / (s + 1) = k. The box-only reads must therefore match a whole-frame mix.
        return static_cast<std::uint8_t>(inside(k) ? 7 * n + 3 * k : k);
    };
    FakeCompositor boxed;
    boxed.box = box;
    boxed.picture = [&](std::size_t n, const FakeCompositor::Rendered&) {
        RgbaBytes bytes(w * h * 4);
        for (std::size_t k = 0; k < bytes.size(); ++k)
            bytes[k] = value(n, k);
        return bytes;
    };
    const auto blended = render_frame(boxed, 0.8, project_, t_, 2, w, h).value();
    // Four sub-frames but three box reads: the first sub-frame is read whole, and only the later
    // ones read the drawn box.
    ASSERT_EQ(boxed.renders.size(), 4u);
    ASSERT_EQ(boxed.box_reads.size(), 3u);
    for (const auto& read : boxed.box_reads)
        EXPECT_EQ(read, box);
    ASSERT_EQ(blended.size(), std::size_t{w} * h * 4);
    for (std::size_t k = 0; k < blended.size(); ++k) {
        std::uint32_t want = value(0, k);
        for (std::uint32_t step = 1; step < 4; ++step)
            want = (want * step + value(step, k) + (step + 1) / 2) / (step + 1);
        ASSERT_EQ(blended[k], want) << "byte " << k;
    }
}

// On the GPU compositor, which draws a sub-frame whose surroundings stay
// only within its screen, the frame is byte for byte the one that reading
// and mixing every sub-frame whole gives.
TEST_F(RenderFrame, GpuSubFramesGiveTheFrameOfWholeReadBacks) {
    // A compositor with the boxes hidden: every sub-frame read whole.
    struct Whole final : FrameCompositor {
        // Forwards each compositor call to the wrapped one without exposing a drawn box, so
        // render_frame must read every sub-frame whole.
        explicit Whole(std::unique_ptr<FrameCompositor> c) : inner(std::move(c)) {}
        void upload_slot(std::size_t slot, const orvelle_encode::types::I420& p) override {
            inner->upload_slot(slot, p);
        }
        void clear_slot(std::size_t slot) override { inner->clear_slot(slot); }
        Result<void> render(const orvelle_render::scene::Scene& scene) override {
            return inner->render(scene);
        }
        Result<void> read_rgba_into(RgbaBytes& rgba) override {
            return inner->read_rgba_into(rgba);
        }
        std::unique_ptr<FrameCompositor> inner;
    };
    // Fills the planes with varied bytes so that a pixel mixed from the wrong place or left
    // unmixed would change the result.
    auto picture = orvelle_encode::types::I420::new_(256, 144);
    for (std::size_t k = 0; k < picture.y.size(); ++k)
        picture.y[k] = static_cast<std::uint8_t>(k * 7919 >> 3);
    for (std::size_t k = 0; k < picture.u.size(); ++k) {
        picture.u[k] = static_cast<std::uint8_t>(k * 104729 >> 5);
        picture.v[k] = static_cast<std::uint8_t>(k * 31 + 40);
    }
    // Two compositors given the same calls, one reading boxes.
    auto boxed = headless_compositor(), made = headless_compositor();
    ASSERT_TRUE(boxed) << boxed.error();
    ASSERT_TRUE(made) << made.error();
    Whole whole(std::move(*made));
    for (FrameCompositor* c : {boxed->get(), static_cast<FrameCompositor*>(&whole)})
        c->upload_slot(0, picture);
    for (const std::uint64_t frame : {2, 3}) {
        const auto mixed = render_frame(**boxed, 0.8, project_, t_, frame, 320, 180).value();
        // The box left by the last sub-frame must be smaller than the frame, or the comparison
        // would not exercise the box path at all.
        const orvelle_render::scene::OutputBox last = (*boxed)->drawn_box().value();
        EXPECT_LT(std::size_t{last.x1 - last.x0} * (last.y1 - last.y0), 320u * 180)
            << "the last sub-frame drew only its screen";
        EXPECT_EQ(mixed, render_frame(whole, 0.8, project_, t_, frame, 320, 180).value()) << frame;
    }
}

// [SECTION] Conversion thread

struct RecordingInput final : EncoderInput {
    // Presentation time of each picture, in the order received.
    std::vector<std::int64_t> video_us;
    std::vector<std::size_t> audio_frames;  // per block
    std::vector<char> order;                // 'v' and 'a'
    // Fails when this many pictures have already been accepted, before recording anything. A value
    // of 2 lets two pictures through and fails the third.
    std::optional<std::size_t> fail_video;  // the n-th picture fails
    orvelle_encode::error::Result<void> send(Msg::Video msg) override {
        if (fail_video && *fail_video == video_us.size())
            return std::unexpected(orvelle_encode::error::Error::pipeline("encoder gone"));
        EXPECT_EQ(msg.picture->width, 16u);
        video_us.push_back(msg.pts_us);
        order.push_back('v');
        return {};
    }
    orvelle_encode::error::Result<void> send(Msg::Audio msg) override {
        EXPECT_EQ(msg.track, 0u);
        EXPECT_EQ(msg.samples.size() % 2, 0u);
        // Samples are interleaved stereo, so a block's frame count is half its sample count.
        audio_frames.push_back(msg.samples.size() / 2);
        order.push_back('a');
        return {};
    }
};

// Runs conversion_thread directly on pre-filled input and returns what the fake encoder recorded.
// When outcome is given, the result is stored there for the caller to check; otherwise it must
// succeed.
RecordingInput convert(std::uint32_t fps, std::uint64_t frames, bool sound,
                       std::optional<std::size_t> fail_video = {},
                       Result<void>* outcome = nullptr) {
    RecordingInput input;
    input.fail_video = fail_video;
    // Capacity frames + 1 lets every send succeed with no reader. Resetting the sender closes the
    // queue, so the conversion ends after the last frame.
    auto [tx, rx] = orvelle_support::channel::bounded<Composed>(frames + 1);
    for (std::uint64_t i = 0; i < frames; ++i)
        EXPECT_TRUE(tx.send(Composed{i, RgbaBytes(16 * 8 * 4, 100)}).has_value());
    tx.reset();
    std::optional<orvelle_engine::audio_mix::Soundtrack> soundtrack;
    // A soundtrack built from an empty project, used only to make the thread send audio blocks.
    if (sound)
        soundtrack = orvelle_engine::audio_mix::Soundtrack::new_(Project{}, {});
    auto result = conversion_thread(rx, ConversionJob{.encoder = &input,
                                                      .soundtrack = std::move(soundtrack),
                                                      .threads = 2,
                                                      .width = 16,
                                                      .height = 8,
                                                      .fps = fps});
    if (outcome)
        *outcome = result;
    else
        EXPECT_TRUE(result.has_value());
    return input;
}

TEST(ConversionThread, TimesTruncateAndAudioCoversExactlyTheFramesSent) {
    const auto at30 = convert(30, 4, true);
    // Times are i x 1,000,000 / 30, truncated: 33,333.3 gives 33,333 and 66,666.7 gives 66,666.
    EXPECT_EQ(at30.video_us, (std::vector<std::int64_t>{0, 33'333, 66'666, 100'000}));
    // At 30 fps each frame carries 48,000 / 30 = 1600 sample frames, sent right after its picture.
    EXPECT_EQ(at30.audio_frames, (std::vector<std::size_t>(4, 1600)));
    EXPECT_EQ(at30.order, (std::vector<char>{'v', 'a', 'v', 'a', 'v', 'a', 'v', 'a'}));

    const auto at7 = convert(7, 10, true);
    std::size_t total = 0;
    for (std::size_t i = 0; i < at7.audio_frames.size(); ++i) {
        total += at7.audio_frames[i];
        // 48,000 / 7 is not whole, so block sizes vary (6857 or 6858). The running total must
        // equal floor((i + 1) x 48,000 / 7) after every block, so no rounding drift builds up.
        EXPECT_EQ(total, (i + 1) * 48'000 / 7) << i;
    }
    EXPECT_EQ(at7.audio_frames.size(), 10u);

    const auto silent = convert(30, 3, false);
    EXPECT_EQ(silent.video_us.size(), 3u);
    EXPECT_TRUE(silent.audio_frames.empty());

    Result<void> outcome;
    const auto failed = convert(30, 5, true, 2, &outcome);
    // The encoder's message comes back prefixed by its error kind, and no picture after the
    // failing one is recorded.
    EXPECT_EQ(outcome.error().text, "pipeline state: encoder gone");
    EXPECT_EQ(failed.video_us.size(), 2u);
}

// The conversion thread carries its name, and an exception inside it ends
// it with the exception's text instead of leaving the thread.
TEST(ConversionThread, IsNamedAndReportsItsOwnFailure) {
    struct Throwing final : EncoderInput {
        std::string thread_name;
        orvelle_encode::error::Result<void> send(Msg::Video) override {
            char name[16] = {};
            // Thread names are read into 16 bytes, the pthread limit including the terminator;
            // "orvelle-convert" fits exactly.
            pthread_getname_np(pthread_self(), name, sizeof name);
            thread_name = name;
            throw std::runtime_error("out of pictures");
        }
        orvelle_encode::error::Result<void> send(Msg::Audio) override { return {}; }
    } input;
    auto [tx, rx] = orvelle_support::channel::bounded<Composed>(2);
    ASSERT_TRUE(tx.send(Composed{0, RgbaBytes(16 * 8 * 4, 100)}).has_value());
    tx.reset();
    auto thread = ConversionThread::spawn(std::move(rx), ConversionJob{.encoder = &input,
                                                                       .soundtrack = {},
                                                                       .threads = 1,
                                                                       .width = 16,
                                                                       .height = 8,
                                                                       .fps = 30});
    ASSERT_TRUE(thread.has_value());
    // join returns the thread's result: here the thrown exception's text, wrapped in a failure,
    // rather than an exception escaping the thread.
    const auto outcome = (*thread)->join();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().text, "conversion thread stopped: out of pictures");
    EXPECT_EQ(input.thread_name, "orvelle-convert");
}

// [SECTION] export_project

TEST(ExportSettingsRules, FrameRateSizeBitRateAndShutter) {
    // Frame rates are clamped to 1 to 240.
    EXPECT_EQ(export_fps(0), 1u);
    EXPECT_EQ(export_fps(500), 240u);
    EXPECT_EQ(export_fps(60), 60u);
    Project project;  // 1920 x 1080, automatic aspect
    // The default 16:9 project at 144 lines gives 256 x 144. A request for 100 lines gives that
    // same size, not a smaller one.
    const auto at144 = export_size(project, 144);
    EXPECT_EQ(at144.width, 256u);
    EXPECT_EQ(at144.height, 144u);
    const auto at100 = export_size(project, 100);
    EXPECT_EQ(at100.width, at144.width);
    EXPECT_EQ(at100.height, at144.height);
    // 8000 kbps at 1080p30. At 60 fps the rate grows by sqrt(2); it is floored at 1000 and capped
    // at 80,000.
    EXPECT_EQ(export_kbps(30, 1920, 1080), 8000u);
    EXPECT_EQ(export_kbps(60, 1920, 1080), 11'314u);  // round(sqrt(2) x 8000)
    EXPECT_EQ(export_kbps(1, 256, 144), 1000u);
    EXPECT_EQ(export_kbps(240, 3840, 2160), 80'000u);
    // The shutter is clamped to [0, 1], and NaN becomes 0, so no blur.
    EXPECT_EQ(export_shutter(0.8), 0.8);
    EXPECT_EQ(export_shutter(1.5), 1.0);
    EXPECT_EQ(export_shutter(0.0), 0.0);
    EXPECT_EQ(export_shutter(-0.3), 0.0);
    EXPECT_EQ(export_shutter(std::nan("")), 0.0);
}

// Past the largest size both sides shrink by one factor: the shape stays,
// the sides stay even, and H.264 stays within its highest level's picture.
TEST(ExportSettingsRules, HugeSizesKeepTheirShapeAndFitTheCodec) {
    using orvelle_encode::types::VideoCodec;
    struct Case {
        const char* aspect;
        VideoCodec codec;
        std::uint32_t width;
        std::uint32_t height;
    };
    for (const Case c :
         {Case{"16:9", VideoCodec::H264, 7952, 4472}, Case{"9:16", VideoCodec::H264, 4472, 7952},
          Case{"1:1", VideoCodec::H264, 5964, 5964}, Case{"16:9", VideoCodec::Vp9, 16384, 9216},
          Case{"21:9", VideoCodec::Av1, 16384, 7020}}) {
        // Each case gives the size expected from a 100,000-line request: both sides shrink
        // together and stay even. For H.264, 7952 x 4472 is 497 x 280 = 139,160 macroblocks,
        // checked against max_h264_macroblocks. VP9 and AV1 reach 16384 wide, and 21:9 rounds
        // 7021.7 down to an even 7020.
        SCOPED_TRACE(std::string(c.aspect) + " codec " + std::to_string(static_cast<int>(c.codec)));
        Project project;
        project.config.output.aspect_ratio = c.aspect;
        const auto size = export_size(project, 100'000, c.codec);
        EXPECT_EQ(size.width, c.width);
        EXPECT_EQ(size.height, c.height);
        EXPECT_EQ(size.width % 2 + size.height % 2, 0u);
        if (c.codec == VideoCodec::H264) {
            EXPECT_LE(((size.width + 15) / 16) * ((size.height + 15) / 16), max_h264_macroblocks);
        }
    }
    // Sizes within every limit are as before.
    Project project;
    EXPECT_EQ(export_size(project, 2160).width, 3840u);
    EXPECT_EQ(export_size(project, 4320, orvelle_encode::types::VideoCodec::Vp9).width, 7680u);
}

TEST_F(Export, ExportsEveryFrameOfTheTrackAndReportsProgress) {
    ASSERT_NO_FATAL_FAILURE(write_screen(20));
    std::vector<float> reports;
    // A 100-line request, whose size must equal the 144-line size checked below. The callback
    // returns true so the export runs to the end.
    const auto result = run(small(30, false, 100), [&](float f) {
        reports.push_back(f);
        return true;
    });
    ASSERT_TRUE(result.has_value()) << result.error();
    const auto t = track(30);
    EXPECT_EQ(result->frames, t.frame_count);
    EXPECT_EQ(result->summary.video_frames, t.frame_count);
    const auto size = export_size(project_.effective(), 144);
    EXPECT_EQ(result->width, size.width);
    EXPECT_EQ(result->height, size.height);
    // The right source picture in every frame.
    ASSERT_EQ(fake_.renders.size(), t.frame_count);
    // One render per frame, since the zoom is constant and gives no sub-frames. Frames past the
    // last source picture keep showing picture 19.
    for (std::size_t i = 0; i < fake_.renders.size(); ++i)
        EXPECT_EQ(fake_.renders[i].slot0, std::min<std::uint32_t>(i, 19)) << i;
    // Frames are read back into the few buffers that the conversion thread
    // hands back, not into new storage per frame.
    EXPECT_LE(fake_.read_into.size(), spent_queue_capacity);
    EXPECT_LE(fake_.fresh_reads, spent_queue_capacity);

    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), 0.0f);
    EXPECT_EQ(reports.back(), 1.0f);
    EXPECT_EQ(std::count(reports.begin(), reports.end(), 1.0f), 1);
    // One report every four frames, from frame 0, plus the final 1.0. For example, 20 frames
    // report at 0, 4, 8, 12 and 16, then 1.0, for (20 + 3) / 4 + 1 = 6 reports.
    EXPECT_EQ(reports.size(), (t.frame_count + 3) / 4 + 1);
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));

    const auto streams = orvelle_engine_test::probe(
        out_.string(), "", "stream=codec_type,codec_name,width,height,nb_read_frames,r_frame_rate",
        true);
    ASSERT_EQ(streams.size(), 1u);  // no audio track
    EXPECT_EQ(streams[0].at("codec_name"), "h264");
    EXPECT_EQ(streams[0].at("width"), std::to_string(size.width));
    EXPECT_EQ(streams[0].at("nb_read_frames"), std::to_string(t.frame_count));
    EXPECT_EQ(streams[0].at("r_frame_rate"), "30/1");
    orvelle_engine_test::expect_decodes_cleanly(out_.string());
    // A finished export leaves only the chosen path; the ".part" file it worked in is gone.
    EXPECT_FALSE(std::filesystem::exists(out_.string() + ".part"));
}

TEST_F(Export, FrameRatesOutsideTheRangeAreLimited) {
    ASSERT_NO_FATAL_FAILURE(write_screen(6));  // 0.2 s
    struct Case {
        std::uint32_t fps;
        const char* rate;
    };
    for (const Case c : {Case{0, "1/1"}, Case{500, "240/1"}}) {
        SCOPED_TRACE(c.fps);
        const auto result = run(small(c.fps));
        ASSERT_TRUE(result.has_value()) << result.error();
        // The frame count follows the clamped rate, not the requested one, and the stream's stated
        // rate is clamped the same way.
        EXPECT_EQ(result->frames, track(export_fps(c.fps)).frame_count);
        const auto streams =
            orvelle_engine_test::probe(out_.string(), "v:0", "stream=r_frame_rate");
        ASSERT_EQ(streams.size(), 1u);
        EXPECT_EQ(streams[0].at("r_frame_rate"), c.rate);
    }
}

TEST_F(Export, TheSoundtrackIsTheOnlyAudioTrackAndOnlyWhenAsked) {
    // A stereo 440 Hz recording. The flags below mark its first audio track as the system sound
    // that the soundtrack mixes.
    ASSERT_NO_FATAL_FAILURE(write_screen(15, {{.channels = 2, .hz = 440.0}}));
    project_.media.has_system_audio = true;
    project_.media.system_track = 0;
    const auto with_sound = run(small(30, true));
    ASSERT_TRUE(with_sound.has_value()) << with_sound.error();
    auto audio = orvelle_engine_test::probe(out_.string(), "a",
                                            "stream=codec_name,sample_rate,channels,duration");
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0].at("codec_name"), "opus");
    EXPECT_EQ(audio[0].at("sample_rate"), "48000");
    EXPECT_EQ(audio[0].at("channels"), "2");
    orvelle_engine_test::expect_decodes_cleanly(out_.string());

    // The same project exported without audio has no audio stream at all.
    ASSERT_TRUE(run(small()).has_value());
    EXPECT_TRUE(orvelle_engine_test::probe(out_.string(), "a", "stream=codec_name").empty());
    // A project without sound has no soundtrack even when asked.
    project_.media.has_system_audio = false;
    project_.media.system_track.reset();
    ASSERT_TRUE(run(small(30, true)).has_value());
    EXPECT_TRUE(orvelle_engine_test::probe(out_.string(), "a", "stream=codec_name").empty());
}

TEST_F(Export, ACancelLeavesTheChosenPathAsItWas) {
    ASSERT_NO_FATAL_FAILURE(write_screen(30));
    for (const bool existed : {false, true}) {
        SCOPED_TRACE(existed);
        std::filesystem::remove(out_);
        if (existed)
            std::ofstream(out_) << "an earlier export";
        // The third progress call returns false; the first three reports come at frames 0, 4 and
        // 8, so the last report is 8 / frame_count.
        int calls = 0;
        float last = -1;
        const auto result = run(small(), [&](float f) {
            last = f;
            return ++calls < 3;  // stop at frame 8
        });
        EXPECT_TRUE(result.error().kind == orvelle_engine::Failure::Kind::Cancelled);
        EXPECT_EQ(calls, 3);
        EXPECT_NEAR(last, 8.0f / static_cast<float>(track(30).frame_count), 1e-6);
        EXPECT_EQ(fake_.renders.size(), 9u);  // frames 9 to 11 never rendered
        // Without an earlier file, nothing appears at the path. With one, it keeps its bytes, and
        // no ".part" is left either way.
        EXPECT_EQ(std::filesystem::exists(out_), existed);
        if (existed) {
            EXPECT_EQ(read(out_), "an earlier export");
        }
        EXPECT_FALSE(std::filesystem::exists(out_.string() + ".part"));
    }
}

// A ".part" file that a killed export left behind blocks nothing and stays
// as it is, for MP4 and WebM.
TEST_F(Export, StalePartFilesNeverBlockAnExport) {
    ASSERT_NO_FATAL_FAILURE(write_screen(10));
    for (const bool webm : {false, true}) {
        SCOPED_TRACE(webm);
        out_ = dir_ / (webm ? "out.webm" : "out.mp4");
        // The stale ".part" is written before the export, so the export must write elsewhere,
        // leaving it byte for byte intact.
        std::ofstream(out_.string() + ".part") << "stale";
        ExportSettings settings = small();
        if (webm) {
            // WebM needs a codec it can store: H.264 is refused there, so VP9 is set with it.
            settings.webm = 1;
            settings.codec = orvelle_encode::types::VideoCodec::Vp9;
        }
        const auto result = run(settings);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(read(out_.string() + ".part"), "stale");
        const auto streams =
            orvelle_engine_test::probe(out_.string(), "v:0", "stream=codec_name", true);
        ASSERT_EQ(streams.size(), 1u);
        EXPECT_EQ(streams[0].at("codec_name"), webm ? "vp9" : "h264");
    }
}

// A disk that fills up says so, and the chosen path keeps what it held.
TEST_F(Export, AFullDiskIsReportedAsTheCause) {
    std::string why;
    // Mounts a small file system that can be filled on purpose; where that cannot be done, the
    // test is skipped with the reason.
    const auto disk = orvelle_engine_test::FullDisk::mount(256, why);
    if (!disk) {
        GTEST_SKIP() << why;
    }
    ASSERT_NO_FATAL_FAILURE(write_screen(10));
    for (const bool webm : {false, true}) {
        SCOPED_TRACE(webm);
        out_ = disk->path() / (webm ? "out.webm" : "out.mp4");
        std::ofstream(out_) << "kept";
        disk->fill();
        ExportSettings settings = small();
        if (webm) {
            settings.webm = 1;
            settings.codec = orvelle_encode::types::VideoCodec::Vp9;
        }
        const auto result = run(settings);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text,
                  "cannot write " + out_.string() + ": No space left on device");
        EXPECT_EQ(result.error().kind, orvelle_engine::Failure::Kind::NoSpace);
        EXPECT_EQ(read(out_), "kept");
        std::filesystem::remove(disk->path() / "filler");
        std::filesystem::remove(out_);
        // Once the filler and the output are removed the disk is empty, showing the failed export
        // left no ".part" or other file behind.
        EXPECT_TRUE(disk->names().empty());
    }
}

TEST_F(Export, AFolderAsTheOutputIsRefusedBeforeAnyWork) {
    ASSERT_NO_FATAL_FAILURE(write_screen(10));
    out_ = dir_;
    const auto result = run(small());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "cannot export to " + dir_.string() + ": it is a folder");
    // Refused before the compositor renders anything, and reported as a failure rather than a
    // cancel.
    EXPECT_FALSE(result.error().kind == orvelle_engine::Failure::Kind::Cancelled);
    EXPECT_TRUE(fake_.renders.empty());
}

TEST_F(Export, FailuresReturnTheirTextAndLeaveNoFile) {
    ASSERT_NO_FATAL_FAILURE(write_screen(10));
    std::ofstream(out_) << "kept";
    const auto expect_kept = [&] {
        EXPECT_EQ(read(out_), "kept");
        EXPECT_FALSE(std::filesystem::exists(out_.string() + ".part"));
    };

    // Default settings keep H.264, which WebM cannot hold, so the export is refused before any
    // work.
    ExportSettings webm = small();
    webm.webm = 1;
    EXPECT_EQ(run(webm).error().text, "H.264 can't be stored in .webm");
    expect_kept();

    // Every clip switched off: the track would still have one frame.
    Project all_off = project_;
    for (auto& s : all_off.scene.slices.edit())
        s.disabled = true;
    // Swapped in and then back, so project_ is restored for the later cases without copying it
    // again.
    std::swap(all_off, project_);
    EXPECT_EQ(run(small(30, true)).error().text, "nothing to export: the timeline is empty");
    std::swap(all_off, project_);
    expect_kept();

    // The compositor cannot start.
    const auto no_gpu = export_project(dir_, project_, small(30, true), out_, {}, [] {
        return Result<std::unique_ptr<FrameCompositor>>(std::unexpected("no GPU adapter: none"));
    });
    EXPECT_EQ(no_gpu.error().text, "no GPU adapter: none");
    expect_kept();

    // Rendering fails in the middle.
    const auto broken = export_project(dir_, project_, small(), out_, {},
                                       []() -> Result<std::unique_ptr<FrameCompositor>> {
                                           auto f = std::make_unique<FakeCompositor>();
                                           // An owned fake whose render fails partway through; the
                                           // error text passes through and the earlier file
                                           // survives.
                                           f->fail_render = 5;
                                           return f;
                                       });
    EXPECT_EQ(broken.error().text, "GPU wait: device lost");
    expect_kept();

    // The source cannot be opened.
    project_.media.screen = "missing.mp4";
    const auto missing = run(small(30, true));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text,
              "cannot open " + (dir_ / "missing.mp4").string() + ": No such file or directory");
    expect_kept();

    // The output folder does not exist.
    project_.media.screen = "screen.mp4";
    out_ = dir_ / "no-such-folder" / "out.mp4";
    const auto nowhere = run(small(30, true));
    // Only the prefix is checked: the system's message follows the colon. The path never existed,
    // so there is nothing kept to check.
    EXPECT_TRUE(nowhere.error().text.starts_with("cannot create " + out_.string() + ": "))
        << nowhere.error();
}

}  // namespace
