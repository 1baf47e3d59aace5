#include "orvelle_ui/painter.hpp"

#include <gtest/gtest.h>

#include "orvelle_ui_testing/harness.hpp"

namespace {

using namespace orvelle_ui;
using Kind = PaintOp::Kind;

TEST(Painter, TextIsPlacedByItsAnchor) {
    orvelle_ui_testing::Harness h;
    RecordingPainter& p = h.painter();
    const ImVec2 size = p.text_size("Record", theme::TextStyle::Body);
    ASSERT_GT(size.x, 20);
    EXPECT_FLOAT_EQ(size.y, 13);  // one line of body text
    struct Case {
        Anchor anchor;
        ImVec2 min;
    };
    const ImVec2 at{100, 50};
    const Case cases[] = {
        {Anchor::TopLeft, {100, 50}},
        {Anchor::Center, {100 - size.x / 2, 50 - size.y / 2}},
        {Anchor::BottomRight, {100 - size.x, 50 - size.y}},
        {Anchor::Right, {100 - size.x, 50 - size.y / 2}},
        {Anchor::Top, {100 - size.x / 2, 50}},
    };
    for (const Case& c : cases) {
        p.clear();
        const Rect r = p.text(at, c.anchor, "Record", theme::TextStyle::Body, theme::TEXT);
        EXPECT_FLOAT_EQ(r.min.x, c.min.x) << static_cast<int>(c.anchor);
        EXPECT_FLOAT_EQ(r.min.y, c.min.y) << static_cast<int>(c.anchor);
        ASSERT_EQ(p.ops().size(), 1u);
        EXPECT_EQ(p.ops()[0].rect, r);
    }
}

TEST(Painter, WrappedTextGrowsDownwards) {
    orvelle_ui_testing::Harness h;
    RecordingPainter& p = h.painter();
    const std::string_view text = "Shows a countdown before every recording starts";
    const float one_line = p.text_size(text, theme::TextStyle::Small).y;
    const Rect r = p.text_wrapped({0, 0}, 120, text, theme::TextStyle::Small, theme::MUTED);
    EXPECT_LE(r.width(), 120);
    EXPECT_GE(r.height(), 3 * one_line);
    EXPECT_EQ(p.ops().back().kind, Kind::TextWrapped);
}

TEST(Painter, ForwardsAndRecordsEveryCall) {
    orvelle_ui_testing::Harness h;
    h.frame([&] {
        DrawListPainter real(*ImGui::GetWindowDrawList(), h.fonts());
        RecordingPainter p(h.fonts(), &real);
        const int before = ImGui::GetWindowDrawList()->VtxBuffer.Size;
        const Rect r{{10, 10}, {110, 40}};
        p.rect_filled(r, theme::PRIMARY, 7);
        p.rect_filled(r, theme::CONTROL, Corners{7, 0, 0, 7});
        p.rect_stroke(r, 7, {1, theme::LINE});
        p.dashed_line({10, 50}, {110, 50}, {1, theme::LINE}, 4, 3);
        p.circle_filled({50, 80}, 6, theme::WHITE);
        p.push_clip(r);
        p.text({10, 10}, Anchor::TopLeft, "x", theme::TextStyle::Small, theme::TEXT);
        p.pop_clip();
        paint_shadow(p, r, 12, theme::window_shadow);
        EXPECT_GT(ImGui::GetWindowDrawList()->VtxBuffer.Size, before);
        EXPECT_EQ(p.of(Kind::RectFilled).size(), 2u + 10u);  // shadow layers
        EXPECT_EQ(p.of(Kind::DashedLine).size(), 1u);
        ASSERT_NE(p.find_text("x"), nullptr);
        EXPECT_EQ(p.find_text("x")->style, theme::TextStyle::Small);
    });
}

TEST(Painter, ShadowLayersFadeOutwards) {
    orvelle_ui_testing::Harness h;
    RecordingPainter& p = h.painter();
    const Rect r{{100, 100}, {300, 200}};
    paint_shadow(p, r, 10, theme::popup_shadow);
    const auto layers = p.of(Kind::RectFilled);
    ASSERT_EQ(layers.size(), 10u);
    // Offset down by 14; the outermost layer reaches half the blur beyond it.
    EXPECT_NEAR(layers.front()->rect.min.y, 100 + 14 - 22 * 0.9f, 0.01);
    EXPECT_NEAR(layers.front()->rect.min.x, 100 - 22 * 0.9f, 0.01);
    int alpha = 0;
    for (const PaintOp* op : layers)
        alpha += op->color.a;
    EXPECT_NEAR(alpha, theme::SHADOW.a, 10);
}

}  // namespace
