// The zoom panel in the harness: which face shows, the region face over
// several selected regions at once, and the defaults face's rows.

#include "orvelle_panels/zoom.hpp"

#include <string>
#include <vector>

#include "panel_rig.hpp"

namespace {

using namespace panels_test;
using orvelle_core::project::ZoomRegion;
using orvelle_editor::Sel;
using orvelle_editor::SelKind;
namespace zoom = panels::zoom;

// Builds a one-second region starting at `start` ms. For example, region("z2", 2000, 3.0) covers
// 2000–3000 ms at 3×. The ease fields are left unset, so the project's values apply.
ZoomRegion region(std::string id, double start, double zoom_factor) {
    ZoomRegion z;
    z.id = std::move(id);
    z.zoom = zoom_factor;
    z.source_start_ms = start;
    z.source_end_ms = start + 1000;
    return z;
}

// Four regions; z2 has an ease of its own.
Project four_regions() {
    Project p = one_clip();
    p.scene.zooms = {region("z1", 0, 1.5), region("z2", 2000, 3.0), region("z3", 4000, 2.0),
                     region("z4", 6000, 4.0)};
    // Index 1 is z2. Only its ease out is set, which is why the single-region face shows 0.30 s
    // for ease out but the project's 0.50 s for ease in.
    p.scene.zooms.edit()[1].ease_out_ms = 300;
    return p;
}

// A Rig whose gui callback paints the zoom panel on every frame, with helpers that change the
// selection and read back what the panel drew.
struct ZoomRig : Rig {
    explicit ZoomRig(Project p = four_regions()) : Rig(std::move(p)) {
        gui = [this] { zoom::show(editor, h.painter()); };
    }
    // Sets the primary selection and the multi-selection, then runs a frame so the panel redraws.
    // An empty `all` leaves a single-region selection.
    void select(std::string primary, std::vector<std::string> all = {}) {
        editor.selection = Sel::of(SelKind::Zoom, std::move(primary));
        editor.multi_selection = std::move(all);
        frame();
    }
    // Label of the first Heading the panel drew, or an empty string when none was drawn.
    std::string heading() {
        for (const ProbeEntry& e : h.probe().entries())
            if (e.kind == ProbeKind::Heading)
                return e.label;
        return {};
    }
    bool has(ProbeKind kind, std::string_view label) {
        return h.probe().find(kind, label) != nullptr;
    }
    // Indexes regions in stored order, so after a delete the indices shift: z(0) becomes "z3".
    const ZoomRegion& z(std::size_t i) const { return editor.project.scene.zooms[i]; }
};

TEST(ZoomPanel, DefaultsFaceUnlessTheSelectionNamesARegion) {
    // No regions at all: the defaults even though the selection names one.
    Project none = one_clip();
    // one_clip has no regions, so the selected id "z2" cannot match one.
    ZoomRig empty(none);
    empty.select("z2");
    EXPECT_EQ(empty.heading(), "Zoom");
    EXPECT_EQ(empty.find(ProbeKind::Slider, "Default zoom level").value, "2.0\u00d7");
    EXPECT_EQ(empty.find(ProbeKind::Slider, "Default ease in").value, "0.50 s");
    EXPECT_TRUE(empty.has(ProbeKind::Button, "Regenerate from clicks & typing"));

    ZoomRig r;
    r.select("gone");  // names no region
    EXPECT_EQ(r.heading(), "Zoom");
    // Same id but Slice kind: the defaults still show, so the id alone does not pick the region
    // face.
    r.editor.selection = Sel::of(SelKind::Slice, "z2");  // a clip, whatever its id
    // Assigning the selection directly does not redraw, unlike select, so a frame is run by hand.
    r.frame();
    EXPECT_EQ(r.heading(), "Zoom");
}

TEST(ZoomPanel, OneRegion) {
    ZoomRig r;
    r.select("z2");
    EXPECT_EQ(r.heading(), "Zoom region");
    EXPECT_TRUE(r.h.painter().find_text("Shift-click more zoom blocks to edit several at once."));
    EXPECT_TRUE(r.has(ProbeKind::Button, "Delete zoom"));
    // The region face shows two decimals ("3.00×"), while the defaults face shows one ("2.0×").
    EXPECT_EQ(r.find(ProbeKind::Slider, "Zoom level").value, "3.00\u00d7");
    EXPECT_EQ(r.find(ProbeKind::Slider, "Ease in").value, "0.50 s");   // the project's
    EXPECT_EQ(r.find(ProbeKind::Slider, "Ease out").value, "0.30 s");  // its own
}

TEST(ZoomPanel, ThreeSelectedRegionsMoveTogetherAsOneStep) {
    ZoomRig r;
    // z2 is primary but second in the list. The slider below shows z2's 3.00×, not z1's 1.5×.
    r.select("z2", {"z1", "z2", "z3"});
    EXPECT_EQ(r.heading(), "Zoom regions \u00b7 3 selected");
    EXPECT_TRUE(r.has(ProbeKind::Button, "Delete 3 zooms"));
    EXPECT_TRUE(r.h.painter().find_text(
        "Showing the first region\u2019s settings. Changing a control applies it to all selected "
        "regions."));
    EXPECT_EQ(r.find(ProbeKind::Slider, "Zoom level").value, "3.00\u00d7");  // z2's, not z1's

    // Three drag steps end in a single undo entry. Its key is "zl-" plus the primary's id.
    r.drag("Zoom level", zoom::level_range, {3.0, 2.8, 2.5});
    for (std::size_t i : {0u, 1u, 2u})
        EXPECT_DOUBLE_EQ(r.z(i).zoom, 2.5) << i;
    EXPECT_DOUBLE_EQ(r.z(3).zoom, 4.0);  // not selected
    EXPECT_EQ(r.editor.undo_stack.size(), 1u);
    EXPECT_EQ(r.editor.last_edit_key, "zl-z2");
    // The slider shows the new value only after another frame.
    r.frame();
    EXPECT_EQ(r.find(ProbeKind::Slider, "Zoom level").value, "2.50\u00d7");
    // The one undo entry restores every region it changed.
    r.editor.undo();
    EXPECT_DOUBLE_EQ(r.z(0).zoom, 1.5);
    EXPECT_DOUBLE_EQ(r.z(1).zoom, 3.0);
}

TEST(ZoomPanel, EaseBecomesEachRegionsOwnAndTheProjectsStays) {
    ZoomRig r;
    r.select("z2", {"z2", "z3"});
    // Dragging to 1.0 s writes 1000 ms into each selected region's own ease in. z1 keeps none (an
    // empty value), and the project default stays at 500 ms.
    r.drag("Ease in", zoom::ease_range, {0.5, 0.75, 1.0});
    EXPECT_EQ(r.z(1).ease_in_ms, 1000.0);
    EXPECT_EQ(r.z(2).ease_in_ms, 1000.0);
    EXPECT_FALSE(r.z(0).ease_in_ms);
    EXPECT_EQ(r.editor.project.config.animations.ease_in_ms, 500.0);
    EXPECT_EQ(r.editor.last_edit_key, "ei-z2");
    r.drag("Ease out", zoom::ease_range, {0.3, 0.1});
    // 0.1 s becomes 100 ms on z3, keyed "eo-" plus the primary's id.
    EXPECT_EQ(r.z(2).ease_out_ms, 0.1 * 1000);
    EXPECT_EQ(r.editor.last_edit_key, "eo-z2");
}

TEST(ZoomPanel, SwitchesAreUnkeyedAndJoinWithin250Ms) {
    ZoomRig r;
    r.select("z2", {"z2", "z3"});
    r.click(ProbeKind::Toggle, "Instant animation");
    EXPECT_TRUE(r.z(1).instant);
    EXPECT_TRUE(r.z(2).instant);
    // Toggles leave no edit key, unlike slider drags.
    EXPECT_FALSE(r.editor.last_edit_key);
    r.click(ProbeKind::Toggle, "Instant animation");  // 50 ms later
    EXPECT_FALSE(r.z(1).instant);
    // The second click falls inside the join window, so both flips share one undo entry.
    EXPECT_EQ(r.editor.undo_stack.size(), 1u);
    r.editor.undo();  // the one step restores the same state
    // Undoing that entry returns the project to exactly the fixture's state.
    EXPECT_EQ(r.editor.project, four_regions());

    // Moving 1000 ms on leaves the join window before the next toggle. With only z3 selected, only
    // z(2) changes.
    r.clock->advance_ms(1000);
    r.select("z3");
    r.click(ProbeKind::Toggle, "Disabled");
    EXPECT_TRUE(r.z(2).is_disabled);
    EXPECT_FALSE(r.z(1).is_disabled);
}

TEST(ZoomPanel, DeleteRemovesTheSelectionAndShowsTheDefaults) {
    ZoomRig r;
    r.select("z2", {"z1", "z2"});
    r.click(ProbeKind::Button, "Delete 2 zooms");
    // z1 and z2 are removed, leaving z3 then z4.
    ASSERT_EQ(r.editor.project.scene.zooms.size(), 2u);
    EXPECT_EQ(r.z(0).id, "z3");
    EXPECT_EQ(r.editor.selection, Sel::none());
    r.frame();
    r.frame();
    EXPECT_EQ(r.heading(), "Zoom");
}

TEST(ZoomPanel, DefaultsRowsAndButtons) {
    ZoomRig r(one_clip());
    // Drags of the defaults use fixed keys, "zl-default" and "ease-out-default", rather than a
    // region id.
    r.drag("Default zoom level", zoom::default_level_range, {2.0, 2.5, 3.0});
    EXPECT_DOUBLE_EQ(r.editor.project.config.animations.default_zoom, 3.0);
    EXPECT_EQ(r.editor.last_edit_key, "zl-default");
    r.drag("Default ease out", zoom::ease_range, {0.5, 1.0});
    EXPECT_EQ(r.editor.project.config.animations.ease_out_ms, 1000.0);
    EXPECT_EQ(r.editor.last_edit_key, "ease-out-default");
    // The region is added at this playhead position. After one frame it is selected and the region
    // face shows.
    r.editor.playhead = 1000;
    r.click(ProbeKind::Button, "Add zoom at playhead");
    ASSERT_EQ(r.editor.project.scene.zooms.size(), 1u);
    r.frame();
    EXPECT_EQ(r.heading(), "Zoom region");  // the new region is selected
}

}  // namespace
