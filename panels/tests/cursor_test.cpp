// The cursor panel in the harness: the style tiles, the switches and
// choices, the seconds sliders, and the zoom ease rows it shares with the
// zoom panel.

#include "orvelle_panels/cursor.hpp"

#include <cmath>
#include <string>

#include "orvelle_panels/zoom.hpp"
#include "panel_rig.hpp"

namespace {

using namespace panels_test;
using orvelle_core::project::ClickEffect;
using orvelle_ui::PaintOp;
namespace cursor = panels::cursor;

// Applies `change` to the cursor config and the animation config of the one-clip project.
Project with(auto change) {
    Project p = one_clip();
    change(p.config.cursor, p.config.animations);
    return p;
}

// Draws only the cursor panel, with one frame at construction so the probe is filled.
struct CursorRig : Rig {
    explicit CursorRig(Project p = one_clip()) : Rig(std::move(p)) {
        gui = [this] { cursor::show(editor, h.painter()); };
        frame();
    }
    // The tile whose value the panel marks as chosen, by its name.
    std::string chosen_tile() {
        // Returns "" when no tile is marked as selected. The unknown-style case relies on this.
        for (const ProbeEntry& e : h.probe().entries())
            if (e.kind == ProbeKind::Tile && e.value == "selected")
                return e.label;
        return "";
    }
    // A segment that was not drawn counts as not selected.
    bool selected(std::string_view segment) {
        const ProbeEntry* e = h.probe().find(ProbeKind::Segment, segment);
        return e && e->value == "selected";
    }
    const orvelle_core::project::CursorConfig& c() const { return editor.project.config.cursor; }
};

// The shoelace sum is twice the polygon's signed area, and each cross product is twice a
// triangle's area. The sums match only if the triangles cover the arrow without overlap. Taking
// the absolute value makes the winding direction irrelevant.
TEST(CursorPanel, ArrowTrianglesCoverThePolygon) {
    double shoelace = 0, triangles = 0;
    const auto& a = cursor::arrow;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const ImVec2 p = a[i], q = a[(i + 1) % a.size()];
        shoelace += double(p.x) * q.y - double(q.x) * p.y;
    }
    for (const auto& [i, j, k] : orvelle_ui::triangulate(a))
        triangles += std::abs((double(a[j].x) - a[i].x) * (double(a[k].y) - a[i].y) -
                              (double(a[j].y) - a[i].y) * (double(a[k].x) - a[i].x));
    EXPECT_NEAR(triangles / 2, std::abs(shoelace) / 2, 1e-9);
}

// With style "accent", the Accent tile is marked. Its arrow, the third one filled, starts at (28,
// 8) from the tile's corner. The overlay is a filled rectangle inset by one point.
TEST(CursorPanel, StyleTiles) {
    CursorRig r(with([](auto& c, auto&) { c.style = "accent"; }));
    EXPECT_EQ(r.chosen_tile(), "Accent");
    // Three arrows filled in their colours, one dot, and the chosen overlay.
    const auto arrows = r.h.painter().of(PaintOp::Kind::PolygonFilled);
    ASSERT_EQ(arrows.size(), 3u);
    EXPECT_EQ(arrows[0]->color, orvelle_ui::Color32::straight(0x11, 0x11, 0x11));
    EXPECT_EQ(arrows[2]->color, orvelle_ui::theme::PRIMARY);
    const ProbeEntry accent = r.find(ProbeKind::Tile, "Accent");
    EXPECT_EQ(arrows[2]->points[0].x, accent.rect.min.x + 28);
    EXPECT_EQ(arrows[2]->points[0].y, accent.rect.min.y + 8);
    bool overlay = false;
    for (const PaintOp* op : r.h.painter().of(PaintOp::Kind::RectFilled))
        overlay |= op->color == orvelle_ui::Color32{0x15, 0x2D, 0x44, 0x59} &&
                   op->rect == accent.rect.expanded(-1);
    EXPECT_TRUE(overlay);

    r.click(ProbeKind::Tile, "Accent");  // the chosen one: nothing recorded
    EXPECT_TRUE(r.editor.undo_stack.empty());

    // An unknown style marks no tile. Clicking Dark stores "macos" as one undo step with no edit
    // key, and the mark only appears after another frame.
    CursorRig unknown(with([](auto& c, auto&) { c.style = "sparkle"; }));
    EXPECT_EQ(unknown.chosen_tile(), "");
    unknown.click(ProbeKind::Tile, "Dark");
    EXPECT_EQ(unknown.c().style, "macos");
    EXPECT_EQ(unknown.editor.undo_stack.size(), 1u);
    EXPECT_FALSE(unknown.editor.last_edit_key);
    unknown.frame();
    EXPECT_EQ(unknown.chosen_tile(), "Dark");
}

// Switching the toggle off clears the delay. Switching it back on stores 2000, not the earlier
// 5000.
TEST(CursorPanel, HideWhenNotMovingComesBackAt2000) {
    CursorRig r(with([](auto& c, auto&) { c.hide_not_moving_after_ms = 5000; }));
    EXPECT_EQ(r.find(ProbeKind::Toggle, "Hide cursor if not moving").value, "on");
    r.click(ProbeKind::Toggle, "Hide cursor if not moving");
    EXPECT_FALSE(r.c().hide_not_moving_after_ms);
    r.click(ProbeKind::Toggle, "Hide cursor if not moving");
    EXPECT_EQ(r.c().hide_not_moving_after_ms, 2000.0);
    r.click(ProbeKind::Toggle, "Hide cursor");
    EXPECT_TRUE(r.c().hide);
}

// Choosing None removes the colour control from the next frame but keeps the stored colour, so
// choosing Circle brings the control back still holding "#ff3366".
TEST(CursorPanel, ClickEffectNoneHidesTheColourAndKeepsIt) {
    CursorRig r(with([](auto& c, auto&) {
        c.click_effect = ClickEffect::Ripple;
        c.click_effect_color = "#ff3366";
    }));
    EXPECT_EQ(r.find(ProbeKind::Color, "Effect color").value, "#ff3366");
    r.click(ProbeKind::Segment, "None");
    EXPECT_EQ(r.c().click_effect, ClickEffect::None);
    r.frame();
    EXPECT_EQ(r.h.probe().find(ProbeKind::Color, "Effect color"), nullptr);
    EXPECT_EQ(r.c().click_effect_color, "#ff3366");
    r.click(ProbeKind::Segment, "Circle");
    EXPECT_EQ(r.c().click_effect, ClickEffect::Circle);
    r.frame();
    EXPECT_NE(r.h.probe().find(ProbeKind::Color, "Effect color"), nullptr);
}

// An unknown follow value selects neither segment, and the help paragraph is still drawn.
TEST(CursorPanel, FollowChoice) {
    CursorRig odd(with([](auto&, auto& a) { a.follow = "sideways"; }));
    EXPECT_FALSE(odd.selected("Keep centered"));
    EXPECT_FALSE(odd.selected("Only near edges"));
    EXPECT_TRUE(odd.h.painter().find_text(
        "Zoomed views keep the cursor in the middle of the screen. While you type, the camera "
        "moves to the text caret (needs the desktop's accessibility bus)."));
    odd.click(ProbeKind::Segment, "Only near edges");
    EXPECT_EQ(odd.editor.project.config.animations.follow, "edge");
    odd.frame();
    EXPECT_TRUE(odd.selected("Only near edges"));
}

// The slider works in seconds and stores milliseconds. The stored value is compared with 0.13 *
// 1000 as computed in doubles, which need not equal 130 exactly. Size is stored directly in
// points.
TEST(CursorPanel, SecondsSlidersStoreMillisecondsAsComputed) {
    CursorRig r;
    r.drag("Cursor smoothing", cursor::cursor_smooth_range, {0.12, 0.13});
    EXPECT_EQ(r.editor.project.config.animations.cursor_smooth_ms, 0.13 * 1000);
    r.frame();
    EXPECT_EQ(r.find(ProbeKind::Slider, "Cursor smoothing").value, "0.13 s");
    EXPECT_EQ(r.editor.last_edit_key, "cursor-smooth");
    r.drag("Size", cursor::size_range, {28, 40});
    EXPECT_EQ(r.c().size, 40.0);
    r.frame();
    EXPECT_EQ(r.find(ProbeKind::Slider, "Size").value, "40 pt");
}

// The shared ease rows write the same field under different keys, so using
// them in turn makes one undo step each.
TEST(CursorPanel, EaseRowsSharedWithTheZoomPanelUndoByBurst) {
    // Trace: the cursor row drags to 1.0 s (1000 ms) in one step, the zoom row under its own key
    // drags to 250 ms in a second step, and the cursor row again makes a third step. Undo then
    // goes back to 250, then to 1000.
    CursorRig r;
    bool zoom_tab = false;
    // Replaces the rig's gui so that each frame draws whichever panel `zoom_tab` names.
    r.gui = [&] {
        if (zoom_tab)
            panels::zoom::show(r.editor, r.h.painter());
        else
            cursor::show(r.editor, r.h.painter());
    };
    // Held as a reference so that each check reads the current value.
    const auto& ease_in = r.editor.project.config.animations.ease_in_ms;
    r.drag("Zoom ease in", cursor::ease_range, {0.5, 0.75, 1.0});
    zoom_tab = true;
    r.frame();
    r.drag("Default ease in", panels::zoom::ease_range, {1.0, 0.5, 0.25});
    EXPECT_EQ(ease_in, 250.0);
    zoom_tab = false;
    r.frame();
    r.drag("Zoom ease in", cursor::ease_range, {0.25, 1.5});
    EXPECT_EQ(r.editor.undo_stack.size(), 3u);
    r.editor.undo();
    EXPECT_EQ(ease_in, 250.0);
    r.editor.undo();
    EXPECT_EQ(ease_in, 1000.0);
}

}  // namespace
