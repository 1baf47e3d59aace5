/*
 * Draws the Pace panel as five sections in a fixed order: jump cuts, idle speed-up, speed ramps,
 * freeze frame and the transition of the selected cut. PaceOpts carries the slider values and
 * result messages from frame to frame; the idle and ramps sections both write idle_result, so the
 * newest outcome of either replaces the other's. Changes reach the project through EditorState
 * methods (ease_all, freeze_at_playhead, find_idle, edit) and through seg and slider callbacks
 * that look clips up by id in the edited project. Long jobs avoid freezing the click: jump-cut
 * search runs on a worker, and the idle speed-up is delayed by two frames through a step stored in
 * ImGui.
 */
#include "orvelle_panels/pace.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "orvelle_editor/ops.hpp"
#include "orvelle_editor/timeline_view.hpp"

namespace orvelle::editor::panels::pace {

namespace {

namespace kit = orvelle_ui::kit;
using orvelle_core::project::Slice;
using orvelle_core::project::Transition;
using orvelle_editor::SelKind;

// Every button of the panel spans the column.
bool button(Painter& p, std::string_view label) {
    // The unnamed false flag is passed unchanged to every button in this panel.
    return kit::btn_line_w(p, label, false, kit::available_width()).clicked;
}

// Returns the suffix for any count but 1, so 0 and 2 both get the plural ("0 stretches", "2
// stretches").
std::string plural(std::size_t n, std::string_view suffix) {
    return n == 1 ? std::string() : std::string(suffix);
}

// Either the recording's mic field or a mic track counts as a microphone; the speech-keeping
// toggle and the keep_speech flag depend on this.
bool has_microphone(const Project& project) {
    return project.media.mic.has_value() || project.media.mic_track.has_value();
}

// Any microphone or a system-audio track lets jump cuts search for pauses.
bool has_audio(const Project& project) {
    return has_microphone(project) || project.media.system_track.has_value();
}

// "110 ms": seconds shown as whole milliseconds.
std::string ms0(double seconds) {
    // Rounds to whole milliseconds, e.g. 0.11 s gives "110 ms".
    return fmt::format("{:.0f} ms", seconds * 1000.0);
}

// Where the selected clip stands, when a clip is selected and still there.
std::optional<std::size_t> selected_clip(const EditorState& state) {
    // A selection of any other kind, or one whose clip was deleted, yields nullopt, so callers
    // never index with a stale id.
    if (state.selection.kind != SelKind::Slice)
        return std::nullopt;
    const auto& slices = state.project.scene.slices;
    const auto it = std::find_if(slices.begin(), slices.end(),
                                 [&](const Slice& s) { return s.id == state.selection.id; });
    if (it == slices.end())
        return std::nullopt;
    return static_cast<std::size_t>(it - slices.begin());
}

// Runs `change` on the clip `id` of the project, when it is still there.
template <typename Change>
void on_clip(Project& project, const std::string& id, Change&& change) {
    // Searches the Project handed to the edit callback by id, not by an index from the frame's
    // copy, so an earlier edit that removed the clip makes this a no-op.
    auto& slices = project.scene.slices.edit();
    const auto it =
        std::find_if(slices.begin(), slices.end(), [&](const Slice& s) { return s.id == id; });
    if (it != slices.end())
        change(*it);
}

// Speed factors for the idle segment, stored as the multiplier itself.
constexpr std::array<std::pair<double, std::string_view>, 3> speeds = {{
    {2.0, "2\u00d7"},
    {4.0, "4\u00d7"},
    {8.0, "8\u00d7"},
}};

// Transition kinds: the stored kind string and its label; "none" means the clip has no transition
// at all.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> styles = {{
    {"none", "None"},
    {"dissolve", "Dissolve"},
    {"fade", "Fade"},
    {"flash", "Flash"},
    {"blur", "Blur"},
    {"slide", "Slide"},
    {"zoom", "Zoom"},
}};

// "Find and speed up". Looking for speech reads the whole microphone
// recording, seconds for an hour, on the GUI thread: a click first draws the
// button busy, and the frame after that one runs the speed-up, so the click
// shows at once. The step lives in ImGui's storage under the button's id.
void idle_button(EditorState& state, Painter& p, PaceOpts& opts) {
    // Step moves Idle to Clicked on a click, Clicked to Run on the next frame and Run back to Idle
    // once speed_up_idle has run, so the job runs two frames after the click.
    enum Step : int { Idle, Clicked, Run };
    ImGuiStorage& storage = *ImGui::GetStateStorage();
    const ImGuiID id = ImGui::GetID("pace-idle-step");
    // A missing entry reads as Idle, so the first frame ever shows the normal label.
    const int step = storage.GetInt(id, Idle);
    // The busy label shows during both Clicked and Run, and a click in those frames is ignored
    // because only the Idle branch reads clicked.
    const bool clicked =
        button(p, step == Idle ? "Find and speed up" : "Speeding up idle parts\u2026");
    if (step == Run) {
        storage.SetInt(id, Idle);
        speed_up_idle(state, opts);
    } else if (step == Clicked) {
        storage.SetInt(id, Run);
        // Asks for another frame so the step advances without waiting for mouse or keyboard input.
        state.repaint.request();
    } else if (clicked) {
        storage.SetInt(id, Clicked);
        state.repaint.request();
    }
}

void idle_section(EditorState& state, Painter& p, PaceOpts& opts) {
    kit::h3(p, "Speed up idle parts", false);
    kit::muted(p,
               "Finds stretches with no clicks, typing or cursor movement (and no talking) and "
               "fast-forwards them.");
    // Minimum idle length in seconds, 1 to 10 in half-second steps; speed_up_idle converts it to
    // milliseconds.
    kit::slider(p, "Idle for at least", opts.idle_min_s, 1, 10, 0.5, sec1);
    kit::segmented(p, "Speed", std::span<const std::pair<double, std::string_view>>(speeds),
                   opts.idle_speed);
    // The toggle is hidden without a microphone, but its stored value stays as it was and
    // speed_up_idle ignores it then.
    if (has_microphone(state.project))
        kit::toggle_row(p, "Keep the parts where I'm talking", std::nullopt, opts.keep_talking);
    idle_button(state, p, opts);
    if (!opts.idle_result.empty())
        kit::hint(p, opts.idle_result);
}

void ramps_section(EditorState& state, Painter& p, PaceOpts& opts) {
    kit::h3(p, "Speed ramps", false);
    kit::muted(p, "Turns each abrupt change of speed between clips into a smooth ease.");
    kit::slider(p, "Ease length", opts.ease_s, 0.2, 1.5, 0.1, sec1);
    if (button(p, "Ease all speed changes")) {
        // ease_all takes the ease length in milliseconds (0.5 s gives 500) and returns how many
        // speed changes it eased.
        const std::size_t n = state.ease_all(opts.ease_s * 1000.0);
        opts.idle_result =
            n == 0 ? std::string("No speed changes to ease (or the clips are too short).")
                   : fmt::format("Eased {} speed change{}.", n, plural(n, "s"));
    }
}

void freeze_section(EditorState& state, Painter& p, PaceOpts& opts) {
    kit::h3(p, "Freeze frame", false);
    // Hold length 0.5 to 5 s, passed in milliseconds, so 1.5 s becomes 1500.
    kit::slider(p, "Hold for", opts.hold_s, 0.5, 5, 0.5, sec1);
    if (button(p, "Freeze at playhead"))
        state.freeze_at_playhead(opts.hold_s * 1000.0);
}

void transition_section(EditorState& state, Painter& p) {
    kit::h3(p, "Transition", false);
    const std::optional<std::size_t> at = selected_clip(state);
    // A transition belongs to the cut before a clip, so the first clip (index 0) has none to edit.
    if (!at || *at == 0) {
        kit::muted(p,
                   "Click the + on the timeline at a cut between two clips to give it a "
                   "transition.");
        return;
    }
    // The clip as it stands before this frame's controls change it.
    const Slice clip = state.project.scene.slices[*at];
    kit::hint(p,
              fmt::format("At the cut before \u201c{}\u201d.",
                          clip.freeze ? std::string("freeze") : fmt::format("clip {}", *at + 1)));
    const std::string_view kind =
        clip.transition ? std::string_view(clip.transition->kind) : "none";
    seg(state, p, "Style", std::span<const std::pair<std::string_view, std::string_view>>(styles),
        kind, [&](Project& project, std::string_view picked) {
            on_clip(project, clip.id, [&](Slice& s) {
                if (picked == "none") {
                    s.transition.reset();
                    return;
                }
                // Changing the style keeps an existing length; a clip with no transition starts at
                // 500 ms.
                const double length = s.transition ? s.transition->duration_ms : 500.0;
                s.transition = Transition{std::string(picked), length};
            });
        });
    if (!clip.transition)
        return;
    // The key includes the clip id, so length drags on two different cuts get different keys.
    slider(state, p, transition_key(clip.id), "Length", transition_range,
           clip.transition->duration_ms / 1000.0, sec1, [&](Project& project, double seconds) {
               on_clip(project, clip.id, [&](Slice& s) {
                   // Checked again inside the edit because the clip's transition may have been
                   // removed since this frame's copy was taken.
                   if (s.transition)
                       s.transition->duration_ms = std::round(seconds * 1000.0);
               });
           });
    kit::hint(p,
              "Dissolve blends the two clips into each other. Fade dips to black, Flash to "
              "white, Blur softens the cut, Slide pushes the picture away and Zoom punches in.");
}

}  // namespace

// Sums every clip's output length, disabled ones included; speed_up_idle compares this sum before
// and after.
double output_ms(std::span<const Slice> slices) {
    double total = 0.0;
    for (const Slice& s : slices)
        total += orvelle_core::project::output_length(s);
    return total;
}

std::string transition_key(std::string_view clip_id) {
    return fmt::format("trans-len-{}", clip_id);
}

void speed_up_idle(EditorState& state, PaceOpts& opts) {
    // Speech is kept only when the user asked and a microphone exists, so a leftover toggle value
    // with no mic does nothing.
    const bool keep_speech = opts.keep_talking && has_microphone(state.project);
    const auto ranges = state.find_idle(keep_speech, opts.idle_min_s * 1000.0);
    // No ranges means no edit is made and the undo stack is untouched.
    if (ranges.empty()) {
        opts.idle_result = "No idle stretches that long. Try a shorter minimum.";
        return;
    }
    const double before = output_ms(state.project.scene.slices);
    // The supply forms a fresh id whenever the prepared ones run out, so a
    // range through many clips still gives every piece an id of its own.
    std::size_t count = 0;
    // Prepares three ids per range plus four spare, e.g. 2 ranges prepare 10; the existing comment
    // covers running out.
    state.with_ids("slice", 3 * ranges.size() + 4, [&](orvelle_core::project::IdSupply& ids) {
        state.edit([&](Project& project) {
            // apply_idle changes the edited project's clip list and returns how many stretches it
            // sped up, which the message reports.
            count = orvelle_editor::ops::apply_idle(project.scene.slices.edit(), ranges,
                                                    opts.idle_speed, ids);
        });
    });
    // Easing runs as a separate call after the idle edit, with the same ease_s the ramps slider
    // sets.
    const std::size_t eased = opts.ease_s > 0 ? state.ease_all(opts.ease_s * 1000.0) : 0;
    // Clamped at zero so the message never reports negative savings; e.g. 95000 ms before and
    // 80000 after gives "Saved 15.0 s".
    const double saved = std::max(before - output_ms(state.project.scene.slices), 0.0);
    opts.idle_result =
        fmt::format("Sped up {} stretch{}{}. Saved {:.1f} s.", count, plural(count, "es"),
                    eased > 0 ? ", eased in and out" : "", saved / 1000.0);
    // Clears the selection after the clips have been split and replaced.
    state.select(orvelle_editor::Sel::none());
}

void jump_cuts(EditorState& state, Painter& p, PaceOpts& opts) {
    kit::h3(p, "Jump cuts", true);
    kit::muted(p,
               "Finds the pauses in your speech and switches those stretches off. They stay on "
               "the timeline, greyed out, but are skipped when it plays and left out of the "
               "export. Drag their edges to adjust them, or select one and press X to turn it "
               "back on.");
    // Picks up cuts from a finished worker run, if there is one, and stores its message in
    // jump_result.
    orvelle_editor::timeline::take_jump_cuts(state, opts.jump_result);
    if (has_audio(state.project)) {
        // The three settings are sent in milliseconds, e.g. 0.3 s of silence becomes 300, and
        // sensitivity goes from 0 to 1 unchanged.
        kit::slider(p, "Silence at least", opts.silence_s, 0.2, 2.0, 0.05, sec2);
        kit::slider(p, "Keep around speech", opts.keep_s, 0, 0.4, 0.01, ms0);
        // Sensitivity is shown through pct, so 0.35 reads "35%".
        kit::slider(p, "Sensitivity", opts.sensitivity, 0, 1, 0.05, pct);
        // Reading the voice's levels takes seconds for an hour of recording:
        // they are read on a worker, as for the timeline's "Auto jump cuts",
        // and the cuts are made in the frame they arrive (here or in the
        // timeline's row, whichever draws first). One run at a time.
        if (button(p, "Find jump cuts") && !state.jump_cut_run)
            orvelle_editor::timeline::start_jump_cuts(
                state, {opts.silence_s * 1000.0, opts.keep_s * 1000.0, opts.sensitivity},
                opts.jump_result);
    } else {
        kit::muted(p,
                   "This recording has no audio to find pauses in. You can still select a "
                   "clip, split it (S) and press X to switch a section off.");
    }

    // Tallies disabled clips and splits output length between skipped and kept; adding a bool
    // counts it as 0 or 1.
    std::size_t off = 0;
    double skipped_ms = 0.0, kept_ms = 0.0;
    for (const Slice& s : state.project.scene.slices) {
        off += s.disabled;
        (s.disabled ? skipped_ms : kept_ms) += orvelle_core::project::output_length(s);
    }
    if (off > 0) {
        kit::hint(p,
                  fmt::format("{} jump cut{} \u00b7 {:.1f} s skipped \u00b7 final length {:.1f} s",
                              off, plural(off, "s"), skipped_ms / 1000.0, kept_ms / 1000.0));
        // Shown only while some clip is disabled.
        if (button(p, "Turn all jump cuts off")) {
            state.clear_jump_cuts();
            opts.jump_result = "All jump cuts are back on the timeline as normal clips.";
        }
    }
    if (!opts.jump_result.empty())
        kit::hint(p, opts.jump_result);
    // The label and the X action follow the selected clip's disabled flag.
    if (const auto at = selected_clip(state)) {
        const bool disabled = state.project.scene.slices[*at].disabled;
        if (button(p,
                   disabled ? "Turn this jump cut back on (X)" : "Make this clip a jump cut (X)"))
            state.toggle_jump_cut();
    }
}

// Section order fixes the panel's layout; transition_section comes last because it returns early
// when no cut is selected.
void show(EditorState& state, PaceOpts& opts, Painter& p) {
    jump_cuts(state, p, opts);
    idle_section(state, p, opts);
    ramps_section(state, p, opts);
    freeze_section(state, p, opts);
    transition_section(state, p);
}

}  // namespace orvelle::editor::panels::pace
