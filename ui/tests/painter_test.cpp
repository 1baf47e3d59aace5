#include "orvelle_ui/painter.hpp"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cmath>
#include <functional>
#include <vector>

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

namespace {

// The vertices and indices (as offsets from the first vertex) one drawing
// adds to the current window's draw list.
struct Added {
    std::vector<ImDrawVert> vertices;
    std::vector<int> indices;
};
Added added_by(const std::function<void(ImDrawList&)>& draw) {
    ImDrawList& l = *ImGui::GetWindowDrawList();
    const int v0 = l.VtxBuffer.Size, i0 = l.IdxBuffer.Size;
    const auto first = static_cast<int>(l._VtxCurrentIdx);
    draw(l);
    Added out;
    out.vertices.assign(l.VtxBuffer.Data + v0, l.VtxBuffer.Data + l.VtxBuffer.Size);
    for (int i = i0; i < l.IdxBuffer.Size; ++i)
        out.indices.push_back(static_cast<int>(l.IdxBuffer[i]) - first);
    return out;
}

TEST(Painter, DashedLinesAreTheQuadsAddLineWouldDraw) {
    orvelle_ui_testing::Harness h({400, 300});
    struct Case {
        ImVec2 a, b;
        float width, dash, gap;
    };
    const Case cases[] = {
        {{10.5f, 20.5f}, {310.5f, 20.5f}, 1, 4, 3},   // across, the last dash cut short
        {{300.5f, 10}, {300.5f, 43}, 1, 4, 3},        // down
        {{310, 43.5f}, {10, 43.5f}, 2, 5, 2},         // leftwards, two points wide
        {{20, 20}, {120, 90}, 1, 4, 3},               // slanted
        {{20, 20}, {120, 20}, 1.5f, 4, 3},            // a fractional width
    };
    for (const Case& c : cases) {
        Added ours, imgui;
        h.frame([&] {
            DrawListPainter p(*ImGui::GetWindowDrawList(), h.fonts());
            const Color32 color = theme::LINE;
            ours = added_by([&](ImDrawList&) { p.dashed_line(c.a, c.b, {c.width, color}, c.dash, c.gap); });
            imgui = added_by([&](ImDrawList& l) {
                const float dx = c.b.x - c.a.x, dy = c.b.y - c.a.y, length = std::hypot(dx, dy);
                for (float s = 0; s < length; s += c.dash + c.gap) {
                    const float e = std::min(s + c.dash, length);
                    l.AddLine({c.a.x + dx / length * s, c.a.y + dy / length * s},
                              {c.a.x + dx / length * e, c.a.y + dy / length * e},
                              to_imgui(color), c.width);
                }
            });
        });
        ASSERT_EQ(ours.vertices.size(), imgui.vertices.size()) << c.a.x << "," << c.a.y;
        if (c.width == std::floor(c.width)) {  // one textured quad per dash
            const double length = std::hypot(c.b.x - c.a.x, c.b.y - c.a.y);
            EXPECT_EQ(ours.vertices.size(), 4 * static_cast<size_t>(std::ceil(length / (c.dash + c.gap))));
        }
        EXPECT_EQ(ours.indices, imgui.indices);
        for (size_t i = 0; i < ours.vertices.size(); ++i) {
            EXPECT_NEAR(ours.vertices[i].pos.x, imgui.vertices[i].pos.x, 1e-4f) << i;
            EXPECT_NEAR(ours.vertices[i].pos.y, imgui.vertices[i].pos.y, 1e-4f) << i;
            EXPECT_EQ(ours.vertices[i].uv.x, imgui.vertices[i].uv.x) << i;
            EXPECT_EQ(ours.vertices[i].uv.y, imgui.vertices[i].uv.y) << i;
            EXPECT_EQ(ours.vertices[i].col, imgui.vertices[i].col) << i;
        }
    }
}

}  // namespace
