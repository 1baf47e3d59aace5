#include "orvelle_recorder/bar.hpp"

#include <fmt/format.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>
#include <string>

#include "orvelle_ui/context.hpp"
#include "orvelle_ui/icons.hpp"
#include "orvelle_ui/kit.hpp"
#include "orvelle_ui/theme.hpp"

namespace orvelle::recorder {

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
namespace kit = orvelle_ui::kit;
namespace icons = orvelle_ui::icons;

// #RRGGBB at opacity `a` of 255.
constexpr Color32 rgb(std::uint32_t hex, std::uint8_t a = 255) {
    return Color32::straight(static_cast<std::uint8_t>(hex >> 16),
                             static_cast<std::uint8_t>(hex >> 8), static_cast<std::uint8_t>(hex),
                             a);
}

constexpr Color32 black(std::uint8_t a) {
    return rgb(0x000000, a);
}
constexpr Color32 white(std::uint8_t a) {
    return rgb(0xFFFFFF, a);
}

constexpr Color32 red = rgb(0xFF5566);
constexpr Color32 red_hover = rgb(0xFF6B7A);
constexpr Color32 soft_text = rgb(0xB9C3D6);
constexpr float chip_text = 12.5f;

constexpr auto busy_repaint = 50ms;
constexpr auto spinner_repaint = 40ms;

// The id of `key` in the current id scope, and of (`key`, `index`).
ImGuiID id_of(std::string_view key) {
    return ImGui::GetID(key.data(), key.data() + key.size());
}
ImGuiID id_of(std::string_view key, std::string_view sub) {
    ImGui::PushID(key.data(), key.data() + key.size());
    const ImGuiID id = id_of(sub);
    ImGui::PopID();
    return id;
}
ImGuiID id_of(std::string_view key, int index) {
    ImGui::PushID(index);
    const ImGuiID id = id_of(key);
    ImGui::PopID();
    return id;
}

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
    kit::note(orvelle_ui::ProbeKind::Button, label, r, id);
    if (!ImGui::ItemAdd(bb, id))
        return out;
    out.clicked = ImGui::ButtonBehavior(bb, id, &out.hovered, &out.held);
    if (out.hovered && hand)
        orvelle_ui::request_cursor(orvelle_ui::Cursor::Hand);
    return out;
}

void hover_text(const Sensed& s, std::string_view text) {
    if (!s.hovered)
        return;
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

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

float bar_height(RecState s) {
    return s == RecState::Idle || s == RecState::Starting ? 76.0f : 60.0f;
}

Rect bar_rect(const Rect& area, RecState s) {
    return {{area.min.x, area.max.y - bar_height(s)}, area.max};
}

// A red button of the recording states, its right edge at `right`.
Sensed red_button(Painter& p, std::string_view label, float right, float cy, float pad,
                  float height, ImGuiID id) {
    const float w = text_w(p, label, 13) + pad;
    const Rect r{{right - w, cy - height / 2}, {right, cy + height / 2}};
    const Sensed s = sense(r, id, label);
    p.rect_filled(r, s.hovered ? red_hover : red, 9);
    p.text(r.center(), Anchor::Center, label, TextStyle::Body, theme::WHITE, 13);
    return s;
}

Rect last_rect(float right, float w, float cy, float h) {
    return {{right - w, cy - h / 2}, {right, cy + h / 2}};
}

void section_heading(Painter& p, std::string_view text, float x, float cy) {
    kit::spaced_text(p, upper(text), theme::MUTED, x + 2, cy - 25, 9.5f, 1.14f);
}

void separator(Painter& p, float x, float cy) {
    p.line({x, cy - 20}, {x, cy + 20}, {1, theme::LINE});
}

// The window drag of the handle "bar-drag": begun once the pointer moved
// while held, continued every frame it is held, ended at release.
void drag_handle(const Rect& bar, bool menu_open, const BarFrame& f) {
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
    const bool moving = store->GetBool(id, false);
    if (!f.move_window)
        return;
    if (held && !moving && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 2)) {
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
    if (std::holds_alternative<MenuItem::Header>(item.what))
        return 25;
    return std::get<MenuItem::Entry>(item.what).hint.empty() ? 34.0f : 52.0f;
}

std::optional<orvelle_capture::WindowInfo> listed_window(const Recorder& r, std::uint32_t id) {
    if (!r.sources || !*r.sources)
        return std::nullopt;
    for (const auto& w : (*r.sources)->windows) {
        if (w.id == id)
            return w;
    }
    return std::nullopt;
}

bool any_press() {
    for (int b = 0; b < ImGuiMouseButton_COUNT; ++b) {
        if (ImGui::IsMouseClicked(b))
            return true;
    }
    return false;
}

}  // namespace

void meter_fill(float level, Painter& p, const Rect& r) {
    const float v = std::isfinite(level) ? std::clamp(level, 0.0f, 1.0f) : 0.0f;
    const float end = r.min.x + v * r.width();
    struct Band {
        float from, to;
        Color32 color;
    };
    static constexpr Band bands[] = {
        {0.0f, 0.65f, rgb(0x3DDC97)}, {0.65f, 0.8f, rgb(0xF6C453)}, {0.8f, 1.0f, rgb(0xFF6B6B)}};
    for (const Band& b : bands) {
        const float x0 = r.min.x + b.from * r.width();
        const float x1 = std::min(r.min.x + b.to * r.width(), end);
        if (x1 > x0)
            p.rect_filled(Rect{{x0, r.min.y}, {x1, r.max.y}}, b.color, 0.0f);
    }
}

int countdown_digit(float elapsed) {
    if (!(elapsed >= 0))
        return 3;
    return std::max(static_cast<int>(std::ceil(3.0f - elapsed)), 1);
}

std::string timer_text(std::int64_t seconds) {
    const std::int64_t s = std::max<std::int64_t>(seconds, 0);
    return fmt::format("{}:{:02}", s / 60, s % 60);
}

ImVec2 menu_size(const Painter& p, std::span<const MenuItem> items) {
    float content_h = 0, content_w = 0;
    for (const MenuItem& item : items) {
        content_h += row_height(item);
        if (const auto* e = std::get_if<MenuItem::Entry>(&item.what)) {
            const float w = std::max(text_w(p, e->label, 13), text_w(p, e->hint, 11));
            content_w = std::max(content_w, w + 46);
        }
    }
    return {std::clamp(content_w + 12, 300.0f, 420.0f), std::min(content_h, 300.0f) + 12};
}

namespace {

// The close button at the bar's left end, which quits; whether it was clicked.
bool close_button(Painter& p, float left, float cy) {
    const Rect r{{left + 12, cy - 15}, {left + 42, cy + 15}};
    const Sensed s = sense(r, id_of("close"), "Close");
    if (s.hovered)
        p.rect_filled(r, rgb(0xFF5566, 38), 9.0f);
    p.rect_stroke(r, 9, {1, s.hovered ? red : theme::LINE});
    const ImVec2 c = r.center();
    const Stroke cross{2.2f, s.hovered ? rgb(0xFF9AA5) : soft_text};
    p.line({c.x - 5, c.y - 5}, {c.x + 5, c.y + 5}, cross);
    p.line({c.x - 5, c.y + 5}, {c.x + 5, c.y - 5}, cross);
    hover_text(s, "Quit Orvelle");
    return s.clicked;
}

// The Record button at the bar's right end, inert while `busy` (a device is
// starting); whether it was clicked to start.
bool record_button(Painter& p, const Rect& bar, float cy, bool busy) {
    const float w = text_w(p, "Record", 13.5f) + 55;
    const Rect r{{bar.max.x - 12 - w, cy - 23}, {bar.max.x - 12, cy + 23}};
    const Sensed s = sense(r, id_of("rec"), "Record", !busy);
    p.rect_filled(r, busy ? rgb(0x3B82C4, 128) : s.hovered ? theme::ACCENT : theme::PRIMARY, 10.0f);
    p.rect_stroke(r, 10, {1, white(46)});
    const Stroke arm{1, white(178)};
    const float l = r.min.x + 6, rt = r.max.x - 6, t = r.min.y + 8, b = r.max.y - 8;
    p.line({l, t}, {l + 7, t}, arm);
    p.line({l, t}, {l, t + 7}, arm);
    p.line({rt, t}, {rt - 7, t}, arm);
    p.line({rt, t}, {rt, t + 7}, arm);
    p.line({l, b}, {l + 7, b}, arm);
    p.line({l, b}, {l, b - 7}, arm);
    p.line({rt, b}, {rt - 7, b}, arm);
    p.line({rt, b}, {rt, b - 7}, arm);
    p.circle_filled({r.min.x + 23, cy}, 10, white(71));
    p.circle_filled({r.min.x + 23, cy}, 7, theme::WHITE);
    p.text({r.min.x + 39, cy}, Anchor::Left, "Record", TextStyle::Body, theme::WHITE, 13.5f);
    if (busy && s.hovered)
        orvelle_ui::request_cursor(orvelle_ui::Cursor::NotAllowed);
    return s.clicked && !busy;
}

}  // namespace

// Countdown: the digit and Cancel.
Action Recorder::draw_countdown(BarFrame& f, const Rect& bar) {
    Painter& p = f.painter;
    const float left = bar.min.x, right = bar.max.x, cy = bar.center().y;
    Action action{Action::None{}};
    const Instant t = now();
    float elapsed = 0;
    if (countdown_from) {
        elapsed =
            t < *countdown_from ? -1.0f : std::chrono::duration<float>(t - *countdown_from).count();
    }
    p.text({left + 60, cy}, Anchor::Center, std::to_string(countdown_digit(elapsed)),
           TextStyle::Body, theme::TEXT, 30);
    if (f.repaint)
        f.repaint(busy_repaint);
    if (red_button(p, "Cancel", right - 12, cy, 36, 40, id_of("stopbtn", "Cancel")).clicked)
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
    float x = left + 12;
    std::string text = "Saving\u2026";
    const bool recording = state == RecState::Recording;
    if (recording) {
        if (f.live.camera_texture) {
            p.image(*f.live.camera_texture, Rect{{x, cy - 17}, {x + 34, cy + 17}}, theme::WHITE,
                    {0, 0}, {1, 1});
            x += 48;
        }
        const double time = ImGui::GetTime();
        const float pulse = static_cast<float>(std::clamp(
            (std::cos(2 * std::numbers::pi * time / 1.2) * 0.5 + 0.5) * 0.65 + 0.35, 0.0, 1.0));
        p.rect_filled(Rect{{x, cy - 5.5f}, {x + 11, cy + 5.5f}}, red.faded(pulse), 3.0f);
        x += 25;
        std::int64_t secs = 0;
        if (recording_from && t >= *recording_from)
            secs = std::chrono::duration_cast<std::chrono::seconds>(t - *recording_from).count();
        text = timer_text(secs);
    }
    const Rect timer = p.text({x, cy}, Anchor::Left, text, TextStyle::Body, theme::TEXT, 18);
    if (recording) {
        if (stats) {
            const float levels[2] = {stats->mic_level.load(std::memory_order_relaxed),
                                     stats->system_level.load(std::memory_order_relaxed)};
            for (int i = 0; i < 2; ++i) {
                const float x0 = timer.max.x + 14 + 44.0f * static_cast<float>(i);
                const Rect track{{x0, cy - 2.5f}, {x0 + 34, cy + 2.5f}};
                p.rect_filled(track, white(36), 3.0f);
                meter_fill(std::sqrt(std::max(levels[i], 0.0f)), p, track);
            }
        }
        const float stop_w = text_w(p, "Stop", 13) + 36;
        if (red_button(p, "Stop", right - 12, cy, 36, 40, id_of("stop")).clicked)
            action = Action{Action::Stop{}};
        const Rect trash = last_rect(right - 12 - stop_w - 10, 40, cy, 40);
        const Sensed s = sense(trash, id_of("trash"), "Discard this recording");
        if (s.hovered)
            p.rect_filled(trash, rgb(0xFF5566, 41), 9.0f);
        p.rect_stroke(trash, 9, {1, s.hovered ? rgb(0xFF5566, 128) : theme::LINE});
        icons::paint(p, "trash", icon_rect(trash.center(), 18),
                     s.hovered ? rgb(0xFF9AA6) : rgb(0xB9C4D9));
        hover_text(s, "Discard this recording");
        if (s.clicked)
            action = Action{Action::AskDiscard{}};
    }
    if (f.repaint)
        f.repaint(busy_repaint);
    return action;
}

// The discard question and its two answers.
Action Recorder::draw_confirm_discard(BarFrame& f, const Rect& bar) {
    Painter& p = f.painter;
    const float left = bar.min.x, right = bar.max.x, cy = bar.center().y;
    Action action{Action::None{}};
    p.text({left + 14, cy}, Anchor::Left, "Discard this recording?", TextStyle::Body, theme::TEXT,
           13);
    const float drop_w = text_w(p, "Discard", 13) + 28;
    if (red_button(p, "Discard", right - 12, cy, 28, 38, id_of("drop")).clicked)
        action = Action{Action::Discard{}};
    const float keep_w = text_w(p, "Keep recording", 13) + 28;
    const Rect keep = last_rect(right - 12 - drop_w - 10, keep_w, cy, 38);
    const Sensed s = sense(keep, id_of("keep"), "Keep recording");
    p.rect_filled(keep, s.hovered ? theme::CONTROL_HOVER : theme::CONTROL, 9.0f);
    p.rect_stroke(keep, 9, {1, theme::LINE});
    p.text(keep.center(), Anchor::Center, "Keep recording", TextStyle::Body, rgb(0xE1E7F5), 13);
    if (s.clicked)
        action = Action{Action::Keep{}};
    return action;
}

Action Recorder::show(BarFrame& f) {
    Painter& p = f.painter;
    const Rect bar = bar_rect(f.area, state);
    const float left = bar.min.x, right = bar.max.x, cy = bar.center().y;

    // The common frame: shadow, panel, border.
    p.rect_filled(Rect{{left - 1, bar.min.y - 1 + 6}, {right + 1, bar.max.y + 1 + 6}}, black(36),
                  16.0f);
    p.rect_filled(bar, rgb(0x0B101A, 245), 14.0f);
    p.rect_stroke(bar, 14, {1, theme::LINE});

    // The toast takes the pointer before anything beneath it is submitted.
    std::optional<Sensed> toast_hit;
    if (toast)
        toast_hit = sense(bar, id_of("err"), "Error");

    drag_handle(bar, menu.has_value(), f);

    Action action{Action::None{}};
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

    if (state == RecState::Idle && menu)
        draw_menu(f, bar, action);

    if (toast) {
        p.rect_filled(bar, rgb(0x3A1117, 247), 14.0f);
        p.rect_stroke(bar, 14, {1, rgb(0x7B2230)});
        p.push_clip(bar.expanded(-10));
        p.text({left + 16, cy}, Anchor::Left, *toast + "  (click to dismiss)", TextStyle::Body,
               theme::TEXT, 13);
        p.pop_clip();
        if (toast_hit && toast_hit->clicked)
            toast.reset();
    }
    return action;
}

void Recorder::draw_menu(BarFrame& f, const Rect& bar, Action& action) {
    Painter& p = f.painter;
    // Device and quality menus follow the lists and settings every frame.
    const prefs::Prefs& prefs = f.prefs.get();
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
    const float panel_left =
        std::max(std::min(bar.min.x + menu->anchor, bar.max.x - size.x - 8), bar.min.x + 8);
    const float panel_bottom = bar.min.y - 8;
    const Rect panel{{panel_left, panel_bottom - size.y}, {panel_left + size.x, panel_bottom}};

    const Rect shadow = panel.expanded(2);
    p.rect_filled(Rect{{shadow.min.x, shadow.min.y + 8}, {shadow.max.x, shadow.max.y + 8}},
                  black(60), 13.0f);
    p.rect_filled(panel, rgb(0x0D131E, 250), 11.0f);
    p.rect_stroke(panel, 11, {1, theme::LINE});

    // The rows scroll inside the panel, inset by 6.
    const Rect inner = panel.expanded(-6);
    float content_h = 0;
    for (const MenuItem& item : menu->items)
        content_h += row_height(item);
    const ImGuiID scroll_id = id_of("menu-scroll");
    ImGuiStorage* store = ImGui::GetStateStorage();
    float scroll = store->GetFloat(scroll_id, 0);
    const ImGuiIO& io = ImGui::GetIO();
    if (panel.contains(io.MousePos) && io.MouseWheel != 0)
        scroll -= io.MouseWheel * 34;
    scroll = std::clamp(scroll, 0.0f, std::max(content_h - inner.height(), 0.0f));
    store->SetFloat(scroll_id, scroll);

    ImGui::PushClipRect(inner.min, inner.max, true);
    p.push_clip(inner);
    std::optional<MenuAction> chosen;
    std::optional<std::uint32_t> hovered_window;
    float y = inner.min.y - scroll;
    for (size_t i = 0; i < menu->items.size() && !chosen; ++i) {
        const MenuItem& item = menu->items[i];
        const float h = row_height(item);
        const Rect row{{inner.min.x, y}, {inner.max.x, y + h}};
        y += h;
        if (row.max.y <= inner.min.y || row.min.y >= inner.max.y)
            continue;
        if (const auto* head = std::get_if<MenuItem::Header>(&item.what)) {
            kit::spaced_text(p, upper(head->text), theme::MUTED, row.min.x + 10, row.min.y + 9, 10,
                             1.0f);
            continue;
        }
        const auto& e = std::get<MenuItem::Entry>(item.what);
        const Sensed s = sense(row, id_of("menu-row", static_cast<int>(i)), e.label);
        if (s.hovered)
            p.rect_filled(row, white(18), 7.0f);
        if (e.ticked)
            p.text({row.min.x + 10, row.min.y + 17}, Anchor::Left, "\u2713", TextStyle::Body,
                   theme::ACCENT, 13);
        p.push_clip(row);
        p.text({row.min.x + 26, e.hint.empty() ? row.center().y : row.min.y + 17}, Anchor::Left,
               e.label, TextStyle::Body, rgb(0xD5DCEC), 13);
        if (!e.hint.empty())
            p.text({row.min.x + 26, row.min.y + 36}, Anchor::Left, e.hint, TextStyle::Body,
                   theme::MUTED, 11);
        p.pop_clip();
        if (const auto* w = std::get_if<MenuAction::SelectWindow>(&e.action.what); w && s.hovered)
            hovered_window = w->id;
        if (s.clicked)
            chosen = e.action;
    }
    p.pop_clip();
    ImGui::PopClipRect();

    const MenuKind kind = menu->kind;
    if (chosen) {
        close_menu();
        Action applied = apply(*chosen, f.prefs);
        if (!std::holds_alternative<MenuAction::OpenProject>(chosen->what))
            ++f.saves;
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

Action Recorder::draw_idle(BarFrame& f) {
    Painter& p = f.painter;
    const Rect bar = bar_rect(f.area, RecState::Idle);
    const float left = bar.min.x, cy = bar.center().y;
    const float row_top = cy - 8, row_bottom = cy + 26, row_cy = cy + 9;
    const prefs::Prefs& prefs = f.prefs.get();
    const bool menus = state == RecState::Idle;
    Action action{Action::None{}};

    auto save = [&](auto change) {
        f.prefs.update(change);
        ++f.saves;
    };

    // 1. Close button.
    if (close_button(p, left, cy))
        action = Action{Action::Quit{}};

    // 2-4. Capture: the mode control.
    separator(p, left + 52.5f, cy);
    float x = left + 65;
    section_heading(p, "Capture", x, cy);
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
        const float w = text_w(p, c.label, chip_text) + 45;
        const Rect seg{{x, row_top}, {x + w, row_bottom}};
        const Sensed s = sense(seg, id_of("mode", static_cast<int>(i)), c.label);
        const bool current = mode == c.mode;
        const Corners radii{i == 0 ? 9.0f : 0.0f, i + 1 == std::size(cells) ? 9.0f : 0.0f,
                            i + 1 == std::size(cells) ? 9.0f : 0.0f, i == 0 ? 9.0f : 0.0f};
        if (current)
            p.rect_filled(seg.expanded(-1), theme::PRIMARY, radii);
        else if (s.hovered)
            p.rect_filled(seg.expanded(-1), white(13), radii);
        const Color32 ink = current ? theme::WHITE : soft_text;
        icons::paint(p, c.icon, icon_rect({x + 10 + 8.5f, row_cy}, 17), ink);
        p.text({x + 34, row_cy}, Anchor::Left, c.label, TextStyle::Body, ink, chip_text);
        if (i + 1 < std::size(cells))
            p.line({seg.max.x, row_top}, {seg.max.x, row_bottom}, {1, theme::LINE});
        if (s.clicked) {
            picked = i;
            picked_left = x;
        }
        x += w;
    }
    p.rect_stroke(Rect{{control_left, row_top}, {x, row_bottom}}, 9, {1, theme::LINE});
    if (picked) {
        close_menu();
        mode = cells[*picked].mode;
        save([&](prefs::Prefs& pr) { pr.mode = std::string(mode_word(mode)); });
        action = Action{Action::None{}};  // an earlier control's action is dropped
        const float anchor = std::max(picked_left - left, 8.0f);
        switch (mode) {
            case Mode::Camera:
                if (!f.prefs.get().camera)
                    save([](prefs::Prefs& pr) { pr.camera = true; });
                break;
            case Mode::Area:
                action = Action{Action::PickArea{}};
                break;
            case Mode::Window:
                open_menu(Menu{MenuKind::Windows, window_items(), anchor});
                break;
            case Mode::Display:
                if (sources && *sources && (*sources)->displays.size() >= 2)
                    open_menu(Menu{MenuKind::Displays, display_items(), anchor});
                break;
        }
    }

    // 5. Inputs: camera, microphone and (but in Camera mode) system audio.
    separator(p, x + 10.5f, cy);
    x += 23;
    section_heading(p, "Inputs", x, cy);
    enum class Chip { Camera, Mic, Sys };
    struct ChipSpec {
        Chip chip;
        std::string label;
        icons::Name icon;
        bool on, starting;
        float level;
    };
    std::vector<ChipSpec> chips;
    chips.push_back({Chip::Camera,
                     !prefs.camera                ? "No camera"
                     : prefs.camera_label.empty() ? "Camera"
                                                  : prefs.camera_label,
                     "camera", prefs.camera, prefs.camera && f.live.camera_starting, 0});
    chips.push_back({Chip::Mic,
                     !prefs.microphone               ? "No microphone"
                     : prefs.microphone_name.empty() ? "Microphone"
                                                     : prefs.microphone_name,
                     "mic", prefs.microphone, prefs.microphone && f.live.mic_starting,
                     f.live.mic_level});
    if (mode != Mode::Camera)
        chips.push_back({Chip::Sys, prefs.system_audio ? "System audio" : "No system audio",
                         "audio", prefs.system_audio, false, f.live.sys_level});
    std::optional<std::pair<Chip, float>> chip_clicked;
    for (size_t i = 0; i < chips.size(); ++i) {
        const ChipSpec& c = chips[i];
        if (i > 0)
            x += 6;
        const float w = std::min(text_w(p, c.label, chip_text) + 44, 108.0f);
        const Rect r{{x, row_top}, {x + w, row_bottom}};
        const Sensed s = sense(r, id_of("opt", c.label), c.label, !c.starting);
        p.rect_filled(r, theme::CONTROL, 9.0f);
        p.rect_stroke(r, 9,
                      {1, c.on        ? rgb(0x6AAEE8, 140)
                          : s.hovered ? theme::LINE
                                      : theme::LINE_FAINT});
        const Color32 ink = c.on ? theme::WHITE : s.hovered ? white(165) : rgb(0xB9C3D6, 165);
        if (c.starting) {
            const float t = static_cast<float>(ImGui::GetTime());
            const ImVec2 centre = r.center();
            for (int d = 0; d < 12; ++d) {
                const float angle = 8 * t + 2 * std::numbers::pi_v<float> * d / 12;
                p.circle_filled({centre.x + 7 * std::cos(angle), centre.y + 7 * std::sin(angle)},
                                1.2f, rgb(0x6AAEE8, static_cast<std::uint8_t>(200 * d / 12)));
            }
            if (f.repaint)
                f.repaint(spinner_repaint);
        } else if (c.chip == Chip::Camera && c.on && f.live.camera_texture) {
            p.image(*f.live.camera_texture, Rect{{x + 10, row_cy - 13}, {x + 36, row_cy + 13}},
                    theme::WHITE, {0, 0}, {1, 1});
            p.text({x + 43, row_cy}, Anchor::Left, kit::fit_text(p, c.label, chip_text, w - 53),
                   TextStyle::Body, ink, chip_text);
        } else {
            icons::paint(p, c.icon, icon_rect({x + 18.5f, row_cy}, 17), ink);
            p.text({x + 34, row_cy}, Anchor::Left, kit::fit_text(p, c.label, chip_text, w - 44),
                   TextStyle::Body, ink, chip_text);
        }
        if (c.chip != Chip::Camera && c.on && !c.starting) {
            const Rect track{{x + 8, row_bottom - 5}, {x + w - 8, row_bottom - 3}};
            p.rect_filled(track, white(26), 1.0f);
            meter_fill(std::sqrt(std::max(c.level, 0.0f)), p, track);
        }
        if (s.clicked && !c.starting)
            chip_clicked = std::pair{c.chip, std::clamp(x - left, 8.0f, 940.0f)};
        x += w;
    }
    if (chip_clicked && menus) {
        const auto [chip, anchor] = *chip_clicked;
        switch (chip) {
            case Chip::Camera:
                cameras_listed = true;
                probe_cameras();
                toggle_menu(Menu{MenuKind::Camera, camera_items(prefs), anchor});
                break;
            case Chip::Mic:
                if (!devices_listed)
                    probe_devices();
                toggle_menu(Menu{MenuKind::Microphone, mic_items(prefs), anchor});
                break;
            case Chip::Sys:
                toggle_menu(Menu{MenuKind::SystemAudio, sys_items(prefs), anchor});
                break;
        }
    }

    // 6. Output: quality, 9:16 (Area and Camera), Projects.
    separator(p, x + 10.5f, cy);
    x += 23;
    section_heading(p, "Output", x, cy);
    {
        const std::string label =
            fmt::format("{} \u00B7 {} fps", quality_label(prefs.max_long_side), prefs.fps);
        const float w = std::min(text_w(p, label, chip_text) + 62, 138.0f);
        const Rect r{{x, row_top}, {x + w, row_bottom}};
        const Sensed s = sense(r, id_of("quality"), label);
        p.rect_filled(r, theme::CONTROL, 9.0f);
        p.rect_stroke(r, 9, {1, s.hovered ? theme::LINE : theme::LINE_FAINT});
        const Color32 ink = s.hovered ? theme::WHITE : soft_text;
        icons::paint(p, "chart", icon_rect({x + 18.5f, row_cy}, 17), ink);
        p.text({x + 34, row_cy}, Anchor::Left, label, TextStyle::Body, ink, chip_text);
        icons::paint(p, "chev", icon_rect({r.max.x - 15.5f, row_cy}, 11), ink);
        hover_text(s, "Resolution & frame rate");
        if (s.clicked && menus)
            toggle_menu(
                Menu{MenuKind::Quality, quality_items(prefs), std::clamp(x - left, 8.0f, 940.0f)});
        x += w;
    }
    if (mode == Mode::Area || mode == Mode::Camera) {
        x += 6;
        const bool on = f.prefs.get().vertical;
        const float w = text_w(p, "9:16", chip_text) + 39;
        const Rect r{{x, row_top}, {x + w, row_bottom}};
        const Sensed s = sense(r, id_of("vertical"), "9:16");
        p.rect_filled(r, on ? theme::PRIMARY : theme::CONTROL, 9.0f);
        p.rect_stroke(r, 9, {1, on ? white(46) : s.hovered ? theme::LINE : theme::LINE_FAINT});
        const Color32 ink = on || s.hovered ? theme::WHITE : soft_text;
        p.rect_stroke(Rect{{x + 10, row_cy - 6.5f}, {x + 18, row_cy + 6.5f}}, 2, {1.6f, ink});
        p.text({x + 28, row_cy}, Anchor::Left, "9:16", TextStyle::Body, ink, chip_text);
        hover_text(s, mode == Mode::Camera ? "Record vertically (9:16), like a phone video"
                                           : "Keep the area 9:16 while you draw it");
        if (s.clicked) {
            save([](prefs::Prefs& pr) { pr.vertical = !pr.vertical; });
            if (mode == Mode::Area)
                area.reset();
        }
        x += w;
    }
    {
        x += 6;
        const float w = text_w(p, "Projects", chip_text) + 44;
        const Rect r{{x, row_top}, {x + w, row_bottom}};
        const Sensed s = sense(r, id_of("projects"), "Projects");
        p.rect_filled(r, theme::CONTROL, 9.0f);
        p.rect_stroke(r, 9, {1, s.hovered ? theme::LINE : theme::LINE_FAINT});
        const Color32 ink = s.hovered ? theme::WHITE : soft_text;
        p.text({x + 10, row_cy}, Anchor::Left, "Projects", TextStyle::Body, ink, chip_text);
        icons::paint(p, "folder", icon_rect({r.max.x - 10 - 8.5f, row_cy}, 17), ink);
        hover_text(s, "Open projects");
        if (s.clicked && menus)
            toggle_menu(
                Menu{MenuKind::Projects,
                     project_items(f.prefs.recordings_dir(), services_.clock->unix_seconds()),
                     std::clamp(x - left, 8.0f, 940.0f)});
        x += w;
    }

    // 7. Record.
    const bool busy =
        (prefs.camera && f.live.camera_starting) || (prefs.microphone && f.live.mic_starting);
    if (record_button(p, bar, cy, busy))
        action = Action{Action::Record{}};
    return action;
}

}  // namespace orvelle::recorder
