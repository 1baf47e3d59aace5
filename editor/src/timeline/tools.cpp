// The timeline's tools row: the commonest edits on the left, the speed of
// the selected clip and the view's zoom on the right.

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "orvelle_editor/editor_state.hpp"
#include "orvelle_editor/timeline_view.hpp"
#include "orvelle_support/workers.hpp"
#include "orvelle_ui/kit.hpp"

namespace orvelle_editor::timeline {

namespace {

namespace kit = orvelle_ui::kit;
using orvelle_ui::Color32;
using orvelle_ui::Rect;

// Theme colours for the zoom slider: accent for the knob's outer square and centre, deep for the
// ring between them, line for the rail.
constexpr Color32 accent = orvelle_ui::theme::ACCENT;
constexpr Color32 deep = orvelle_ui::theme::BG_DEEP;
constexpr Color32 rail = orvelle_ui::theme::LINE;
// Size of the zoom slider's cell. zoom_slider and slider_zoom both keep a 7-point inset at each
// end, so the knob travels over the width minus 14, which is 96 points here.
constexpr float slider_w = 110, slider_h = 18;

// Shows the text only while the control is hovered, so it can be called every frame after each
// pill.
void tooltip(const kit::Response& r, std::string_view text) {
    if (!r.hovered)
        return;
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::EndTooltip();
}

// The logarithmic zoom slider: a click or drag sets 60^t.
void zoom_slider(orvelle_ui::Painter& p, View& view) {
    const Rect r = kit::allocate({slider_w, slider_h});
    const kit::Response res = kit::cell_response(r, "tl-zoom");
    // Held counts as well as clicked, so a drag keeps setting the zoom from the pointer on every
    // frame, not only on the first press.
    if (res.held || res.clicked)
        view.zoom_factor = slider_zoom(ImGui::GetIO().MousePos.x, r.min.x, r.width());
    const float mid = r.center().y;
    p.rect_filled({{r.min.x, mid - 2}, {r.max.x, mid + 2}}, rail, 2.0f);
    // This is the inverse of slider_zoom: log(zoom)/log(max_zoom) gives back t. Zoom 1 puts the
    // knob at min.x + 7 and max_zoom puts it at max.x - 7. With the 110-point width, the square
    // root of max_zoom lands at min.x + 55.
    const float knob = r.min.x + 7 +
                       (r.width() - 14) * static_cast<float>(std::log(view.zoom_factor) /
                                                             std::log(View::max_zoom));
    const auto square = [&](float half, Color32 c, float radius) {
        p.rect_filled({{knob - half, mid - half}, {knob + half, mid + half}}, c, radius);
    };
    // Three nested squares are drawn largest first so each covers the previous one: an accent
    // edge, a deep ring, and a centre that turns white under the pointer.
    square(8, accent, 5);
    square(7, deep, 4);
    square(5, res.hovered ? orvelle_ui::theme::WHITE : accent, 3);
}

}  // namespace

// Starts the pause analysis on a worker and records the run (its params, receiver and owner flag)
// in editor.jump_cut_run, where take_jump_cuts later looks for the answer. The lambda captures the
// project and package path by value, so the levels come from the project as it was when the run
// started.
void start_jump_cuts(EditorState& editor, const orvelle_core::jumpcut::SilenceParams& params,
                     std::string& line, bool for_owner) {
    using Levels = std::expected<std::vector<float>, std::string>;
    auto [tx, rx] = orvelle_support::channel::unbounded<Levels>();
    editor.jump_cut_run = EditorState::JumpCutRun{params, std::move(rx), for_owner};
    line = "Finding pauses\u2026";
    orvelle_support::app_workers().start(
        "orvelle-pauses",
        [tx = std::move(tx), analysis = editor.analysis, package = editor.package_path,
         project = editor.project, repaint = editor.repaint](std::stop_token) {
            // A repaint is requested only when the send succeeded, so a frame that polls the
            // receiver follows soon after the answer arrives.
            if (tx.send(analysis->levels(package, project)))
                repaint.request();
        });
}

// Polls the run started for the same owner flag. It returns false while there is no run, while the
// run belongs to the other owner, or while the channel is still empty. Otherwise it consumes the
// run, writes one of three messages to line, and returns true.
bool take_jump_cuts(EditorState& editor, std::string& line, bool for_owner) {
    if (!editor.jump_cut_run || editor.jump_cut_run->for_owner != for_owner)
        return false;
    auto levels = editor.jump_cut_run->levels.try_recv();
    if (!levels && levels.error() == orvelle_support::channel::RecvError::Empty)
        return false;
    // Params are copied out before reset, because reset destroys the run that holds them. The
    // reset also lets the tools row start a new run.
    const auto params = editor.jump_cut_run->params;
    editor.jump_cut_run.reset();
    if (!levels)  // the worker ended without an answer
        line = "Finding pauses failed.";
    else if (!*levels)
        line = levels->error();
    else
        line = jump_cut_text(editor.jump_cuts_from(**levels, params));
    return true;
}

// Builds the status line: the error text, a hint when nothing was cut, or the count and removed
// time. For example, 1 cut and 2500 ms give "1 jump cut found, 2.5 s removed from the final
// video."
std::string jump_cut_text(const std::expected<JumpCuts, std::string>& result) {
    if (!result)
        return result.error();
    if (result->count == 0)
        return "No pauses that long. Try a shorter silence or a higher sensitivity.";
    return fmt::format("{} jump cut{} found, {:.1f} s removed from the final video.", result->count,
                       result->count == 1 ? "" : "s", result->removed_ms / 1000.0);
}

// Maps the pointer x to max_zoom^t, where t is the clamped share of the inset track: left 0, width
// 110 and pointer 55 give t = 48/96 = 0.5. A track 14 wide can make the division NaN, which clamp
// passes through, so t falls back to 0 and the zoom to 1.
double slider_zoom(float pointer_x, float left, float width) {
    const double t = std::clamp((pointer_x - left - 7.0) / (width - 14.0), 0.0, 1.0);
    return std::pow(View::max_zoom, std::isnan(t) ? 0.0 : t);
}

// Labels a speed with the first preset within 0.01 of it, so a stored 1.999 reads like a preset of
// 2 if the list has one. Any other speed is shown as it is.
std::string speed_choice_label(double speed) {
    for (const double c : speed_choices)
        if (std::abs(c - speed) <= 0.01)
            return fmt::format("{}\u00d7", c);
    return fmt::format("{}\u00d7", speed);
}

void tools(EditorState& editor, orvelle_ui::Painter& p, Rect area,
           const orvelle_core::jumpcut::SilenceParams& pauses, std::string& pause_line) {
    View& view = editor.timeline_view;
    ImGui::SetCursorScreenPos(area.min);
    // Both style vars are popped together at the end. The child has no padding and 6-point
    // spacing, and the gap before Fit counts on that spacing.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {6, 6});
    ImGui::BeginChild("tl-tools", {area.width(), area.height()}, false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground);
    {
        kit::Row row(area.height());
        if (kit::icon_btn_sized(p, "split", "Split clip at playhead (S)", true, 32, 18).clicked)
            editor.split_at_playhead();
        if (kit::icon_btn_sized(p, "duplicate", "Duplicate selected clip (Ctrl+D)", true, 32, 18)
                .clicked)
            editor.duplicate_selected();
        if (kit::icon_btn_sized(p, "trash", "Delete selected (Delete)", true, 32, 18).clicked)
            editor.delete_selected();
        const auto zooms = kit::pill(p, std::nullopt, "Auto zooms", false, true, false);
        tooltip(zooms, "Regenerate zooms from clicks");
        if (zooms.clicked)
            editor.auto_zoom();
        const auto cuts = kit::pill(p, std::nullopt, "Auto jump cuts", false, true, false);
        tooltip(cuts,
                "Switch off the pauses in your speech (they stay on the timeline, greyed "
                "out). X toggles the selected clip.");
        // A click while a run is pending is ignored, so the receiver in jump_cut_run is never
        // replaced before its answer is taken.
        if (cuts.clicked && !editor.jump_cut_run) {
            start_jump_cuts(editor, pauses, pause_line);
            editor.show_tab = SideTab::Pace;
        }
        // Polled every frame, not only after a click, so the status line changes on the first
        // frame after the worker answers.
        take_jump_cuts(editor, pause_line);
    }
    // Back to the area's origin for the second row, which lays its items out over the same area.
    ImGui::SetCursorScreenPos(area.min);
    {
        kit::Row row(area.height(), true);
        // The speed of the selected clip, else 1.
        const auto& slices = editor.project.scene.slices;
        // The iterator is end when the selection is not a clip or its id is not in the list. The
        // select then shows 1×, and a choice changes nothing.
        const auto clip =
            editor.selection.kind == SelKind::Slice
                ? std::ranges::find_if(slices,
                                       [&](const auto& s) { return s.id == editor.selection.id; })
                : slices.end();
        const double speed = clip != slices.end() ? clip->time_scale : 1.0;
        // All labels are built before any view is taken, since push_back on labels may move the
        // strings the views would point at.
        std::vector<std::string> labels;
        std::vector<std::string_view> views;
        for (const double c : speed_choices)
            labels.push_back(fmt::format("{}\u00d7", c));
        for (const auto& l : labels)
            views.push_back(l);
        // The combo draws at the cursor: place it where the row puts it.
        ImGui::SetCursorScreenPos(kit::allocate({70, ImGui::GetFrameHeight()}).min);
        if (const auto chosen = kit::select(p, "tl-speed", speed_choice_label(speed), views, 70);
            chosen && clip != slices.end()) {
            // The id is copied so the lambda finds the clip again by id in the project it is
            // given, instead of reading through the iterator clip.
            const std::string id = clip->id;
            editor.edit([&](Project& project) {
                for (auto& s : project.scene.slices.edit())
                    if (s.id == id)
                        s.time_scale = speed_choices[*chosen];
            });
        }
        const ImVec2 label = p.text_size("Speed", orvelle_ui::theme::TextStyle::Body, 0, 13);
        const Rect lr = kit::allocate(label);
        p.text(lr.min, orvelle_ui::Anchor::TopLeft, "Speed", orvelle_ui::theme::TextStyle::Body,
               orvelle_ui::theme::MUTED, 13);
        kit::allocate({10 - 6, 1});  // 10 points between Speed and Fit (6 are spacing)
        const auto fit = kit::pill(p, std::nullopt, "Fit", false, true, false);
        tooltip(fit, "Fit the whole project");
        // Fit only raises a flag on the view; the zoom factor is not changed here.
        if (fit.clicked)
            view.fit_pending = true;
        // Each step multiplies or divides by 1.6, clamped to the view's limits. Within them, 10
        // becomes 16 on zoom in and 6.25 on zoom out.
        if (kit::icon_btn_sized(p, "zoom-plus", "Zoom timeline in", true, 32, 18).clicked)
            view.zoom_factor = std::min(view.zoom_factor * 1.6, View::max_zoom);
        zoom_slider(p, view);
        if (kit::icon_btn_sized(p, "zoom-minus", "Zoom timeline out", true, 32, 18).clicked)
            view.zoom_factor = std::max(view.zoom_factor / 1.6, View::min_zoom);
    }
    ImGui::EndChild();
    ImGui::PopStyleVar(2);
}

}  // namespace orvelle_editor::timeline
