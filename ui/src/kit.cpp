// [SECTION] Layout adapter and sensing
// [SECTION] Buttons and rows
// [SECTION] Texts
// [SECTION] Choice controls

#include "orvelle_ui/kit.hpp"

#include <fmt/format.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cwctype>
#include <limits>

#include "orvelle_support/utf8.hpp"
#include "orvelle_ui/context.hpp"
#include "orvelle_ui/icons.hpp"
#include "orvelle_ui/probe.hpp"

namespace orvelle_ui::kit {

namespace utf8 = orvelle_support::utf8;
using theme::TextStyle;

// [SECTION] Layout adapter and sensing

namespace {

// The static fallback is one object shared by every call made outside a context, so state written
// into it persists between those calls.
KitLayout& layout() {
    static KitLayout none;  // outside a host or harness context: a plain column
    ContextSlots* s = context_slots();
    return s ? s->layout : none;
}

// Passing both ends hashes exactly the view's bytes against ImGui's current ID stack, so the key
// needs no terminating zero.
ImGuiID id_of(std::string_view key) {
    return ImGui::GetID(key.data(), key.data() + key.size());
}

// Registers `r` under `id`; with `clicks`, senses presses and shows the hand.
Response sense(const Rect& r, ImGuiID id, bool clicks, bool hand = true) {
    Response out{.rect = r, .id = id};
    const ImRect bb(r.min, r.max);
    // ItemAdd returns false for a clipped item; the response then has only its rect and id, with
    // hovered, held and clicked all false. Without clicks the item is registered under id 0 and is
    // never interactive.
    if (!ImGui::ItemAdd(bb, clicks ? id : 0))
        return out;
    if (clicks) {
        bool hovered = false, held = false;
        out.clicked = ImGui::ButtonBehavior(bb, id, &hovered, &held);
        out.hovered = hovered;
        out.held = held;
        if (hovered && hand)
            request_cursor(Cursor::Hand);
    } else {
        out.hovered = ImGui::IsItemHovered();
    }
    return out;
}

Color32 opaque(Color32 c) {
    return unpremultiplied(c);
}

}  // namespace

// Records a control for the context's probe, if there is one; otherwise nothing is kept.
void note(ProbeKind kind, std::string_view label, const Rect& r, ImGuiID id,
          std::string_view value) {
    if (ContextSlots* s = context_slots(); s && s->probe)
        s->probe->record(kind, label, r, id, value);
}

float available_width() {
    const KitLayout& l = layout();
    // In a row the width left is the span between the two edges, which allocate() narrows from the
    // left or from the right.
    if (l.horizontal)
        return std::max(0.0f, l.right - l.left);
    return std::max(0.0f, ImGui::GetContentRegionAvail().x);
}

void space(float n) {
    KitLayout& l = layout();
    // In a row the gap moves the edge items are being taken from; a right-to-left row grows
    // leftwards.
    if (l.horizontal) {
        if (l.right_to_left)
            l.right -= n;
        else
            l.left += n;
        return;
    }
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    w->DC.CursorPos.y += n;
    // Raising CursorMaxPos along with the cursor makes the window's measured content reach past
    // the gap, so trailing space counts for scrolling and auto-size.
    w->DC.CursorMaxPos.y = std::max(w->DC.CursorMaxPos.y, w->DC.CursorPos.y);
}

Rect allocate(ImVec2 size) {
    KitLayout& l = layout();
    const ImGuiStyle& style = ImGui::GetStyle();
    if (!l.horizontal) {
        // A justified column, set by Column, widens every item to at least the full available
        // width.
        if (l.justified)
            size.x = std::max(size.x, available_width());
        const ImVec2 pos = ImGui::GetCursorScreenPos();
        // ItemSize moves the window cursor below the item, adding ImGui's vertical item spacing.
        ImGui::ItemSize(size);
        return {pos, {pos.x + size.x, pos.y + size.y}};
    }
    // Items shorter than the row are centred vertically. Example: row_height 33 and an item 20
    // tall gives y = row_y + 6.5; taller items start at row_y.
    const float y = l.row_y + std::max(0.0f, (l.row_height - size.y) / 2);
    float x;
    if (l.right_to_left) {
        x = l.right - size.x;
        // A right-to-left row hands out space from its right edge and then moves that edge left
        // past the item and the horizontal spacing.
        l.right = x - style.ItemSpacing.x;
    } else {
        x = l.left;
        l.left += size.x + style.ItemSpacing.x;
    }
    // The tallest item is remembered so ~Row can reserve enough height even when items exceed
    // row_height.
    l.tallest = std::max(l.tallest, size.y);
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    // No ItemSize runs for row items, so the window's content width is extended here by hand.
    w->DC.CursorMaxPos.x = std::max(w->DC.CursorMaxPos.x, x + size.x);
    return {{x, y}, {x + size.x, y + size.y}};
}

Row::Row(float height, bool right_to_left) {
    KitLayout& l = layout();
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float width = available_width();
    // Replaces the whole layout state, starting from the current cursor and spanning the available
    // width; allocate() then places items until ~Row.
    l = KitLayout{.horizontal = true,
                  .right_to_left = right_to_left,
                  .row_y = pos.y,
                  .row_height = height,
                  .left = pos.x,
                  .right = pos.x + width,
                  .start_x = pos.x};
}

Row::~Row() {
    KitLayout& l = layout();
    // The row closes as one ImGui item from its start, as tall as the larger of row_height and its
    // tallest item. A left-to-right row is as wide as its items took, and a right-to-left row
    // counts as width 0.
    const float height = std::max(l.row_height, l.tallest);
    const float start_x = l.start_x, width = l.right_to_left ? 0 : l.left - start_x;
    ImGui::SetCursorScreenPos({start_x, l.row_y});
    // The layout returns to a plain column before ItemSize runs, which moves the cursor below the
    // row.
    l = KitLayout{};
    ImGui::ItemSize({std::max(0.0f, width), height});
}

Column::Column() {
    // While a Column lives, vertical allocations span at least the full available width.
    layout().justified = true;
}

Column::~Column() {
    layout().justified = false;
}

Response cell_response(const Rect& r, std::string_view key) {
    return sense(r, id_of(key), true);
}

Response cell_response(const Rect& r, ImGuiID id) {
    return sense(r, id, true);
}

// [SECTION] Buttons and rows

Response btn_line_w(Painter& p, std::string_view label, bool warning, float width) {
    // Two points above and two below frame the 33-point-tall button.
    space(2);
    const Rect r = allocate({width, 33});
    const Response res = sense(r, id_of(label), true);
    note(ProbeKind::Button, label, r, res.id);
    p.rect_filled(r, res.hovered ? theme::CONTROL_HOVER : theme::CONTROL, theme::control_radius);
    if (res.hovered) {
        p.rect_stroke(r, theme::control_radius, {1, theme::LINE});
    } else {
        // When not hovered, the border is four dashed lines inset half a point, so a one-point
        // stroke sits on pixel centres. They run around the rectangle in one direction, so the
        // dash pattern follows the perimeter.
        const Stroke s{1, theme::LINE};
        const float h = 0.5f;
        p.dashed_line({r.min.x, r.min.y + h}, {r.max.x, r.min.y + h}, s, 4, 3);
        p.dashed_line({r.max.x - h, r.min.y}, {r.max.x - h, r.max.y}, s, 4, 3);
        p.dashed_line({r.max.x, r.max.y - h}, {r.min.x, r.max.y - h}, s, 4, 3);
        p.dashed_line({r.min.x + h, r.max.y}, {r.min.x + h, r.min.y}, s, 4, 3);
    }
    p.text(r.center(), Anchor::Center, label, TextStyle::Button,
           warning ? theme::WARN_TEXT : theme::OUTLINE_TEXT, 13);
    space(2);
    return res;
}

Response primary(Painter& p, icons::Name icon, std::string_view label) {
    const float label_w = p.text_size(label, TextStyle::Button, 0, 13).x;
    // The width is the label plus 15 of padding on each side, plus 25 when an icon leads; with an
    // icon, the 18-point icon starts at 15 and the label at 40.
    const Rect r = allocate({label_w + 30 + (icon ? 25.0f : 0.0f), 34});
    const Response res = sense(r, id_of(label), true);
    note(ProbeKind::Button, label, r, res.id);
    p.rect_filled(r, res.hovered ? theme::ACCENT : theme::PRIMARY, theme::control_radius);
    p.rect_stroke(r, theme::control_radius, {1, theme::PRIMARY_EDGE});
    const float cy = r.center().y;
    float x = r.min.x + 15;
    if (icon) {
        icons::paint(p, icon, {{x, cy - 9}, {x + 18, cy + 9}}, theme::WHITE);
        x = r.min.x + 40;
    }
    p.text({x, cy}, Anchor::Left, label, TextStyle::Button, theme::WHITE, 13);
    return res;
}

Response pill(Painter& p, icons::Name icon, std::string_view label, bool active, bool compact,
              bool chevron, std::optional<Color32> text_color) {
    // A compact pill uses 12-point text and 9 of padding; the normal one uses 13 and 11.
    const float s = compact ? 12 : 13, pad = compact ? 9 : 11;
    const float label_w = p.text_size(label, TextStyle::Button, 0, s).x;
    const float width = 2 * pad + label_w + (icon ? 24.0f : 0.0f) + (chevron ? 19.0f : 0.0f);
    // Example: compact gives max(26, 10 + 15 + 2) = 27; normal gives max(33, 14 + 16.25 + 2) = 33.
    const float height =
        std::max(compact ? 26.0f : 33.0f, (compact ? 10.0f : 14.0f) + 1.25f * s + 2);
    const Rect r = allocate({width, height});
    // An icon-only pill takes its ID and probe label from the icon name, so such pills differ from
    // one another.
    const std::string_view key = label.empty() && icon ? icon.text() : label;
    const Response res = sense(r, id_of(key), true);
    note(ProbeKind::Button, key, r, res.id);
    p.rect_filled(r,
                  active        ? theme::PRIMARY_SOFT
                  : res.hovered ? theme::CONTROL_HOVER
                                : theme::CONTROL,
                  theme::control_radius);
    p.rect_stroke(r, theme::control_radius,
                  {1, active        ? theme::PRIMARY
                      : res.hovered ? theme::LINE
                                    : theme::LINE_FAINT});
    const Color32 c = text_color.value_or(theme::PILL_TEXT);
    const float cy = r.center().y;
    float x = r.min.x + pad;
    if (icon) {
        icons::paint(p, icon, {{x, cy - 9}, {x + 18, cy + 9}}, c);
        x += 24;
    }
    p.text({x, cy}, Anchor::Left, label, TextStyle::Button, c, s);
    if (chevron) {
        // The 13-point chevron is centred 6.5 inside the right padding, in the 19 points added to
        // the width for it.
        const float cx = r.max.x - pad - 6.5f;
        icons::paint(p, "chev", {{cx - 6.5f, cy - 6.5f}, {cx + 6.5f, cy + 6.5f}}, c);
    }
    return res;
}

Response icon_btn_sized(Painter& p, icons::Name icon, std::string_view tooltip, bool enabled,
                        float size, float icon_size) {
    const Rect r = allocate({size, size});
    const std::string_view name = icon.text();
    // The icon name scopes the ID, so buttons that share a tooltip, or have none, still get
    // distinct IDs.
    ImGui::PushID(name.data(), name.data() + name.size());
    // A disabled button still senses presses and returns them; `enabled` only turns off the hand
    // cursor and the highlight.
    const Response res = sense(r, id_of(tooltip), true, enabled);
    ImGui::PopID();
    note(ProbeKind::Button, tooltip.empty() ? name : tooltip, r, res.id);
    const bool lit = enabled && res.hovered;
    if (lit)
        p.rect_filled(r, theme::CONTROL_HOVER, theme::control_radius);
    const ImVec2 c = r.center();
    const float h = icon_size / 2;
    icons::paint(p, icon, {{c.x - h, c.y - h}, {c.x + h, c.y + h}},
                 lit       ? theme::WHITE
                 : enabled ? theme::ICON
                           : theme::ICON_DISABLED);
    if (res.hovered && !tooltip.empty()) {
        ImGui::BeginTooltip();
        ImGui::TextUnformatted(tooltip.data(), tooltip.data() + tooltip.size());
        ImGui::EndTooltip();
    }
    return res;
}

bool toggle_row(Painter& p, std::string_view title, std::optional<std::string_view> hint_text,
                bool& value) {
    space(6);
    const float w = available_width();
    // 48 points stay clear on the right for the 36-point track and a gap; wrapping never goes
    // below 1.
    const float wrap = std::max(1.0f, w - 48);
    const float title_h = p.text_size(title, TextStyle::Body, wrap, 13).y;
    const float hint_h = hint_text ? p.text_size(*hint_text, TextStyle::Small, wrap, 12).y : 0;
    const float height = std::max(20.0f, title_h + (hint_text ? 2 + hint_h : 0));
    const Rect r = allocate({w, height});
    const Response res = sense(r, id_of(title), true);
    note(ProbeKind::Toggle, title, r, res.id, value ? "on" : "off");
    p.text_wrapped(r.min, wrap, title, TextStyle::Body, theme::TEXT, 13);
    if (hint_text)
        p.text_wrapped({r.min.x, r.min.y + title_h + 2}, wrap, *hint_text, TextStyle::Small,
                       theme::MUTED, 12);
    const float cy = r.center().y;
    const Rect track{{r.max.x - 36, cy - 10}, {r.max.x, cy + 10}};
    p.rect_filled(track, value ? theme::PRIMARY : theme::LINE, 6);
    // The 14-point knob sits 3 points from the track's left end when off and, at 19, 3 from its
    // right end when on.
    const float kx = track.min.x + (value ? 19.0f : 3.0f);
    p.rect_filled({{kx, track.min.y + 3}, {kx + 14, track.min.y + 17}}, theme::WHITE, 4);
    space(6);
    // The flip happens after drawing, so this frame still shows the old state; the return value
    // tells the caller it changed.
    if (res.clicked)
        value = !value;
    return res.clicked;
}

bool color_row(Painter& p, std::string_view label, std::string& color_text) {
    space(6);
    bool changed = false;
    {
        // The inner scope ends the Row before the trailing space(6), so the gap goes below the row
        // and does not move a row edge.
        Row row(theme::interact_size.y);
        const float label_w = p.text_size(label, TextStyle::Body, 0, 13).x;
        const Rect lr = allocate({label_w, 16});
        p.text({lr.min.x, lr.center().y}, Anchor::Left, label, TextStyle::Body, theme::TEXT, 13);
        KitLayout& l = layout();
        // The 44 by 30 swatch is taken from the row's right edge by moving l.right directly,
        // vertically centred in the row.
        const float bx = l.right - 44, by = l.row_y + (l.row_height - 30) / 2;
        l.right = bx - ImGui::GetStyle().ItemSpacing.x;
        const Color32 c = opaque(theme::parse_hex(color_text));
        float rgb[3] = {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f};
        // Scoping by label keeps the swatch and popup IDs apart between colour rows.
        ImGui::PushID(label.data(), label.data() + label.size());
        ImGui::SetCursorScreenPos({bx, by});
        if (ImGui::ColorButton("##swatch", {rgb[0], rgb[1], rgb[2], 1},
                               ImGuiColorEditFlags_NoAlpha | ImGuiColorEditFlags_NoTooltip,
                               {44, 30}))
            ImGui::OpenPopup("##picker");
        if (ImGui::IsItemHovered())
            request_cursor(Cursor::Hand);
        note(ProbeKind::Color, label, {{bx, by}, {bx + 44, by + 30}}, ImGui::GetItemID(),
             color_text);
        if (ImGui::BeginPopup("##picker")) {
            if (ImGui::ColorPicker3("##pick", rgb, ImGuiColorEditFlags_NoAlpha)) {
                auto byte = [](float v) {
                    // Each channel is clamped and rounded to a byte. Example: (1, 0.5, 0) gives
                    // 255, 128 and 0, written as "#ff8000".
                    return static_cast<unsigned>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255));
                };
                color_text =
                    fmt::format("#{:02x}{:02x}{:02x}", byte(rgb[0]), byte(rgb[1]), byte(rgb[2]));
                changed = true;
            }
            ImGui::EndPopup();
        }
        ImGui::PopID();
    }
    space(6);
    return changed;
}

void field_label(Painter& p, std::string_view label, std::optional<std::string_view> value) {
    const Rect r = allocate({available_width(), 16});
    sense(r, 0, false);
    note(ProbeKind::Label, label, r, 0, value.value_or(""));
    const float cy = r.center().y;
    p.text({r.min.x, cy}, Anchor::Left, label, TextStyle::Body, theme::LABEL, 13);
    if (value)
        p.text({r.max.x, cy}, Anchor::Right, *value, TextStyle::Body, theme::ACCENT, 13);
}

// [SECTION] Texts

namespace {

std::string upper(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const utf8::Decoded d = utf8::decode_one(text.substr(at));
        // Upper-casing goes through the C library one scalar at a time, so the result follows the
        // current locale.
        const auto up = static_cast<char32_t>(std::towupper(static_cast<wint_t>(d.scalar)));
        utf8::append(out, up);
        at += d.length;
    }
    return out;
}

}  // namespace

void h3(Painter& p, std::string_view text, bool first) {
    // A heading gets 18 points above it unless it comes first in its group, which gets 2.
    space(first ? 2 : 18);
    const Rect r = allocate({available_width(), 13});
    sense(r, 0, false);
    note(ProbeKind::Heading, text, r, 0);
    spaced_text(p, upper(text), theme::MUTED, r.min.x, r.min.y, 10.5f, 1.26f);
    // ItemSize already adds ImGui's vertical item spacing after the heading, so subtracting it
    // leaves a gap of exactly 10.
    space(10 - ImGui::GetStyle().ItemSpacing.y);
}

namespace {

void wrapped_label(Painter& p, std::string_view text, float size, Color32 color) {
    const float w = std::max(1.0f, available_width());
    const ImVec2 s = p.text_size(text, TextStyle::Small, w, size);
    // The allocation takes the measured size of the wrapped text, not the full width, while
    // wrapping still uses the full width.
    const Rect r = allocate({s.x, s.y});
    p.text_wrapped(r.min, w, text, TextStyle::Small, color, size);
}

}  // namespace

void hint(Painter& p, std::string_view text) {
    space(2);
    wrapped_label(p, text, 12, theme::MUTED);
    space(2);
}

void muted(Painter& p, std::string_view text) {
    wrapped_label(p, text, 13, theme::MUTED);
}

float spaced_text(Painter& p, std::string_view text, Color32 color, float x, float y, float size,
                  float spacing) {
    // Each code point is measured and drawn on its own, with `spacing` added after every one, the
    // last included. Example: widths 7 and 8 with spacing 1 return 17.
    float advance = 0;
    for (size_t at = 0; at < text.size();) {
        // At least one byte is always consumed, so an undecodable byte cannot stall the loop.
        const size_t n = std::max<size_t>(1, utf8::decode_one(text.substr(at)).length);
        const std::string_view ch = text.substr(at, n);
        const float w = p.text_size(ch, TextStyle::Body, 0, size).x;
        p.text({x + advance, y}, Anchor::TopLeft, ch, TextStyle::Body, color, size);
        advance += w + spacing;
        at += n;
    }
    return advance;
}

std::string fit_text(const Painter& p, std::string_view text, float size, float max_width) {
    auto width = [&](std::string_view t) { return p.text_size(t, TextStyle::Body, 0, size).x; };
    // Text that already fits is returned unchanged, without an ellipsis.
    if (width(text) <= max_width)
        return std::string(text);
    constexpr std::string_view ellipsis = "\xE2\x80\xA6";  // U+2026
    // Where each code point starts, so the stem only ever loses whole ones.
    std::vector<size_t> starts;
    for (size_t at = 0; at < text.size();) {
        starts.push_back(at);
        at += std::max<size_t>(1, utf8::decode_one(text.substr(at)).length);
    }
    std::string candidate;
    size_t keep = starts.size();
    // Drops whole code points from the end until stem plus ellipsis fits. If nothing fits, keep
    // reaches 0 and the result is the ellipsis alone.
    while (keep > 0) {
        --keep;
        const std::string_view stem = text.substr(0, starts[keep]);
        candidate.assign(stem);
        candidate.append(ellipsis);
        if (width(candidate) <= max_width)
            break;
    }
    // The guard covers empty text, where starts is empty and the stem is empty.
    std::string_view stem = text.substr(0, keep < starts.size() ? starts[keep] : 0);
    // Trailing blanks go, whole code points at a time.
    while (!stem.empty()) {
        size_t last = 0;
        for (size_t at = 0; at < stem.size();) {
            last = at;
            at += std::max<size_t>(1, utf8::decode_one(stem.substr(at)).length);
        }
        const utf8::Decoded d = utf8::decode_one(stem.substr(last));
        if (!(d.valid && utf8::is_white_space(d.scalar)))
            break;
        stem = stem.substr(0, last);
    }
    // Example: if "Hello world" is too wide but "Hello w…" fits, that is returned; if "Hello …"
    // were the longest fit, the trailing space is dropped, giving "Hello…".
    return std::string(stem) + std::string(ellipsis);
}

// [SECTION] Choice controls

std::vector<std::vector<size_t>> wrap_cells(std::span<const Cell> cells, float width) {
    // Rows start with one empty row, so no cells still gives one empty row. A cell wider than
    // `width` still gets a row of its own, because a row is only closed once it holds something.
    // Example: widths 40, 50 and 30 in 100 give rows [0, 1] and [2].
    std::vector<std::vector<size_t>> rows(1);
    float row_w = 0;
    for (size_t i = 0; i < cells.size(); ++i) {
        if (!rows.back().empty() && row_w + cells[i].width > width) {
            rows.emplace_back();
            row_w = 0;
        }
        rows.back().push_back(i);
        row_w += cells[i].width;
    }
    return rows;
}

std::optional<size_t> segmented_index(Painter& p, std::optional<std::string_view> label,
                                      std::span<const std::string_view> labels,
                                      std::optional<size_t> selected) {
    if (label) {
        space(6);
        const Rect lr = allocate({available_width(), 16});
        sense(lr, 0, false);
        p.text({lr.min.x, lr.center().y}, Anchor::Left, *label, TextStyle::Body, theme::LABEL, 13);
        space(1);
    }
    const float w = available_width();
    std::vector<Cell> cells;
    cells.reserve(labels.size());
    for (std::string_view l : labels)
        cells.push_back({l, p.text_size(l, TextStyle::Body, 0, 13).x + 25});
    const auto rows = wrap_cells(cells, w);
    float widest = 0;
    for (const auto& row : rows) {
        float rw = 0;
        for (size_t i : row)
            rw += cells[i].width;
        widest = std::max(widest, rw);
    }
    // The frame is 29 points per wrapped row and as wide as the widest row, but never wider than
    // the width available.
    const Rect box = allocate({std::min(w, widest), 29.0f * static_cast<float>(rows.size())});
    sense(box, 0, false);
    std::optional<size_t> clicked;
    const std::string_view key = label.value_or("");
    ImGui::PushID("seg");
    // IDs are scoped under "seg" and then the label, and each cell by its index, so two segmented
    // controls with different labels do not collide.
    ImGui::PushID(key.data(), key.data() + key.size());
    for (size_t r = 0; r < rows.size(); ++r) {
        float x = box.min.x;
        const float y0 = box.min.y + 29.0f * static_cast<float>(r);
        for (size_t k = 0; k < rows[r].size(); ++k) {
            const size_t i = rows[r][k];
            const Rect cell{{x, y0}, {x + cells[i].width, y0 + 29}};
            x += cells[i].width;
            ImGui::PushID(static_cast<int>(i));
            const Response res = cell_response(cell, ImGui::GetID("cell"));
            ImGui::PopID();
            note(ProbeKind::Segment, cells[i].label, cell, res.id, selected == i ? "selected" : "");
            const bool first_row = r == 0, last_row = r + 1 == rows.size();
            const bool first = k == 0, last = k + 1 == rows[r].size();
            // Only cells at the outer corners of the whole control get a rounded corner, so the
            // fills follow the frame drawn around the box afterwards.
            const Corners radii{first_row && first ? 7.0f : 0, first_row && last ? 7.0f : 0,
                                last_row && last ? 7.0f : 0, last_row && first ? 7.0f : 0};
            const bool is_selected = selected == i;
            // The fill is inset by one point, so the one-point frame and dividers stay visible
            // over it.
            const Rect fill = cell.expanded(-1);
            if (is_selected)
                p.rect_filled(fill, theme::PRIMARY, radii);
            else if (res.hovered)
                p.rect_filled(fill, theme::CONTROL, radii);
            p.text({cell.center().x - 0.5f, cell.center().y}, Anchor::Center, cells[i].label,
                   TextStyle::Body, is_selected ? theme::WHITE : theme::LABEL, 13);
            if (!last)
                p.line({cell.max.x - 0.5f, cell.min.y + 1}, {cell.max.x - 0.5f, cell.max.y - 1},
                       {1, theme::LINE});
            // Only a click on a cell other than the selected one is reported.
            if (res.clicked && !is_selected)
                clicked = i;
        }
    }
    ImGui::PopID();
    ImGui::PopID();
    p.rect_stroke(box, 8, {1, theme::LINE});
    space(6);
    return clicked;
}

std::optional<double> slider_value(float pointer_x, float x0, float x1, double min, double max,
                                   double step) {
    // The knob is 14 wide, so its centre moves from x0 + 7 to x1 - 7; a rail 14 wide or narrower,
    // or a non-number, leaves nothing to choose.
    const double length = static_cast<double>(x1) - x0 - 14;
    if (!(length > 0) || !std::isfinite(pointer_x))
        return std::nullopt;  // no room for the knob: nothing to choose
    const double u = std::clamp((static_cast<double>(pointer_x) - x0 - 7) / length, 0.0, 1.0);
    double v = min + (max - min) * u;
    // Example: x0 100 and x1 214 give length 100; a pointer at 157 gives u 0.5, which maps 0 to 10
    // onto 5, and step 2 rounds 2.5 up to 3 steps, so the value is 6. The result is then clamped
    // into range.
    if (step > 0)
        v = step * std::round(v / step);
    return std::clamp(v, min, max);
}

bool slider(Painter& p, std::string_view label, double& value, double min, double max, double step,
            const Formatter& format) {
    space(6);
    // Without a formatter, the label row shows no value.
    const std::string shown = format ? format(value) : std::string();
    field_label(p, label, shown);
    space(1);
    const Rect rail = allocate({available_width(), 18});
    ImGui::PushID("slider");
    const Response res = sense(rail, id_of(label), true);
    ImGui::PopID();
    note(ProbeKind::Slider, label, rail, res.id, shown);
    bool changed = false;
    // Holding keeps updating the value while the pointer is dragged; ImGui's position for an
    // absent pointer is skipped.
    if ((res.clicked || res.held) && ImGui::IsMousePosValid()) {
        const auto v =
            slider_value(ImGui::GetIO().MousePos.x, rail.min.x, rail.max.x, min, max, step);
        // A result equal to the current value, within epsilon, is not reported as a change.
        if (v && std::fabs(*v - value) > std::numeric_limits<double>::epsilon()) {
            value = *v;
            changed = true;
        }
    }
    const float cy = rail.center().y;
    p.rect_filled({{rail.min.x, cy - 2}, {rail.max.x, cy + 2}}, theme::LINE, 2);
    const float length = std::max(0.0f, rail.width() - 14);
    // This is the inverse of slider_value, giving the value's share of the range; an empty or
    // inverted range puts the knob at the left.
    const double f = min < max ? std::clamp((value - min) / (max - min), 0.0, 1.0) : 0.0;
    const float kx = rail.min.x + 7 + length * static_cast<float>(f);
    auto square = [&](float side, float radius, Color32 c) {
        p.rect_filled({{kx - side / 2, cy - side / 2}, {kx + side / 2, cy + side / 2}}, c, radius);
    };
    // Three nested squares draw a ring whose centre lights up while hovered or held.
    square(16, 5, theme::ACCENT);
    square(14, 4, theme::BG_DEEP);
    square(10, 3, res.hovered || res.held ? theme::WHITE : theme::ACCENT);
    space(6);
    return changed;
}

std::optional<size_t> grid(Painter& p, std::string_view salt, int columns, int tiles, float gap,
                           float tile_height, const TilePainter& paint_tile) {
    columns = std::max(columns, 1);
    tiles = std::max(tiles, 0);
    const float w = available_width();
    // Rows are rounded up. Example: 7 tiles in 3 columns give 3 rows and a height of 3 tile
    // heights plus 2 gaps; 0 tiles give height 0.
    const int rows = (tiles + columns - 1) / columns;
    const float height =
        static_cast<float>(rows) * tile_height + static_cast<float>(std::max(rows, 1) - 1) * gap;
    const Rect box = allocate({w, height});
    sense(box, 0, false);
    // The columns share the width left after the gaps between them equally.
    const float tile_w = (w - gap * static_cast<float>(columns - 1)) / static_cast<float>(columns);
    std::optional<size_t> clicked;
    ImGui::PushID(salt.data(), salt.data() + salt.size());
    for (int i = 0; i < tiles; ++i) {
        const float x = box.min.x + static_cast<float>(i % columns) * (tile_w + gap);
        const float y = box.min.y + static_cast<float>(i / columns) * (tile_height + gap);
        const Rect tile{{x, y}, {x + tile_w, y + tile_height}};
        ImGui::PushID(i);
        const Response res = cell_response(tile, ImGui::GetID("tile"));
        ImGui::PopID();
        note(ProbeKind::Tile, salt, tile, res.id, std::to_string(i));
        p.rect_filled(tile, res.hovered ? theme::CONTROL_HOVER : theme::CONTROL, 8);
        p.rect_stroke(tile, 8, {1, res.hovered ? theme::ACCENT : theme::LINE});
        // The caller's painter runs after the tile's background and border, so its drawing lies on
        // top.
        if (paint_tile)
            paint_tile(static_cast<size_t>(i), tile, res);
        if (res.clicked)
            clicked = static_cast<size_t>(i);
    }
    ImGui::PopID();
    return clicked;
}

std::optional<size_t> select(Painter& p, std::string_view salt, std::string_view selected,
                             std::span<const std::string_view> options, float width) {
    std::optional<size_t> clicked;
    ImGui::PushID(salt.data(), salt.data() + salt.size());
    ImGui::SetNextItemWidth(width);
    // BeginCombo needs a zero-terminated string, so the view is copied.
    const std::string preview(selected);  // shown as text by ImGui, never as a format
    const bool open = ImGui::BeginCombo("##select", preview.c_str());
    theme::item_state_border();
    if (ImGui::IsItemHovered())
        request_cursor(Cursor::Hand);
    note(ProbeKind::Select, salt, {ImGui::GetItemRectMin(), ImGui::GetItemRectMax()},
         ImGui::GetItemID(), selected);
    if (open) {
        DrawListPainter list(*ImGui::GetWindowDrawList(), p.fonts());
        for (size_t i = 0; i < options.size(); ++i) {
            ImGui::PushID(static_cast<int>(i));
            const ImVec2 s = p.text_size(options[i], TextStyle::Body, 0, 13);
            // The selectable has an empty visible label and the text's height. The option text is
            // drawn over it with the kit's fonts through the popup window's draw list.
            if (ImGui::Selectable("##option", options[i] == selected, 0, {0, s.y}))
                clicked = i;
            const ImVec2 at = ImGui::GetItemRectMin();
            list.text({at.x, at.y}, Anchor::TopLeft, options[i], TextStyle::Body, theme::TEXT, 13);
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    ImGui::PopID();
    return clicked;
}

std::optional<std::pair<double, double>> pos_grid(Painter& p, std::string_view label, double x,
                                                  double y) {
    // The nine anchors as fractions of width and height, row by row from top-left, with the glyph
    // shown in each cell.
    static constexpr struct {
        std::string_view glyph;
        double x, y;
    } cells[9] = {
        {"\u2196", 0, 0},   {"\u2191", 0.5, 0},   {"\u2197", 1, 0},
        {"\u2190", 0, 0.5}, {"\u2022", 0.5, 0.5}, {"\u2192", 1, 0.5},
        {"\u2199", 0, 1},   {"\u2193", 0.5, 1},   {"\u2198", 1, 1},
    };
    space(6);
    const Rect lr = allocate({available_width(), 16});
    sense(lr, 0, false);
    p.text({lr.min.x, lr.center().y}, Anchor::Left, label, TextStyle::Body, theme::LABEL, 13);
    space(6);
    // The grid is at most 168 wide; three columns with two 4-point gaps give a cell width of (w -
    // 8) / 3, and three 29-point rows with two gaps give the 95-point height.
    const float w = std::min(available_width(), 168.0f);
    const Rect box = allocate({w, 95});
    sense(box, 0, false);
    const float cw = (w - 8) / 3;
    std::optional<std::pair<double, double>> clicked;
    ImGui::PushID("pos");
    ImGui::PushID(label.data(), label.data() + label.size());
    for (int i = 0; i < 9; ++i) {
        const float cx0 = box.min.x + static_cast<float>(i % 3) * (cw + 4);
        const float cy0 = box.min.y + static_cast<float>(i / 3) * (29 + 4);
        const Rect cell{{cx0, cy0}, {cx0 + cw, cy0 + 29}};
        ImGui::PushID(i);
        const Response res = cell_response(cell, ImGui::GetID("cell"));
        ImGui::PopID();
        note(ProbeKind::Tile, label, cell, res.id, cells[i].glyph);
        // The tolerance of 0.01 lets stored positions that are not exactly 0, 0.5 or 1 still mark
        // their cell.
        const bool sel = std::fabs(cells[i].x - x) <= 0.01 && std::fabs(cells[i].y - y) <= 0.01;
        p.rect_filled(cell,
                      sel           ? theme::PRIMARY
                      : res.hovered ? theme::CONTROL_HOVER
                                    : theme::CONTROL,
                      6);
        p.rect_stroke(cell, 6, {1, sel ? theme::PRIMARY : theme::LINE});
        p.text(cell.center(), Anchor::Center, cells[i].glyph, TextStyle::Body,
               sel ? theme::WHITE : theme::TILE_TEXT, 13);
        if (res.clicked)
            clicked = std::pair{cells[i].x, cells[i].y};
    }
    ImGui::PopID();
    ImGui::PopID();
    space(6);
    return clicked;
}

}  // namespace orvelle_ui::kit

namespace orvelle_ui {

void Probe::record(ProbeKind kind, std::string_view label, const Rect& rect, ImGuiID id,
                   std::string_view value) {
    // Label and value are copied, so entries outlive the views passed in during the frame.
    entries_.push_back({kind, std::string(label), rect, id, std::string(value)});
}

// Returns the first entry recorded with this kind and label, or nullptr; later entries with the
// same pair are never found.
const ProbeEntry* Probe::find(ProbeKind kind, std::string_view label) const {
    for (const ProbeEntry& e : entries_)
        if (e.kind == kind && e.label == label)
            return &e;
    return nullptr;
}

}  // namespace orvelle_ui
