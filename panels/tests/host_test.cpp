// The panel host: the panel of each tab byte, the panel state's defaults and
// the editor commands that switch the tab.

#include <cstdint>
#include <string>

#include "panel_rig.hpp"

namespace {

using namespace panels_test;
using orvelle_editor::SideTab;

// Hands the panel host a rectangle from the cursor across the full available width, with its
// bottom fixed at y 900.
void host(Rig& r) {
    r.gui = [&r] {
        const ImVec2 at = ImGui::GetCursorScreenPos();
        panels::show(r.editor, r.panels, {at, {at.x + ImGui::GetContentRegionAvail().x, 900}});
    };
}

// Bytes 8, 9 and 255 all draw the Jump cuts panel, so bytes past 8 fall back to it.
TEST(Host, EveryTabByteDrawsItsPanel) {
    struct Case {
        std::uint8_t tab;
        const char* heading;
    };
    const Case cases[] = {
        {0, "Background"}, {1, "Cursor"},    {2, "Camera"},      {3, "Zoom"},
        {4, "Audio"},      {5, "Crop"},      {6, "Annotate"},    {7, "Captions"},
        {8, "Jump cuts"},  {9, "Jump cuts"}, {255, "Jump cuts"},
    };
    // One rig serves every case. Each case sets the tab and draws a frame before reading the first
    // probe entry.
    Rig r;
    host(r);
    for (const Case& c : cases) {
        r.panels.tab = static_cast<SideTab>(c.tab);
        r.frame();
        const auto& entries = r.h.probe().entries();
        ASSERT_FALSE(entries.empty()) << int(c.tab);
        EXPECT_EQ(entries.front().kind, ProbeKind::Heading) << int(c.tab);
        EXPECT_EQ(entries.front().label, c.heading) << int(c.tab);
    }
    // Only the crop panel draws controls so far.
    r.panels.tab = SideTab::Crop;
    r.frame();
    EXPECT_TRUE(r.h.probe().find(ProbeKind::Slider, "Left"));
}

TEST(Host, PanelStateDefaults) {
    const orvelle_editor::CapState cap;
    EXPECT_TRUE(cap.status.empty());
    EXPECT_FALSE(cap.busy);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(cap.result));
    const panels::PaceOpts p;
    EXPECT_TRUE(p.idle_result.empty());
    EXPECT_TRUE(p.jump_result.empty());
    // Compared by index against `want`, so a failure prints which default differs.
    const double numbers[] = {p.idle_min_s, p.idle_speed, p.ease_s,     p.hold_s,
                              p.silence_s,  p.keep_s,     p.sensitivity};
    const double want[] = {2.5, 4, 0.4, 1.5, 0.45, 0.11, 0.5};
    for (size_t i = 0; i < std::size(want); ++i)
        EXPECT_EQ(numbers[i], want[i]) << i;
    EXPECT_TRUE(p.keep_talking);

    // A freshly opened editor holds them and asks for no page; the panels
    // show the appearance panel and offer the first caption model.
    Rig r;
    EXPECT_EQ(r.editor.show_tab, std::nullopt);
    EXPECT_EQ(r.panels.tab, SideTab::Appearance);
    EXPECT_TRUE(r.panels.swatches.empty());
    EXPECT_EQ(r.panels.pace.idle_min_s, 2.5);
    EXPECT_EQ(r.panels.captions.model_id, "small.en");
    EXPECT_EQ(r.panels.captions.language, "auto");
}

// Adding a zoom sets the editor's `show_tab`, which the host's next frame takes: the tab becomes
// Zoom, `show_tab` returns to empty, and the new zoom is selected.
TEST(Host, AddingAZoomOrACaptionShowsItsPanel) {
    Rig r;
    host(r);
    r.editor.playhead = 1000;
    r.editor.add_zoom_at_playhead();
    r.frame();
    EXPECT_EQ(r.panels.tab, SideTab::Zoom);
    EXPECT_EQ(r.editor.show_tab, std::nullopt);  // taken
    EXPECT_EQ(r.h.probe().entries().front().label, "Zoom region");
    ASSERT_EQ(r.editor.project.scene.zooms.size(), 1u);
    EXPECT_EQ(r.editor.selection.id, r.editor.project.scene.zooms[0].id);
    r.editor.add_caption();
    r.frame();
    EXPECT_EQ(r.panels.tab, SideTab::Captions);
    EXPECT_EQ(r.h.probe().entries().front().label, "Captions");
}

}  // namespace
