// The camera, annotations and audio panels on the window host under Xvfb,
// drawn the way the editor window draws its inspector column, against
// checked-in pictures: a camera block's view, a selected text annotation and
// a selected music clip.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "column_frame.hpp"
#include "orvelle_editor/ops.hpp"
#include "orvelle_panels/panels.hpp"
#include "orvelle_testing/services.hpp"
#include "orvelle_ui/window_host.hpp"
#include "orvelle_ui_testing/harness.hpp"

namespace {

using namespace std::chrono_literals;
using orvelle_core::project::Project;
using orvelle_editor::EditorState;
using orvelle_editor::Sel;
using orvelle_editor::SelKind;
using orvelle_editor::SideTab;
namespace panels = orvelle::editor::panels;

Project recording() {
    Project p;
    p.scene.slices.push_back({});
    p.scene.slices.edit()[0].id = "slice-0";
    p.scene.slices.edit()[0].source_end_ms = 10'000;
    p.media.duration_ms = 10'000;
    p.media.camera = "camera.mp4";
    p.media.mic = "mic.m4a";
    p.media.has_microphone = true;
    p.media.has_system_audio = true;
    return p;
}

// Draws `editor`'s panel in a host window of `size` at the screen's top-left
// corner until a settled frame is read back, and compares it with the
// checked-in picture `name`.
void matches_picture(EditorState& editor, ImVec2 size, const std::string& name) {
    auto started = orvelle_ui::WindowHost::start({.font = orvelle_ui_testing::dejavu()});
    ASSERT_TRUE(started) << started.error();
    orvelle::editor::panels::PanelsState panels;
    panels_window_test::expect_column_picture(**started, editor, panels, size, name);
}

EditorState editor_on(Project p, SideTab tab, Sel sel) {
    EditorState editor = EditorState::with_project(std::move(p), {}, "/tmp/none.orvelle");
    editor.show_tab = tab;
    editor.select(std::move(sel));
    return editor;
}

TEST(MediaPanelsWindow, CameraBlockView) {
    ORVELLE_NEEDS_SERVICE(xvfb);
    Project p = recording();
    orvelle_core::project::CameraConfig own;
    own.size_ratio = 0.42;
    own.aspect_ratio = 16.0 / 9;
    own.position = {0, 1};
    own.border = true;
    own.border_color = "#ff9f0a";
    p.scene.camera_layouts.push_back({"layout-1", 0, 4000, "large", own});
    EditorState editor = editor_on(p, SideTab::Camera, Sel::of(SelKind::Layout, "layout-1"));
    matches_picture(editor, {340, 920}, "camera_block_column.png");
    EXPECT_EQ(editor.project, p);
}

TEST(MediaPanelsWindow, SelectedTextAnnotation) {
    ORVELLE_NEEDS_SERVICE(xvfb);
    Project p = recording();
    auto note = orvelle_editor::ops::new_annotation("text", "annot-1", 1000, 4500);
    note.text = "Hello from the panel";
    p.scene.annotations.push_back(note);
    p.scene.annotations.push_back(orvelle_editor::ops::new_annotation("box", "annot-2", 0, 3500));
    p.config.keystrokes.enabled = true;
    EditorState editor = editor_on(p, SideTab::Annotate, Sel::of(SelKind::Annotation, "annot-1"));
    matches_picture(editor, {340, 1080}, "annotate_text_column.png");
    EXPECT_EQ(editor.project, p);
}

TEST(MediaPanelsWindow, SelectedMusicClip) {
    ORVELLE_NEEDS_SERVICE(xvfb);
    Project p = recording();
    orvelle_core::project::MusicClip clip;
    clip.id = "music-1";
    clip.file = "music/song.m4a";
    clip.dur_ms = 8000;
    clip.fade_in_ms = 1500;
    clip.fade_out_ms = 2300;
    p.scene.music_clips.push_back(clip);
    p.config.audio.click_sounds = true;
    p.config.audio.duck_music = true;
    EditorState editor = editor_on(p, SideTab::Audio, Sel::of(SelKind::Music, "music-1"));
    matches_picture(editor, {340, 830}, "audio_music_column.png");
    EXPECT_EQ(editor.project, p);
}

}  // namespace
