// The export form in the headless harness: its defaults, the rows each
// format shows, Escape in each state, the dimming area and the save panel.

#include <GLFW/glfw3.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_clock.hpp"
#include "orvelle_dialogs/export_ui.hpp"
#include "orvelle_ui_testing/harness.hpp"

namespace {

namespace eu = orvelle::editor::export_ui;
namespace fs = std::filesystem;
using orvelle::editor::export_ui::ExportFailure;
using orvelle::editor::export_ui::ExportFormat;
using orvelle::editor::export_ui::ExportJob;
using orvelle_editor::EditorState;
using orvelle_encode::types::VideoCodec;
using orvelle_ui::ProbeKind;

const ImVec2 display{1000, 800};

struct Form : ::testing::Test {
    orvelle_ui_testing::Harness h{display};
    EditorState editor = make();
    eu::ExportState exports = open_form();
    eu::Services services;
    std::vector<eu::SaveRequest> asked;
    std::optional<std::optional<fs::path>> answer;  // what the panel answers next
    int spawned = 0;
    bool beneath_clicked = false;

    static eu::ExportState open_form() {
        eu::ExportState s;
        s.open = true;
        return s;
    }

    static EditorState make() {
        orvelle_core::project::Project p;
        p.name = "Demo";
        p.scene.slices = {editor_test::clip("slice-0", 0, 10'000)};
        EditorState e = EditorState::with_project(p, {}, "/videos/Demo.orvelle");
        return e;
    }

    Form() {
        services.save.ask = [this](const eu::SaveRequest& r) { asked.push_back(r); };
        services.save.try_answer = [this] { return std::exchange(answer, std::nullopt); };
        services.spawn = [this](std::string, std::function<void(std::stop_token)>) { ++spawned; };
        services.write = [](const fs::path&, const orvelle_core::project::Project&)
            -> std::expected<void, std::string> { return {}; };
    }

    void draw() {
        // An editor control beneath the dialog's dimming area.
        ImGui::SetCursorScreenPos({10, 10});
        if (ImGui::Button("beneath", {80, 30}))
            beneath_clicked = true;
        eu::show(editor, exports, services, display, h.painter());
    }
    void frame() {
        h.frame([&] { draw(); });
    }
    const orvelle_ui::ProbeEntry* find(ProbeKind kind, std::string_view label) {
        return h.probe().find(kind, label);
    }
    bool selected(std::string_view cell) {
        const auto* e = find(ProbeKind::Segment, cell);
        return e && e->value == "selected";
    }
    void click_at(ImVec2 at) {
        h.click(at, [&] { draw(); });
    }
    // The window sizes itself to its content over its first frames: the
    // control is found once the layout has settled.
    void click(ProbeKind kind, std::string_view label) {
        frame();
        const auto* e = find(kind, label);
        ASSERT_TRUE(e) << label;
        click_at(e->rect.center());
    }
    void escape() {
        h.key(GLFW_KEY_ESCAPE, true);
        frame();
        h.key(GLFW_KEY_ESCAPE, false);
        frame();
    }
};

TEST_F(Form, Defaults) {
    const orvelle::editor::export_ui::ExportState d =
        orvelle::editor::export_ui::ExportState::default_();
    EXPECT_EQ(d.height, 1080u);
    EXPECT_EQ(d.fps, 60u);
    EXPECT_TRUE(d.motion_blur);
    EXPECT_FALSE(d.compress || d.both || d.open || d.job || d.result);
    EXPECT_EQ(d.codec, VideoCodec::H264);
    frame();
    for (const char* cell : {"MP4", "1080p", "60", "H.264", "Balanced", "On"})
        EXPECT_TRUE(selected(cell)) << cell;
    const auto* card = find(ProbeKind::Label, "Original export");
    ASSERT_TRUE(card);
    EXPECT_EQ(card->value, "≈ 14.1 MB");  // 10 s at 11,314 kbit/s without sound
    EXPECT_FALSE(find(ProbeKind::Label, "Compressed"));

    click(ProbeKind::Toggle, "toggle");
    EXPECT_TRUE(exports.compress);
    ASSERT_TRUE(find(ProbeKind::Label, "Compressed"));
    click(ProbeKind::Toggle, "Export both");
    EXPECT_TRUE(exports.both);
    EXPECT_TRUE(find(ProbeKind::Label, "Total on disk"));
}

TEST_F(Form, GifHidesRowsAndKeepsTheirValues) {
    exports.fps = 30;
    exports.height = 1440;
    frame();
    click(ProbeKind::Segment, "GIF");
    EXPECT_EQ(exports.format, ExportFormat::Gif);
    for (const char* gone : {"30", "H.264", "Small", "Off", "720p", "1440p", "4K"})
        EXPECT_FALSE(find(ProbeKind::Segment, gone)) << gone;
    EXPECT_FALSE(find(ProbeKind::Toggle, "toggle"));
    // The one size the GIF export makes, offered and estimated.
    EXPECT_TRUE(selected("540p"));
    const auto* card = find(ProbeKind::Label, "Original export");
    ASSERT_TRUE(card);
    EXPECT_EQ(card->value,
              fmt::format("≈ {}", eu::size_text(eu::estimate(exports, editor.project).original)));
    EXPECT_EQ(eu::estimate(exports, editor.project).height, 540u);
    click(ProbeKind::Segment, "MP4");
    EXPECT_TRUE(selected("1440p"));
    EXPECT_TRUE(selected("30"));
    EXPECT_TRUE(selected("Balanced"));
    EXPECT_TRUE(selected("On"));
}

TEST_F(Form, WebMKeepsTheCodecAndAnUnofferedCodecFallsBack) {
    exports.codec = VideoCodec::Av1;
    frame();
    click(ProbeKind::Segment, "WebM");
    EXPECT_FALSE(find(ProbeKind::Segment, "AV1"));
    EXPECT_EQ(exports.codec, VideoCodec::Av1);
    click(ProbeKind::Segment, "MP4");
    EXPECT_TRUE(selected("AV1"));

    exports.codec = VideoCodec::Vp9;  // not a cell of the MP4 row
    frame();
    EXPECT_EQ(exports.codec, VideoCodec::H264);
}

TEST_F(Form, EscapeInEachState) {
    frame();
    escape();
    EXPECT_FALSE(exports.visible());

    // Running: Escape asks the job to stop; the progress stays.
    auto job = std::make_shared<ExportJob>();
    exports.job = job;
    escape();
    EXPECT_TRUE(job->cancelled());
    EXPECT_TRUE(exports.job);

    // A result: Escape dismisses it.
    exports.job.reset();
    exports.result = ExportFailure{"disk on fire"};
    frame();
    escape();
    EXPECT_FALSE(exports.result);
    EXPECT_FALSE(exports.visible());
}

// A job that ends after the window's poll and before the dialog draws:
// the dialog shows it ended, and an Escape in that frame closes it instead
// of cancelling an export that is already done. While a job runs, the
// window's poll asks for a frame within 100 ms whatever the job asks for.
TEST_F(Form, AJobEndingAfterThePollIsShownEndedAndEscapeClosesIt) {
    auto wakes = std::make_shared<orvelle_ui::RepaintHandle::State>();
    const orvelle_ui::RepaintHandle repaint(wakes);
    auto job = std::make_shared<ExportJob>();
    job->set_progress(1000);
    job->set_status("Rendering… 100%");
    exports.open = false;
    exports.job = job;
    frame();
    ASSERT_TRUE(find(ProbeKind::Button, "Cancel"));

    exports.poll(repaint);
    const auto polled = orvelle_ui::RepaintClock::now();
    ASSERT_TRUE(exports.job);
    const auto due = std::chrono::nanoseconds(wakes->deadline_ns.load());
    EXPECT_LE(due, (polled + std::chrono::milliseconds(100)).time_since_epoch());

    job->finish(eu::ExportSuccess{"/out/Demo.mp4", "Saved"});
    escape();
    EXPECT_FALSE(job->cancelled());
    EXPECT_FALSE(exports.job);
    EXPECT_FALSE(exports.visible());
}

TEST_F(Form, TheDimmingAreaTakesClicks) {
    click_at({50, 25});
    EXPECT_FALSE(beneath_clicked);
    exports.open = false;
    click_at({50, 25});
    EXPECT_TRUE(beneath_clicked);  // the same click reaches it without the dialog
}

TEST_F(Form, ExportAsksTheSavePanelAndLaunchesOnItsAnswer) {
    frame();
    click(ProbeKind::Button, "Export");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], (eu::SaveRequest{"/videos", "Demo.mp4", "MP4", "mp4"}));
    EXPECT_TRUE(exports.save_pending);

    // While the panel is open the form is inert.
    click(ProbeKind::Button, "Export");
    click(ProbeKind::Button, "Cancel");
    escape();
    EXPECT_EQ(asked.size(), 1u);
    EXPECT_TRUE(exports.open);
    EXPECT_EQ(spawned, 0);

    answer = std::optional<fs::path>("/videos/Demo.mp4");
    frame();
    EXPECT_EQ(spawned, 1);
    EXPECT_FALSE(exports.open);
    EXPECT_TRUE(exports.job);
}

TEST_F(Form, ACancelledSavePanelLaunchesNothing) {
    services.export_dir = [] { return std::optional<fs::path>("/exports"); };
    editor.project.name = "a/b";
    exports.format = ExportFormat::Gif;
    frame();
    click(ProbeKind::Button, "Export");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], (eu::SaveRequest{"/exports", "a-b.gif", "GIF", "gif"}));
    answer = std::optional<fs::path>();
    frame();
    EXPECT_EQ(spawned, 0);
    EXPECT_TRUE(exports.open);
    EXPECT_FALSE(exports.save_pending);
}

}  // namespace
