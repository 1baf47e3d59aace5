// The timeline panel (tools row and body) in a window of the window host
// under Xvfb: pictures at zoom 1 and 8 against checked-in ones, and the "+ Add music" area lighting
// up under the real pointer (xdotool).

#include <gtest/gtest.h>

#include <chrono>

#include "fake_clock.hpp"
#include "orvelle_editor/editor_state.hpp"
#include "orvelle_editor/timeline_view.hpp"
#include "orvelle_testing/services.hpp"
#include "orvelle_ui/window_host.hpp"
#include "orvelle_ui_testing/harness.hpp"
#include "orvelle_ui_testing/process.hpp"

namespace {

using namespace std::chrono_literals;
using editor_test::clip;
using orvelle_core::project::Project;
using orvelle_editor::EditorState;
using orvelle_ui::WindowHost;

// Size of the host window. The tools row and the body are drawn inside it with 16 px side margins.
const ImVec2 window_size{960, 482};

// Every block kind: a clip with a transition after it, a switched-off clip,
// a ramp, a freeze frame, a fast clip; automatic, manual and switched-off
// zoom regions, a layout, three kinds of annotation, captions and music.
Project fixture(bool music) {
    Project p;
    auto& s = p.scene;
    // c2 passes `true` as the extra argument. f1 is only 2 ms long at speed 0.001, and c4 starts
    // at the same 17 000 ms as f1.
    s.slices = {clip("c1", 0, 8000),
                clip("c2", 8000, 11'000, 1, true),
                clip("c3", 11'000, 14'000),
                clip("r1", 14'000, 15'000, 1.5),
                clip("r2", 15'000, 17'000, 3),
                clip("f1", 17'000, 17'002, 0.001),
                clip("c4", 17'000, 30'000, 1.6)};
    // Index 2 is c3, which gets the transition.
    s.slices.edit()[2].transition = orvelle_core::project::Transition{};
    // Indices 3 and 4 are r1 and r2; index 5 below is f1.
    s.slices.edit()[3].ramp = s.slices.edit()[4].ramp = true;
    s.slices.edit()[5].freeze = true;
    p.media.duration_ms = 30'000;
    auto zoom = [](std::string id, double a, double b) {
        orvelle_core::project::ZoomRegion z;
        z.id = std::move(id);
        z.source_start_ms = a;
        z.source_end_ms = b;
        return z;
    };
    s.zooms = {zoom("z1", 1000, 5000), zoom("z2", 12'000, 16'000), zoom("z3", 20'000, 24'000)};
    // z1 keeps the default kind, z2 is manual at 2.5, and z3 is disabled.
    s.zooms.edit()[1].kind = orvelle_core::project::ZoomKind::Manual;
    s.zooms.edit()[1].zoom = 2.5;
    s.zooms.edit()[2].is_disabled = true;
    orvelle_core::project::CameraLayoutRegion layout;
    layout.id = "l1";
    layout.source_start_ms = 2000;
    layout.source_end_ms = 9000;
    layout.layout = "side-left";
    s.camera_layouts = {layout};
    auto note = [](std::string id, std::string kind, double a, double b) {
        orvelle_core::project::Annotation n;
        n.id = std::move(id);
        n.kind = std::move(kind);
        n.source_start_ms = a;
        n.source_end_ms = b;
        return n;
    };
    s.annotations = {note("n1", "text", 1000, 6000), note("n2", "arrow", 3000, 7000),
                     note("n3", "blur", 12'000, 16'000)};
    s.annotations.edit()[0].text = "Look here";
    s.subtitles = {{.id = "s1",
                    .source_start_ms = 500,
                    .source_end_ms = 4000,
                    .text = "Hello and welcome",
                    .word_starts = {}},
                   {.id = "s2",
                    .source_start_ms = 4000,
                    .source_end_ms = 7500,
                    .text = "to the show",
                    .word_starts = {}}};
    // The music clip is added only on request; the "+ Add music" test opens the fixture without
    // it.
    if (music)
        s.music_clips = {{.id = "m1",
                          .file = "song.mp3",
                          .name = "Morning",
                          .offset_ms = 2000,
                          .in_ms = 0,
                          .dur_ms = 12'000,
                          .file_dur_ms = 20'000}};
    return p;
}

class TimelineWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test is skipped unless the Xvfb service is available; the host is started with the
        // DejaVu font.
        ORVELLE_NEEDS_SERVICE(xvfb);
        auto started = WindowHost::start({.font = orvelle_ui_testing::dejavu()});
        ASSERT_TRUE(started) << started.error();
        host_ = std::move(*started);
    }

    void open(Project project) {
        // Each `open` builds a fresh editor on its own fake clock.
        editor_.emplace(
            editor_test::editor_on(std::move(project), std::make_shared<editor_test::FakeClock>()));
        // A waveform as the peaks thread would give it: a rising, pulsing tone.
        std::vector<float> v(4000);
        // Each sample is (i mod 200) / 200 × i / 4000: a sawtooth that repeats every 200 samples,
        // with an amplitude rising from 0 to nearly 1. For example, i = 3999 gives 199/200 ×
        // 0.99975 ≈ 0.995.
        for (std::size_t i = 0; i < v.size(); ++i)
            v[i] = static_cast<float>(i % 200) / 200.0f * static_cast<float>(i) / 4000.0f;
        editor_->music_peaks["song.mp3"] = std::make_shared<const std::vector<float>>(v);
        // The playhead at 9.5 s and the selected z2 both appear in the reference pictures.
        editor_->playhead = 9500;
        editor_->selection = orvelle_editor::Sel::of(orvelle_editor::SelKind::Zoom, "z2");
    }

    void frame() {
        host_->begin_frame();
        host_->show(1, {.title = "Timeline", .size = window_size, .position = ImVec2{0, 0}},
                    [&](orvelle_ui::Frame& f) {
                        // The ImGui window covers the whole host frame without decorations. Tools
                        // get y 0..42 and the body y 42 down to 10 px above the bottom, both inset
                        // 16 px.
                        ImGui::SetNextWindowPos({0, 0});
                        ImGui::SetNextWindowSize(f.size());
                        ImGui::Begin("editor-timeline", nullptr, ImGuiWindowFlags_NoDecoration);
                        orvelle_ui::DrawListPainter p(*ImGui::GetWindowDrawList(), f.fonts());
                        orvelle_editor::timeline::tools(
                            *editor_, p, {{16, 0}, {f.size().x - 16, 42}}, pauses_, pause_line_);
                        orvelle_editor::timeline::body(
                            *editor_, p, {{16, 42}, {f.size().x - 16, f.size().y - 10}});
                        ImGui::End();
                        // A read-back is requested only while `picture` has set `read_back_`.
                        if (read_back_)
                            f.request_read_back();
                    });
        host_->end_frame();
    }

    template <typename Done>
    bool run_until(Done&& done) {
        // Polls for up to 30 s. Each round asks for a repaint 50 ms ahead, waits on the host, and
        // draws a frame.
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < until) {
            if (done())
                return true;
            host_->repaint_handle().request_after(50ms);
            host_->wait();
            frame();
        }
        // Checked once more after the deadline, so a condition met on the last frame still counts.
        return done();
    }

    std::optional<orvelle_ui::Image> picture() {
        // Every frame requests a read-back until one is taken. The result is nullopt if none
        // arrives within 30 s.
        read_back_ = true;
        std::optional<orvelle_ui::Image> got;
        run_until([&] { return (got = host_->take_read_back(1)).has_value(); });
        read_back_ = false;
        return got;
    }

    void expect_like(const orvelle_ui::Image& img, const std::string& name) {
        // The picture is compared with the checked-in PNG under the test data directory, and an
        // artefact file is written for inspection.
        const auto share = orvelle_ui_testing::compare_with_reference(
            img, std::string(ORVELLE_TEST_DATA) + "/tests/data/" + name + ".png",
            orvelle_ui_testing::artefact_path(name + ".png"), 3);
        ASSERT_TRUE(share) << share.error();
        // The returned share must not exceed 0.005.
        EXPECT_LE(*share, 0.005) << name;
    }

    std::unique_ptr<WindowHost> host_;
    std::optional<EditorState> editor_;
    // The pace panel's pause settings and result line, which the row's
    // "Auto jump cuts" uses (not clicked here).
    orvelle_core::jumpcut::SilenceParams pauses_{450, 110, 0.5};
    std::string pause_line_;
    bool read_back_ = false;
};

TEST_F(TimelineWindow, ZoomOneAndEightMatchTheirPictures) {
    open(fixture(true));
    auto img = picture();
    ASSERT_TRUE(img);
    expect_like(*img, "timeline_zoom1");
    auto& view = editor_->timeline_view;
    // Zoom 8 with a horizontal scroll of 1800 shows a later part of the timeline than the first
    // picture.
    view.zoom_factor = 8;
    view.scroll_x = 1800;
    img = picture();
    ASSERT_TRUE(img);
    expect_like(*img, "timeline_zoom8");
}

TEST_F(TimelineWindow, TheAddMusicAreaTurnsGreenUnderThePointer) {
    open(fixture(false));
    // Bright text pixels inside the area (the Music track under the 42-point
    // tools row: two Notes rows above it put its top at 42 + 212 + 72): the
    // hovered text is #D3F5E5, the resting one #8693AA.
    const auto bright = [](const orvelle_ui::Image& img) {
        // Counts pixels whose second channel exceeds 200 in rows 328..361 and columns 100..899,
        // the band of the music track.
        int n = 0;
        for (int y = 326 + 2; y < 326 + 36; ++y)
            for (int x = 100; x < 900; ++x)
                n += img.pixel(x, y)[1] > 200;
        return n;
    };
    // The pointer is first placed at (500, 62), outside the band, where no pixel may be bright.
    ASSERT_EQ(orvelle_ui_testing::run({"xdotool", "mousemove", "500", "62"}).status, 0);
    auto img = picture();
    ASSERT_TRUE(img);
    EXPECT_EQ(bright(*img), 0);
    // (300, 345) lies inside the band.
    ASSERT_EQ(orvelle_ui_testing::run({"xdotool", "mousemove", "300", "345"}).status, 0);
    bool green = false;
    // Pictures are taken repeatedly, since the hover only shows after the host has seen the
    // pointer and redrawn.
    run_until([&] {
        img = picture();
        return green = img && bright(*img) > 20;
    });
    EXPECT_TRUE(green);
}

TEST_F(TimelineWindow, AGripDragAndControlWheelWithTheRealPointer) {
    open(fixture(true));
    // The window must have been drawn once before any pointer input.
    ASSERT_TRUE(picture());  // mapped and drawn
    const auto& view = editor_->timeline_view;
    // The body spans x 16..944 under the tools row: tracks from 74, 870 wide.
    const double px_per_ms =
        870.0 / orvelle_core::project::timeline_length(editor_->project.scene.slices);
    // c1 ends at 8000 ms; the edge is taken 2 px inside that point.
    const double end_x = 74 + 8000 * px_per_ms - 2;  // clip c1's right edge
    // The press goes 4 px further inside the clip, and the drag target is 100 px to the right of
    // it.
    const std::string x0 = std::to_string(static_cast<int>(end_x - 4));
    const std::string x1 = std::to_string(static_cast<int>(end_x - 4) + 100);
    using orvelle_ui_testing::run;
    // y 106 is used as the height of the clip row.
    ASSERT_EQ(run({"xdotool", "mousemove", x0, "106", "mousedown", "1"}).status, 0);
    // The drag does not move on until the body has recorded a press on a block.
    ASSERT_TRUE(run_until(
        [&] { return std::holds_alternative<orvelle_editor::timeline::BlockPress>(view.press); }));
    // A first 50 px move starts the drag before the final position is reached.
    ASSERT_EQ(run({"xdotool", "mousemove", std::to_string(static_cast<int>(end_x - 4) + 50), "106"})
                  .status,
              0);
    ASSERT_TRUE(run_until([&] { return view.drag.has_value(); }));
    ASSERT_EQ(run({"xdotool", "mousemove", x1, "106"}).status, 0);
    // Waits until the drag's end has passed the equivalent of 90 px, close to the 100 px target.
    ASSERT_TRUE(run_until([&] { return view.drag && view.drag->end > 8000 + 90 / px_per_ms; }));
    ASSERT_EQ(run({"xdotool", "mouseup", "1"}).status, 0);
    // Releasing the button commits the drag as an undo step.
    ASSERT_TRUE(run_until([&] { return !editor_->undo_stack.empty(); }));
    const auto& s = editor_->project.scene.slices;
    // The new end is 8000 ms plus 100 px converted to milliseconds, within 1 ms.
    EXPECT_NEAR(s[0].source_end_ms, 8000 + 100 / px_per_ms, 1);
    // c2's start moves with c1's new end.
    EXPECT_EQ(s[1].source_start_ms, s[0].source_end_ms);  // the switched-off clip follows
    EXPECT_EQ(editor_->undo_stack.size(), 1u);
    // Control with a wheel notch up over the body zooms in.
    ASSERT_EQ(run({"xdotool", "mousemove", "500", "200", "keydown", "ctrl", "click", "4", "keyup",
                   "ctrl"})
                  .status,
              0);
    EXPECT_TRUE(run_until([&] { return view.zoom_factor > 1.4; }));
}

}  // namespace
