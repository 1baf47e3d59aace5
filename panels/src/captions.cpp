/*
 * Draws the captions panel from top to bottom. First comes automatic transcription, with a model
 * and, for multilingual whisper models, a language. Next are the add, import and export buttons.
 * Then comes a sorted caption list, an editor for one selected caption, or actions for several,
 * and last the subtitle style. Every change goes through EditorState as plain or keyed edits, or
 * as calls such as start_captions and delete_selected. The free helpers map source times to output
 * times through the slices, shorten caption text into list previews and build each caption's edit
 * key; the model list is built once and reused.
 */
#include "orvelle_panels/captions.hpp"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "orvelle_captions/speech_engine.hpp"
#include "orvelle_captions/whisper_models.hpp"
#include "orvelle_editor/time_axis.hpp"
#include "orvelle_panels/annotate.hpp"
#include "orvelle_support/utf8.hpp"
#include "orvelle_ui/context.hpp"
#include "orvelle_ui/probe.hpp"
#include "orvelle_ui/theme.hpp"

namespace orvelle::editor::panels::captions {

namespace {

namespace kit = orvelle_ui::kit;
namespace utf8 = orvelle_support::utf8;
using orvelle_core::project::Slice;
using orvelle_core::project::Subtitle;
using orvelle_core::project::SubtitleStyle;
using orvelle_editor::Sel;
using orvelle_editor::SelKind;
using orvelle_ui::Color32;

// These colours are written when the highlight or box toggle turns on; an empty string in the
// style means the feature is off.
constexpr std::string_view highlight_on = "#ffe14a";
constexpr std::string_view box_on = "#000000b3";

// Language ids paired with their labels for the segmented row, with auto first.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> languages = {{
    {"auto", "Auto"},
    {"en", "English"},
    {"es", "Spanish"},
    {"fr", "French"},
    {"de", "German"},
}};

bool button(Painter& p, std::string_view label, bool warning = false) {
    return kit::btn_line_w(p, label, warning, kit::available_width()).clicked;
}

// The engine that runs `model`: its own, else the first model's.
bool runs_on_whisper(std::span<const Model> models, std::string_view model) {
    // An empty list gives false.
    const auto it = std::ranges::find(models, model, &Model::id);
    if (it != models.end())
        return it->whisper;
    return !models.empty() && models.front().whisper;
}

void generation(EditorState& state, CaptionChoices& choices, Painter& p,
                std::span<const Model> models) {
    const orvelle_editor::CapState& cap = state.caption_run;
    const bool whisper = runs_on_whisper(models, choices.model_id);
    kit::h3(p, "Auto captions", false);
    kit::muted(p, whisper ? "Transcribes the microphone on this computer with whisper.cpp. The "
                            "first run downloads the model you pick (once); the audio never "
                            "leaves your machine."
                          : "Transcribes the microphone on this computer with PocketSphinx. The "
                            "audio never leaves your machine.");
    kit::space(6);
    kit::muted(p, "Model");

    // shown stays empty when choices.model_id matches no listed model.
    std::vector<std::string_view> labels;
    labels.reserve(models.size());
    std::string_view shown;
    for (const Model& m : models) {
        labels.push_back(m.label);
        if (m.id == choices.model_id)
            shown = m.label;
    }
    if (const auto picked =
            kit::select(p, "whisper-model", shown, labels, kit::available_width() - 28))
        choices.model_id = models[*picked].id;

    // Only whisper's multilingual models take a language.
    const Model* model = nullptr;
    // The model is looked up again after the select, so a new pick changes the language row in the
    // same frame.
    for (const Model& m : models)
        if (m.id == choices.model_id)
            model = &m;
    // Ids ending in .en are skipped, so those whisper models get no language row.
    if (model && model->whisper && !model->id.ends_with(".en")) {
        // segmented works on a view, which is copied into an owned string before choices keeps it.
        std::string_view language = choices.language;
        if (kit::segmented(
                p, "Language",
                std::span<const std::pair<std::string_view, std::string_view>>(languages),
                language))
            choices.language = std::string(language);
    }

    const bool busy = cap.busy;
    ImGui::BeginDisabled(busy);
    // The button is disabled while busy, and a click is acted on only when no run is busy.
    if (button(p, busy ? "Working\u2026" : "Generate captions") && !busy)
        state.start_captions(choices.model_id, choices.language);
    ImGui::EndDisabled();
    // Status text appears only during a run, and only once the run has set some.
    if (busy && !cap.status.empty())
        kit::hint(p, cap.status);

    kit::hint(p, whisper ? "Speech recognition by whisper.cpp (github.com/ggml-org/whisper.cpp, "
                           "MIT licence) with OpenAI's Whisper models (MIT licence)."
                         : "Speech recognition by CMU PocketSphinx and its US English model "
                           "(BSD licence).");
}

// "Add caption", "Import SRT…" and "Export SRT…" side by side, 6 points apart.
void file_buttons(EditorState& state, Painter& p) {
    const float gap = 6;
    // Three equal widths share the row after two gaps, never going below zero. A 300-point row
    // gives (300 - 12) / 3 = 96 per button, placed at x, x + 102 and x + 204.
    const float width = std::max(0.0f, (kit::available_width() - 2 * gap) / 3);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    constexpr std::array<std::string_view, 3> labels = {"Add caption", "Import SRT\u2026",
                                                        "Export SRT\u2026"};
    int clicked = -1;
    for (int i = 0; i < 3; ++i) {
        ImGui::SetCursorScreenPos({at.x + static_cast<float>(i) * (width + gap), at.y});
        if (kit::btn_line_w(p, labels[static_cast<std::size_t>(i)], false, width).clicked)
            clicked = i;
    }
    // Acting after the loop runs at most one action, for the last button reported, once all three
    // are drawn.
    if (clicked == 0)
        state.add_caption();
    else if (clicked == 1)
        state.import_srt();
    else if (clicked == 2)
        state.export_srt();
}

// The list: the first `max_rows` captions by start (equal starts in project
// order) under a heading counting them all.
void caption_list(EditorState& state, Painter& p) {
    const auto& subtitles = state.project.scene.subtitles;
    if (subtitles.empty())
        return;
    kit::h3(p, fmt::format("{} caption{}", subtitles.size(), subtitles.size() == 1 ? "" : "s"),
            false);
    // Only the shown rows need their order: (start, index) pairs put the
    // first ones in place, the index keeping equal starts in project order.
    // A start that is not a number goes last.
    std::vector<std::pair<double, std::size_t>> keys(subtitles.size());
    // A NaN start becomes infinity, so it sorts after every number and the pairs still compare
    // consistently.
    for (std::size_t i = 0; i < subtitles.size(); ++i) {
        const double start = subtitles[i].source_start_ms;
        keys[i] = {std::isnan(start) ? INFINITY : start, i};
    }
    const std::size_t rows = std::min(keys.size(), max_rows);
    // Only the first rows pairs are ordered, by start and then by index. Starts 500, NaN and 500
    // give keys (500,0), (inf,1) and (500,2), so the rows come out as 0, 2, 1.
    std::partial_sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(rows), keys.end());
    std::optional<std::size_t> clicked;
    std::optional<double> clicked_at;
    for (std::size_t row = 0; row < rows; ++row) {
        const Subtitle& s = subtitles[keys[row].second];
        // A start outside every slice has no output time: its row shows a dash, and a click on it
        // seeks to 0.
        const std::optional<double> at = output_time(state.project.scene.slices, s.source_start_ms);
        const std::string text = time_text(at) + "  " + preview(s.text);
        // The caption id scopes the row's widget ids, so rows with equal text stay distinct.
        ImGui::PushID(s.id.c_str(), s.id.c_str() + s.id.size());
        const bool row_clicked = annotate::note_row(p, text).clicked;
        ImGui::PopID();
        if (row_clicked) {
            clicked = keys[row].second;
            clicked_at = at;
        }
    }
    // Clicks are handled after all rows are drawn, by selecting the caption and seeking to its
    // output time.
    if (clicked) {
        state.select(Sel::of(SelKind::Caption, subtitles[*clicked].id));
        state.seek(clicked_at.value_or(0.0));
    }
}

void selected_caption(EditorState& state, Painter& p, const Subtitle& caption) {
    kit::h3(p, "Selected caption", false);
    kit::space(6);
    kit::muted(p, "Text");
    // id and text are copies. The field edits text, and the edit writes it to every caption with
    // this id.
    const std::string id = caption.id;
    std::string text = caption.text;
    ImGui::PushID(id.c_str(), id.c_str() + id.size());
    // Room for three text lines plus the frame's top and bottom padding.
    const float rows = ImGui::GetTextLineHeight() * 3 + ImGui::GetStyle().FramePadding.y * 2;
    const bool changed = ImGui::InputTextMultiline("##text", &text, {kit::available_width(), rows});
    // When a probe is installed, the field's rectangle and current text are recorded under the
    // label Text.
    if (orvelle_ui::ContextSlots* slots = orvelle_ui::context_slots(); slots && slots->probe)
        slots->probe->record(orvelle_ui::ProbeKind::Label, "Text",
                             {ImGui::GetItemRectMin(), ImGui::GetItemRectMax()}, 0, text);
    ImGui::PopID();
    // The length comes from the caption as passed in, so it reflects the state before this frame's
    // text change.
    const double length_s = (caption.source_end_ms - caption.source_start_ms) / 1000.0;
    if (changed) {
        // Every keystroke on one caption uses the same key, such as cap-a1 for id a1.
        state.edit_keyed(text_key(id), [&](Project& project) {
            for (Subtitle& s : project.scene.subtitles.edit())
                if (s.id == id)
                    s.text = text;
        });
    }
    kit::hint(p, fmt::format("{:.1f} s. Drag the block on the Captions track to move it, its ends "
                             "to trim.",
                             length_s));
    if (button(p, "Delete caption", true))
        state.delete_selected();
}

void several_selected(EditorState& state, Painter& p, std::size_t count) {
    kit::h3(p, fmt::format("{} captions selected", count), false);
    kit::hint(p,
              "Drag any selected caption to move them all together. Ctrl-click adds or removes "
              "one, Shift-click selects a range, Ctrl+A selects all.");
    // Because of the else, on a frame where Delete is clicked the Deselect button is not drawn, so
    // at most one action runs.
    if (button(p, fmt::format("Delete {} captions", count), true))
        state.delete_selected();
    else if (button(p, "Deselect"))
        state.select(Sel::none());
}

void style_controls(EditorState& state, Painter& p) {
    // Rows show or hide by the style as it was when the section began.
    const SubtitleStyle style = state.project.config.subtitles;
    kit::h3(p, "Style", false);
    // Built on the first call and kept from then on.
    static const auto presets = [] {
        std::vector<std::pair<std::string_view, std::string_view>> out;
        for (const auto& preset : orvelle_core::project::caption_presets())
            out.emplace_back(preset.id, preset.label);
        return out;
    }();
    // Each helper gets a key or label, the snapshot's value and a lambda that writes a new value
    // into the project's subtitle style.
    seg(state, p, "Preset", std::span<const std::pair<std::string_view, std::string_view>>(presets),
        std::string_view(style.style),
        [](Project& project, std::string_view id) { preset(id, project.config.subtitles); });
    slider(state, p, "sub-size", "Size", size_range, style.size, px,
           [](Project& project, double v) { project.config.subtitles.size = v; });
    slider(state, p, "sub-y", "Height", height_range, style.y, pct,
           [](Project& project, double v) { project.config.subtitles.y = v; });
    slider(state, p, "sub-w", "Width", width_range, style.width, pct,
           [](Project& project, double v) { project.config.subtitles.width = v; });
    color(state, p, "sub-col", "Text color", style.color,
          [](Project& project, std::string v) { project.config.subtitles.color = std::move(v); });
    // Highlight counts as on when its colour is non-empty. Turning it on writes highlight_on and
    // turning it off clears it; the colour row appears only while it is on.
    toggle(state, p, "Highlight spoken word", "Colours each word as it is said.",
           !style.highlight.empty(), [](Project& project, bool on) {
               project.config.subtitles.highlight = on ? std::string(highlight_on) : std::string();
           });
    if (!style.highlight.empty())
        color(state, p, "sub-hl", "Highlight color", style.highlight,
              [](Project& project, std::string v) {
                  project.config.subtitles.highlight = std::move(v);
              });
    slider(state, p, "sub-ow", "Stroke width", stroke_range, style.outline_width, px,
           [](Project& project, double v) { project.config.subtitles.outline_width = v; });
    // Stroke colour is offered only for a positive stroke width.
    if (style.outline_width > 0)
        color(state, p, "sub-oc", "Stroke color", style.outline_color,
              [](Project& project, std::string v) {
                  project.config.subtitles.outline_color = std::move(v);
              });
    toggle(state, p, "Capital letters", std::nullopt, style.uppercase,
           [](Project& project, bool on) { project.config.subtitles.uppercase = on; });
    toggle(state, p, "Pop in", "A quick bounce when each caption appears.", style.pop,
           [](Project& project, bool on) { project.config.subtitles.pop = on; });
    // The box follows the same rule, using background and box_on.
    toggle(state, p, "Box behind text", std::nullopt, !style.background.empty(),
           [](Project& project, bool on) {
               project.config.subtitles.background = on ? std::string(box_on) : std::string();
           });
}

}  // namespace

std::span<const Model> built_models() {
    // Built on the first call and reused. It holds each model of the built engines, with whisper
    // set when the built-in whisper catalog knows the model's id. Ids and labels are moved out of
    // the list all_models returns.
    static const std::vector<Model> models = [] {
        namespace speech = orvelle_captions::speech;
        namespace whisper = orvelle_captions::whisper;
        std::vector<Model> out;
        for (speech::ModelInfo& m : speech::all_models(speech::built_engines())) {
            const bool on_whisper = whisper::find_model(whisper::built_in_catalog(), m.id);
            out.push_back({std::move(m.id), std::move(m.label), on_whisper});
        }
        return out;
    }();
    return models;
}

void preset(std::string_view id, SubtitleStyle& style) {
    orvelle_core::project::apply_caption_preset(style, id);
}

// Walks the slices in order, adding each slice's output length (its source span divided by its
// speed) until one holds source_ms, ends included. Slices 0–1000 at speed 1 and 5000–7000 at speed
// 2 put source 6000 at 1000 + 1000 / 2 = 1500, while source 3000 lies in neither and gives
// nothing.
std::optional<double> output_time(std::span<const Slice> slices, double source_ms) {
    double at = 0.0;
    for (const Slice& s : slices) {
        // Speed is held at 0.001 or above, so a zero or negative scale never divides.
        const double speed = std::max(s.time_scale, 0.001);
        if (s.source_start_ms <= source_ms && source_ms <= s.source_end_ms)
            return at + (source_ms - s.source_start_ms) / speed;
        // A slice whose end comes before its start adds no time.
        at += std::max(s.source_end_ms - s.source_start_ms, 0.0) / speed;
    }
    return std::nullopt;
}

std::string time_text(std::optional<double> output_ms) {
    if (!output_ms)
        return "\u2014";
    return orvelle_editor::time_text(*output_ms);
}

// Collapses each run of white space to one space, drops leading and trailing white space, and
// writes the replacement character for each invalid sequence. It keeps at most preview_length
// characters, spaces included, so "  Hi \n there" becomes "Hi there". If nothing is left, the
// result is (empty).
std::string preview(std::string_view text) {
    std::string out;
    std::size_t kept = 0;
    bool gap = false;
    while (!text.empty() && kept < preview_length) {
        const utf8::Decoded d = utf8::decode_one(text);
        if (d.valid && utf8::is_white_space(d.scalar)) {
            // A gap is noted only after some text, so leading white space leaves none, and a
            // trailing gap is never written.
            gap = !out.empty();
        } else {
            if (gap) {
                out += ' ';
                gap = false;
                // The space counts toward the limit; if it reaches the limit, the loop stops
                // before the next character.
                if (++kept == preview_length)
                    break;
            }
            if (d.valid)
                out.append(text.substr(0, d.length));
            else
                utf8::append(out, utf8::replacement);
            ++kept;
        }
        text.remove_prefix(d.length);
    }
    return out.empty() ? std::string("(empty)") : out;
}

std::string text_key(std::string_view id) {
    return fmt::format("cap-{}", id);
}

void show(EditorState& state, CaptionChoices& choices, Painter& p) {
    show(state, choices, p, built_models());
}

// Draws the panel with the given model list; the other overload passes built_models.
void show(EditorState& state, CaptionChoices& choices, Painter& p, std::span<const Model> models) {
    // A project that has never had a style gets the first preset; a style id
    // this program does not know (a newer program's) is left as it is.
    if (state.project.config.subtitles.style.empty())
        state.edit([](Project& project) { preset("tiktok", project.config.subtitles); });

    kit::h3(p, "Captions", true);
    kit::muted(p,
               "Type captions or import an SRT file. They sit in the middle of the bottom third "
               "of the video, like TikTok.");
    generation(state, choices, p, models);
    file_buttons(state, p);

    const auto& subtitles = state.project.scene.subtitles;
    std::optional<std::size_t> selected;
    // A caption selection whose id matches no caption leaves selected empty, and the list is
    // shown.
    if (state.selection.kind == SelKind::Caption) {
        for (std::size_t i = 0; i < subtitles.size() && !selected; ++i)
            if (subtitles[i].id == state.selection.id)
                selected = i;
    }
    // The list appears only when no caption is selected; the single-caption editor gets its own
    // copy of the caption.
    const std::size_t selected_count = state.selected_caption_ids().size();
    if (!selected)
        caption_list(state, p);
    else if (selected_count < 2)
        selected_caption(state, p, Subtitle(subtitles[*selected]));
    else
        several_selected(state, p, selected_count);

    // Style controls are drawn in every case.
    style_controls(state, p);
}

}  // namespace orvelle::editor::panels::captions
