/*
 * Builds the annotation page of the inspector. The page opens with a grid of eight tiles that add
 * an annotation of one kind at the playhead. When an annotation is selected, it shows that
 * annotation's controls; otherwise it lists every annotation, and a click on a row selects it. The
 * shortcut display settings come last. Each control edits the project through a keyed transaction.
 * The key joins a tag with the annotation id, so edits to different annotations and fields are
 * kept apart. The colour helpers read and write fills as "#rrggbb" with an optional two-digit
 * alpha suffix.
 */
#include "orvelle_panels/annotate.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "orvelle_editor/ops.hpp"
#include "orvelle_support/hex.hpp"
#include "orvelle_support/utf8.hpp"
#include "orvelle_ui/context.hpp"
#include "orvelle_ui/icons.hpp"
#include "orvelle_ui/probe.hpp"
#include "orvelle_ui/theme.hpp"

namespace orvelle::editor::panels::annotate {

namespace kit = orvelle_ui::kit;
namespace theme = orvelle_ui::theme;
using orvelle_editor::SelKind;
using orvelle_ui::Anchor;

namespace {

// A character counts as hex when hex_digit gives a non-negative value for it.
bool is_hex(char c) {
    return orvelle_support::hex_digit(c) >= 0;
}

}  // namespace

// Returns the first seven characters when they form "#rrggbb". For example, "#ff8800b3" gives
// "#ff8800". Text that is shorter, lacks the '#' or has a non-hex digit gives "#000000", so colour
// controls always get a well-formed value.
std::string hex6(std::string_view color) {
    if (color.size() < 7 || color[0] != '#' ||
        !std::all_of(color.begin() + 1, color.begin() + 7, is_hex))
        return "#000000";
    return std::string(color.substr(0, 7));
}

// Only a nine-character fill carries an alpha; anything else counts as fully opaque. For example,
// "#000000b3" gives (11*16+3)/255 = 179/255, about 0.70. The six colour digits are not checked
// here.
double opacity_of(std::string_view fill) {
    if (fill.size() != 9 || fill[0] != '#' || !is_hex(fill[7]) || !is_hex(fill[8]))
        return 1.0;
    return (orvelle_support::hex_digit(fill[7]) * 16 + orvelle_support::hex_digit(fill[8])) / 255.0;
}

std::string with_opacity(std::string_view color, double opacity) {
    // NaN becomes opaque and other values are held to 0..1, so the byte below stays within 0..255
    // and always prints as two digits.
    const double a = std::isnan(opacity) ? 1.0 : std::clamp(opacity, 0.0, 1.0);
    char digits[3];
    // The value is rounded to the nearest byte and written as lowercase hex. For example, 0.7
    // gives 178.5, which rounds to 179 and prints as "b3". The buffer holds the two digits and the
    // terminator.
    std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned>(std::lround(a * 255.0)));
    // The digits are appended to `color` as given, so callers pass a seven-character colour from
    // hex6 to end up with "#rrggbbaa".
    std::string out(color);
    out.append(digits, 2);
    return out;
}

std::string row_text(const Annotation& note) {
    if (note.kind != "text")
        return orvelle_editor::ops::note_name(note.kind);
    // Text rows show their words, cut by cut_scalars to 26, after the label. Other kinds show only
    // the name from note_name.
    std::string out = "Text \u00b7 ";
    out.append(orvelle_support::utf8::cut_scalars(note.text, 26));
    return out;
}

// Draws one clickable row of the annotation list. It returns the response even when the row is off
// screen, so a click is never lost by skipping the paint.
kit::Response note_row(Painter& p, std::string_view text) {
    kit::space(2);
    const orvelle_ui::Rect r = kit::allocate({kit::available_width(), 32});
    // Rows tell themselves apart by the id the caller pushes for each.
    const kit::Response res = kit::cell_response(r, ImGui::GetID("row"));
    // The probe records the row before the visibility test, so rows scrolled out of view are
    // recorded too.
    if (orvelle_ui::ContextSlots* s = orvelle_ui::context_slots(); s && s->probe)
        s->probe->record(orvelle_ui::ProbeKind::Button, text, r, res.id);
    // A long list paints only the rows in view.
    if (!ImGui::IsRectVisible(r.min, r.max))
        return res;
    p.rect_filled(r, res.hovered ? theme::CONTROL_HOVER : theme::CONTROL, 6);
    p.rect_stroke(r, 6, {1, theme::LINE_FAINT});
    // The text is clipped 4 points inside the rounded border, so long text stops short of the
    // edge.
    p.push_clip({{r.min.x + 4, r.min.y + 4}, {r.max.x - 4, r.max.y - 4}});
    p.text({r.min.x + 10, r.center().y}, Anchor::Left, text, theme::TextStyle::Body, theme::TEXT,
           12);
    p.pop_clip();
    return res;
}

namespace {

// The kinds in the add grid's order: kind, tile label, icon.
struct Kind {
    std::string_view kind, tile;
    orvelle_ui::icons::Name icon;
};
// The grid's click index is an index into this array, so tile order and add order are the same
// thing.
constexpr std::array<Kind, 8> kinds = {{
    {"text", "Text", "a-text"},
    {"arrow", "Arrow", "a-arrow"},
    {"box", "Box", "a-box"},
    {"ellipse", "Circle", "a-ellipse"},
    {"highlight", "Highlight", "a-highlight"},
    {"blur", "Blur", "a-blur"},
    {"pixelate", "Pixelate", "a-pixelate"},
    {"spotlight", "Spotlight", "a-spotlight"},
}};

constexpr std::array<std::string_view, 3> anim_values = {"fade", "pop", "none"};
constexpr std::array<std::string_view, 3> anim_labels = {"Fade", "Pop", "Instant"};
constexpr std::array<std::string_view, 2> space_values = {"content", "screen"};
constexpr std::array<std::string_view, 2> space_labels = {"On the recording", "On the frame"};

// On each frame, the grid calls the lambda once per tile to paint it. kit::grid returns the index
// of the clicked tile, if any. That index then picks the kind that add_annotation places at the
// playhead.
void add_grid(EditorState& state, Painter& p) {
    const auto clicked = kit::grid(
        p, "add", 4, static_cast<int>(kinds.size()), 6, 62,
        [&](std::size_t i, const orvelle_ui::Rect& tile, const kit::Response& res) {
            const float cx = tile.center().x;
            // The icon sits in a 21-point square centred on the tile, 11 points below its top. The
            // label sits at 46.
            orvelle_ui::icons::paint(p, kinds[i].icon,
                                     {{cx - 10.5f, tile.min.y + 11}, {cx + 10.5f, tile.min.y + 32}},
                                     theme::ICON);
            p.text({cx, tile.min.y + 46}, Anchor::Center, kinds[i].tile, theme::TextStyle::Body,
                   theme::TILE_TEXT, 11);
            if (res.hovered) {
                const std::string tip =
                    "Add " + orvelle_support::utf8::ascii_lower(kinds[i].tile) + " at the playhead";
                ImGui::BeginTooltip();
                ImGui::TextUnformatted(tip.data(), tip.data() + tip.size());
                ImGui::EndTooltip();
            }
        });
    // The add happens after the grid has finished painting, so the new annotation first appears in
    // the next frame's state.
    if (clicked)
        state.add_annotation(kinds[*clicked].kind);
}

// One change of one field of the annotation `id`: a keyed transaction that
// changes nothing once the annotation is gone.
template <typename Set>
void edit_annotation(EditorState& state, const std::string& id, std::string_view key, Set&& set) {
    state.edit_keyed(key, [&](Project& project) {
        // Only the first annotation with this id is changed.
        for (Annotation& note : project.scene.annotations.edit())
            if (note.id == id) {
                set(note);
                return;
            }
    });
}

// A segmented choice over text values; the cell equal to `current` is
// chosen (none when no value matches).
template <std::size_t N>
std::optional<std::string_view> text_choice(Painter& p, std::string_view label,
                                            const std::array<std::string_view, N>& values,
                                            const std::array<std::string_view, N>& labels,
                                            std::string_view current) {
    std::optional<std::size_t> chosen;
    // If no value equals `current`, for example an empty or unknown stored text, no cell shows as
    // chosen.
    for (std::size_t i = 0; i < N; ++i)
        if (values[i] == current)
            chosen = i;
    const auto picked = kit::segmented_index(p, label, labels, chosen);
    // The picked index is turned back into its stored value, for example index 2 gives "none" for
    // the Appears choice.
    return picked ? std::optional(values[*picked]) : std::nullopt;
}

// Shows the controls for one annotation; `note` is the copy taken at the start of the frame. Which
// rows appear depends on the kind: text, line shapes (arrow, box, ellipse), highlight, blur or
// pixelate, and spotlight. Each row writes to the live project through a transaction keyed by tag
// plus id.
void selected_view(EditorState& state, Painter& p, const Annotation& note) {
    const std::string& id = note.id;
    // For example, tag "an-fs-" and id "n3" give the key "an-fs-n3".
    auto key = [&](std::string_view tag) { return std::string(tag).append(id); };
    auto slider = [&](std::string_view label, std::string_view tag, Range r, double value,
                      const Formatter& format, double Annotation::*field) {
        panels::slider(state, p, key(tag), label, r, value, format,
                       [&](Project& project, double v) {
                           // The slider's write sets the field on every annotation with this id,
                           // through the member pointer.
                           for (Annotation& a : project.scene.annotations.edit())
                               if (a.id == id)
                                   a.*field = v;
                       });
    };
    auto color_row = [&](std::string_view label) {
        // kit::color_row edits `text` in place and returns true on a change. The text colour and
        // the line colour share the "an-col-" key, which causes no clash because an annotation
        // shows only one of them.
        std::string text = hex6(note.color);
        if (kit::color_row(p, label, text))
            edit_annotation(state, id, key("an-col-"), [&](Annotation& a) { a.color = text; });
    };

    kit::h3(p, orvelle_editor::ops::note_name(note.kind), false);
    const std::string_view kind = note.kind;
    const bool lines = kind == "arrow" || kind == "box" || kind == "ellipse";
    if (kind == "text") {
        kit::space(6);
        kit::muted(p, "Text");
        std::string text = note.text;
        // Pushing the id gives each annotation its own "##text" widget, so ImGui's edit buffer for
        // one annotation does not carry over to another.
        ImGui::PushID(id.data(), id.data() + id.size());
        const bool typed = ImGui::InputTextMultiline("##text", &text, {kit::available_width(), 64});
        if (orvelle_ui::ContextSlots* s = orvelle_ui::context_slots(); s && s->probe)
            s->probe->record(orvelle_ui::ProbeKind::Label, "Text field",
                             {ImGui::GetItemRectMin(), ImGui::GetItemRectMax()}, ImGui::GetItemID(),
                             text);
        ImGui::PopID();
        if (typed)
            edit_annotation(state, id, key("an-text-"), [&](Annotation& a) { a.text = text; });
        slider("Size", "an-fs-", {16, 140, 1}, note.font_size, px, &Annotation::font_size);
        color_row("Text color");
        // The background state comes from the frame's copy. After the toggle is switched, the
        // colour rows appear or disappear on the next frame.
        const bool background = !note.fill.empty() && note.fill != "none";
        bool on = background;
        if (kit::toggle_row(p, "Background", std::nullopt, on))
            edit_annotation(state, id, key("an-fill-"),
                            [&](Annotation& a) { a.fill = on ? "#000000b3" : ""; });
        if (background) {
            std::string fill_color = hex6(note.fill);
            if (kit::color_row(p, "Background color", fill_color))
                edit_annotation(state, id, key("an-fc-"), [&](Annotation& a) {
                    // The alpha is read from the live annotation inside the transaction, so a
                    // colour change keeps whatever opacity is set.
                    a.fill = with_opacity(fill_color, opacity_of(a.fill));
                });
            panels::slider(state, p, key("an-fo-"), "Background opacity", {0.1, 1, 0.05},
                           opacity_of(note.fill), pct, [&](Project& project, double v) {
                               for (Annotation& a : project.scene.annotations.edit())
                                   if (a.id == id)
                                       a.fill = with_opacity(hex6(a.fill), v);
                           });
        }
    } else if (lines || kind == "highlight") {
        color_row("Color");
        if (lines)
            slider("Thickness", "an-th-", {1, 24, 1}, note.thickness, px, &Annotation::thickness);
    } else if (kind == "blur" || kind == "pixelate") {
        // Blur, pixelate and spotlight all store into `strength` under the "an-st-" key. Spotlight
        // uses a different label and the range 0.2 to 0.95.
        slider("Strength", "an-st-", {0.1, 1, 0.05}, note.strength, pct, &Annotation::strength);
    } else if (kind == "spotlight") {
        slider("Dim outside", "an-st-", {0.2, 0.95, 0.05}, note.strength, pct,
               &Annotation::strength);
    }
    // Blur, pixelate and spotlight have no Appears or Stays choice.
    if (kind == "text" || lines || kind == "highlight") {
        if (const auto anim = text_choice(p, "Appears", anim_values, anim_labels, note.anim))
            edit_annotation(state, id, key("an-anim-"), [&](Annotation& a) { a.anim = *anim; });
        if (const auto space = text_choice(p, "Stays", space_values, space_labels, note.space))
            edit_annotation(state, id, key("an-space-"), [&](Annotation& a) { a.space = *space; });
    }
    char length[64];
    // For example, 1200 to 3700 ms prints as "2.5".
    std::snprintf(length, sizeof length, "%.1f",
                  (note.source_end_ms - note.source_start_ms) / 1000.0);
    kit::hint(p, std::string(length) +
                     " s long. Drag the block on the Notes track to move it, its ends to trim. "
                     "Drag on the preview to position" +
                     (kind == "text" ? "" : " and resize") + ".");
    // delete_selected removes the current selection, which is this annotation, because this view
    // is shown only when it is selected.
    if (kit::btn_line_w(p, "Delete", true, kit::available_width()).clicked)
        state.delete_selected();
}

void list(EditorState& state, Painter& p, const std::vector<Annotation>& notes) {
    kit::h3(p, "On the timeline", false);
    // Rows out of view only take their place: a row is 2 points of space,
    // 32 of row and the item spacing.
    ImGuiListClipper clipper;
    // The row height given to the clipper must match note_row's real height. If the two drift
    // apart, the rows scroll unevenly.
    clipper.Begin(static_cast<int>(notes.size()), 34 + ImGui::GetStyle().ItemSpacing.y);
    while (clipper.Step()) {
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
            const Annotation& note = notes[static_cast<std::size_t>(i)];
            // The pushed id is what lets note_row's shared "row" id tell the rows apart.
            ImGui::PushID(note.id.data(), note.id.data() + note.id.size());
            const bool clicked = note_row(p, row_text(note)).clicked;
            ImGui::PopID();
            // Selecting happens after PopID. The next frame then finds this annotation selected
            // and shows its controls in place of the list.
            if (clicked)
                state.select(orvelle_editor::Sel::of(SelKind::Annotation, note.id));
        }
    }
}

void shortcuts(EditorState& state, Painter& p) {
    using Keys = orvelle_core::project::KeystrokeConfig;
    // A copy, so every row below reads the values from the start of the frame.
    const Keys keys = state.project.config.keystrokes;
    kit::h3(p, "Shortcut display", false);
    toggle(state, p, "Show shortcuts",
           "Pops up keys like Ctrl+C or Esc as you press them. Only recordings made after this "
           "feature was added carry shortcut data.",
           keys.enabled, [](Project& project, bool on) { project.config.keystrokes.enabled = on; });
    // With the display off, only the toggle shows.
    if (!keys.enabled)
        return;
    // The first element is a std::string, matching the seg<std::string> call below.
    static const std::array<std::pair<std::string, std::string_view>, 4> places = {{
        {"bottom-center", "Bottom"},
        {"bottom-left", "Left"},
        {"bottom-right", "Right"},
        {"top-center", "Top"},
    }};
    seg<std::string>(
        state, p, "Position", places, keys.position,
        [](Project& project, std::string v) { project.config.keystrokes.position = std::move(v); });
    slider(state, p, "ks-size", "Size", {16, 64, 1}, keys.size, px,
           [](Project& project, double v) { project.config.keystrokes.size = v; });
    // The hold is stored in milliseconds but shown in seconds. For example, 1500 ms is shown as
    // sec1(1.5). The steps are 100 ms, from 600 to 3000.
    slider(
        state, p, "ks-hold", "Stays on screen", {600, 3000, 100}, keys.hold_ms,
        [](double ms) { return sec1(ms / 1000.0); },
        [](Project& project, double v) { project.config.keystrokes.hold_ms = v; });
}

}  // namespace

void show(EditorState& state, Painter& p) {
    kit::h3(p, "Annotate", true);
    kit::muted(p,
               "Add something at the playhead, then drag it on the preview. Blur and spotlight "
               "stay on the same spot of the recording as the camera zooms.");
    kit::space(10);
    add_grid(state, p);
    kit::space(4);
    // The selected annotation as it stands now (its controls' transactions
    // replace the live one); the list only selects, so it reads the live list.
    std::optional<Annotation> selected;
    // If the selection names an annotation that no longer exists, nothing is found and the list
    // shows instead.
    if (state.selection.kind == SelKind::Annotation)
        for (const Annotation& note : state.project.scene.annotations)
            if (note.id == state.selection.id) {
                selected = note;
                break;
            }
    if (selected)
        selected_view(state, p, *selected);
    else if (!state.project.scene.annotations.empty())
        list(state, p, state.project.scene.annotations);
    // The shortcut settings show under both the list and the selected view.
    shortcuts(state, p);
}

}  // namespace orvelle::editor::panels::annotate
