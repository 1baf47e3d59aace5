// The pace and captions panels on the window host under Xvfb, drawn the way
// the editor window draws its column (a scroll area, item spacing 8 across
// and 2 down), against checked-in pictures: the caption list, one selected
// caption, a speech run in progress, and the pace panel with a transition.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "column_frame.hpp"
#include "fake_clock.hpp"
#include "orvelle_panels/panels.hpp"
#include "orvelle_testing/services.hpp"
#include "orvelle_ui/window_host.hpp"
#include "orvelle_ui_testing/harness.hpp"

namespace {

using namespace std::chrono_literals;
using editor_test::clip;
using orvelle::editor::panels::PanelsState;
using orvelle_core::project::Project;
using orvelle_editor::EditorState;
using orvelle_editor::Sel;
using orvelle_editor::SelKind;
using orvelle_editor::SideTab;
namespace panels = orvelle::editor::panels;

Project captioned() {
    Project p;
    p.scene.slices = {clip("slice-0", 0, 8000), clip("slice-1", 8000, 12'000, 2.0)};
    // The third text is empty, the fourth long and the fifth has accented letters, so one picture
    // covers an empty row, a long line and glyphs outside ASCII.
    const char* texts[] = {"So here is the plan", "we record the screen", "",
                           "and then cut the pauses out of it before anyone sees them",
                           "café ünd straße"};
    // Captions start every 2300 ms from 600 and each lasts 1900 ms: cap-0 runs 600 to 2500, cap-1
    // 2900 to 4800, and so on up to cap-4 at 9800 to 11700, which is still inside the 12 s of
    // source the two clips cover.
    double start = 600;
    for (int i = 0; i < 5; ++i, start += 2300) {
        orvelle_core::project::Subtitle s;
        s.id = "cap-" + std::to_string(i);
        s.source_start_ms = start;
        s.source_end_ms = start + 1900;
        s.text = texts[i];
        p.scene.subtitles.push_back(std::move(s));
    }
    return p;
}

Project paced() {
    Project p;
    p.media.mic = "mic.m4a";
    p.scene.slices = {clip("slice-0", 0, 4000), clip("slice-1", 4000, 5000, 1.0, true),
                      clip("slice-2", 5000, 12'000, 2.0)};
    // The transition sits on slice-2, the clip PacePanel selects, so the picture shows the
    // transition controls filled in.
    p.scene.slices.edit()[2].transition = orvelle_core::project::Transition{"dissolve", 700};
    return p;
}

class PanelPicture : public ::testing::Test {
  protected:
    // Draws `tab` of an editor on `project` in a window of 340 x `height`
    // until the picture settles, and compares it with tests/data/`name`.
    void expect_picture(Project project, SideTab tab, float height, const std::string& name,
                        const std::function<void(EditorState&, PanelsState&)>& prepare = {}) {
        ORVELLE_NEEDS_SERVICE(xvfb);
        // The fake clock is never advanced here, so anything the editor times stays where it was
        // when the editor opened.
        EditorState editor = EditorState::with_project(
            std::move(project), {}, "/tmp/none.orvelle",
            editor_test::with_clock(std::make_shared<editor_test::FakeClock>()));
        // The tab is set on the editor before `prepare`, so a test can still change it.
        editor.show_tab = tab;
        PanelsState panel_state;
        // Runs before the host starts, so every change is in place for the first frame drawn.
        if (prepare)
            prepare(editor, panel_state);
        // Each picture gets a new host, so no state is carried over between tests.
        auto started = orvelle_ui::WindowHost::start({.font = orvelle_ui_testing::dejavu()});
        ASSERT_TRUE(started) << started.error();
        panels_window_test::expect_column_picture(**started, editor, panel_state, {340, height},
                                                  name);
    }
};

TEST_F(PanelPicture, CaptionList) {
    // Every captions picture sets the same model id, so the pictures differ only by the other
    // changes each test makes.
    expect_picture(
        captioned(), SideTab::Captions, 640, "captions_list.png",
        [](EditorState&, PanelsState& panel_state) { panel_state.captions.model_id = "en-us"; });
}

TEST_F(PanelPicture, SelectedCaption) {
    expect_picture(captioned(), SideTab::Captions, 640, "captions_selected.png",
                   [](EditorState& e, PanelsState& panel_state) {
                       panel_state.captions.model_id = "en-us";
                       // cap-3 is the long caption, so the picture shows how a selected long row
                       // is drawn.
                       e.select(Sel::of(SelKind::Caption, "cap-3"));
                   });
}

TEST_F(PanelPicture, CaptionsWhileTranscribing) {
    expect_picture(captioned(), SideTab::Captions, 380, "captions_busy.png",
                   [](EditorState& e, PanelsState& panel_state) {
                       panel_state.captions.model_id = "en-us";
                       // The busy flag and status are set directly: no transcription runs, and the
                       // picture shows only the in-progress look.
                       e.caption_run.busy = true;
                       e.caption_run.status = "Transcribing 40%";
                   });
}

TEST_F(PanelPicture, PacePanel) {
    expect_picture(paced(), SideTab::Pace, 1240, "pace_column.png",
                   [](EditorState& e, PanelsState& panel_state) {
                       e.select(Sel::of(SelKind::Slice, "slice-2"));
                       // The result line is set directly, so it is drawn without any audio
                       // analysis having run.
                       panel_state.pace.jump_result =
                           "1 jump cut found, 1.0 s removed from the final video.";
                   });
}

}  // namespace
