/*
 * Draws the permissions window as one full-display ImGui panel: a heading and intro, one row per
 * entry of the `rows` table, a restart note that is always shown, and a footer pinned to the
 * bottom. Each `draw` first copies the recorder's three flags into a `Snapshot`, and every row and
 * footer control in that frame reads the copy. A press that updates the recorder mid-frame
 * therefore shows only on the next frame. Row buttons go through `recheck`, which asks the
 * permission layer and writes that one flag back, while "Check again" re-reads all three. `show`
 * runs `draw` inside the host window that `window_id` and `window_spec` describe.
 */
#include "orvelle_permissions/window.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <array>
#include <cmath>
#include <optional>

#include "orvelle_ui/icons.hpp"
#include "orvelle_ui/kit.hpp"
#include "orvelle_ui/theme.hpp"

namespace orvelle::permissions {
namespace {

namespace kit = orvelle_ui::kit;
namespace icons = orvelle_ui::icons;
using orvelle_ui::Anchor;
using orvelle_ui::Color32;
using orvelle_ui::Corners;
using orvelle_ui::Painter;
using orvelle_ui::Rect;
using orvelle_ui::theme::TextStyle;

constexpr Color32 window_fill = orvelle_ui::theme::BG_DEEP;
constexpr Color32 heading_text = orvelle_ui::theme::TEXT;
constexpr Color32 note_text = orvelle_ui::theme::permissions::NOTE_TEXT;
constexpr Color32 divider = orvelle_ui::theme::LINE_FAINT;
constexpr Color32 row_fill = orvelle_ui::theme::PANEL;
constexpr Color32 tile_fill = orvelle_ui::theme::CONTROL;
constexpr Color32 tile_hover = orvelle_ui::theme::CONTROL_HOVER;
constexpr Color32 edge = orvelle_ui::theme::LINE;
constexpr Color32 icon_tint = orvelle_ui::theme::SOFT_ICON;
constexpr Color32 granted_colour = orvelle_ui::theme::GREEN;
constexpr Color32 missing_colour = orvelle_ui::theme::RECORD_RED;
constexpr Color32 neutral_dot = orvelle_ui::theme::permissions::NEUTRAL_DOT;

// Fixed size for `window_spec`. The layout itself takes its width from the display, so with 600 px
// and 34 px margins the content is 532 px wide.
constexpr float window_width = 600, window_height = 760;
constexpr float margin_x = 34, margin_top = 28, margin_bottom = 24;
constexpr float row_height = 64;
// Height kept free at the bottom for the footer when `draw` pushes the footer down.
constexpr float footer_height = 52;

// One value per row. Only Screen, Listening and Accessibility map to recorder flags.
enum class Grant { Screen, Camera, Microphone, Accessibility, Listening };
// Chooses the left strip colour, the dot colour and whether "Granted"/"Not granted" text is drawn.
enum class Shown { Granted, Missing, Neutral };

struct RowSpec {
    Grant grant;
    orvelle_ui::icons::Name icon;
    std::string_view title;
    bool required;
    std::string_view description;
    std::string_view button;
};

// Rows are drawn in this order. `required` picks the REQUIRED or OPTIONAL tag. The button label is
// only text: every row's button goes to `recheck`, so "Open Settings" just re-reads the
// accessibility flag.
constexpr std::array<RowSpec, 5> rows{{
    {Grant::Screen, "monitor", "Screen Recording", true,
     "Lets Orvelle capture your display, windows and areas.", "Grant"},
    {Grant::Camera, "camera", "Camera", false, "Only needed for the camera bubble.", "Allow"},
    {Grant::Microphone, "mic", "Microphone", false, "Only needed to record narration.", "Allow"},
    {Grant::Accessibility, "annotate", "Accessibility", true,
     "Lets the camera find your text cursor and follow it while you type.", "Open Settings"},
    {Grant::Listening, "captions", "Input Monitoring", true,
     "Lets Orvelle notice when you start typing so it can focus there.", "Allow"},
}};

// Per-frame copy of the recorder's flags, taken at the top of `draw`.
struct Snapshot {
    bool screen = false;
    bool listening = false;
    bool accessibility = false;

    // Camera and Microphone have no flag, so they are always Neutral. The trailing return covers
    // an enum value outside the listed cases.
    Shown shown(Grant g) const {
        switch (g) {
            case Grant::Screen:
                return screen ? Shown::Granted : Shown::Missing;
            case Grant::Accessibility:
                return accessibility ? Shown::Granted : Shown::Missing;
            case Grant::Listening:
                return listening ? Shown::Granted : Shown::Missing;
            case Grant::Camera:
            case Grant::Microphone:
                return Shown::Neutral;
        }
        return Shown::Neutral;
    }
};

// One row; whether its button was pressed.
bool row(Painter& p, const RowSpec& spec, Shown shown, float width) {
    // Takes a 64 px slot from the layout and paints everything at absolute offsets inside it. From
    // left to right: a coloured strip, an icon tile, the title with its tag, the state text and
    // dot, and the button. The description sits under the title.
    const Rect r = kit::allocate({width, row_height});
    const float x0 = r.min.x, y0 = r.min.y, x1 = r.max.x, y1 = r.max.y;
    const float cy = r.center().y;
    p.rect_filled(r, row_fill, 8);
    p.rect_stroke(r, 8, {1, divider});

    // Green when granted, red when missing, the plain edge colour when neutral. The dot below
    // reuses this colour except when the row is neutral.
    const Color32 strip = shown == Shown::Granted   ? granted_colour
                          : shown == Shown::Missing ? missing_colour
                                                    : edge;
    // A 3 px strip, rounded on two corners with the row's 8 px radius so it sits inside the row's
    // rounded edge.
    p.rect_filled({{x0, y0}, {x0 + 3, y1}}, strip, Corners{8, 0, 0, 8});

    // A 36 px tile 17 px in from the left, centred vertically. The icon is a 20 px square at its
    // centre.
    const Rect tile{{x0 + 17, cy - 18}, {x0 + 17 + 36, cy + 18}};
    p.rect_filled(tile, tile_fill, 8);
    const ImVec2 c = tile.center();
    icons::paint(p, spec.icon, {{c.x - 10, c.y - 10}, {c.x + 10, c.y + 10}}, icon_tint);

    const Rect title =
        p.text({x0 + 66, cy - 9}, Anchor::Left, spec.title, TextStyle::Body, heading_text, 13);
    const std::string_view tag = spec.required ? "REQUIRED" : "OPTIONAL";
    // Tag width is the label measured at 9.5 px plus 14 px of padding. The tag starts 8 px after
    // the title's measured right edge, so a longer title pushes it right.
    const float tag_w = p.text_size(tag, TextStyle::Small, 0, 9.5f).x + 14;
    const Rect tag_r{{title.max.x + 8, cy - 17}, {title.max.x + 8 + tag_w, cy - 1}};
    namespace look = orvelle_ui::theme::permissions;
    p.rect_filled(tag_r, spec.required ? look::REQUIRED_FILL : look::OPTIONAL_FILL, 4);
    p.text(tag_r.center(), Anchor::Center, tag, TextStyle::Small,
           spec.required ? orvelle_ui::theme::RED_TEXT : look::OPTIONAL_TEXT, 9.5f);
    p.text({x0 + 66, cy + 10}, Anchor::Left, spec.description, TextStyle::Body,
           orvelle_ui::theme::MUTED, 12);

    // Button width is the label measured at 13 px plus 24 px. Its right edge sits 14 px inside the
    // row.
    const float button_w = p.text_size(spec.button, TextStyle::Button, 0, 13).x + 24;
    const Rect button{{x1 - 14 - button_w, cy - 15}, {x1 - 14, cy + 15}};
    // The "perm" scope plus the row title form the button's id, so titles must stay distinct for
    // each row to get its own hit state.
    ImGui::PushID("perm");
    const kit::Response res = kit::cell_response(button, spec.title);
    ImGui::PopID();
    p.rect_filled(button, res.hovered ? tile_hover : tile_fill, 7);
    p.rect_stroke(button, 7, {1, edge});
    p.text(button.center(), Anchor::Center, spec.button, TextStyle::Button, heading_text, 13);

    // The dot goes 14 px left of whatever sits left of the button. With state text, that is the
    // text's left edge. For example, with button.min.x = 400 and a 50 px wide "Granted",
    // state_left = 338 and the dot centre is at 324. For a neutral row the dot sits at 374.
    float state_left = button.min.x - 12;
    if (shown != Shown::Neutral) {
        const Rect state = p.text({button.min.x - 12, cy}, Anchor::Right,
                                  shown == Shown::Granted ? "Granted" : "Not granted",
                                  TextStyle::Body, orvelle_ui::theme::MUTED, 12);
        state_left = state.min.x;
    }
    const ImVec2 dot{state_left - 14, cy};
    p.rect_filled({{dot.x - 4, dot.y - 4}, {dot.x + 4, dot.y + 4}},
                  shown == Shown::Neutral ? neutral_dot : strip, 2);
    // Only the click is reported. The caller decides what it does.
    return res.clicked;
}

// What a row's button does here: ask for the grant again where the layer can
// ask, then read it back. Nothing is opened.
void recheck(Grant g, recorder::Recorder& rec) {
    // Dereferences the permissions service, so the recorder must have one.
    desktop::Permissions& layer = *rec.services().permissions;
    switch (g) {
        case Grant::Screen:
            // Screen and Listening are requested and then read back. Accessibility below is only
            // read, with no request.
            layer.request_screen_capture();
            rec.screen_access = layer.screen_capture_granted();
            break;
        case Grant::Listening:
            layer.request_input_listening();
            rec.listen_access = layer.input_listening_granted();
            break;
        case Grant::Accessibility:
            rec.ax_trusted = layer.accessibility_trusted();
            break;
        case Grant::Camera:
        case Grant::Microphone:
            break;  // never queried
    }
}

}  // namespace

orvelle_ui::WindowId window_id() {
    // The hash of a fixed string, so every call gives the same id and callers that open the window
    // or take its read-back agree on it.
    return ImHashStr("permissions");
}

orvelle_ui::WindowSpec window_spec() {
    orvelle_ui::WindowSpec spec;
    spec.title = "Orvelle permissions";
    spec.size = {window_width, window_height};
    spec.decorated = true;
    spec.resizable = false;
    spec.clear_color = window_fill;
    return spec;
}

bool opens_at_start(const recorder::Recorder& rec) {
    // Only missing screen access opens the window at start. Missing listening or accessibility
    // alone does not.
    return !rec.screen_access;
}

bool draw(Painter& p, recorder::Recorder& rec, bool close_requested) {
    bool result = true;
    // Every check in this frame uses these values, not the recorder's, even after a button writes
    // new ones below.
    const Snapshot snap{rec.screen_access, rec.listen_access, rec.ax_trusted};

    // An undecorated, backgroundless window covering the whole display. The pushed padding
    // supplies the side and top margins, and the three pushes are popped after End.
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(display);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {margin_x, margin_top});
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, 10});
    // The host clears the window to the panel's colour (`window_spec`).
    ImGui::Begin("##permissions", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground);
    // Content width: the display minus both side margins.
    const float width = display.x - 2 * margin_x;

    const std::string_view heading = "Let's set up permissions";
    const Rect h = kit::allocate(p.text_size(heading, TextStyle::Heading, 0, 21));
    p.text(h.min, Anchor::TopLeft, heading, TextStyle::Heading, heading_text, 21);

    const std::string_view intro =
        "Orvelle needs a couple of permissions before it can record. Grant them below "
        "\xe2\x80\x94 this window checks automatically.";
    // The intro's height is measured with wrapping at the content width, so the slot fits however
    // many lines it takes.
    const Rect i = kit::allocate({width, p.text_size(intro, TextStyle::Body, width, 13).y});
    p.text_wrapped(i.min, width, intro, TextStyle::Body, orvelle_ui::theme::MUTED, 13);

    kit::space(4);
    p.rect_filled(kit::allocate({width, 1}), divider);

    // A click calls recheck at once, but this frame's rows have already been chosen from the
    // snapshot.
    for (const RowSpec& spec : rows)
        if (row(p, spec, snap.shown(spec.grant), width))
            recheck(spec.grant, rec);

    const std::string_view note =
        "A permission was just enabled. Screen Recording and Input Monitoring apply only "
        "after Orvelle restarts \xe2\x80\x94 quit and open it again to finish.";
    const Rect n = kit::allocate({width, p.text_size(note, TextStyle::Body, width, 12.5f).y});
    p.text_wrapped(n.min, width, note, TextStyle::Body, note_text, 12.5f);

    // Space left between the cursor and the bottom margin. The gap leaves footer_height at the
    // bottom and is truncated to 1/32 px: with 120.3 px available, (120.3 − 52) × 32 = 2185.6,
    // giving 2185 / 32 = 68.28125. ItemSpacing.y is taken off because the dummy adds that spacing
    // after itself. When skip ≤ 0 the footer follows the note directly.
    const float available = display.y - margin_bottom - ImGui::GetCursorScreenPos().y;
    const float skip = std::trunc((available - footer_height) * 32) / 32;
    if (skip > 0)
        ImGui::Dummy({1, skip - ImGui::GetStyle().ItemSpacing.y});

    {
        kit::Row footer(34);
        // Re-reads all three flags without requesting any of them.
        if (kit::pill(p, std::nullopt, "Check again", false, false, false).clicked) {
            desktop::Permissions& layer = *rec.services().permissions;
            rec.screen_access = layer.screen_capture_granted();
            rec.listen_access = layer.input_listening_granted();
            rec.ax_trusted = layer.accessibility_trusted();
        }
        // Continue is disabled while the snapshot lacks screen access. A faded window-coloured
        // rect is then painted over it, so only with screen access can its click close the window.
        ImGui::BeginDisabled(!snap.screen);
        const kit::Response go = kit::primary(p, std::nullopt, "Continue");
        ImGui::EndDisabled();
        if (!snap.screen)
            p.rect_filled(go.rect, window_fill.faded(0.55f), orvelle_ui::theme::control_radius);
        else if (go.clicked)
            result = false;
        // The pill is drawn only when accessibility or listening is missing. Its click closes the
        // window only when the snapshot has screen access.
        if ((!snap.accessibility || !snap.listening) &&
            kit::pill(p, std::nullopt, "Continue without typing focus", false, false, false)
                .clicked &&
            snap.screen)
            result = false;
    }

    ImGui::End();
    ImGui::PopStyleVar(3);
    // Applied after the whole frame is drawn. A close request wins over every button.
    if (close_requested)
        result = false;
    return result;
}

bool show(orvelle_ui::WindowHost& host, recorder::Recorder& rec) {
    bool result = true;
    // Result starts true, so the window stays open on any frame where the callback does not run.
    host.show(window_id(), window_spec(), [&](orvelle_ui::Frame& frame) {
        // Paints on the foreground draw list with the fonts of this frame's window.
        orvelle_ui::DrawListPainter p(*ImGui::GetForegroundDrawList(), frame.fonts());
        result = draw(p, rec, frame.close_requested());
    });
    return result;
}

}  // namespace orvelle::permissions
