// The preview shows what an export of the same frame at the same size
// shows: the worker's RGBA against the exports' own decode, upload and
// render_frame (no motion blur) on a second headless compositor, byte for
// byte, for frames with a zoom, a dissolve cut, an annotation, a caption and
// the camera bubble. Both compositors draw on EGL surfaceless (llvmpipe).

#include <gtest/gtest.h>

#include "orvelle_core/track/render_track.hpp"
#include "orvelle_editor/preview.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_ui/image.hpp"
#include "preview_fakes.hpp"
#include "preview_package.hpp"
#include "recorded_media.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using orvelle_core::project::Project;
using orvelle_editor::preview::Answer;
using orvelle_editor::preview::PreviewWorker;
using orvelle_editor::preview::Reply;
using orvelle_editor::preview::Want;
namespace export_ = orvelle_engine::export_;

constexpr std::uint32_t out_w = 1280, out_h = 720;

class PreviewPixels : public orvelle_engine_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(project_ = preview_package::make(dir_));
        track_ = orvelle_core::track::compute_track(project_, {}, 60);
    }

    Project project_;
    orvelle_core::track::RenderTrack track_;
};

TEST_F(PreviewPixels, ThePreviewIsTheExportedFrameByteForByte) {
    // Output frames (60 per second): the caption, annotation and camera bubble
    // everywhere; 48 in the zoom; around the cut at 1500 ms the dissolve.
    std::vector<std::uint64_t> frames{6, 48};
    std::vector<std::uint64_t> dissolving;
    for (std::uint64_t f = 0; f < track_.frame_count; ++f)
        if (track_.dissolve_weight[f] > export_::dissolve_threshold)
            dissolving.push_back(f);
    ASSERT_GE(dissolving.size(), 2u);
    frames.push_back(dissolving.front() + 2);
    frames.push_back(dissolving.back() - 2);
    frames.push_back(track_.frame_count - 1);
    ASSERT_GT(track_.zoom_scale[48], 1.01);

    preview_fakes::Waker waiter;
    auto worker = PreviewWorker::spawn(dir_, project_, waiter.handle());
    const auto project = std::make_shared<const Project>(project_);
    const auto track = std::make_shared<const orvelle_core::track::RenderTrack>(track_);

    auto reference = export_::headless_compositor();
    ASSERT_TRUE(reference.has_value()) << reference.error();
    auto source = orvelle_engine::source::MultiSource::open(dir_, project_);
    ASSERT_TRUE(source.has_value()) << source.error();

    for (const auto f : frames) {
        SCOPED_TRACE(testing::Message() << "frame " << f);
        worker->request(Want{project, track, 1, f, out_w, out_h});
        auto answer = waiter.next(*worker, 60s);
        ASSERT_TRUE(answer.has_value());
        ASSERT_TRUE(std::holds_alternative<Reply>(*answer)) << std::get<std::string>(*answer);
        const auto& reply = std::get<Reply>(*answer);

        const bool dissolve = track_.dissolve_weight[f] > export_::dissolve_threshold;
        auto pictures = source->fetch(dissolve, track_.source_ms[f], track_.dissolve_source_ms[f]);
        ASSERT_TRUE(pictures.has_value()) << pictures.error();
        export_::upload_frames(**reference, *pictures);
        const auto exported =
            export_::render_frame(**reference, 0.0, project_, track_, f, out_w, out_h);
        ASSERT_TRUE(exported.has_value()) << exported.error();

        ASSERT_EQ(reply.rgba.size(), exported->size());
        EXPECT_TRUE(reply.rgba == *exported);
        EXPECT_EQ(reply.geo.width, out_w);
        if (f + 1 < track_.frame_count) {  // the annotation ends with the recording
            EXPECT_EQ(reply.geo.bounds.size(), 1u);
        }
        EXPECT_GT(reply.geo.recording.w, 0.0f);
        if (const char* dir = std::getenv("ORVELLE_PREVIEW_PNG_DIR")) {
            orvelle_ui::Image image{static_cast<int>(out_w), static_cast<int>(out_h), reply.rgba};
            (void)orvelle_ui::write_png(
                std::filesystem::path(dir) / ("preview-" + std::to_string(f) + ".png"), image);
        }
    }
}

}  // namespace
