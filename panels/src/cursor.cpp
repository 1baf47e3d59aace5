/*
 * Draws the cursor panel: a size slider, a strip of clickable style tiles, two hide toggles and
 * click-effect controls, then a camera-motion section whose follow mode and smoothing sliders edit
 * the project's animation settings. show takes one copy of the cursor and animation configs at the
 * start of the frame and gives each control a callback that changes whichever Project it is
 * handed, so controls drawn later in the frame still show the values the frame began with. Times
 * are stored in milliseconds but shown and dragged in seconds, converted in each callback. The
 * zoom panel reuses set_ease_in and set_ease_out, so both panels edit the same ease fields.
 */
#include "orvelle_panels/cursor.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <optional>
#include <string>

#include "orvelle_support/saturate.hpp"
#include "orvelle_ui/context.hpp"
#include "orvelle_ui/probe.hpp"

namespace orvelle::editor::panels::cursor {

namespace kit = orvelle_ui::kit;
namespace theme = orvelle_ui::theme;
using orvelle_core::project::ClickEffect;
using orvelle_ui::Color32;
using orvelle_ui::Corners;
using orvelle_ui::Rect;

// Takes seconds from a slider and stores milliseconds, e.g. 0.35 s becomes 350; the zoom panel's
// default ease sliders call this too.
void set_ease_in(Project& project, double seconds) {
    project.config.animations.ease_in_ms = seconds * 1000;
}

// Same seconds-to-milliseconds conversion as set_ease_in, for the ease-out field.
void set_ease_out(Project& project, double seconds) {
    project.config.animations.ease_out_ms = seconds * 1000;
}

namespace {

// Tile size in pixels: the strip is tile_w times the style count wide, and the glyph sits 28 px
// from the tile's left edge and 8 px from its top.
constexpr float tile_w = 72, tile_h = 48;
constexpr Color32 tile_fill = theme::cursor_tiles::TILE;
constexpr Color32 ink = theme::cursor_tiles::INK;
constexpr Color32 chosen = theme::cursor_tiles::CHOSEN;  // the chosen tile's overlay

struct Glyph {
    Color32 fill, outline;
};
// Fill and outline pairs for the arrow glyph, indexed by tile; tile 3 draws a dot instead, so only
// indices 0 to 2 read this table.
constexpr Glyph glyphs[3] = {
    {ink, theme::WHITE},
    {theme::WHITE, ink},
    {theme::PRIMARY, theme::WHITE},
};

// Draws the glyph for tile i with its top-left corner at origin: the arrow outline shifted by
// origin, filled, then outlined edge by edge with the last point joined back to the first.
void paint_glyph(Painter& p, std::size_t i, ImVec2 origin) {
    if (i == 3) {  // the dot
        p.circle_filled(origin, 8.4f, theme::cursor_tiles::DOT_FILL);
        p.circle_stroke(origin, 8.4f, {1, theme::cursor_tiles::DOT_EDGE});
        return;
    }
    // Each arrow point is offset by origin, so for origin (100, 40) a point (3, 5) lands at (103,
    // 45).
    std::array<ImVec2, arrow.size()> pts;
    for (std::size_t k = 0; k < arrow.size(); ++k)
        pts[k] = {origin.x + arrow[k].x, origin.y + arrow[k].y};
    p.fill_polygon(pts, glyphs[i].fill);
    for (std::size_t k = 0; k < pts.size(); ++k)
        p.line(pts[k], pts[(k + 1) % pts.size()], {1.2f, glyphs[i].outline});
}

// The four style tiles; the value of a tile clicked in this frame.
std::optional<std::string_view> style_tiles(Painter& p, std::string_view current) {
    // Layout: 6 px gap, a 16 px label row, 1 px gap, the tile strip, then 6 px; the label is drawn
    // left-anchored at the row's vertical centre.
    kit::space(6);
    const Rect label = kit::allocate({kit::available_width(), 16});
    p.text({label.min.x, label.center().y}, orvelle_ui::Anchor::Left, "Cursor style",
           theme::TextStyle::Body, theme::LABEL, 13);
    kit::space(1);
    const Rect block = kit::allocate({tile_w * styles.size(), tile_h});
    orvelle_ui::ContextSlots* slots = orvelle_ui::context_slots();
    std::optional<std::string_view> clicked;
    for (std::size_t i = 0; i < styles.size(); ++i) {
        const float x = block.min.x + tile_w * static_cast<float>(i);
        const Rect tile{{x, block.min.y}, {x + tile_w, block.max.y}};
        // The "cs" plus index id keeps each tile's hover and click state separate within the
        // frame.
        const kit::Response res = kit::cell_response(tile, "cs" + std::to_string(i));
        // The probe is present only in a harness, and it marks the tile matching the current style
        // as "selected".
        if (slots && slots->probe)
            slots->probe->record(orvelle_ui::ProbeKind::Tile, styles[i].name, tile, res.id,
                                 styles[i].value == current ? "selected" : "");
        const Rect inner = tile.expanded(-1);
        // Only the outer corners are rounded, the first tile's left pair and the last tile's right
        // pair, so the tiles read as one strip inside the 8 px rounded outline drawn after the
        // loop.
        Corners corners{};
        if (i == 0)
            corners.top_left = corners.bottom_left = 7;
        if (i + 1 == styles.size())
            corners.top_right = corners.bottom_right = 7;
        p.rect_filled(inner, tile_fill, corners);
        paint_glyph(p, i, {tile.min.x + 28, tile.min.y + 8});
        // The chosen overlay is painted after the glyph, so it tints over both tile and glyph.
        if (styles[i].value == current)
            p.rect_filled(inner, chosen, corners);
        // A divider goes at each inner edge, half a pixel in so it lands on a pixel column; the
        // last tile has none because the outline closes the strip.
        if (i + 1 < styles.size())
            p.line({tile.max.x - 0.5f, tile.min.y}, {tile.max.x - 0.5f, tile.max.y},
                   {1, theme::LINE});
        if (res.hovered) {
            ImGui::BeginTooltip();
            ImGui::TextUnformatted(styles[i].name.data(),
                                   styles[i].name.data() + styles[i].name.size());
            ImGui::EndTooltip();
        }
        // If more than one tile reported a click, the later tile's value wins.
        if (res.clicked)
            clicked = styles[i].value;
    }
    // Stroked after all tiles so the outline sits above their fills and overlays.
    p.rect_stroke(block, 8, {1, theme::LINE});
    kit::space(6);
    return clicked;
}

// "28 pt": the whole number nearest to the value.
std::string whole_pt(double value) {
    // Rounds to the nearest whole number, e.g. 27.6 gives "28 pt".
    return fmt::format("{} pt", orvelle_support::saturate_round<std::int64_t>(value));
}

// Choices for the click-effect segment: stored enum value and shown label.
constexpr std::pair<ClickEffect, std::string_view> effects[] = {
    {ClickEffect::None, "None"},
    {ClickEffect::Circle, "Circle"},
    {ClickEffect::Ripple, "Ripple"},
};
// Follow modes: the stored string and the segment's label.
constexpr std::pair<std::string_view, std::string_view> follows[] = {
    {"center", "Keep centered"},
    {"edge", "Only near edges"},
};

}  // namespace

void show(EditorState& state, Painter& p) {
    // This frame's copies: the controls show them while edits change the project.
    const orvelle_core::project::CursorConfig c = state.project.config.cursor;
    const orvelle_core::project::Animations a = state.project.config.animations;
    // Reaches the cursor config of whichever Project the edit passes in, not the frame's copy.
    const auto cfg = [](Project & pr) -> auto& {
        return pr.config.cursor;
    };

    kit::h3(p, "Cursor", true);
    slider(state, p, "cur-size", "Size", size_range, c.size, whole_pt,
           [&](Project& pr, double v) { cfg(pr).size = v; });
    // An edit happens only when a clicked tile differs from the stored style, so clicking the
    // chosen tile adds no undo step; the view is copied into a string before it is stored.
    if (const auto style = style_tiles(p, c.style); style && *style != c.style)
        state.edit([&](Project& pr) { cfg(pr).style = std::string(*style); });
    toggle(state, p, "Hide cursor if not moving", std::nullopt,
           c.hide_not_moving_after_ms.has_value(), [&](Project& pr, bool on) {
               // Switching on stores hide_after_ms as the delay; switching off clears it, and the
               // toggle reads its state from has_value.
               cfg(pr).hide_not_moving_after_ms = on ? std::optional(hide_after_ms) : std::nullopt;
           });
    toggle(state, p, "Hide cursor", std::nullopt, c.hide,
           [&](Project& pr, bool on) { cfg(pr).hide = on; });
    seg<ClickEffect>(state, p, "Click effect", effects, c.click_effect,
                     [&](Project& pr, ClickEffect e) { cfg(pr).click_effect = e; });
    // The colour row is drawn only while an effect is chosen, and this test uses the frame's copy,
    // so the row appears one frame after the effect is picked.
    if (c.click_effect != ClickEffect::None)
        color(state, p, "click-color", "Effect color", c.click_effect_color,
              [&](Project& pr, std::string text) { cfg(pr).click_effect_color = std::move(text); });

    kit::h3(p, "Camera motion", false);
    seg<std::string_view>(
        state, p, "Follow", follows, std::string_view(a.follow),
        [](Project& pr, std::string_view v) { pr.config.animations.follow = std::string(v); });
    // Carets come from the desktop's accessibility bus on X11; no permission is asked for.
    kit::hint(p,
              "Zoomed views keep the cursor in the middle of the screen. While you type, the "
              "camera moves to the text caret (needs the desktop's accessibility bus).");
    // The slider shows seconds (a stored 250 ms shows as 0.25 s with sec2) and its callback
    // multiplies by 1000 before storing.
    slider(state, p, "follow-smooth", "Camera smoothness", follow_smooth_range,
           a.follow_smooth_ms / 1000, sec2,
           [](Project& pr, double s) { pr.config.animations.follow_smooth_ms = s * 1000; });
    slider(state, p, "typing-smooth", "Typing follow", typing_smooth_range,
           a.typing_smooth_ms / 1000, sec2,
           [](Project& pr, double s) { pr.config.animations.typing_smooth_ms = s * 1000; });
    slider(state, p, "cursor-smooth", "Cursor smoothing", cursor_smooth_range,
           a.cursor_smooth_ms / 1000, sec2,
           [](Project& pr, double s) { pr.config.animations.cursor_smooth_ms = s * 1000; });
    // Uses the same setter and fields as the zoom panel's "Default ease in", so a change in either
    // panel shows in both.
    slider(state, p, "ease-in-all", "Zoom ease in", ease_range, a.ease_in_ms / 1000, sec2,
           set_ease_in);
    slider(state, p, "ease-out-all", "Zoom ease out", ease_range, a.ease_out_ms / 1000, sec2,
           set_ease_out);
}

}  // namespace orvelle::editor::panels::cursor
