// The recorder bar: the bar of each recording state, the idle bar with its
// chips and the drop-down menu.
//
// [SECTION] Ids, sensing and painting helpers
// [SECTION] Level meter, countdown, timer and menu size
// [SECTION] Close and Record buttons, chip widths
// [SECTION] The recording states' bars and show
// [SECTION] Drop-down menu
// [SECTION] Idle bar

#include "orvelle_recorder/bar.hpp"

#include <fmt/format.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include "orvelle_ui/context.hpp"
#include "orvelle_ui/icons.hpp"
#include "orvelle_ui/kit.hpp"
#include "orvelle_ui/theme.hpp"

namespace orvelle::recorder {

// [SECTION] Ids, sensing and painting helpers

namespace {

using namespace std::chrono_literals;
using orvelle_ui::Anchor;
using orvelle_ui::Color32;
using orvelle_ui::Corners;
using orvelle_ui::Painter;
using orvelle_ui::Rect;
using orvelle_ui::Stroke;
using orvelle_ui::theme::TextStyle;
namespace theme = orvelle_ui::theme;
namespace look = orvelle_ui::theme::bar;
namespace menu_look = orvelle_ui::theme::bar_menu;
namespace kit = orvelle_ui::kit;
namespace icons = orvelle_ui::icons;

// Every border, divider and outline of the bar uses this: a stroke of the theme's line width in
// `color`.
constexpr Stroke hairline(Color32 color) {
    return {theme::line_width, color};
}

// The delay that the countdown and recording bars ask of `f.repaint` on every frame, so the digit,
// the pulse and the timer keep moving while no input arrives.
constexpr auto busy_repaint = 50ms;
// The delay asked for while a chip's spinner turns. The dots move with ImGui's clock, so they only
// advance when a frame is painted.
constexpr auto spinner_repaint = 40ms;

// The id of `key` in the current id scope, and of (`key`, `index`).
ImGuiID id_of(std::string_view key) {
    // Hashes the view's bytes by begin and end pointers, so `key` needs no terminating zero.
    return ImGui::GetID(key.data(), key.data() + key.size());
}
ImGuiID id_of(std::string_view key, std::string_view sub) {
    // `key` becomes a scope for `sub`. The same `sub` under two different keys then gets two ids,
    // and popping restores the caller's scope.
    ImGui::PushID(key.data(), key.data() + key.size());
    const ImGuiID id = id_of(sub);
    ImGui::PopID();
    return id;
}
ImGuiID id_of(std::string_view key, int index) {
    // The index is pushed as a scope. Menu rows and mode cells can then share one key and still
    // get distinct ids, as long as their order holds.
    ImGui::PushID(index);
    const ImGuiID id = id_of(key);
    ImGui::PopID();
    return id;
}

// What one `sense` call found this frame: a click (ButtonBehavior's result), the pointer over the
// rectangle, and the button held on it.
struct Sensed {
    bool clicked = false;
    bool hovered = false;
    bool held = false;
};

// A clickable rectangle, reported to the probe as a button labelled `label`
// (as the kit's are); a pointing hand while hovered when `hand`.
Sensed sense(const Rect& r, ImGuiID id, std::string_view label, bool hand = true) {
    Sensed out;
    const ImRect bb(r.min, r.max);
    // The probe is told before `ItemAdd`, so a control outside the clip region is still reported.
    kit::note(orvelle_ui::ProbeKind::Button, label, r, id);
    // ItemAdd is false when the rectangle is clipped away. The result then stays all false: such a
    // control cannot be hovered or clicked.
    if (!ImGui::ItemAdd(bb, id))
        return out;
    out.clicked = ImGui::ButtonBehavior(bb, id, &out.hovered, &out.held);
    if (out.hovered && hand)
        orvelle_ui::request_cursor(orvelle_ui::Cursor::Hand);
    return out;
}

// Adds to `out` the rectangles that cover `r` with corners of `radius`: one
// strip per row of the rounded top and bottom, as wide as the curve at the
// row's middle, and one block between them.
void cover_rounded(std::vector<Rect>& out, const Rect& r, float radius) {
    // The radius is capped at half the shorter side, so the top and bottom strips never pass each
    // other. Worked case: radius 4 gives 4 rows whose insets are round(4 − √(16 − dy²)) for dy =
    // 3.5, 2.5, 1.5 and 0.5, that is 2, 1, 0 and 0.
    radius = std::clamp(radius, 0.0f, std::min(r.width(), r.height()) / 2);
    const int rows = static_cast<int>(std::ceil(radius));
    for (int i = 0; i < rows; ++i) {
        const float dy = std::max(radius - (static_cast<float>(i) + 0.5f), 0.0f);
        const float inset = std::round(radius - std::sqrt(radius * radius - dy * dy));
        const auto row = static_cast<float>(i);
        out.push_back({{r.min.x + inset, r.min.y + row}, {r.max.x - inset, r.min.y + row + 1}});
        out.push_back({{r.min.x + inset, r.max.y - row - 1}, {r.max.x - inset, r.max.y - row}});
    }
    const auto n = static_cast<float>(rows);
    // The middle block is only needed when the strips leave a gap. When the height is exactly
    // twice the row count, the strips already cover everything.
    if (r.height() > 2 * n)
        out.push_back({{r.min.x, r.min.y + n}, {r.max.x, r.max.y - n}});
}

// The hover text of control `r`, above the bar. The bar's window has room
// for it only once the application made the window taller (`BarFrame::tip`):
// until then it asks for the room and draws nothing, so it is never cut.
// Centred over its control, but kept inside the window: the close button
// sits too near the left end for a text centred over it.
void hover_text(BarFrame& f, const Rect& r, const Sensed& s, std::string_view text) {
    // No tip shows while a menu is open, so a tip cannot cover the menu panel.
    if (!s.hovered || f.menu_open)
        return;
    // The request is made before the room check. The application thus learns that room is wanted
    // even on frames that draw nothing.
    f.tip = true;
    if (f.area.min.y + look::tip_room > f.bar.min.y)
        return;
    const ImGuiStyle& style = ImGui::GetStyle();
    const ImVec2 text_size = ImGui::CalcTextSize(text.data(), text.data() + text.size());
    // The tip's size is estimated from the text size plus the style's window padding on each side.
    // The rounded shape added below is built from this estimate.
    const ImVec2 size{text_size.x + 2 * style.WindowPadding.x,
                      text_size.y + 2 * style.WindowPadding.y};
    const float lowest = f.area.min.x + look::tip_edge;
    // The upper bound is kept at or above `lowest`, because std::clamp needs lo ≤ hi. A tip wider
    // than the window then starts at `lowest` instead.
    const float x = std::clamp(r.center().x - size.x / 2, lowest,
                               std::max(lowest, f.area.max.x - look::tip_edge - size.x));
    const float bottom = f.bar.min.y - look::tip_gap;
    cover_rounded(f.solid, {{x, bottom - size.y}, {x + size.x, bottom}}, style.WindowRounding);
    // The pivot {0, 1} puts the tooltip's bottom-left corner at (x, bottom), so it grows upward
    // from `tip_gap` above the bar.
    ImGui::SetNextWindowPos({x, bottom}, ImGuiCond_Always, {0, 1});
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::EndTooltip();
}

float text_w(const Painter& p, std::string_view text, float size) {
    return p.text_size(text, TextStyle::Body, 0, size).x;
}

Rect icon_rect(ImVec2 center, float size) {
    return {{center.x - size / 2, center.y - size / 2}, {center.x + size / 2, center.y + size / 2}};
}

// Converts byte by byte through an unsigned char cast, since std::toupper on a negative char is
// undefined.
std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

float bar_height(RecState s) {
    // Idle and Starting share the taller chip row's height. The countdown, recording, saving and
    // discard bars use `look::height`.
    return s == RecState::Idle || s == RecState::Starting ? look::idle_height : look::height;
}

Rect bar_rect(const Rect& area, RecState s) {
    // The bar spans the area's full width and sits against its bottom edge, `bar_height(s)` tall.
    return {{area.min.x, area.max.y - bar_height(s)}, area.max};
}

// A red button of the recording states, its right edge at `right`.
Sensed red_button(Painter& p, std::string_view label, float right, float cy, float pad,
                  float height, ImGuiID id) {
    // The width is the label's width plus `pad`. Callers that place something left of the button
    // repeat this same sum so the two line up.
    const float w = text_w(p, label, look::button_text) + pad;
    const Rect r{{right - w, cy - height / 2}, {right, cy + height / 2}};
    const Sensed s = sense(r, id, label);
    p.rect_filled(r, s.hovered ? look::RED_HOVER : look::RED, look::button_radius);
    p.text(r.center(), Anchor::Center, label, TextStyle::Body, theme::WHITE, look::button_text);
    return s;
}

// A panel of the bar with its border and soft shadow.
void raised_panel(Painter& p, const Rect& r, const theme::RaisedPanel& panel) {
    // The shadow is `r` grown by `shadow_grow` and shifted down by `shadow_drop`. It is painted
    // first so the fill covers all of it except the soft edge below.
    const Rect shade = r.expanded(panel.shadow_grow);
    p.rect_filled(Rect{{shade.min.x, shade.min.y + panel.shadow_drop},
                       {shade.max.x, shade.max.y + panel.shadow_drop}},
                  panel.shadow, panel.shadow_radius);
    p.rect_filled(r, panel.fill, panel.radius);
    p.rect_stroke(r, panel.radius, hairline(theme::LINE));
}

// A menu's anchor for a control `from_left` right of the bar's left edge.
float menu_anchor(float from_left) {
    // The result is an offset from the bar's left edge. `draw_menu` pulls the panel back inside
    // the bar again once its width is known.
    return std::clamp(from_left, look::anchor_min, look::anchor_max);
}

// A chip at rest: control fill, a faint border that brightens under the pointer.
void resting_chip(Painter& p, const Rect& r, bool hovered) {
    p.rect_filled(r, theme::CONTROL, look::chip_radius);
    p.rect_stroke(r, look::chip_radius, hairline(hovered ? theme::LINE : theme::LINE_FAINT));
}

// The dots turning in a chip whose device is starting.
void spinner(Painter& p, ImVec2 centre) {
    const float t = static_cast<float>(ImGui::GetTime());
    for (int d = 0; d < look::spinner_dots; ++d) {
        // Dot `d` sits at a fixed share 2πd/n of the circle, and the whole ring turns at
        // `spinner_speed` radians per second of ImGui time. The opacity rises with `d`, so the
        // ring fades toward one side.
        const float angle =
            look::spinner_speed * t + 2 * std::numbers::pi_v<float> * d / look::spinner_dots;
        const auto alpha = static_cast<std::uint8_t>(look::spinner_alpha * d / look::spinner_dots);
        p.circle_filled({centre.x + look::spinner_radius * std::cos(angle),
                         centre.y + look::spinner_radius * std::sin(angle)},
                        look::spinner_dot, theme::at_alpha(look::SPINNER, alpha));
    }
}

Rect last_rect(float right, float w, float cy, float h) {
    // The rectangle `w` wide whose right edge is `right`, vertically centred on `cy`. Used to lay
    // out controls leftward from a known right edge.
    return {{right - w, cy - h / 2}, {right, cy + h / 2}};
}

void section_heading(Painter& p, std::string_view text, float x, float cy) {
    // Upper-cased and letter-spaced in the muted colour, `heading_x` right of `x` and
    // `heading_above` above the row's centre.
    kit::spaced_text(p, upper(text), theme::MUTED, x + look::heading_x, cy - look::heading_above,
                     look::heading_text, look::heading_spacing);
}

void separator(Painter& p, float x, float cy) {
    // A vertical hairline centred on `cy`, `2 * separator_half` long.
    p.line({x, cy - look::separator_half}, {x, cy + look::separator_half}, hairline(theme::LINE));
}

// The window drag of the handle "bar-drag": begun once the pointer moved
// while held, continued every frame it is held, ended at release.
void drag_handle(const Rect& bar, bool menu_open, const BarFrame& f) {
    // The whole bar is one item. `show` submits it before the state's own controls, and
    // SetItemAllowOverlap lets those later controls take the pointer over it.
    const ImGuiID id = id_of("bar-drag");
    const ImRect bb(bar.min, bar.max);
    if (!ImGui::ItemAdd(bb, id))
        return;
    bool hovered = false, held = false;
    ImGui::ButtonBehavior(bb, id, &hovered, &held);
    ImGui::SetItemAllowOverlap();
    if (hovered && !menu_open)
        orvelle_ui::request_cursor(orvelle_ui::Cursor::Grab);
    ImGuiStorage* store = ImGui::GetStateStorage();
    // The move flag lives in the window's state storage under the handle's id, so it survives from
    // one frame to the next.
    const bool moving = store->GetBool(id, false);
    // Without a `move_window` callback no phase is ever sent and the flag is never set, though the
    // grab cursor still shows.
    if (!f.move_window)
        return;
    // Begin waits for the drag threshold, so a plain click on empty bar space never starts a
    // window move.
    if (held && !moving && ImGui::IsMouseDragging(ImGuiMouseButton_Left, look::drag_threshold)) {
        store->SetBool(id, true);
        f.move_window(MovePhase::Begin);
    } else if (held && moving) {
        f.move_window(MovePhase::Continue);
    } else if (!held && moving) {
        store->SetBool(id, false);
        f.move_window(MovePhase::End);
    }
}

float row_height(const MenuItem& item) {
    // `menu_size`, `menu_scroll` and `draw_menu_rows` all sum rows through this, so the panel
    // height, the scroll range and the row positions agree. An entry with a hint takes the hinted
    // height.
    if (std::holds_alternative<MenuItem::Header>(item.what))
        return menu_look::header_height;
    return std::get<MenuItem::Entry>(item.what).hint.empty() ? menu_look::entry_height
                                                             : menu_look::hinted_height;
}

std::optional<orvelle_capture::WindowInfo> listed_window(const Recorder& r, std::uint32_t id) {
    // Both levels of `sources` are checked. With either one empty, no window is found.
    if (!r.sources || !*r.sources)
        return std::nullopt;
    // Returns the first listed window with `id`, as a copy.
    for (const auto& w : (*r.sources)->windows) {
        if (w.id == id)
            return w;
    }
    return std::nullopt;
}

bool any_press() {
    // True when any mouse button went down this frame, not only the left one.
    for (int b = 0; b < ImGuiMouseButton_COUNT; ++b) {
        if (ImGui::IsMouseClicked(b))
            return true;
    }
    return false;
}

}  // namespace

// [SECTION] Level meter, countdown, timer and menu size

void meter_fill(float level, Painter& p, const Rect& r) {
    // A non-finite level (NaN or infinity) shows as empty. Other levels are held to 0–1.
    const float v = std::isfinite(level) ? std::clamp(level, 0.0f, 1.0f) : 0.0f;
    const float end = r.min.x + v * r.width();
    struct Band {
        float from, to;
        Color32 color;
    };
    static constexpr Band bands[] = {{0.0f, look::meter_mid_from, look::METER_LOW},
                                     {look::meter_mid_from, look::meter_high_from, look::METER_MID},
                                     {look::meter_high_from, 1.0f, look::METER_HIGH}};
    // Each band is filled from its own start up to the lesser of its end and the fill's end. A
    // level reaching the high band therefore shows all three colours side by side, and a level of
    // 0 draws nothing, because x1 is never greater than x0.
    for (const Band& b : bands) {
        const float x0 = r.min.x + b.from * r.width();
        const float x1 = std::min(r.min.x + b.to * r.width(), end);
        if (x1 > x0)
            p.rect_filled(Rect{{x0, r.min.y}, {x1, r.max.y}}, b.color, 0.0f);
    }
}

int countdown_digit(float elapsed) {
    // The negated test also catches NaN. A negative or NaN elapsed time shows 3.
    if (!(elapsed >= 0))
        return 3;
    // ceil(3 − elapsed), never below 1. Worked: 0 s → 3, 0.2 s → 3, 1.0 s → 2, 2.5 s → 1, and 5 s
    // gives ceil(−2) = −2, which shows as 1.
    return std::max(static_cast<int>(std::ceil(3.0f - elapsed)), 1);
}

std::string timer_text(std::int64_t seconds) {
    const std::int64_t s = std::max<std::int64_t>(seconds, 0);
    // A negative count shows as 0:00. Minutes are not folded into hours, so 3725 s reads "62:05".
    return fmt::format("{}:{:02}", s / 60, s % 60);
}

ImVec2 menu_size(const Painter& p, std::span<const MenuItem> items) {
    // Headers add only height. An entry's width is the wider of its label and its hint, plus
    // `row_extra`.
    float content_h = 0, content_w = 0;
    for (const MenuItem& item : items) {
        content_h += row_height(item);
        if (const auto* e = std::get_if<MenuItem::Entry>(&item.what)) {
            const float w = std::max(text_w(p, e->label, menu_look::label_text),
                                     text_w(p, e->hint, menu_look::hint_text));
            content_w = std::max(content_w, w + menu_look::row_extra);
        }
    }
    const float insets = 2 * menu_look::inset;
    // The width is held between the minimum and maximum. The rows' height is capped before the
    // insets are added, and what does not fit is scrolled by `menu_scroll`. With no items the
    // panel is `min_width` wide and `2 * inset` tall.
    return {std::clamp(content_w + insets, menu_look::min_width, menu_look::max_width),
            std::min(content_h, menu_look::max_rows_height) + insets};
}

// [SECTION] Close and Record buttons, chip widths

namespace {

// The close button at the bar's left end, which quits; whether it was clicked.
bool close_button(BarFrame& f, float left, float cy) {
    Painter& p = f.painter;
    const float half = look::close_size / 2;
    // A square `close_size` wide, starting `end_margin` from the bar's left edge and centred on
    // the row.
    const Rect r{{left + look::end_margin, cy - half},
                 {left + (look::end_margin + look::close_size), cy + half}};
    const Sensed s = sense(r, id_of("close"), "Close");
    if (s.hovered)
        p.rect_filled(r, look::CLOSE_HOVER_FILL, look::button_radius);
    p.rect_stroke(r, look::button_radius, hairline(s.hovered ? look::RED : theme::LINE));
    const ImVec2 c = r.center();
    const float d = look::cross_half;
    const Stroke cross{look::cross_width, s.hovered ? look::CROSS_HOVER : look::SOFT_TEXT};
    // The cross is two diagonals, each `2 * cross_half` long, through the button's centre.
    p.line({c.x - d, c.y - d}, {c.x + d, c.y + d}, cross);
    p.line({c.x - d, c.y + d}, {c.x + d, c.y - d}, cross);
    hover_text(f, r, s, "Quit Orvelle");
    return s.clicked;
}

// The quality chip's label, and the widths of the output section's chips
// and of Record: what the idle bar keeps right of the input chips.
std::string quality_text(const Recorder& rec, const prefs::Prefs& prefs) {
    // The recorded long side's quality label and the frame rate, joined by a middle dot. The same
    // text sets the chip's width both in `draw_idle`'s room sum and in `draw_outputs`.
    return fmt::format("{} \u00B7 {} fps", quality_label(rec.recorded_long_side(prefs)), prefs.fps);
}
float quality_width(const Painter& p, std::string_view label) {
    // The chip's width is capped at `quality_max` however long the label is.
    return std::min(text_w(p, label, look::chip_text) + look::quality_pad, look::quality_max);
}
float vertical_width(const Painter& p) {
    return text_w(p, "9:16", look::chip_text) + look::vertical_pad;
}
float projects_width(const Painter& p) {
    return text_w(p, "Projects", look::chip_text) + look::chip_pad;
}
float record_width(const Painter& p) {
    return text_w(p, "Record", look::record_text) + look::record_pad;
}
bool vertical_shown(Mode mode) {
    // `draw_idle`'s room sum and `draw_outputs` both ask this, so the width kept for the 9:16 chip
    // matches whether it is drawn.
    return mode == Mode::Area || mode == Mode::Camera;
}

// The Record button at the bar's right end, inert while `busy` (a device is
// starting); whether it was clicked to start.
bool record_button(Painter& p, const Rect& bar, float cy, bool busy) {
    const float w = record_width(p);
    const float right = bar.max.x - look::end_margin, half = look::record_height / 2;
    const Rect r{{right - w, cy - half}, {right, cy + half}};
    // While busy there is no pointing hand; a not-allowed cursor replaces it further down.
    const Sensed s = sense(r, id_of("rec"), "Record", !busy);
    p.rect_filled(r,
                  busy        ? look::RECORD_BUSY
                  : s.hovered ? theme::ACCENT
                              : theme::PRIMARY,
                  look::record_radius);
    p.rect_stroke(r, look::record_radius, hairline(look::ON_PRIMARY_EDGE));
    const Stroke arm = hairline(look::BRACKET);
    const float a = look::bracket_arm;
    const float l = r.min.x + look::bracket_inset_x, rt = r.max.x - look::bracket_inset_x;
    const float t = r.min.y + look::bracket_inset_y, b = r.max.y - look::bracket_inset_y;
    // Eight arms, two per corner, draw four L-shaped marks set in from the edges by the bracket
    // insets.
    p.line({l, t}, {l + a, t}, arm);
    p.line({l, t}, {l, t + a}, arm);
    p.line({rt, t}, {rt - a, t}, arm);
    p.line({rt, t}, {rt, t + a}, arm);
    p.line({l, b}, {l + a, b}, arm);
    p.line({l, b}, {l, b - a}, arm);
    p.line({rt, b}, {rt - a, b}, arm);
    p.line({rt, b}, {rt, b - a}, arm);
    p.circle_filled({r.min.x + look::ring_x, cy}, look::ring_radius, look::RING);
    p.circle_filled({r.min.x + look::ring_x, cy}, look::record_dot_radius, theme::WHITE);
    p.text({r.min.x + look::record_label_x, cy}, Anchor::Left, "Record", TextStyle::Body,
           theme::WHITE, look::record_text);
    if (busy && s.hovered)
        orvelle_ui::request_cursor(orvelle_ui::Cursor::NotAllowed);
    // A click on a busy button is sensed but reported as no click.
    return s.clicked && !busy;
}

}  // namespace

// [SECTION] The recording states' bars and show

// Countdown: the digit and Cancel.
Action Recorder::draw_countdown(BarFrame& f, const Rect& bar) {
    Painter& p = f.painter;
    const float left = bar.min.x, right = bar.max.x, cy = bar.center().y;
    Action action{Action::None{}};
    const Instant t = now();
    float elapsed = 0;
    // With no start time set, elapsed stays 0 and the digit reads 3. A start still in the future
    // gives −1, which also reads 3.
    if (countdown_from) {
        elapsed =
            t < *countdown_from ? -1.0f : std::chrono::duration<float>(t - *countdown_from).count();
    }
    p.text({left + look::digit_x, cy}, Anchor::Center, std::to_string(countdown_digit(elapsed)),
           TextStyle::Body, theme::TEXT, look::digit_text);
    // A repaint is asked for on every frame, so the digit changes with no pointer movement.
    if (f.repaint)
        f.repaint(busy_repaint);
    // The id is scoped under "stopbtn", so it differs from the recording bar's Stop.
    if (red_button(p, "Cancel", right - look::end_margin, cy, look::stop_pad, look::stop_height,
                   id_of("stopbtn", "Cancel"))
            .clicked)
        action = Action{Action::Cancel{}};
    return action;
}

// Recording or saving: the camera picture, the pulsing dot, the timer, the
// meters, Stop and the discard button.
Action Recorder::draw_recording(BarFrame& f, const Rect& bar) {
    Painter& p = f.painter;
    const float left = bar.min.x, right = bar.max.x, cy = bar.center().y;
    Action action{Action::None{}};
    const Instant t = now();
    float x = left + look::end_margin;
    // Stopping shows only this text in place of the timer. The camera picture, the pulse, the
    // meters, Stop, the discard button and the missing-source note are drawn only while Recording.
    std::string text = "Saving\u2026";
    const bool recording = state == RecState::Recording;
    if (recording) {
        if (f.live.camera_texture) {
            const float half = look::camera_size / 2;
            p.image(*f.live.camera_texture,
                    Rect{{x, cy - half}, {x + look::camera_size, cy + half}}, theme::WHITE, {0, 0},
                    {1, 1});
            // `x` moves past the camera picture only when a texture exists, so without one the dot
            // starts at the bar's left margin.
            x += look::camera_advance;
        }
        const double time = ImGui::GetTime();
        // The wave runs from 0 to 1 once per `pulse_period_s`. It is scaled by `pulse_range`,
        // raised by `pulse_low` and held to 0–1 to give the dot's opacity.
        const double wave =
            std::cos(2 * std::numbers::pi * time / look::pulse_period_s) * 0.5 + 0.5;
        const float pulse =
            static_cast<float>(std::clamp(wave * look::pulse_range + look::pulse_low, 0.0, 1.0));
        const float half = look::dot_size / 2;
        p.rect_filled(Rect{{x, cy - half}, {x + look::dot_size, cy + half}}, look::RED.faded(pulse),
                      look::dot_radius);
        x += look::dot_advance;
        std::int64_t secs = 0;
        // The timer stays at 0:00 until a start time exists that is not in the future.
        if (recording_from && t >= *recording_from)
            secs = std::chrono::duration_cast<std::chrono::seconds>(t - *recording_from).count();
        text = timer_text(secs);
    }
    const Rect timer =
        p.text({x, cy}, Anchor::Left, text, TextStyle::Body, theme::TEXT, look::timer_text);
    float note_x = timer.max.x + look::meter_gap;
    if (recording) {
        if (stats) {
            // The note starts after both meters. Meter i starts `meter_gap + i * meter_step` after
            // the timer, so the second meter ends at timer end + gap + step + width, and one more
            // gap follows it.
            note_x += look::meter_step + look::meter_width + look::meter_gap;
            // The levels are atomics read with relaxed order. Each value is only shown, so nothing
            // else depends on the order of the reads.
            const float levels[2] = {stats->mic_level.load(std::memory_order_relaxed),
                                     stats->system_level.load(std::memory_order_relaxed)};
            const float half = look::meter_height / 2;
            for (int i = 0; i < 2; ++i) {
                const float x0 =
                    timer.max.x + look::meter_gap + look::meter_step * static_cast<float>(i);
                const Rect track{{x0, cy - half}, {x0 + look::meter_width, cy + half}};
                p.rect_filled(track, look::METER_TRACK, look::meter_radius);
                // The square root lifts quiet levels: a level of 0.25 fills half the track.
                // Negative values are raised to 0 first, since their root would be NaN.
                meter_fill(std::sqrt(std::max(levels[i], 0.0f)), p, track);
            }
        }
        // Computed the same way `red_button` sizes Stop, so the discard button sits exactly
        // `button_gap` left of it.
        const float stop_w = text_w(p, "Stop", look::button_text) + look::stop_pad;
        const float stop_right = right - look::end_margin;
        if (red_button(p, "Stop", stop_right, cy, look::stop_pad, look::stop_height, id_of("stop"))
                .clicked)
            action = Action{Action::Stop{}};
        const Rect trash = last_rect(stop_right - stop_w - look::button_gap, look::trash_size, cy,
                                     look::trash_size);
        const Sensed s = sense(trash, id_of("trash"), "Discard this recording");
        if (s.hovered)
            p.rect_filled(trash, look::TRASH_HOVER_FILL, look::button_radius);
        p.rect_stroke(trash, look::button_radius,
                      hairline(s.hovered ? look::TRASH_HOVER_EDGE : theme::LINE));
        icons::paint(p, "trash", icon_rect(trash.center(), look::trash_icon),
                     s.hovered ? look::TRASH_ICON_HOVER : look::TRASH_ICON);
        hover_text(f, trash, s, "Discard this recording");
        // Assigned after Stop, so if both report a click in one frame, the discard question wins.
        if (s.clicked)
            action = Action{Action::AskDiscard{}};
        // A source the settings asked for that the recording goes without.
        if (!without.empty()) {
            const Rect room{{note_x, bar.min.y}, {trash.min.x - look::button_gap, bar.max.y}};
            // The note is clipped to the space between the meters and the discard button. The
            // width it used is kept in `without_width`.
            p.push_clip(room);
            without_width = p.text({note_x, cy}, Anchor::Left, without, TextStyle::Body,
                                   look::METER_MID, look::button_text)
                                .width();
            p.pop_clip();
        }
    }
    // Both Recording and Stopping keep asking for repaints.
    if (f.repaint)
        f.repaint(busy_repaint);
    return action;
}

// The discard question and its two answers.
Action Recorder::draw_confirm_discard(BarFrame& f, const Rect& bar) {
    Painter& p = f.painter;
    const float left = bar.min.x, right = bar.max.x, cy = bar.center().y;
    Action action{Action::None{}};
    p.text({left + look::question_x, cy}, Anchor::Left, "Discard this recording?", TextStyle::Body,
           theme::TEXT, look::button_text);
    // Sized as `red_button` sizes Discard, so "Keep recording" can be placed `button_gap` to its
    // left.
    const float drop_w = text_w(p, "Discard", look::button_text) + look::answer_pad;
    const float drop_right = right - look::end_margin;
    if (red_button(p, "Discard", drop_right, cy, look::answer_pad, look::answer_height,
                   id_of("drop"))
            .clicked)
        action = Action{Action::Discard{}};
    const float keep_w = text_w(p, "Keep recording", look::button_text) + look::answer_pad;
    const Rect keep =
        last_rect(drop_right - drop_w - look::button_gap, keep_w, cy, look::answer_height);
    const Sensed s = sense(keep, id_of("keep"), "Keep recording");
    p.rect_filled(keep, s.hovered ? theme::CONTROL_HOVER : theme::CONTROL, look::button_radius);
    p.rect_stroke(keep, look::button_radius, hairline(theme::LINE));
    p.text(keep.center(), Anchor::Center, "Keep recording", TextStyle::Body, look::KEEP_TEXT,
           look::button_text);
    if (s.clicked)
        action = Action{Action::Keep{}};
    return action;
}

Action Recorder::show(BarFrame& f) {
    Painter& p = f.painter;
    const Rect bar = bar_rect(f.area, state);
    // The bar's rectangle is stored for `hover_text` and `draw_menu`. `draw_idle` stores the same
    // rectangle again.
    f.bar = bar;
    // A menu counts as open only in Idle. One kept through Starting neither shows nor blocks hover
    // text.
    f.menu_open = state == RecState::Idle && menu.has_value();
    f.button_down = ImGui::IsAnyMouseDown();
    const float left = bar.min.x, cy = bar.center().y;

    // The common frame: shadow, panel, border.
    raised_panel(p, bar, look::panel);
    // The bar's rounded outline joins `f.solid`, the same list that tips and the menu panel add
    // to.
    cover_rounded(f.solid, bar, look::panel.radius);

    // The toast takes the pointer before anything beneath it is submitted.
    std::optional<Sensed> toast_hit;
    // The toast is sensed first, ahead of the drag handle and every control, even though it is
    // painted last on top of them.
    if (toast)
        toast_hit = sense(bar, id_of("err"), "Error");

    drag_handle(bar, menu.has_value(), f);

    Action action{Action::None{}};
    // All six states are handled: Idle and Starting share the chip row, and Recording and Stopping
    // share one bar.
    switch (state) {
        case RecState::Idle:
        case RecState::Starting:
            action = draw_idle(f);
            break;
        case RecState::Countdown:
            action = draw_countdown(f, bar);
            break;
        case RecState::Recording:
        case RecState::Stopping:
            action = draw_recording(f, bar);
            break;
        case RecState::ConfirmDiscard:
            action = draw_confirm_discard(f, bar);
            break;
    }

    // The menu is drawn after the idle controls, so a choice or a press outside it can replace the
    // action they set.
    if (state == RecState::Idle && menu)
        draw_menu(f, bar, action);

    if (toast) {
        p.rect_filled(bar, look::TOAST_FILL, look::panel.radius);
        p.rect_stroke(bar, look::panel.radius, hairline(look::TOAST_EDGE));
        // The toast covers the whole bar, and its text is clipped `toast_inset` inside the bar's
        // edge.
        p.push_clip(bar.expanded(-look::toast_inset));
        p.text({left + look::toast_text_x, cy}, Anchor::Left, *toast + "  (click to dismiss)",
               TextStyle::Body, theme::TEXT, look::button_text);
        p.pop_clip();
        // The click was found by the earlier `sense` on the bar, before the other items were
        // submitted.
        if (toast_hit && toast_hit->clicked)
            toast.reset();
    }
    return action;
}

// [SECTION] Drop-down menu

namespace {

// The rows' rectangle inside the menu panel's `inner` part, with `scroll`
// kept in the window's storage: the wheel scrolls over `panel`, and rows that
// do not fit get a scroll bar at the right whose thumb shows where the list
// stands and follows a drag along the bar.
Rect menu_scroll(Painter& p, const Rect& panel, const Rect& inner,
                 const std::vector<MenuItem>& items, float& scroll) {
    float content_h = 0;
    for (const MenuItem& item : items)
        content_h += row_height(item);
    const ImGuiID scroll_id = id_of("menu-scroll");
    ImGuiStorage* store = ImGui::GetStateStorage();
    // The scroll position persists in the window's storage under "menu-scroll". The out parameter
    // only passes it to the caller for this frame.
    scroll = store->GetFloat(scroll_id, 0);
    const ImGuiIO& io = ImGui::GetIO();
    // A positive wheel value (upward) lowers `scroll`, moving the list back toward its first rows.
    // This works only while the pointer is over the panel.
    if (panel.contains(io.MousePos) && io.MouseWheel != 0)
        scroll -= io.MouseWheel * menu_look::wheel_step;
    // When the rows fit, `max_scroll` is 0: no bar is drawn and the final clamp holds `scroll` at
    // 0.
    const float max_scroll = std::max(content_h - inner.height(), 0.0f);
    Rect rows_rect = inner;
    if (max_scroll > 0) {
        const Rect track{{inner.max.x - theme::scrollbar_width, inner.min.y}, inner.max};
        rows_rect.max.x = track.min.x - menu_look::scrollbar_gap;
        // The thumb's length is the visible share of the list, with a minimum. Worked: a 200-tall
        // view of 400 of rows gives a 100-tall thumb.
        const float thumb_h =
            std::max(inner.height() * inner.height() / content_h, menu_look::scrollbar_min_thumb);
        const Sensed bar_s = sense(track, id_of("menu-scrollbar"), "Scroll bar", false);
        // A held track centres the thumb under the pointer. The pointer at `thumb_h / 2` below the
        // track's top gives 0, and at `thumb_h / 2` above its bottom gives `max_scroll`. The
        // height check keeps the divisor positive.
        if (bar_s.held && track.height() > thumb_h)
            scroll = (io.MousePos.y - track.min.y - thumb_h / 2) / (track.height() - thumb_h) *
                     max_scroll;
        // Clamped before the thumb is placed, so the thumb never leaves the track.
        scroll = std::clamp(scroll, 0.0f, max_scroll);
        const float thumb_y = track.min.y + scroll / max_scroll * (track.height() - thumb_h);
        p.rect_filled(Rect{{track.min.x, thumb_y}, {track.max.x, thumb_y + thumb_h}},
                      bar_s.hovered || bar_s.held ? theme::MUTED : theme::LINE,
                      theme::scrollbar_width / 2);
    }
    scroll = std::clamp(scroll, 0.0f, max_scroll);
    store->SetFloat(scroll_id, scroll);
    return rows_rect;
}

// What the pointer did in a menu's rows: the entry clicked, and the window
// whose row it is over (the Windows menu outlines it).
struct MenuPick {
    std::optional<MenuAction> chosen;
    std::optional<std::uint32_t> hovered_window;
};

// Draws the rows of `items` that show in `inner`, scrolled by `scroll`,
// clipped to `rows_rect`.
MenuPick draw_menu_rows(Painter& p, const std::vector<MenuItem>& items, const Rect& inner,
                        const Rect& rows_rect, float scroll) {
    // ImGui's clip rectangle is narrowed as well as the painter's. ImGui's hover test honours it,
    // so the part of a row scrolled outside `rows_rect` cannot be hovered or clicked.
    ImGui::PushClipRect(rows_rect.min, rows_rect.max, true);
    p.push_clip(rows_rect);
    MenuPick pick;
    float y = inner.min.y - scroll;
    // The loop stops at the first click. Rows after it are not drawn that frame, since the menu
    // closes.
    for (size_t i = 0; i < items.size() && !pick.chosen; ++i) {
        const MenuItem& item = items[i];
        const float h = row_height(item);
        const Rect row{{rows_rect.min.x, y}, {rows_rect.max.x, y + h}};
        y += h;
        // Rows outside the view are skipped, but `y` has already advanced past them, so later rows
        // keep their places.
        if (row.max.y <= inner.min.y || row.min.y >= inner.max.y)
            continue;
        if (const auto* head = std::get_if<MenuItem::Header>(&item.what)) {
            kit::spaced_text(p, upper(head->text), theme::MUTED, row.min.x + menu_look::header_x,
                             row.min.y + menu_look::header_y, menu_look::header_text,
                             menu_look::header_spacing);
            continue;
        }
        const auto& e = std::get<MenuItem::Entry>(item.what);
        // An entry that does nothing ("No camera found") is a note, not a control.
        const bool inert = std::holds_alternative<MenuAction::Nothing>(e.action.what);
        // Row ids come from the row's index, so they stay put between frames only while the list
        // keeps its order.
        const Sensed s =
            inert ? Sensed{} : sense(row, id_of("menu-row", static_cast<int>(i)), e.label);
        if (s.hovered)
            p.rect_filled(row, menu_look::ROW_HOVER, menu_look::row_radius);
        const float label_y = row.min.y + menu_look::label_y;
        if (e.ticked)
            p.text({row.min.x + menu_look::tick_x, label_y}, Anchor::Left, "\u2713",
                   TextStyle::Body, theme::ACCENT, menu_look::label_text);
        p.push_clip(row);
        const float text_x = row.min.x + menu_look::label_x;
        p.text({text_x, e.hint.empty() ? row.center().y : label_y}, Anchor::Left, e.label,
               TextStyle::Body, menu_look::LABEL, menu_look::label_text);
        if (!e.hint.empty())
            p.text({text_x, row.min.y + menu_look::hint_y}, Anchor::Left, e.hint, TextStyle::Body,
                   theme::MUTED, menu_look::hint_text);
        p.pop_clip();
        // Only a Select-window entry under the pointer reports its window. Any other row leaves
        // `hovered_window` empty.
        if (const auto* w = std::get_if<MenuAction::SelectWindow>(&e.action.what); w && s.hovered)
            pick.hovered_window = w->id;
        if (s.clicked)
            pick.chosen = e.action;
    }
    p.pop_clip();
    ImGui::PopClipRect();

    return pick;
}

}  // namespace

void Recorder::draw_menu(BarFrame& f, const Rect& bar, Action& action) {
    Painter& p = f.painter;
    // Device and quality menus follow the lists and settings every frame.
    const prefs::Prefs& prefs = f.prefs.get();
    // Camera, microphone, system-audio and quality menus are rebuilt every frame. The window,
    // display and project menus keep the items built when they opened.
    switch (menu->kind) {
        case MenuKind::Camera:
            menu->items = camera_items(prefs);
            break;
        case MenuKind::Microphone:
            menu->items = mic_items(prefs);
            break;
        case MenuKind::SystemAudio:
            menu->items = sys_items(prefs);
            break;
        case MenuKind::Quality:
            menu->items = quality_items(prefs);
            break;
        default:
            break;
    }

    const ImVec2 size = menu_size(p, menu->items);
    // The panel starts at the anchor, is pulled left so its right edge stays `margin` inside the
    // bar, and is never left of the bar's left margin. That last bound wins for a menu wider than
    // the bar. Worked: bar 0–600, anchor 500, width 200, margin 8 → min(500, 392) = 392, then
    // max(392, 8) = 392.
    const float panel_left =
        std::max(std::min(bar.min.x + menu->anchor, bar.max.x - size.x - menu_look::margin),
                 bar.min.x + menu_look::margin);
    const float panel_bottom = bar.min.y - menu_look::margin;
    // The panel grows upward from `margin` above the bar.
    const Rect panel{{panel_left, panel_bottom - size.y}, {panel_left + size.x, panel_bottom}};

    raised_panel(p, panel, menu_look::panel);
    cover_rounded(f.solid, panel, menu_look::panel.radius);

    // The rows scroll inside the panel.
    const Rect inner = panel.expanded(-menu_look::inset);
    float scroll = 0;
    const Rect rows_rect = menu_scroll(p, panel, inner, menu->items, scroll);
    const auto [chosen, hovered_window] = draw_menu_rows(p, menu->items, inner, rows_rect, scroll);
    const ImGuiIO& io = ImGui::GetIO();

    // The kind is read before anything can call `close_menu`, since the Windows branch below still
    // needs it.
    const MenuKind kind = menu->kind;
    if (chosen) {
        close_menu();
        Action applied = apply(*chosen, f.prefs);
        // Every choice except opening a project counts as a settings save.
        if (!std::holds_alternative<MenuAction::OpenProject>(chosen->what))
            ++f.saves;
        // Anything other than an Open from `apply` becomes an empty Hover, which also clears a
        // window outline left from the Windows menu.
        action = std::holds_alternative<Action::Open>(applied.what) ? std::move(applied)
                                                                    : Action{Action::Hover{}};
    } else if (any_press() && !panel.contains(io.MousePos)) {
        // A press outside closes the menu before the press's own release can
        // reach a chip: that chip then finds its kind just closed and leaves
        // it closed.
        close_menu();
        action = Action{Action::Hover{}};
    } else if (kind == MenuKind::Windows) {
        action = Action{
            Action::Hover{hovered_window ? listed_window(*this, *hovered_window) : std::nullopt}};
    }
}

// [SECTION] Idle bar

namespace {

// The idle bar's row of controls: the bar's left edge, the row's top,
// bottom and vertical centre, and whether menus open (Idle, not Starting).
struct IdleRow {
    float left, top, bottom, cy;
    bool menus;
};

// The mode control from `x` (advanced past it). A mode chosen replaces the
// frame's action: an earlier control's action is dropped.
void draw_modes(Recorder& rec, BarFrame& f, const IdleRow& row, float& x, Action& action) {
    Painter& p = f.painter;
    const float left = row.left, row_top = row.top, row_bottom = row.bottom, row_cy = row.cy;
    auto save = [&](auto change) {
        f.prefs.update(change);
        ++f.saves;
    };
    struct ModeCell {
        Mode mode;
        std::string_view label;
        icons::Name icon;
    };
    static constexpr ModeCell cells[] = {{Mode::Display, "Display", "monitor"},
                                         {Mode::Window, "Window", "window"},
                                         {Mode::Area, "Area", "area"},
                                         {Mode::Camera, "Camera", "camera"}};
    std::optional<size_t> picked;
    float picked_left = 0;
    const float control_left = x;
    for (size_t i = 0; i < std::size(cells); ++i) {
        const ModeCell& c = cells[i];
        const float w = text_w(p, c.label, look::chip_text) + look::segment_pad;
        const Rect seg{{x, row_top}, {x + w, row_bottom}};
        const Sensed s = sense(seg, id_of("mode", static_cast<int>(i)), c.label);
        const bool current = rec.mode == c.mode;
        const float first = i == 0 ? look::chip_radius : 0.0f;
        const float last = i + 1 == std::size(cells) ? look::chip_radius : 0.0f;
        // Only the outer corners of the first and last cells are rounded, so the segments join
        // into one rounded control.
        const Corners radii{first, last, last, first};
        // The fill is inset by the line width so the outline drawn after the loop stays visible
        // over a filled cell.
        const Rect fill = seg.expanded(-theme::line_width);
        if (current)
            p.rect_filled(fill, theme::PRIMARY, radii);
        else if (s.hovered)
            p.rect_filled(fill, look::SEGMENT_HOVER, radii);
        const Color32 ink = current ? theme::WHITE : look::SOFT_TEXT;
        icons::paint(
            p, c.icon,
            icon_rect({x + look::chip_inset + look::chip_icon / 2, row_cy}, look::chip_icon), ink);
        p.text({x + look::chip_label_x, row_cy}, Anchor::Left, c.label, TextStyle::Body, ink,
               look::chip_text);
        if (i + 1 < std::size(cells))
            p.line({seg.max.x, row_top}, {seg.max.x, row_bottom}, hairline(theme::LINE));
        if (s.clicked) {
            picked = i;
            picked_left = x;
        }
        x += w;
    }
    p.rect_stroke(Rect{{control_left, row_top}, {x, row_bottom}}, look::chip_radius,
                  hairline(theme::LINE));
    if (picked) {
        rec.close_menu();
        rec.mode = cells[*picked].mode;
        save([&](prefs::Prefs& pr) { pr.mode = std::string(mode_word(rec.mode)); });
        action = Action{Action::None{}};  // an earlier control's action is dropped
        // The menu anchor is the clicked cell's offset from the bar's left edge, raised to at
        // least `anchor_min`.
        const float anchor = std::max(picked_left - left, look::anchor_min);
        switch (rec.mode) {
            case Mode::Camera:
                // Not when the listing found no camera: other modes would
                // then go on asking for one.
                if (!f.prefs.get().camera && !(rec.cameras_known && rec.cameras.empty()))
                    save([](prefs::Prefs& pr) { pr.camera = true; });
                break;
            case Mode::Area:
                action = Action{Action::PickArea{}};
                break;
            case Mode::Window:
                rec.open_menu(Menu{MenuKind::Windows, rec.window_items(), anchor});
                break;
            case Mode::Display:
                // The display menu opens only when the source list holds two or more displays.
                // With one, choosing Display just sets the mode.
                if (rec.sources && *rec.sources && (*rec.sources)->displays.size() >= 2)
                    rec.open_menu(Menu{MenuKind::Displays, rec.display_items(), anchor});
                break;
        }
    }
}

// The camera, microphone and (but in Camera mode) system-audio chips from
// `x` (advanced past them), together at most `room` wide; a click toggles
// the chip's menu. Each chip is as wide as its label where they all fit in
// `room` (the bar's width allows), else at most `input_chip_max`.
void draw_inputs(Recorder& rec, BarFrame& f, const IdleRow& row, float room, float& x) {
    Painter& p = f.painter;
    const float left = row.left, row_top = row.top, row_bottom = row.bottom, row_cy = row.cy;
    const prefs::Prefs& prefs = f.prefs.get();
    const bool menus = row.menus;
    enum class Chip { Camera, Mic, Sys };
    struct ChipSpec {
        Chip chip;
        std::string label;
        icons::Name icon;
        bool on, starting;
        float level;
    };
    std::vector<ChipSpec> chips;
    // A camera the listing did not find shows as none (its menu says so).
    const bool camera_on = prefs.camera && !rec.camera_missing(prefs);
    chips.push_back({Chip::Camera,
                     !camera_on                   ? "No camera"
                     : prefs.camera_label.empty() ? "Camera"
                                                  : prefs.camera_label,
                     "camera", camera_on, camera_on && f.live.camera_starting, 0});
    chips.push_back({Chip::Mic,
                     !prefs.microphone               ? "No microphone"
                     : prefs.microphone_name.empty() ? "Microphone"
                                                     : prefs.microphone_name,
                     "mic", prefs.microphone, prefs.microphone && f.live.mic_starting,
                     f.live.mic_level});
    if (rec.mode != Mode::Camera)
        chips.push_back({Chip::Sys, prefs.system_audio ? "System audio" : "No system audio",
                         "audio", prefs.system_audio, false, f.live.sys_level});
    // The width all chips want at their labels' full widths. Worked: labels 100, 80 and 90 wide,
    // with `chip_pad` 30 and `chip_gap` 6, want 12 + 340 = 352.
    float wanted = look::chip_gap * static_cast<float>(chips.size() - 1);
    for (const ChipSpec& c : chips)
        wanted += text_w(p, c.label, look::chip_text) + look::chip_pad;
    // If that fits `room`, labels are unlimited. Otherwise each label is cut to `input_chip_max -
    // chip_pad`, so no chip is wider than `input_chip_max`. A negative `room`, on a narrow bar,
    // takes this branch too.
    const float label_max = wanted <= room ? std::numeric_limits<float>::infinity()
                                           : look::input_chip_max - look::chip_pad;
    std::optional<std::pair<Chip, float>> chip_clicked;
    for (size_t i = 0; i < chips.size(); ++i) {
        const ChipSpec& c = chips[i];
        if (i > 0)
            x += look::chip_gap;
        // The label's room is its own width where the chip has it: taken
        // from the chip's width, a float round trip could cut a label that fits.
        const float label_room = std::min(text_w(p, c.label, look::chip_text), label_max);
        const float w = label_room + look::chip_pad;
        const Rect r{{x, row_top}, {x + w, row_bottom}};
        // The id comes from the label, so a chip whose device name changes gets a new id. A
        // starting chip shows no pointing hand.
        const Sensed s = sense(r, id_of("opt", c.label), c.label, !c.starting);
        p.rect_filled(r, theme::CONTROL, look::chip_radius);
        p.rect_stroke(r, look::chip_radius,
                      hairline(c.on        ? look::CHIP_ON_EDGE
                               : s.hovered ? theme::LINE
                                           : theme::LINE_FAINT));
        const Color32 ink = c.on        ? theme::WHITE
                            : s.hovered ? look::CHIP_OFF_HOVER_INK
                                        : look::CHIP_OFF_INK;
        if (c.starting) {
            spinner(p, r.center());
            if (f.repaint)
                f.repaint(spinner_repaint);
        } else if (c.chip == Chip::Camera && c.on && f.live.camera_texture) {
            const float half = look::thumb_size / 2;
            // The thumbnail takes the icon's place and sits further left than the label. The
            // label's room shrinks by the extra offset from `chip_label_x` to `thumb_label_x`.
            p.image(*f.live.camera_texture,
                    Rect{{x + look::chip_inset, row_cy - half},
                         {x + (look::chip_inset + look::thumb_size), row_cy + half}},
                    theme::WHITE, {0, 0}, {1, 1});
            p.text({x + look::thumb_label_x, row_cy}, Anchor::Left,
                   kit::fit_text(p, c.label, look::chip_text,
                                 label_room - (look::thumb_label_x - look::chip_label_x)),
                   TextStyle::Body, ink, look::chip_text);
        } else {
            icons::paint(
                p, c.icon,
                icon_rect({x + (look::chip_inset + look::chip_icon / 2), row_cy}, look::chip_icon),
                ink);
            p.text({x + look::chip_label_x, row_cy}, Anchor::Left,
                   kit::fit_text(p, c.label, look::chip_text, label_room), TextStyle::Body, ink,
                   look::chip_text);
        }
        // Meters show only on the microphone and system-audio chips, and only while they are on
        // and not starting.
        if (c.chip != Chip::Camera && c.on && !c.starting) {
            const Rect track{
                {x + look::chip_meter_inset,
                 row_bottom - (look::chip_meter_bottom + look::chip_meter_height)},
                {x + w - look::chip_meter_inset, row_bottom - look::chip_meter_bottom}};
            p.rect_filled(track, look::CHIP_METER_TRACK, look::chip_meter_radius);
            meter_fill(std::sqrt(std::max(c.level, 0.0f)), p, track);
        }
        // A click on a starting chip is ignored. The menu anchor is the chip's offset from the
        // bar's left edge.
        if (s.clicked && !c.starting)
            chip_clicked = std::pair{c.chip, menu_anchor(x - left)};
        x += w;
    }
    // Clicks are acted on only in Idle. In Starting the chips draw and sense but open no menus.
    if (chip_clicked && menus) {
        const auto [chip, anchor] = *chip_clicked;
        switch (chip) {
            case Chip::Camera:
                // Every click on the camera chip probes again. A click on the microphone chip
                // probes only until devices have been listed once.
                rec.cameras_listed = true;
                rec.probe_cameras();
                rec.toggle_menu(Menu{MenuKind::Camera, rec.camera_items(prefs), anchor});
                break;
            case Chip::Mic:
                if (!rec.devices_listed)
                    rec.probe_devices();
                rec.toggle_menu(Menu{MenuKind::Microphone, rec.mic_items(prefs), anchor});
                break;
            case Chip::Sys:
                rec.toggle_menu(Menu{MenuKind::SystemAudio, rec.sys_items(prefs), anchor});
                break;
        }
    }
}

// The quality, 9:16 (Area and Camera modes) and Projects chips from `x`
// (advanced past them).
void draw_outputs(Recorder& rec, BarFrame& f, const IdleRow& row, float& x) {
    Painter& p = f.painter;
    const float left = row.left, row_top = row.top, row_bottom = row.bottom, row_cy = row.cy;
    const prefs::Prefs& prefs = f.prefs.get();
    auto save = [&](auto change) {
        f.prefs.update(change);
        ++f.saves;
    };
    const bool menus = row.menus;
    {
        const std::string label = quality_text(rec, prefs);
        // Sized by `quality_width`, the same as in `draw_idle`'s room sum, so the space kept for
        // the outputs matches what is drawn.
        const float w = quality_width(p, label);
        const Rect r{{x, row_top}, {x + w, row_bottom}};
        const Sensed s = sense(r, id_of("quality"), label);
        resting_chip(p, r, s.hovered);
        const Color32 ink = s.hovered ? theme::WHITE : look::SOFT_TEXT;
        icons::paint(
            p, "chart",
            icon_rect({x + (look::chip_inset + look::chip_icon / 2), row_cy}, look::chip_icon),
            ink);
        p.text({x + look::chip_label_x, row_cy}, Anchor::Left, label, TextStyle::Body, ink,
               look::chip_text);
        icons::paint(p, "chev",
                     icon_rect({r.max.x - look::chevron_from_right, row_cy}, look::chevron), ink);
        hover_text(f, r, s, "Resolution & frame rate");
        if (s.clicked && menus)
            rec.toggle_menu(
                Menu{MenuKind::Quality, rec.quality_items(prefs), menu_anchor(x - left)});
        x += w;
    }
    if (vertical_shown(rec.mode)) {
        x += look::chip_gap;
        const bool on = f.prefs.get().vertical;
        const float w = vertical_width(p);
        const Rect r{{x, row_top}, {x + w, row_bottom}};
        const Sensed s = sense(r, id_of("vertical"), "9:16");
        if (on) {
            p.rect_filled(r, theme::PRIMARY, look::chip_radius);
            p.rect_stroke(r, look::chip_radius, hairline(look::ON_PRIMARY_EDGE));
        } else {
            resting_chip(p, r, s.hovered);
        }
        const Color32 ink = on || s.hovered ? theme::WHITE : look::SOFT_TEXT;
        const float half = look::portrait_height / 2;
        p.rect_stroke(Rect{{x + look::chip_inset, row_cy - half},
                           {x + (look::chip_inset + look::portrait_width), row_cy + half}},
                      look::portrait_radius, {look::portrait_stroke, ink});
        p.text({x + look::vertical_label_x, row_cy}, Anchor::Left, "9:16", TextStyle::Body, ink,
               look::chip_text);
        hover_text(f, r, s,
                   rec.mode == Mode::Camera ? "Record vertically (9:16), like a phone video"
                                            : "Keep the area 9:16 while you draw it");
        // The 9:16 toggle is saved even in Starting. In Area mode it also drops the chosen area,
        // so the next one is drawn at the new ratio.
        if (s.clicked) {
            save([](prefs::Prefs& pr) { pr.vertical = !pr.vertical; });
            if (rec.mode == Mode::Area)
                rec.area.reset();
        }
        x += w;
    }
    {
        x += look::chip_gap;
        const float w = projects_width(p);
        const Rect r{{x, row_top}, {x + w, row_bottom}};
        const Sensed s = sense(r, id_of("projects"), "Projects");
        resting_chip(p, r, s.hovered);
        const Color32 ink = s.hovered ? theme::WHITE : look::SOFT_TEXT;
        p.text({x + look::chip_inset, row_cy}, Anchor::Left, "Projects", TextStyle::Body, ink,
               look::chip_text);
        icons::paint(
            p, "folder",
            icon_rect({r.max.x - look::chip_inset - look::chip_icon / 2, row_cy}, look::chip_icon),
            ink);
        hover_text(f, r, s, "Open projects");
        // The project list is built once, when the menu opens, from the recordings folder and the
        // current time.
        if (s.clicked && menus)
            rec.toggle_menu(
                Menu{MenuKind::Projects,
                     project_items(f.prefs.recordings_dir(), rec.services().clock->unix_seconds()),
                     menu_anchor(x - left)});
        x += w;
    }
}

}  // namespace

Action Recorder::draw_idle(BarFrame& f) {
    Painter& p = f.painter;
    const Rect bar = bar_rect(f.area, RecState::Idle);
    f.bar = bar;
    const float left = bar.min.x, cy = bar.center().y;
    // The row's centre is the middle of its top and bottom: (cy − row_above + cy + row_below) / 2.
    // Menus open only when the state is Idle.
    const IdleRow row{left, cy - look::row_above, cy + look::row_below,
                      cy + (look::row_below - look::row_above) / 2, state == RecState::Idle};
    const prefs::Prefs& prefs = f.prefs.get();
    Action action{Action::None{}};

    // 1. Close button.
    if (close_button(f, left, cy))
        action = Action{Action::Quit{}};

    // 2-4. Capture: the mode control.
    separator(p, left + look::first_separator_x, cy);
    float x = left + look::first_section_x;
    section_heading(p, "Capture", x, cy);
    draw_modes(*this, f, row, x, action);

    // 5. Inputs: camera, microphone and (but in Camera mode) system audio,
    // in what the output section and Record leave (a section's gap each).
    separator(p, x + look::separator_after, cy);
    x += look::section_gap;
    section_heading(p, "Inputs", x, cy);
    float outputs =
        quality_width(p, quality_text(*this, prefs)) + look::chip_gap + projects_width(p);
    if (vertical_shown(mode))
        outputs += look::chip_gap + vertical_width(p);
    // What is left for the input chips: from `x` after the Inputs heading to the bar's right
    // margin, less Record, the output chips and the two section gaps between them.
    const float room = bar.max.x - look::end_margin - record_width(p) - look::section_gap -
                       outputs - look::section_gap - x;
    draw_inputs(*this, f, row, room, x);

    // 6. Output: quality, 9:16 (Area and Camera), Projects.
    separator(p, x + look::separator_after, cy);
    x += look::section_gap;
    section_heading(p, "Output", x, cy);
    draw_outputs(*this, f, row, x);

    // 7. Record.
    const bool busy = (prefs.camera && !camera_missing(prefs) && f.live.camera_starting) ||
                      (prefs.microphone && f.live.mic_starting);
    if (record_button(p, bar, cy, busy))
        action = Action{Action::Record{}};
    return action;
}

}  // namespace orvelle::recorder
