// The pace panel in the harness: which sections and controls each recording
// gets, the result lines, the idle speed-up's ids, and the transition
// controls, with the editor's audio analysis replaced by a fake.

#include "orvelle_panels/pace.hpp"

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "panel_rig.hpp"

namespace {

using namespace panels_test;
using editor_test::clip;
using orvelle_core::project::Slice;
using orvelle_editor::Sel;
using orvelle_editor::SelKind;
namespace pace = panels::pace;

// Levels and speech a test gives; counts the speech look-ups.
struct FakeAnalysis final : orvelle_editor::AudioAnalysis {
    // By default levels fail with this message, which JumpCutResults expects back as the panel's
    // result line; speech is empty until a test sets it.
    std::expected<std::vector<float>, std::string> given_levels =
        std::unexpected(std::string("the microphone file cannot be read"));
    std::optional<std::vector<orvelle_core::pace::Range>> given_speech;
    // Lets OnlyAMicrophoneKeepsSpeech check that with system audio alone speech is never asked
    // for.
    int speech_calls = 0;
    std::expected<std::vector<float>, std::string> levels(const std::filesystem::path&,
                                                          const Project&) override {
        return given_levels;
    }
    std::optional<std::vector<orvelle_core::pace::Range>> speech(const std::filesystem::path&,
                                                                 const Project&) override {
        ++speech_calls;
        return given_speech;
    }
};

// None leaves both audio fields unset, System sets a system track, Mic sets a microphone file.
enum class Audio { None, System, Mic };

Project recording(std::vector<Slice> slices, Audio audio = Audio::Mic) {
    Project p;
    p.scene.slices = std::move(slices);
    // The media duration becomes the latest clip end, so it matches the clips; with no clips it
    // stays 0.
    p.media.duration_ms = 0;
    for (const Slice& s : p.scene.slices)
        p.media.duration_ms = std::max(p.media.duration_ms, s.source_end_ms);
    if (audio == Audio::System)
        p.media.system_track = 1;
    if (audio == Audio::Mic)
        p.media.mic = "mic.m4a";
    return p;
}

struct PaceRig : Rig {
    // The default is one 10 s clip with a microphone. The fake is set as the editor's analysis
    // before the first frame, and that frame fills the probe for tests that never draw one.
    explicit PaceRig(Project p = recording({clip("slice-0", 0, 10'000)}))
        : Rig(std::move(p), {320, 1300}), analysis(std::make_shared<FakeAnalysis>()) {
        editor.analysis = analysis;
        // The lambda captures `this`, so it reads the rig's own editor and options each frame.
        gui = [this] { pace::show(editor, panels.pace, h.painter()); };
        frame();
    }
    bool has(ProbeKind kind, std::string_view label) { return h.probe().find(kind, label); }
    bool shows(std::string_view text) { return h.painter().find_text(text); }
    // Gives the top of the drawn text's rectangle, or -1 with a test failure when the text is not
    // drawn.
    float text_y(std::string_view text) {
        const auto* op = h.painter().find_text(text);
        EXPECT_TRUE(op) << text;
        return op ? op->rect.min.y : -1;
    }
    void select_clip(std::string id) {
        editor.select(Sel::of(SelKind::Slice, std::move(id)));
        frame();
    }
    // "Find and speed up": the click's frame, the busy frame, the run.
    void speed_up() {
        // The click takes three frames; the frame after it must show the busy label with the undo
        // stack still empty, which proves nothing is applied on the frame the run starts.
        click(ProbeKind::Button, "Find and speed up");
        frame();
        EXPECT_TRUE(has(ProbeKind::Button, "Speeding up idle parts\u2026"));
        EXPECT_TRUE(editor.undo_stack.empty());
        // Two more frames let the run finish and its change or result line land.
        frames(2);
    }
    // "Find jump cuts": frames until the worker's levels are taken (10 s at most).
    void find_jump_cuts() {
        click(ProbeKind::Button, "Find jump cuts");
        // The deadline uses the real steady clock because the levels come from a worker thread,
        // which the fake clock does not drive.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (editor.jump_cut_run && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            frame();
        }
        // A run still present here means the 10 s ran out; the last frame draws the result line.
        EXPECT_FALSE(editor.jump_cut_run);
        frame();
    }
    const panels::PaceOpts& opts() const { return panels.pace; }
    std::shared_ptr<FakeAnalysis> analysis;
};

// These texts must match the panel's wording exactly, since shows() looks for the whole string.
constexpr std::string_view no_audio_text =
    "This recording has no audio to find pauses in. You can still select a clip, split it (S) and "
    "press X to switch a section off.";
constexpr std::string_view no_selection_text =
    "Click the + on the timeline at a cut between two clips to give it a transition.";

TEST(Pace, SectionsInOrder) {
    PaceRig r;
    std::vector<std::string> labels;
    // Labels and segments are left out, so the list holds only the named controls and headings, in
    // the order they are drawn.
    for (const ProbeEntry& e : r.h.probe().entries())
        if (e.kind != ProbeKind::Label && e.kind != ProbeKind::Segment)
            labels.push_back(e.label);
    EXPECT_EQ(labels, (std::vector<std::string>{
                          "Jump cuts", "Silence at least", "Keep around speech", "Sensitivity",
                          "Find jump cuts", "Speed up idle parts", "Idle for at least",
                          "Keep the parts where I'm talking", "Find and speed up", "Speed ramps",
                          "Ease length", "Ease all speed changes", "Freeze frame", "Hold for",
                          "Freeze at playhead", "Transition"}));
    EXPECT_EQ(r.find(ProbeKind::Slider, "Silence at least").value, "0.45 s");
    EXPECT_EQ(r.find(ProbeKind::Slider, "Keep around speech").value, "110 ms");
    EXPECT_EQ(r.find(ProbeKind::Slider, "Sensitivity").value, "50%");
    EXPECT_EQ(r.find(ProbeKind::Slider, "Idle for at least").value, "2.5 s");
    EXPECT_EQ(r.find(ProbeKind::Slider, "Ease length").value, "0.4 s");
    EXPECT_EQ(r.find(ProbeKind::Slider, "Hold for").value, "1.5 s");
    // The 4× segment is chosen by default; IdleSpeedUp's saving assumes that factor.
    EXPECT_EQ(r.find(ProbeKind::Segment, "4\u00d7").value, "selected");
    // With no clip selected the transition section shows only its hint.
    EXPECT_TRUE(r.shows(no_selection_text));
}

TEST(Pace, WhatEachKindOfRecordingShows) {
    struct Case {
        Audio audio;
        bool sliders, keep_talking;
    };
    // No audio hides the sliders and shows the no-audio text instead; system audio gets the
    // sliders but not the talking toggle; only a microphone gets both.
    for (const Case c : {Case{Audio::None, false, false}, Case{Audio::System, true, false},
                         Case{Audio::Mic, true, true}}) {
        PaceRig r(recording({clip("slice-0", 0, 10'000)}, c.audio));
        EXPECT_EQ(r.has(ProbeKind::Slider, "Silence at least"), c.sliders);
        EXPECT_EQ(r.has(ProbeKind::Button, "Find jump cuts"), c.sliders);
        EXPECT_EQ(r.shows(no_audio_text), !c.sliders);
        EXPECT_EQ(r.has(ProbeKind::Toggle, "Keep the parts where I'm talking"), c.keep_talking);
    }
}

TEST(Pace, OnlyAMicrophoneKeepsSpeech) {
    // Someone talks through the whole recording: with a microphone nothing
    // is idle; with system audio alone the talking is not looked at.
    for (const Audio audio : {Audio::Mic, Audio::System}) {
        PaceRig r(recording({clip("slice-0", 0, 10'000)}, audio));
        // Speech covers the whole 0 to 10 000 ms, so with a microphone no part counts as idle.
        r.analysis->given_speech = std::vector<orvelle_core::pace::Range>{{0, 10'000}};
        r.speed_up();
        if (audio == Audio::Mic) {
            EXPECT_EQ(r.opts().idle_result, "No idle stretches that long. Try a shorter minimum.");
            EXPECT_TRUE(r.editor.undo_stack.empty());
        } else {
            // With system audio alone the speech is never looked up, so the whole recording is
            // treated as idle and sped up.
            EXPECT_EQ(r.analysis->speech_calls, 0);
            EXPECT_TRUE(r.opts().idle_result.starts_with("Sped up 1 stretch"))
                << r.opts().idle_result;
        }
    }
}

TEST(Pace, JumpCutSummaryWithoutAudio) {
    // The second clip is given true as its fifth argument and becomes the jump cut; at 2.0 its
    // 3000 ms counts as 1.5 s skipped, and the 10.0 s final length is the first clip alone.
    PaceRig r(recording({clip("slice-0", 0, 10'000), clip("slice-1", 10'000, 13'000, 2.0, true)},
                        Audio::None));
    EXPECT_TRUE(r.shows("1 jump cut \u00b7 1.5 s skipped \u00b7 final length 10.0 s"));
    // The button is offered only once the jump cut itself is selected.
    EXPECT_FALSE(r.has(ProbeKind::Button, "Turn this jump cut back on (X)"));
    r.select_clip("slice-1");
    r.click(ProbeKind::Button, "Turn this jump cut back on (X)");
    EXPECT_FALSE(r.editor.project.scene.slices[1].disabled);
    r.frame();
    // Once the only jump cut is back on, there are none left to turn off, and the clip is offered
    // as a jump cut instead.
    EXPECT_FALSE(r.has(ProbeKind::Button, "Turn all jump cuts off"));
    EXPECT_TRUE(r.has(ProbeKind::Button, "Make this clip a jump cut (X)"));
    r.select_clip("gone");  // a stale id is no selection
    EXPECT_FALSE(r.has(ProbeKind::Button, "Make this clip a jump cut (X)"));
    EXPECT_TRUE(r.shows(no_selection_text));
}

TEST(Pace, JumpCutResults) {
    PaceRig r;
    r.find_jump_cuts();
    // The default levels fail, so the error text becomes the result line and no edit is recorded.
    EXPECT_EQ(r.opts().jump_result, "the microphone file cannot be read");
    EXPECT_TRUE(r.shows("the microphone file cannot be read"));
    EXPECT_TRUE(r.editor.undo_stack.empty());

    // Loud, with two seconds of quiet in the middle.
    std::vector<float> levels(500, -10.0f);
    // 500 levels span the 10 s clip, 20 ms each, so entries 100 to 199 are 2 s of quiet, from 2 s
    // to 4 s.
    std::fill(levels.begin() + 100, levels.begin() + 200, -60.0f);
    r.analysis->given_levels = levels;
    r.find_jump_cuts();
    EXPECT_TRUE(r.opts().jump_result.starts_with("1 jump cut found, ")) << r.opts().jump_result;
    EXPECT_TRUE(r.shows(r.opts().jump_result));
    EXPECT_TRUE(r.has(ProbeKind::Button, "Turn all jump cuts off"));

    r.click(ProbeKind::Button, "Turn all jump cuts off");
    EXPECT_EQ(r.opts().jump_result, "All jump cuts are back on the timeline as normal clips.");
    // Only one slice is left afterwards, so turning the cuts off joins the pieces back into a
    // single clip.
    EXPECT_EQ(r.editor.project.scene.slices.size(), 1u);

    // All loud, so no pause is found and the result line suggests other settings.
    r.analysis->given_levels = std::vector<float>(500, -10.0f);
    r.find_jump_cuts();
    EXPECT_EQ(r.opts().jump_result,
              "No pauses that long. Try a shorter silence or a higher sensitivity.");
}

TEST(Pace, IdleSpeedUp) {
    // No input at all: the whole recording but its margins is idle.
    PaceRig eased;
    // No speech is given, so everything except the margins counts as idle.
    eased.select_clip("slice-0");
    eased.speed_up();
    const std::string& line = eased.opts().idle_result;
    EXPECT_TRUE(line.starts_with("Sped up 1 stretch, eased in and out. Saved ")) << line;
    EXPECT_TRUE(eased.shows(line));
    // The speed-up clears the selection, which brings back the transition hint.
    EXPECT_EQ(eased.editor.selection, Sel::none());
    EXPECT_TRUE(eased.shows(no_selection_text));

    PaceRig plain;
    // With no easing the sped-up stretch keeps 4× all the way: it plays in 2375 ms instead of
    // 9500.
    plain.panels.pace.ease_s = 0;
    plain.speed_up();
    // 9500 ms of the 10 s at 4x: 7125 ms saved.
    EXPECT_EQ(plain.opts().idle_result, "Sped up 1 stretch. Saved 7.1 s.");
    // Three slices: the sped-up middle between the two margins left at normal speed.
    EXPECT_EQ(plain.editor.project.scene.slices.size(), 3u);

    PaceRig idle_free;
    // 10 s is longer than the idle stretch of this 10 s recording, so none qualifies.
    idle_free.panels.pace.idle_min_s = 10;  // longer than the recording's idle stretch
    idle_free.speed_up();
    EXPECT_EQ(idle_free.opts().idle_result, "No idle stretches that long. Try a shorter minimum.");
}

TEST(Pace, IdleSpeedUpThroughManyClipsGivesEachPieceItsOwnId) {
    std::vector<Slice> clips;
    for (int i = 0; i < 40; ++i)
        clips.push_back(clip("slice-" + std::to_string(i), i * 1000.0, i * 1000.0 + 1000));
    PaceRig r(recording(std::move(clips)));
    r.panels.pace.ease_s = 0;
    // Called directly, without frames, so the change is applied when the call returns.
    pace::speed_up_idle(r.editor, r.panels.pace);
    std::set<std::string> ids, fresh;
    for (const Slice& s : r.editor.project.scene.slices) {
        ids.insert(s.id);
        // An id that does not start with "slice-", or is longer than nine characters, counts as
        // new; each of the 40 clips must leave at least one piece with a new id, and no two slices
        // may share an id.
        if (!s.id.starts_with("slice-") || s.id.size() > 9)
            fresh.insert(s.id);
    }
    EXPECT_EQ(ids.size(), r.editor.project.scene.slices.size());
    EXPECT_GE(fresh.size(), 40u);
    EXPECT_FALSE(ids.contains("slice-x"));
}

TEST(Pace, EaseAllReportsUnderTheIdleButton) {
    PaceRig r;
    r.click(ProbeKind::Button, "Ease all speed changes");
    // The line is set at once but drawn only on the next frame, so its position is checked after
    // one more frame.
    r.frame();  // the line is drawn above the button, from the next frame on
    const std::string none = "No speed changes to ease (or the clips are too short).";
    EXPECT_EQ(r.opts().idle_result, none);
    EXPECT_GT(r.text_y(none), r.find(ProbeKind::Button, "Find and speed up").rect.max.y);
    EXPECT_LT(r.text_y(none), r.find(ProbeKind::Button, "Ease all speed changes").rect.min.y);

    // The second clip is given 4.0 against the first's default, so there is exactly one speed
    // change at their cut.
    PaceRig two(recording({clip("slice-0", 0, 10'000), clip("slice-1", 10'000, 20'000, 4.0)}));
    two.click(ProbeKind::Button, "Ease all speed changes");
    EXPECT_EQ(two.opts().idle_result, "Eased 1 speed change.");
}

TEST(Pace, TransitionNamesTheClip) {
    // A freeze clip has zero source length and is placed between the jump cut and the last clip.
    Slice frozen = clip("slice-2", 5000, 5000);
    frozen.freeze = true;
    PaceRig r(recording({clip("slice-0", 0, 5000), clip("slice-1", 5000, 6000, 1.0, true), frozen,
                         clip("slice-3", 6000, 9000)}));
    // The first clip has no cut before it, so it gets the hint and no style segments.
    r.select_clip("slice-0");
    EXPECT_TRUE(r.shows(no_selection_text));
    EXPECT_FALSE(r.has(ProbeKind::Segment, "Fade"));
    r.select_clip("slice-1");
    // Clips are named by their place in the timeline, the jump cut included; the freeze clip is
    // called "freeze" instead of by its number.
    EXPECT_TRUE(r.shows("At the cut before \u201cclip 2\u201d."));
    r.select_clip("slice-2");
    EXPECT_TRUE(r.shows("At the cut before \u201cfreeze\u201d."));
    r.select_clip("slice-3");
    EXPECT_TRUE(r.shows("At the cut before \u201cclip 4\u201d."));
    EXPECT_EQ(r.find(ProbeKind::Segment, "None").value, "selected");
}

TEST(Pace, TransitionStyleAndLength) {
    PaceRig r(recording({clip("slice-0", 0, 5000), clip("slice-1", 5000, 10'000)}));
    r.select_clip("slice-1");
    const auto transition = [&] { return r.editor.project.scene.slices[1].transition; };
    // The length slider only appears once the cut has a transition.
    EXPECT_FALSE(r.has(ProbeKind::Slider, "Length"));

    r.click(ProbeKind::Segment, "Fade");
    ASSERT_TRUE(transition());
    // Choosing Fade on a bare cut gives it 500 ms.
    EXPECT_EQ(*transition(), (orvelle_core::project::Transition{"fade", 500}));
    r.frame();
    EXPECT_EQ(r.find(ProbeKind::Slider, "Length").value, "0.5 s");

    const std::size_t steps = r.editor.undo_stack.size();
    // The clock moves a second past the Fade click so the drag is not joined to that click's step.
    r.clock->advance_ms(1000);
    // The whole drag is one undo step, keyed by the clip's id.
    r.drag("Length", pace::transition_range, {0.5, 0.7, 0.9, 1.2});
    EXPECT_EQ(transition()->duration_ms, 1200);
    EXPECT_EQ(r.editor.undo_stack.size(), steps + 1);
    EXPECT_EQ(r.editor.last_edit_key, "trans-len-slice-1");

    r.clock->advance_ms(1000);
    r.click(ProbeKind::Segment, "Blur");
    // A new style keeps the length the drag set.
    EXPECT_EQ(*transition(), (orvelle_core::project::Transition{"blur", 1200}));

    r.click(ProbeKind::Segment, "None");
    // None removes the transition entirely, and the length slider goes with it on the next frame.
    EXPECT_FALSE(transition());
    r.frame();
    EXPECT_FALSE(r.has(ProbeKind::Slider, "Length"));
    EXPECT_EQ(r.find(ProbeKind::Segment, "None").value, "selected");
}

}  // namespace
