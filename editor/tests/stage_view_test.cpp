// The stage drawn in the headless ImGui harness with a preview worker on a
// fake source and compositor: when it requests, what it shows, and that it
// asks for no repaints of its own.

#include "orvelle_editor/stage_view.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "orvelle_ui_testing/harness.hpp"
#include "preview_fakes.hpp"

namespace {

using namespace preview_fakes;
using orvelle_editor::stage::RectPt;
using orvelle_editor::stage::StageView;

// Records the pictures handed to the window's texture.
struct FakeTexture final : orvelle_editor::stage::PictureTexture {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> shown;
    ImTextureID show(const orvelle_engine::export_::RgbaBytes& rgba, std::uint32_t w,
                     std::uint32_t h) override {
        EXPECT_EQ(rgba.size(), std::size_t{w} * h * 4);
        shown.emplace_back(w, h);
        return reinterpret_cast<ImTextureID>(std::uintptr_t{0x5a});
    }
};

using FakeClock = editor_test::FakeClock;

struct StageFixture : Fixture {
    std::shared_ptr<FakeClock> clock = std::make_shared<editor_test::FakeClock>();
    orvelle_editor::EditorState editor = editor_test::editor_on(*project, clock);
    StageView view;
    FakeTexture texture;
    orvelle_ui_testing::Harness h{{900, 600}};

    void draw(PreviewWorker* worker, RectPt area = {0, 0, 900, 600}) {
        h.frame([&] {
            orvelle_editor::stage::draw_stage(editor, view, worker, texture, h.painter(), area,
                                              1.0f);
        });
    }
    // Draws until the worker's next answer has been taken (a frame that takes
    // it ends the wait; only a frame that found none waits for a wake).
    void draw_answer(PreviewWorker& worker) {
        const auto shown = texture.shown.size();
        const bool had_error = editor.error_message.has_value();
        const auto taken = [&] {
            return texture.shown.size() != shown || editor.error_message.has_value() != had_error;
        };
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < until) {
            std::unique_lock l(waker.lock);
            const int seen = waker.wakes;
            waker.state->deadline_ns.store(RepaintHandle::State::none);
            l.unlock();
            draw(&worker);
            if (taken())
                return;
            l.lock();
            waker.woke.wait_until(l, until, [&] { return waker.wakes != seen; });
        }
    }
};

TEST(StageView, RequestsOnceShowsTheAnswerAndThenDrawsWithoutAsking) {
    StageFixture fx;
    auto worker = fx.spawn(fx.seams());
    fx.draw(worker.get());
    ASSERT_TRUE(fx.view.sent.has_value());
    // 900 x 600 stage: box 864 x 486, a 16:9 picture of 864 x 486 points.
    EXPECT_EQ(fx.view.sent->width, 864u);
    EXPECT_EQ(fx.view.sent->height, 486u);
    fx.draw_answer(*worker);
    ASSERT_EQ(fx.texture.shown.size(), 1u);
    EXPECT_EQ(fx.texture.shown[0], (std::pair<std::uint32_t, std::uint32_t>{864, 486}));
    fx.draw(worker.get());
    ASSERT_TRUE(fx.view.recording.has_value());
    ASSERT_TRUE(fx.view.picture.has_value());
    EXPECT_FLOAT_EQ(fx.view.picture->w, 864.0f);
    // Idle: more frames send nothing and the stage asks for no repaint.
    const auto sent = *fx.view.sent;
    fx.waker.state->deadline_ns.store(RepaintHandle::State::none);
    fx.draw(worker.get());
    fx.draw(worker.get());
    EXPECT_EQ(*fx.view.sent, sent);
    EXPECT_EQ(worker->counters().requests.load(), 1u);
    EXPECT_EQ(fx.waker.state->deadline_ns.load(), RepaintHandle::State::none);
    // Moving the playhead to another frame requests it; a colour edit while
    // paused makes a new generation for the same frame.
    fx.editor.playhead = 500;
    fx.draw(worker.get());
    EXPECT_EQ(fx.view.sent->frame, 30u);
    fx.editor.edit([](Project& p) { p.config.output.aspect_ratio = "1:1"; });
    fx.draw(worker.get());
    EXPECT_EQ(fx.view.sent->generation, sent.generation + 1);
    EXPECT_EQ(fx.view.sent->width, fx.view.sent->height);
}

// A playing request lets the worker run ahead on its schedule: stopping on
// the same frame sends a paused request, so the picture comes back to the
// playhead's frame.
TEST(StageView, StoppingPlaybackOnTheSameFrameRequestsItAgain) {
    StageFixture fx;
    auto worker = fx.spawn(fx.seams());
    // The worker shows frame 0 first: its schedule (a quarter second from
    // the request) then does not run out while the worker is still starting.
    fx.draw(worker.get());
    fx.draw_answer(*worker);
    ASSERT_TRUE(fx.view.shown.has_value());
    fx.editor.playing = true;
    fx.draw(worker.get());
    ASSERT_TRUE(fx.view.sent.has_value());
    EXPECT_EQ(fx.view.sent->frame, 0u);
    EXPECT_EQ(worker->counters().requests.load(), 2u);
    // The schedule's frames after 0 are composed without further requests.
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (fx.view.shown->frame == 0 && std::chrono::steady_clock::now() < until)
        fx.draw_answer(*worker);
    EXPECT_GT(fx.view.shown->frame, 0u);
    EXPECT_EQ(worker->counters().requests.load(), 2u);

    fx.editor.playing = false;
    fx.draw(worker.get());
    EXPECT_EQ(worker->counters().requests.load(), 3u);
    const auto stopped_until = std::chrono::steady_clock::now() + deadline;
    while (fx.view.shown->frame != 0 && std::chrono::steady_clock::now() < stopped_until)
        fx.draw_answer(*worker);
    EXPECT_EQ(fx.view.shown->frame, 0u);
}

// Sound playback recomputes the track after an edit too (and clears the
// stale flag): the stage still takes the edited project.
TEST(StageView, AnEditIsShownWhenTheTrackWasRecomputedElsewhere) {
    StageFixture fx;
    auto worker = fx.spawn(fx.seams());
    fx.draw(worker.get());
    const auto first = *fx.view.sent;
    fx.editor.edit([](Project& p) { p.config.output.aspect_ratio = "1:1"; });
    fx.editor.refresh_full_track();
    fx.draw(worker.get());
    EXPECT_EQ(fx.view.sent->generation, first.generation + 1);
    EXPECT_EQ(fx.view.project->config.output.aspect_ratio, "1:1");
    EXPECT_EQ(fx.view.sent->width, fx.view.sent->height);
}

// An edit that leaves the render track's inputs alone keeps the stage's
// track (no recompute, the editor's track still stale); one that changes a
// clip makes a new track.
TEST(StageView, AnEditOutsideTheTracksInputsKeepsTheTrack) {
    StageFixture fx;
    auto worker = fx.spawn(fx.seams());
    fx.draw(worker.get());
    const auto track = fx.view.track;
    const auto first = *fx.view.sent;
    fx.editor.edit([](Project& p) { p.config.output.aspect_ratio = "1:1"; });
    fx.draw(worker.get());
    EXPECT_EQ(fx.view.track, track);
    EXPECT_TRUE(fx.editor.track_stale);
    EXPECT_EQ(fx.view.sent->generation, first.generation + 1);
    EXPECT_EQ(fx.view.project->config.output.aspect_ratio, "1:1");
    ASSERT_FALSE(fx.editor.project.scene.slices.empty());
    fx.editor.edit([](Project& p) { p.scene.slices.edit()[0].source_end_ms /= 2; });
    fx.draw(worker.get());
    EXPECT_NE(fx.view.track, track);
    EXPECT_FALSE(fx.editor.track_stale);
}

// Bringing the editor's track up to date after each edit (from the first
// frame the edit can reach) gives what a whole recompute gives, through an
// added and a moved zoom, a trimmed clip, an undo and a redo.
TEST(StageView, TheEditorsTrackFollowsEachEdit) {
    StageFixture fx;
    auto& editor = fx.editor;
    const auto same_bits = [](const auto& a, const auto& b) {
        return a.size() == b.size() &&
               std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
    };
    const auto expect_current = [&](const char* step) {
        editor.refresh_full_track();
        const auto whole = orvelle_core::track::compute_track(editor.project, editor.input_log, 60);
        const auto& t = editor.full_track;
        EXPECT_EQ(t.frame_count, whole.frame_count) << step;
        EXPECT_TRUE(same_bits(t.source_ms, whole.source_ms)) << step;
        EXPECT_TRUE(same_bits(t.zoom_scale, whole.zoom_scale)) << step;
        EXPECT_TRUE(same_bits(t.center_x, whole.center_x)) << step;
        EXPECT_TRUE(same_bits(t.cursor_x, whole.cursor_x)) << step;
        EXPECT_TRUE(same_bits(t.dissolve_weight, whole.dissolve_weight)) << step;
    };
    expect_current("first");
    editor.edit([](Project& p) {
        orvelle_core::project::ZoomRegion zoom;
        zoom.id = "zoom-0";
        zoom.source_start_ms = 300;
        zoom.source_end_ms = 900;
        p.scene.zooms.push_back(zoom);
    });
    expect_current("zoom added");
    editor.edit([](Project& p) {
        p.scene.zooms.edit()[0].source_start_ms += 200;
        p.scene.zooms.edit()[0].source_end_ms += 200;
    });
    expect_current("zoom moved");
    editor.edit([](Project& p) { p.scene.slices.edit()[0].source_end_ms -= 100; });
    expect_current("clip trimmed");
    editor.undo();
    expect_current("undone");
    editor.redo();
    expect_current("redone");
}

TEST(StageView, ATooSmallStageRequestsAndDrawsNothing) {
    StageFixture fx;
    auto worker = fx.spawn(fx.seams());
    fx.draw(worker.get(), {0, 0, 900, 100});
    EXPECT_FALSE(fx.view.sent.has_value());
    EXPECT_FALSE(fx.view.picture.has_value());
    EXPECT_FALSE(fx.view.recording.has_value());
}

TEST(StageView, AWorkerErrorBecomesTheEditorsErrorAndNothingWaits) {
    StageFixture fx;
    auto worker = fx.spawn(fx.seams(false, "the file has no video track"));
    fx.draw_answer(*worker);
    EXPECT_EQ(fx.editor.error_message, "the file has no video track");
    fx.waker.state->deadline_ns.store(RepaintHandle::State::none);
    fx.draw(worker.get());
    EXPECT_EQ(fx.waker.state->deadline_ns.load(), RepaintHandle::State::none);
    EXPECT_TRUE(fx.texture.shown.empty());
}

TEST(StageView, TheHeaderShowsTheChoicesAndTheCropPillOpensCrop) {
    StageFixture fx;
    fx.draw(nullptr);
    EXPECT_NE(fx.h.painter().find_text("Aspect"), nullptr);
    EXPECT_NE(fx.h.painter().find_text("Preview"), nullptr);
    const auto* crop = fx.h.painter().find_text("Crop");
    ASSERT_NE(crop, nullptr);
    fx.h.click(crop->rect.center(), [&] {
        orvelle_editor::stage::draw_stage(fx.editor, fx.view, nullptr, fx.texture, fx.h.painter(),
                                          {0, 0, 900, 600}, 1.0f);
    });
    EXPECT_EQ(fx.editor.show_tab, orvelle_editor::SideTab::Crop);
}

}  // namespace
