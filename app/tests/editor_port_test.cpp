// What the application does with an editor: the window title, saving that
// keeps the unsaved mark on failure, stopping the sound before a close, a
// fresh camera-only recording cut and written at once, and the development
// selection.

#include <gtest/gtest.h>

#include <algorithm>

#include "fake_clock.hpp"
#include "orvelle_app/editor_frame.hpp"
#include "orvelle_editor/ops.hpp"
#include "orvelle_engine/package.hpp"

namespace {

namespace fe = orvelle::editor;
using editor_test::clip;
using orvelle_core::project::Project;
using orvelle_editor::EditorState;
using orvelle_editor::Sel;
using orvelle_editor::SelKind;
using orvelle_editor::SideTab;

// Levels of a voice with a second of silence from 2 s to 3 s, or the
// failure set in `failure`.
class FakeLevels final : public orvelle_editor::AudioAnalysis {
  public:
    // Counts calls to levels, so a test can check that the analysis ran exactly once.
    int runs = 0;
    // While set, levels returns this message as its error instead of any levels.
    std::optional<std::string> failure;
    std::expected<std::vector<float>, std::string> levels(const std::filesystem::path&,
                                                          const Project&) override {
        ++runs;
        if (failure)
            return std::unexpected(*failure);
        // 250 windows of 20 ms cover the 5000 ms recording at -20 dB; windows 100 to 149 span 2000
        // to 3000 ms and drop to -80 dB below.
        std::vector<float> db(250, -20.0f);  // 5 s in 20 ms windows
        for (std::size_t i = 100; i < 150; ++i)
            db[i] = -80.0f;
        return db;
    }
    // No speech ranges are offered, so the silence shows only in the levels.
    std::optional<std::vector<orvelle_core::pace::Range>> speech(const std::filesystem::path&,
                                                                 const Project&) override {
        return std::nullopt;
    }
};

// The title gains " *" on an edit and keeps it after a failed save; a posted save clears it only
// once its result is taken.
TEST(EditorPort, TitleAndSave) {
    Project p;
    p.name = "Demo";
    p.scene.slices = {clip("slice-0", 0, 1000)};
    auto editor = EditorState::with_project(p, {}, "/tmp/demo.orvelle");
    EXPECT_EQ(fe::window_title(editor), "Demo");
    // An edit through edit marks the project unsaved, which the title shows as " *".
    editor.edit([](Project& q) { q.name = "Other"; });
    EXPECT_EQ(fe::window_title(editor), "Other *");

    // A writer that always fails, as a read-only disk would.
    const fe::ProjectWriter failing = [](const auto&,
                                         const auto&) -> std::expected<void, std::string> {
        return std::unexpected("Read-only file system");
    };
    // save_now reports failure and keeps the writer's message in error_message, so the unsaved
    // mark stays.
    EXPECT_FALSE(editor.save_now(failing));
    EXPECT_EQ(editor.error_message, "Read-only file system");
    EXPECT_EQ(fe::window_title(editor), "Other *");

    int writes = 0;
    const fe::ProjectWriter writer = [&](const auto& package,
                                         const Project& q) -> std::expected<void, std::string> {
        EXPECT_EQ(package, "/tmp/demo.orvelle");
        EXPECT_EQ(q.name, "Other");
        ++writes;
        return {};
    };
    // Posted, the save shows only once it has landed and the frame takes it.
    fe::save(editor, writer);
    // flush runs the posted save now, so the write count can be checked at once.
    editor.saver->flush();
    EXPECT_EQ(writes, 1);
    // The write has landed, but the mark stays until take_saves collects its result.
    EXPECT_EQ(fe::window_title(editor), "Other *");
    editor.take_saves();
    EXPECT_EQ(fe::window_title(editor), "Other");
}

// before_close both stops playback and sets the rate back to 1.0.
TEST(EditorPort, CloseStopsPlayback) {
    Project p;
    p.scene.slices = {clip("slice-0", 0, 1000)};
    auto editor = EditorState::with_project(p, {}, "/tmp/demo.orvelle");
    editor.playing = true;
    editor.playback_rate = 2.0;
    fe::before_close(editor);
    EXPECT_FALSE(editor.playing);
    EXPECT_EQ(editor.playback_rate, 1.0);
}

TEST(EditorPort, AFreshCameraOnlyRecordingGetsItsJumpCutsWritten) {
    // The process id keeps runs apart, and the folder is emptied first in case an earlier run left
    // files behind.
    const auto dir =
        std::filesystem::temp_directory_path() / ("orvelle-port-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    Project p;
    p.name = "Camera";
    p.media.camera_only = true;
    p.media.duration_ms = 5000;
    p.scene.slices = {clip("slice-0", 0, 5000)};
    auto levels = std::make_shared<FakeLevels>();
    // The package path is the temp folder, so package_writer writes the project there.
    auto editor = EditorState::with_project(p, {}, dir);
    editor.analysis = levels;

    // As the frame logic runs it for a fresh recording: the cuts, then the
    // project written at once, and the editor clean.
    ASSERT_TRUE(editor.auto_jump_cuts({450.0, 110.0, 0.5}).has_value());
    // Saving straight after the cuts leaves the editor clean, so the title below has no " *".
    EXPECT_TRUE(editor.save_now(fe::package_writer()));

    // One analysis run served the whole cut pass.
    EXPECT_EQ(levels->runs, 1);
    const auto& slices = editor.project.scene.slices;
    // The one-second silence splits the single clip, and at least one piece is disabled so it
    // drops from the video.
    ASSERT_GT(slices.size(), 1u);
    EXPECT_TRUE(
        std::any_of(slices.begin(), slices.end(), [](const auto& s) { return s.disabled; }));
    // Loads the project back from disk, so the slices compared are the ones actually written.
    const auto written = orvelle_engine::package::Package(dir).load_project();
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(written->scene.slices, slices);
    EXPECT_EQ(fe::window_title(editor), "Camera");
    std::filesystem::remove_all(dir);
}

TEST(EditorPort, DevelopmentSelectionOfItemsPagesAndCommands) {
    Project p;
    p.media.duration_ms = 10'000;
    p.scene.slices = {clip("a", 0, 10'000)};
    for (const char* id : {"z0", "z1", "z2"}) {
        orvelle_core::project::ZoomRegion z;
        z.id = id;
        z.source_end_ms = 1000;
        p.scene.zooms.push_back(z);
    }
    // A single layout, so only index 0 names one.
    p.scene.camera_layouts = {{"l0", 0, 1000, "large", std::nullopt}};
    p.scene.annotations = {orvelle_editor::ops::new_annotation("box", "n0", 0, 1000)};
    struct Case {
        const char* value;
        SideTab tab;
        Sel sel;
    };
    // A music selection that no case picks, so an unchanged selection shows that the value was
    // rejected.
    const Sel start = Sel::of(SelKind::Music, "m");
    // Index values are whole decimal numbers, with "+1" accepted; out of range, one past the
    // largest 64-bit value, negative, trailing text or empty all leave the tab and selection as
    // they were; bare tab names switch only the tab, unknown names open Appearance, and
    // "auto-zoom" clears the selection.
    const Case cases[] = {
        {"zoom:1", SideTab::Zoom, Sel::of(SelKind::Zoom, "z1")},
        {"zoom:+1", SideTab::Zoom, Sel::of(SelKind::Zoom, "z1")},
        {"zoom:99", SideTab::Captions, start},
        {"zoom:18446744073709551616", SideTab::Captions, start},
        {"zoom:-1", SideTab::Captions, start},
        {"zoom:1x", SideTab::Captions, start},
        {"zoom:", SideTab::Captions, start},
        {"slice:0", SideTab::Pace, Sel::of(SelKind::Slice, "a")},
        {"slice:x", SideTab::Captions, start},
        {"layout:0", SideTab::Camera, Sel::of(SelKind::Layout, "l0")},
        {"annot:0", SideTab::Annotate, Sel::of(SelKind::Annotation, "n0")},
        {"zoom", SideTab::Zoom, start},
        {"crop", SideTab::Crop, start},
        {"pace", SideTab::Pace, start},
        {"audio", SideTab::Audio, start},
        {"cursor", SideTab::Cursor, start},
        {"camera", SideTab::Camera, start},
        {"annotate", SideTab::Annotate, start},
        {"captions", SideTab::Captions, start},
        {"anything", SideTab::Appearance, start},
        {"auto-zoom", SideTab::Captions, Sel::none()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // A fresh editor and window for each case, so no case sees an earlier one's state.
        auto editor = EditorState::with_project(p, {}, "/tmp/demo.orvelle");
        fe::EditorWindow window;
        editor.show_tab = SideTab::Captions;
        editor.selection = start;
        fe::apply_dev_selection(editor, window, c.value);
        EXPECT_EQ(editor.show_tab, c.tab);
        EXPECT_EQ(editor.selection, c.sel);
    }
    auto editor = EditorState::with_project(p, {}, "/tmp/demo.orvelle");
    auto levels = std::make_shared<FakeLevels>();
    editor.analysis = levels;
    fe::EditorWindow window;
    // "add-annot:" appends a new annotation of the kind after the colon.
    fe::apply_dev_selection(editor, window, "add-annot:arrow");
    EXPECT_EQ(editor.project.scene.annotations.back().kind, "arrow");

    const auto& pace = window.panel_state.pace;
    // With the fake failing, "jump-cuts" shows the analysis error in the pace panel and still
    // opens the Pace tab.
    levels->failure = "this recording has no audio to find jump cuts in";
    fe::apply_dev_selection(editor, window, "jump-cuts");
    EXPECT_EQ(pace.jump_result, "this recording has no audio to find jump cuts in");
    EXPECT_EQ(editor.show_tab, SideTab::Pace);
    levels->failure.reset();
    fe::apply_dev_selection(editor, window, "jump-cuts");
    // Once the failure is cleared, the fake's one silence gives a single cut.
    EXPECT_EQ(pace.jump_result, "1 jump cuts found, 0.8 s removed from the final video.");
    // "jump-cuts-zoom" sets the silence to 0.25 s and the sensitivity to 0.9, and on this
    // recording finds the same single cut.
    fe::apply_dev_selection(editor, window, "jump-cuts-zoom");
    EXPECT_EQ(pace.silence_s, 0.25);
    EXPECT_EQ(pace.sensitivity, 0.9);
    EXPECT_EQ(pace.jump_result, "1 jump cuts found, 0.8 s removed from the final video.");
}

}  // namespace
