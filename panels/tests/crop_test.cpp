// The crop panel in the harness: scripted drags on the sliders the probe
// finds, and the rectangle written back.

#include "orvelle_panels/crop.hpp"

#include <string>

#include "panel_rig.hpp"

namespace {

using namespace panels_test;
using orvelle_core::project::Rect;
namespace crop = panels::crop;

// Rects are x, y, width, height as fractions of the frame. For example, {0, 0, 0.4, 1} leaves 60 %
// cut on the right.
Project cropped(Rect c) {
    Project p = one_clip();
    p.config.crop = c;
    return p;
}

// Draws only the crop panel. It runs one frame on construction so the probe already holds the
// sliders before a test looks them up.
struct CropRig : Rig {
    explicit CropRig(Project p = one_clip()) : Rig(std::move(p)) {
        gui = [this] { crop::show(editor, h.painter()); };
        frame();
    }
    // The slider's value text as the probe recorded it in the latest frame. After an edit, a test
    // needs one more frame to see the new text.
    std::string shown(std::string_view side) { return find(ProbeKind::Slider, side).value; }
    const Rect& rect() const { return editor.project.config.crop; }
};

// Sides are percent of the frame. {0.1, 0.2, 0.5, 0.4} gives left 10, top 20, right 100 − (10 +
// 50) = 40 and bottom 100 − (20 + 40) = 40.
TEST(Crop, SidesAndRectangle) {
    EXPECT_EQ(crop::sides_of({0.1, 0.2, 0.5, 0.4}), (crop::Sides{10, 20, 40, 40}));
    struct Case {
        crop::Sides sides;
        Rect want;
    };
    // Sides run left, top, right, bottom. With {60, 0, 60, 0} the left side is kept and the right
    // drops to 30, so width is 0.1. With {90, 0, 0, −5}, left 90 becomes 80 and bottom −5 becomes
    // 0.
    const Case cases[] = {
        {{0, 0, 0, 0}, {0, 0, 1, 1}},
        {{60, 0, 60, 0}, {0.6, 0, 0.1, 1}},            // at least a tenth wide
        {{90, 0, 0, -5}, {0.8, 0, 0.2, 1}},            // sides held to 0..80
        {{std::nan(""), 10, 0, 0}, {0, 0.1, 1, 0.9}},  // NaN counts as uncut
    };
    // Fields are compared with EXPECT_DOUBLE_EQ because values such as 0.6 and 0.1 come out of
    // percent arithmetic and need not be bit-exact.
    for (const Case& c : cases) {
        const Rect got = crop::rect_of(c.sides);
        EXPECT_DOUBLE_EQ(got.x, c.want.x);
        EXPECT_DOUBLE_EQ(got.y, c.want.y);
        EXPECT_DOUBLE_EQ(got.width, c.want.width);
        EXPECT_DOUBLE_EQ(got.height, c.want.height);
    }
}

// Plain labels are skipped, so only the heading, the four sliders and the button remain, in the
// order they are drawn.
TEST(Crop, ControlsInOrder) {
    CropRig r;
    std::vector<std::string> labels;
    for (const ProbeEntry& e : r.h.probe().entries())
        if (e.kind != ProbeKind::Label)
            labels.push_back(e.label);
    EXPECT_EQ(labels,
              (std::vector<std::string>{"Crop", "Left", "Top", "Right", "Bottom", "Reset crop"}));
    EXPECT_EQ(r.shown("Left"), "0.0%");
}

// At Left 60, Left plus Right would be 120, so Right gives way to 30: 100 − 60 − 30 leaves the
// tenth.
TEST(Crop, LeftAgainstRightKeepsATenth) {
    CropRig r(cropped({0, 0, 0.4, 1}));  // Right shows 60
    EXPECT_EQ(r.shown("Right"), "60.0%");
    r.drag("Left", crop::side_range, {0, 30, 60});
    EXPECT_DOUBLE_EQ(r.rect().x, 0.6);
    EXPECT_DOUBLE_EQ(r.rect().width, 0.1);
    EXPECT_EQ(r.shown("Left"), "60.0%");
    EXPECT_EQ(r.shown("Right"), "30.0%");
}

// Left 70 lies past the 0..60 rail, yet dragging Top keeps it. In the second rig, Left 90 is
// stored as 80 once any side is edited, and Bottom 5 leaves a height of 0.95.
TEST(Crop, SidesBeyondTheSliderAreKeptUpTo80) {
    CropRig r(cropped({0.7, 0, 0.2, 1}));  // Left 70, Right 10
    EXPECT_EQ(r.shown("Left"), "70.0%");
    r.drag("Top", crop::side_range, {0, 10});
    EXPECT_DOUBLE_EQ(r.rect().x, 0.7);
    EXPECT_DOUBLE_EQ(r.rect().y, 0.1);

    CropRig far(cropped({0.9, 0, 0.1, 1}));  // Left 90
    far.drag("Bottom", crop::side_range, {0, 5});
    EXPECT_DOUBLE_EQ(far.rect().x, 0.8);
    EXPECT_DOUBLE_EQ(far.rect().width, 0.2);
    EXPECT_DOUBLE_EQ(far.rect().height, 0.95);
}

// Each side is dragged to 12.5 with 800 ms between drags, and the whole sequence still counts as
// one undo step. 12.5 % on every side gives x = y = 0.125 and width = height = 1 − 0.25 = 0.75.
TEST(Crop, FourSidesInTurnAreOneStep) {
    CropRig r;
    for (const char* side : {"Left", "Top", "Right", "Bottom"}) {
        r.drag(side, crop::side_range, {0, 5, 12.5});
        r.clock->advance_ms(800);
    }
    EXPECT_EQ(r.rect(), (Rect{0.125, 0.125, 0.75, 0.75}));
    EXPECT_EQ(r.editor.undo_stack.size(), 1u);
    r.frame();
    EXPECT_EQ(r.shown("Bottom"), "12.5%");
    r.editor.undo();
    EXPECT_EQ(r.rect(), (Rect{0, 0, 1, 1}));
}

// Resetting a project that is already whole records nothing and leaves it saved. Resetting a
// cropped one records a single step that carries no edit key.
TEST(Crop, Reset) {
    CropRig whole;
    whole.click(ProbeKind::Button, "Reset crop");
    EXPECT_TRUE(whole.editor.undo_stack.empty());
    EXPECT_FALSE(whole.editor.unsaved);

    CropRig r(cropped({0.1, 0.1, 0.5, 0.5}));
    r.click(ProbeKind::Button, "Reset crop");
    EXPECT_EQ(r.rect(), (Rect{0, 0, 1, 1}));
    EXPECT_EQ(r.editor.undo_stack.size(), 1u);
    EXPECT_FALSE(r.editor.last_edit_key);
    r.editor.undo();
    EXPECT_EQ(r.rect(), (Rect{0.1, 0.1, 0.5, 0.5}));
}

}  // namespace
