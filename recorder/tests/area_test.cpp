// The picker's and the frame's geometry as tables, and the picker's drag
// through its pointer feed.

#include "orvelle_recorder/area.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "orvelle_ui_testing/harness.hpp"

namespace {

using namespace orvelle::recorder;
using orvelle_capture::DisplayInfo;
using orvelle_capture::PointRect;

TEST(PickerGeometry, TheLockKeepsTheLargestNineBySixteenBoxAnchoredAtTheStart) {
    struct Case {
        ImVec2 pointer;
        ImVec2 want;
    } cases[] = {
        {{100, 300}, {100, 100 / 0.5625f}},      // right, down: H about 177.8
        {{300, 100}, {56.25f, 100}},             // W = 0.5625 x 100
        {{-100, -300}, {-100, -100 / 0.5625f}},  // up and left
        {{90, 0}, {90, 160}},                    // purely horizontal: below the start row
        {{0, 0}, {0, 0}},
    };
    for (auto c : cases) {
        const ImVec2 p = drag_point({0, 0}, c.pointer, 0.5625f);
        EXPECT_NEAR(p.x, c.want.x, 1e-3) << c.pointer.x << "," << c.pointer.y;
        EXPECT_NEAR(p.y, c.want.y, 1e-3) << c.pointer.x << "," << c.pointer.y;
    }
    EXPECT_NEAR(drag_point({0, 0}, {100, 300}, 0.5625f).y, 177.8f, 0.05f);
    const ImVec2 free = drag_point({5, 5}, {17, -3}, std::nullopt);
    EXPECT_EQ(free.x, 17);
    EXPECT_EQ(free.y, -3);
}

TEST(PickerGeometry, SelectionsBelowTwentyFourPointsAreRefused) {
    struct Case {
        float w, h;
        bool kept;
    } cases[] = {
        {23, 200, false}, {200, 23, false}, {24, 24, true}, {23.9f, 24, false}, {300, 200, true}};
    for (auto c : cases)
        EXPECT_EQ(picked_area({{10, 10}, {10 + c.w, 10 + c.h}}, {0, 0}).has_value(), c.kept)
            << c.w << " x " << c.h;
}

TEST(PickerGeometry, AreasAreInGlobalPointsAndLabelsClampAtTheTop) {
    const auto area = picked_area({{100, 50}, {400, 250}}, {1440, 0});
    ASSERT_TRUE(area);
    EXPECT_EQ(*area, (PointRect{1540, 50, 300, 200}));
    EXPECT_EQ(size_label({{0, 0}, {100.5f, 24.49f}}), "101 × 24");
    struct Case {
        float top, want;
    } tops[] = {{100, 74}, {28, 2}, {10, 2}, {0, 2}};
    for (auto c : tops)
        EXPECT_EQ(size_label_top(c.top), c.want) << c.top;
}

TEST(PickerGeometry, ADragUpAndLeftPutsThePointerAtTheTopLeftAndReportsOnRelease) {
    Picker picker(DisplayInfo{"Display 1", 1440, 0, 1920, 1080, 7, false}, std::nullopt);
    EXPECT_FALSE(picker.pointer(true, true, false, {400, 300}));
    EXPECT_FALSE(picker.pointer(false, true, false, {100, 50}));
    const orvelle_ui::Rect s = span_rect(picker.drag().start, picker.drag().current);
    EXPECT_EQ(s.min.x, 100);
    EXPECT_EQ(s.min.y, 50);
    const auto area = picker.pointer(false, false, true, {100, 50});
    ASSERT_TRUE(area);
    EXPECT_EQ(*area, (PointRect{1540, 50, 300, 250}));
    EXPECT_FALSE(picker.drag().active);
    // A too small drag gives nothing and leaves the picker waiting.
    picker.pointer(true, true, false, {10, 10});
    picker.pointer(false, true, false, {33, 210});
    EXPECT_FALSE(picker.pointer(false, false, true, {33, 210}));
    EXPECT_FALSE(picker.drag().active);
    // A last move that arrives in the release's frame ends the area where the
    // button went up.
    picker.pointer(true, true, false, {400, 200});
    picker.pointer(false, true, false, {700, 400});
    EXPECT_EQ(picker.pointer(false, false, true, {900, 500}), (PointRect{1840, 200, 500, 300}));
}

// A release far off the display selects up to its edges, never beyond:
// the area stays on the display the drag began on, with or without the lock.
TEST(PickerGeometry, ASelectionIsCutToTheDisplayItBeganOn) {
    struct Case {
        ImVec2 start, release;
        std::optional<float> ratio;
        PointRect want;
    } cases[] = {
        {{100, 100}, {-300, 2000}, std::nullopt, {1440, 100, 100, 980}},
        {{1800, 900}, {5000, -40}, std::nullopt, {3240, 0, 120, 900}},
        {{100, 100}, {-300, 2000}, 0.5f, {1440, 100, 100, 200}},
    };
    for (const Case& c : cases) {
        Picker picker(DisplayInfo{"Display 1", 1440, 0, 1920, 1080, 7, false}, c.ratio);
        picker.pointer(true, true, false, c.start);
        picker.pointer(false, true, false, c.release);
        const auto area = picker.pointer(false, false, true, c.release);
        ASSERT_TRUE(area);
        EXPECT_EQ(*area, c.want);
    }
}

TEST(FrameGeometry, BadgeAndPulse) {
    struct Case {
        float top, want;
    } cases[] = {{0, 4}, {10, 4}, {100, 72}, {32, 4}, {33, 5}};
    for (auto c : cases)
        EXPECT_EQ(badge_top(c.top), c.want) << c.top;
    EXPECT_NEAR(pulse_alpha(0), 1.0f, 1e-6);
    EXPECT_NEAR(pulse_alpha(0.8), 0.55f, 1e-6);
    EXPECT_NEAR(pulse_alpha(1.6), 1.0f, 1e-6);
}

TEST(FrameGeometry, TheDisplayHoldingTheCentreHalfOpenElseTheFirst) {
    const std::vector<DisplayInfo> displays{{"Main Display", 0, 0, 1920, 1080, 1, true},
                                            {"Display 2", 1920, 0, 1920, 1080, 2, false}};
    struct Case {
        PointRect rect;
        std::optional<std::uint32_t> want;
    } cases[] = {
        {{100, 100, 200, 200}, 1},
        {{1900, 0, 40, 10}, 2},     // centre at x 1920: the second display's left edge
        {{1880, 0, 40, 10}, 1},     // centre at 1900
        {{5000, 5000, 10, 10}, 1},  // on no display: the first
        {{0, 1075, 10, 10}, 1},     // centre at y 1080: below both, the first
    };
    for (auto c : cases) {
        auto d = frame_display(c.rect, displays);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->id, *c.want) << c.rect.x << "," << c.rect.y;
    }
    EXPECT_FALSE(frame_display({0, 0, 1, 1}, {}));
}

// A frame's shape (what it shows and what the capture takes from beneath it)
// never lies over the program's own windows, and still holds every other
// part it held without them: here a bar across the dimmed bottom and an
// editor over the area's right half.
TEST(FrameGeometry, TheShapeStaysOffTheProgramsOwnWindows) {
    orvelle_ui_testing::Harness h;
    const orvelle_ui::Rect w{{0, 0}, {1920, 1080}}, a{{400, 200}, {900, 500}};
    const std::vector<orvelle_ui::Rect> ours{{{330, 914}, {1590, 990}}, {{650, 100}, {1500, 700}}};
    const auto covers = [](const std::vector<ImVec4>& rects, float x, float y) {
        return std::ranges::any_of(
            rects, [&](const ImVec4& r) { return x >= r.x && x < r.z && y >= r.y && y < r.w; });
    };
    const auto in_ours = [&](float x, float y) {
        return std::ranges::any_of(ours, [&](const orvelle_ui::Rect& r) {
            return x >= r.min.x && x < r.max.x && y >= r.min.y && y < r.max.y;
        });
    };
    for (const char* label : {"rec", "sel", "hl"}) {
        const auto all = paint_frame(h.painter(), w, a, label, 0, true);
        const auto kept = paint_frame(h.painter(), w, a, label, 0, true, ours);
        for (const ImVec4& r : kept)
            for (const orvelle_ui::Rect& o : ours)
                EXPECT_FALSE(r.x < o.max.x && o.min.x < r.z && r.y < o.max.y && o.min.y < r.w)
                    << label << ": " << r.x << "," << r.y << " " << r.z << "," << r.w;
        // Every tenth point of the screen shows the frame exactly where it did
        // before, unless one of our windows stands there.
        for (float y = 0.5f; y < 1080; y += 10)
            for (float x = 0.5f; x < 1920; x += 10)
                ASSERT_EQ(covers(kept, x, y), covers(all, x, y) && !in_ours(x, y))
                    << label << " at " << x << "," << y;
    }
}

}  // namespace
