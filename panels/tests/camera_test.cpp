// The camera panel and its bubble controls in the harness: the three views,
// the add grid, a block's layout and removal, and every bubble control's
// keyed transaction (project-wide, a block's own settings, a block that has
// none yet).

#include "orvelle_panels/camera.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "panel_rig.hpp"

namespace {

using namespace panels_test;
using orvelle_core::project::CameraConfig;
using orvelle_core::project::CameraLayoutRegion;
using orvelle_editor::Sel;
using orvelle_editor::SelKind;
namespace camera = panels::camera;

// Ranges passed to drag for the Size and Roundness sliders.
constexpr panels::Range size_range{0.1, 0.6, 0.01};
constexpr panels::Range round_range{0, 0.5, 0.01};

// A recording with a camera and `blocks` blocks "layout-0", "layout-1", ...
// without settings of their own.
Project with_camera(int blocks = 0) {
    // Block i spans i*2000 to i*2000+1500 ms, so layout-0 covers 0 to 1500 and layout-1 covers
    // 2000 to 3500. Each block has layout bubble and no settings of its own.
    Project p = one_clip();
    p.media.camera = "camera.mp4";
    for (int i = 0; i < blocks; ++i)
        p.scene.camera_layouts.push_back({"layout-" + std::to_string(i), i * 2000.0,
                                          i * 2000.0 + 1500.0, "bubble", std::nullopt});
    return p;
}

// Draws only the camera panel on each frame, and draws once on construction so the probe is
// filled.
struct CameraRig : Rig {
    // Tall enough for the block view's every row.
    explicit CameraRig(Project p = with_camera()) : Rig(std::move(p), {320, 1300}) {
        gui = [this] { camera::show(editor, h.painter()); };
        frame();
    }
    const CameraConfig& whole() const { return editor.project.config.camera; }
    // Returns a mutable reference through edit(), bounds-checked by at(), so tests can read or
    // change a block in place.
    CameraLayoutRegion& block(std::size_t i) {
        return editor.project.scene.camera_layouts.edit().at(i);
    }
    // Selects by the block's id and draws a frame so the probe shows the block view.
    void select_block(std::size_t i) {
        editor.select(Sel::of(SelKind::Layout, block(i).id));
        frame();
    }
    // The tile of the grid `salt` showing `value` (its index in the add
    // grid, its arrow in the position grid).
    void click_tile(std::string_view salt, std::string_view value) {
        // The pointer moves, presses and releases with a frame after each step, so the widget sees
        // hover, press and release on separate frames. A missing tile fails the test instead of
        // silently clicking nothing.
        for (const ProbeEntry& e : h.probe().entries())
            if (e.kind == ProbeKind::Tile && e.label == salt && e.value == value) {
                h.move(e.rect.center());
                frame();
                h.press();
                frame();
                h.release();
                frame();
                return;
            }
        ADD_FAILURE() << "no tile " << value << " of " << salt;
    }
    // The text a slider shows, for example 30% for Size.
    std::string shown(std::string_view slider) { return find(ProbeKind::Slider, slider).value; }
};

TEST(CameraPanel, WithoutACameraOnlyTheMessage) {
    // Without media.camera the panel draws only its heading and the message, so the probe holds
    // exactly one entry.
    CameraRig r(one_clip());
    EXPECT_EQ(of_kind(r.h, ProbeKind::Heading), (std::vector<std::string>{"Camera"}));
    EXPECT_EQ(r.h.probe().entries().size(), 1u);
    EXPECT_TRUE(r.h.painter().find_text(
        "This recording has no camera track. Enable a camera in the recorder toolbar before "
        "recording."));
}

TEST(CameraPanel, WholeVideoViewEditsTheProjectSettings) {
    CameraRig r;
    EXPECT_EQ(of_kind(r.h, ProbeKind::Heading),
              (std::vector<std::string>{"Camera", "Whole video", "Change it over time"}));
    // The twelve controls in order (Padding shown: not flush; Border color hidden: no border).
    std::vector<std::string> controls;
    // Only toggles and sliders are collected, in drawing order.
    for (const ProbeEntry& e : r.h.probe().entries())
        if (e.kind == ProbeKind::Toggle || e.kind == ProbeKind::Slider)
            controls.push_back(e.label);
    EXPECT_EQ(controls, (std::vector<std::string>{"Hide camera", "Mirror", "Size", "Roundness",
                                                  "Scale while zoomed", "Flush to the frame edge",
                                                  "Padding", "Shadow", "Border"}));
    // Nine tiles come from the position grid and six from the add grid.
    EXPECT_EQ(of_kind(r.h, ProbeKind::Tile).size(), 9u + 6u);  // the position grid and the add grid
    EXPECT_EQ(r.shown("Size"), "30%");
    // Roundness is shown as twice the corner ratio: 0.25 reads 50%.
    EXPECT_EQ(r.shown("Roundness"), "50%");  // 0.25
    EXPECT_EQ(r.shown("Padding"), "0.5");

    r.drag("Size", size_range, {0.3, 0.4, 0.45});
    EXPECT_DOUBLE_EQ(r.whole().size_ratio, 0.45);
    EXPECT_EQ(r.editor.last_edit_key, "cam-size");
    // A second passes after the last edit before each new control, so every change is its own undo
    // step and the count ends at three.
    r.clock->advance_ms(1000);
    r.click(ProbeKind::Toggle, "Hide camera");
    EXPECT_TRUE(r.whole().hide);
    // A toggle's key is the prefix followed by its label.
    EXPECT_EQ(r.editor.last_edit_key, "cam-Hide camera");
    r.clock->advance_ms(1000);
    // The top-left arrow sets the position to 0, 0.
    r.click_tile("Position", "\u2196");  // top left
    EXPECT_EQ(r.whole().position.x, 0);
    EXPECT_EQ(r.whole().position.y, 0);
    EXPECT_EQ(r.editor.last_edit_key, "cam-pos");
    EXPECT_EQ(r.editor.undo_stack.size(), 3u);
}

TEST(CameraPanel, PickViewCannotReachTheProjectSettings) {
    // Blocks exist but none is selected, so the panel offers only the add grid and a hint, with no
    // way to edit the project-wide settings.
    CameraRig r(with_camera(2));
    EXPECT_EQ(of_kind(r.h, ProbeKind::Heading),
              (std::vector<std::string>{"Camera", "Add a block"}));
    EXPECT_TRUE(r.h.painter().find_text("Select a purple camera block to edit."));
    EXPECT_TRUE(of_kind(r.h, ProbeKind::Slider).empty());
    EXPECT_TRUE(of_kind(r.h, ProbeKind::Toggle).empty());
    EXPECT_EQ(of_kind(r.h, ProbeKind::Tile).size(), 6u);
    // A selection of another kind, or of a block that is gone, is no selection.
    for (const Sel& sel :
         {Sel::of(SelKind::Annotation, "layout-0"), Sel::of(SelKind::Layout, "gone")}) {
        // An annotation selection that reuses a block's id, and a layout selection naming a
        // missing block, both leave the pick view in place.
        r.editor.select(sel);
        r.frame();
        EXPECT_EQ(of_kind(r.h, ProbeKind::Heading),
                  (std::vector<std::string>{"Camera", "Add a block"}));
    }
}

TEST(CameraPanel, AddGridInItsOrder) {
    // The six add tiles' captions, each searched for in the painter.
    const char* want[] = {"Bubble",      "Side by side", "Side by side \u25c2",
                          "Camera only", "Large bubble", "Camera off"};
    CameraRig r;
    for (const char* label : want)
        EXPECT_TRUE(r.h.painter().find_text(label)) << label;
    // "Camera off" (the sixth tile) adds a hidden block and selects it.
    r.click_tile("addlay", "5");
    ASSERT_EQ(r.editor.project.scene.camera_layouts.size(), 1u);
    EXPECT_EQ(r.block(0).layout, "hidden");
    // The new block is selected at once, and the next frame shows its block view with Camera off
    // as its layout.
    EXPECT_EQ(r.editor.selection, Sel::of(SelKind::Layout, r.block(0).id));
    r.frame();
    EXPECT_EQ(of_kind(r.h, ProbeKind::Heading),
              (std::vector<std::string>{"Camera", "Camera block", "This block's camera"}));
    EXPECT_EQ(r.find(ProbeKind::Segment, "Camera off").value, "selected");
}

TEST(CameraPanel, SelectingABlockChangesNothingUntilItsFirstChange) {
    Project p = with_camera(1);
    p.config.camera.size_ratio = 0.2;
    // The project-wide size is 0.2, so the block view shows 20% until the block gets settings of
    // its own.
    CameraRig r(p);
    r.select_block(0);
    r.frames(3);
    // Selecting the block and drawing frames must not seed its settings, record an undo step or
    // mark the project unsaved.
    EXPECT_EQ(r.editor.project, p);
    EXPECT_TRUE(r.editor.undo_stack.empty());
    EXPECT_FALSE(r.editor.unsaved);
    EXPECT_EQ(r.shown("Size"), "20%");  // the project-wide settings shown

    // The first change: one step holding the copy and the change.
    r.drag("Size", size_range, {0.2, 0.35});
    // The first change copies the project-wide settings into the block and applies the new size on
    // top, in one undo step keyed by block id and control. The project-wide size stays 0.2, and
    // one undo restores the project exactly, with the settings absent again.
    ASSERT_TRUE(r.block(0).settings);
    EXPECT_NEAR(r.block(0).settings->size_ratio, 0.35, 1e-9);
    CameraConfig want = p.config.camera;
    want.size_ratio = r.block(0).settings->size_ratio;
    EXPECT_EQ(*r.block(0).settings, want);
    EXPECT_DOUBLE_EQ(r.whole().size_ratio, 0.2);
    EXPECT_EQ(r.editor.undo_stack.size(), 1u);
    EXPECT_EQ(r.editor.last_edit_key, "blk-layout-0-size");
    r.editor.undo();
    EXPECT_EQ(r.editor.project, p);
}

TEST(CameraPanel, TwoBlocksKeepSeparateSettingsAndSteps) {
    Project p = with_camera(2);
    p.scene.camera_layouts.edit()[0].settings = p.config.camera;
    p.scene.camera_layouts.edit()[1].settings = p.config.camera;
    CameraRig r(p);
    r.select_block(0);
    r.drag("Size", size_range, {0.3, 0.5});
    r.select_block(1);  // well within 900 ms
    // The key names the block, so the two sizes land in two undo steps even though the second drag
    // follows at once.
    r.drag("Size", size_range, {0.3, 0.2});
    EXPECT_DOUBLE_EQ(r.block(0).settings->size_ratio, 0.5);
    EXPECT_DOUBLE_EQ(r.block(1).settings->size_ratio, 0.2);
    EXPECT_EQ(r.whole(), p.config.camera);
    EXPECT_EQ(r.editor.last_edit_key, "blk-layout-1-size");
    EXPECT_EQ(r.editor.undo_stack.size(), 2u);
}

TEST(CameraPanel, LayoutChooser) {
    Project p = with_camera(1);
    p.scene.camera_layouts.edit()[0].layout = "sideways";
    CameraRig r(p);
    r.select_block(0);
    std::vector<std::string> cells;
    // Only segments above the This block's camera heading belong to the layout chooser; the ones
    // below it are bubble controls.
    for (const ProbeEntry& e : r.h.probe().entries())
        if (e.kind == ProbeKind::Segment &&
            e.rect.min.y < r.find(ProbeKind::Heading, "This block's camera").rect.min.y) {
            cells.push_back(e.label);
            EXPECT_EQ(e.value, "") << e.label;  // an unknown layout marks no cell
        }
    // The chooser lists the layouts in a different order from the add grid.
    EXPECT_EQ(cells,
              (std::vector<std::string>{"Bubble", "Camera off", "Large bubble", "Camera only",
                                        "Side by side", "Side by side \u25c2"}));
    // Side by side stores side-right as an unkeyed step that does not give the block settings.
    r.click(ProbeKind::Segment, "Side by side");
    EXPECT_EQ(r.block(0).layout, "side-right");
    EXPECT_FALSE(r.editor.last_edit_key);  // unkeyed
    EXPECT_FALSE(r.block(0).settings);     // the layout alone gives no settings
    EXPECT_EQ(r.editor.undo_stack.size(), 1u);
}

TEST(CameraPanel, RemovingTheLastBlockShowsTheWholeVideo) {
    Project p = with_camera(1);
    CameraRig r(p);
    r.select_block(0);
    r.drag("Size", size_range, {0.3, 0.5});  // the block's own settings
    // Removing the only block clears the selection, and the next frame falls back to the
    // whole-video view. The block's own size went with it, so Size shows the project's 30%.
    r.click(ProbeKind::Button, "Remove this block");
    EXPECT_TRUE(r.editor.project.scene.camera_layouts.empty());
    EXPECT_EQ(r.editor.selection, Sel::none());
    r.frame();
    EXPECT_EQ(of_kind(r.h, ProbeKind::Heading),
              (std::vector<std::string>{"Camera", "Whole video", "Change it over time"}));
    EXPECT_EQ(r.whole(), p.config.camera);
    EXPECT_EQ(r.shown("Size"), "30%");
}

// --- The bubble controls on their own ---------------------------------------

struct BubbleRig : Rig {
    // Draws only bubble_controls with the given shown config, target and key prefix. The lambda
    // keeps its own copies, so every frame shows those values whatever the edits did.
    BubbleRig(Project p, CameraConfig shown, std::optional<camera::Target> target,
              std::string prefix)
        : Rig(std::move(p)) {
        gui = [this, shown, target, prefix] {
            camera::bubble_controls(editor, h.painter(), shown, target, prefix);
        };
        frame();
    }
};

TEST(BubbleControls, ShapeCellIsTheNearestRatio) {
    struct Case {
        double ratio;
        std::optional<std::size_t> cell;
    };
    // Cell 0 takes 1.0 and 1.1, cell 1 takes 1.5, and cell 2 takes 16:9 and 2.4. Cell 3 takes 0.8
    // as well as zero and negative ratios. NaN selects no cell.
    const Case cases[] = {
        {1.0, 0},
        {1.5, 1},
        {0.8, 3},
        {1.1, 0},
        {2.4, 2},
        {16.0 / 9, 2},
        {0, 3},
        {-4, 3},
        {0.875, 0},  // halfway between 3:4 and Square: the earlier cell
        {std::nan(""), std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(camera::shape_cell(c.ratio), c.cell) << c.ratio;
}

TEST(BubbleControls, ValueTexts) {
    // roundness doubles the ratio and rounds it to a whole percentage: 0.013 becomes 2.6, shown as
    // 3%.
    EXPECT_EQ(camera::roundness(0.25), "50%");
    EXPECT_EQ(camera::roundness(0.5), "100%");
    EXPECT_EQ(camera::roundness(0.013), "3%");
    // padding keeps at most two decimals and drops trailing zeros: 0.125 reads 0.13, 1 reads 1,
    // and a small negative value reads 0.
    const std::pair<double, const char*> pads[] = {
        {0.35, "0.35"},  {1, "1"},   {2, "2"}, {0.5, "0.5"},
        {0.125, "0.13"}, {10, "10"}, {0, "0"}, {-0.001, "0"},
    };
    for (const auto& [v, text] : pads)
        EXPECT_EQ(camera::padding(v), text) << v;
}

TEST(BubbleControls, ConditionalRowsAndTheEmptyBorderColour) {
    // edge_flush hides Padding, border shows the Border color row, and an aspect of 1.5 falls in
    // the 4:3 cell.
    CameraConfig s;
    s.edge_flush = true;
    s.border = true;
    s.border_color = "";
    s.aspect_ratio = 1.5;
    Project p = with_camera();
    p.config.camera = s;
    BubbleRig r(p, s, std::nullopt, "cam-");
    EXPECT_FALSE(r.h.probe().find(ProbeKind::Slider, "Padding"));
    // An empty colour is shown as white but never written back. After more frames the project
    // still holds an empty string and is not marked unsaved.
    EXPECT_EQ(r.find(ProbeKind::Color, "Border color").value, "#ffffff");
    EXPECT_EQ(r.find(ProbeKind::Segment, "4:3").value, "selected");
    r.frames(3);
    EXPECT_EQ(r.editor.project.config.camera.border_color, "");
    EXPECT_FALSE(r.editor.unsaved);
}

TEST(BubbleControls, SameControlJoinsWithin900ms) {
    // Two Size drags 500 ms apart join into one undo step. A Roundness drag right after opens a
    // second step, keyed cam-round.
    BubbleRig r(with_camera(), CameraConfig{}, std::nullopt, "cam-");
    r.drag("Size", size_range, {0.3, 0.35});
    r.clock->advance_ms(500);
    r.drag("Size", size_range, {0.35, 0.4});
    EXPECT_EQ(r.editor.undo_stack.size(), 1u);
    r.drag("Roundness", round_range, {0.25, 0.1});
    EXPECT_EQ(r.editor.undo_stack.size(), 2u);
    EXPECT_EQ(r.editor.last_edit_key, "cam-round");
    EXPECT_DOUBLE_EQ(r.editor.project.config.camera.corner_radius_ratio, 0.1);
}

TEST(BubbleControls, ATargetWithoutSettingsOrGoneTakesNoChange) {
    const Project p = with_camera(1);
    for (const char* id : {"layout-0", "gone"}) {
        // With the flag false, a block without settings and a missing id both ignore a drag and a
        // toggle: no project change, no undo step and no unsaved mark.
        BubbleRig r(p, CameraConfig{}, camera::Target{id, false}, "blk-x-");
        r.drag("Size", size_range, {0.3, 0.5});
        r.click(ProbeKind::Toggle, "Shadow");
        EXPECT_EQ(r.editor.project, p) << id;
        EXPECT_TRUE(r.editor.undo_stack.empty()) << id;
        EXPECT_FALSE(r.editor.unsaved) << id;
    }
    // Seeding a block that is gone changes nothing either.
    BubbleRig gone(p, CameraConfig{}, camera::Target{"gone", true}, "blk-gone-");
    gone.drag("Size", size_range, {0.3, 0.5});
    EXPECT_EQ(gone.editor.project, p);
}

TEST(BubbleControls, ShapeAndBorderColourStoreTheirValues) {
    Project p = with_camera(1);
    // The block has its own settings with a border, so the target takes changes directly.
    p.scene.camera_layouts.edit()[0].settings = CameraConfig{};
    p.scene.camera_layouts.edit()[0].settings->border = true;
    BubbleRig r(p, *p.scene.camera_layouts[0].settings, camera::Target{"layout-0", false},
                "blk-layout-0-");
    // 16:9 is stored as 16/9 on the block only. The project-wide settings are untouched, and the
    // key is the prefix plus shape.
    r.click(ProbeKind::Segment, "16:9");
    EXPECT_EQ(p.config.camera, r.editor.project.config.camera);
    EXPECT_EQ(r.editor.project.scene.camera_layouts[0].settings->aspect_ratio, 16.0 / 9.0);
    EXPECT_EQ(r.editor.last_edit_key, "blk-layout-0-shape");
}

}  // namespace
