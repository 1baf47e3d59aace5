/*
 * Checks the painters against each other and against ImGui's own drawing. RecordingPainter keeps
 * each call as a PaintOp (kind, rect, colour, text, points), and when it is given a
 * DrawListPainter it also forwards each call to the window's draw list. Text anchoring, wrapping
 * and shadow layers are checked through the recorded ops. Dashed lines and polygon fills are also
 * checked vertex by vertex and index by index in the draw list. triangulate is tested on its own
 * by comparing the area of its triangles with the polygon's own area.
 */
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
    // The anchor names the point of the text's box that is placed at (100, 50). For a 13-high
    // line, Center puts min at (100 - w/2, 43.5), and BottomRight puts it at (100 - w, 37).
    const ImVec2 at{100, 50};
    const Case cases[] = {
        {Anchor::TopLeft, {100, 50}},
        {Anchor::Center, {100 - size.x / 2, 50 - size.y / 2}},
        {Anchor::BottomRight, {100 - size.x, 50 - size.y}},
        {Anchor::Right, {100 - size.x, 50 - size.y / 2}},
        {Anchor::Top, {100 - size.x / 2, 50}},
    };
    for (const Case& c : cases) {
        // clear empties the record, so each case leaves exactly one Text op, and its rect must
        // equal the one text returns.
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
    // At 120 points wide the sentence breaks onto at least three lines, is never wider than the
    // limit and is recorded as a TextWrapped op.
    const Rect r = p.text_wrapped({0, 0}, 120, text, theme::TextStyle::Small, theme::MUTED);
    EXPECT_LE(r.width(), 120);
    EXPECT_GE(r.height(), 3 * one_line);
    EXPECT_EQ(p.ops().back().kind, Kind::TextWrapped);
}

TEST(Painter, ForwardsAndRecordsEveryCall) {
    orvelle_ui_testing::Harness h;
    h.frame([&] {
        DrawListPainter real(*ImGui::GetWindowDrawList(), h.fonts());
        // The recording painter is given the real one, so each call is both kept as an op and
        // drawn; the draw list's growing vertex count shows the calls were forwarded.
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
        // Here paint_shadow adds ten RectFilled layers on top of the two filled rects.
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
    // Summed over the layers, the alpha comes to theme::SHADOW's alpha within 10.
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
// Indices are returned relative to the vertex index the draw list had reached before drawing. This
// lets two drawings made one after the other in the same list be compared index for index.
Added added_by(const std::function<void(ImDrawList&)>& draw) {
    ImDrawList& l = *ImGui::GetWindowDrawList();
    const int v0 = l.VtxBuffer.Size, i0 = l.IdxBuffer.Size;
    // _VtxCurrentIdx is the index the next vertex will get, so it is read before anything is
    // drawn.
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
    // Each case is drawn twice in one frame: once by dashed_line, and once by a reference loop
    // that calls AddLine for dashes starting every dash + gap along the line, with the last cut at
    // the line's end. Both must add the same number of vertices, the same relative indices,
    // identical uv and colour, and positions within 1e-4.
    const Case cases[] = {
        {{10.5f, 20.5f}, {310.5f, 20.5f}, 1, 4, 3},  // across, the last dash cut short
        {{300.5f, 10}, {300.5f, 43}, 1, 4, 3},       // down
        {{310, 43.5f}, {10, 43.5f}, 2, 5, 2},        // leftwards, two points wide
        {{20, 20}, {120, 90}, 1, 4, 3},              // slanted
        {{20, 20}, {120, 20}, 1.5f, 4, 3},           // a fractional width
    };
    for (const Case& c : cases) {
        Added ours, imgui;
        h.frame([&] {
            DrawListPainter p(*ImGui::GetWindowDrawList(), h.fonts());
            const Color32 color = theme::LINE;
            ours = added_by([&](ImDrawList&) {
                p.dashed_line(c.a, c.b, {c.width, color}, c.dash, c.gap);
            });
            imgui = added_by([&](ImDrawList& l) {
                const float dx = c.b.x - c.a.x, dy = c.b.y - c.a.y, length = std::hypot(dx, dy);
                for (float s = 0; s < length; s += c.dash + c.gap) {
                    const float e = std::min(s + c.dash, length);
                    l.AddLine({c.a.x + dx / length * s, c.a.y + dy / length * s},
                              {c.a.x + dx / length * e, c.a.y + dy / length * e}, to_imgui(color),
                              c.width);
                }
            });
        });
        ASSERT_EQ(ours.vertices.size(), imgui.vertices.size()) << c.a.x << "," << c.a.y;
        // For whole widths each dash is one 4-vertex quad. A 33-long line with a period of 7 has
        // dashes starting at 0, 7, 14, 21 and 28, so ceil(33 / 7) = 5 dashes and 20 vertices. The
        // 1.5 width is only compared with the reference.
        if (c.width == std::floor(c.width)) {  // one textured quad per dash
            const double length = std::hypot(c.b.x - c.a.x, c.b.y - c.a.y);
            EXPECT_EQ(ours.vertices.size(),
                      4 * static_cast<size_t>(std::ceil(length / (c.dash + c.gap))));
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

namespace polygon {

// This is the shoelace sum: twice the signed area, with opposite signs for the two windings. For
// the bow, (0,0) (4,4) (4,0) (0,4), the terms 0, -16, 16 and 0 cancel to zero.
double twice_area(const std::vector<ImVec2>& pts) {
    double sum = 0;
    for (size_t i = 0; i < pts.size(); ++i) {
        const ImVec2 a = pts[i], b = pts[(i + 1) % pts.size()];
        sum += double(a.x) * b.y - double(b.x) * a.y;
    }
    return sum;
}

// Each triangle's area is taken as an absolute value, so a triangle of either winding counts as
// positive.
double triangles_area(const std::vector<ImVec2>& pts) {
    double sum = 0;
    for (const auto& [a, b, c] : triangulate(pts))
        sum += std::abs(twice_area({pts[a], pts[b], pts[c]}));
    return sum / 2;
}

}  // namespace polygon

TEST(Painter, EarClippingCoversSimplePolygonsExactly) {
    // Corners on the line of their neighbours (at first or once ears are
    // gone) enclose nothing and give no triangle: at most n - 2.
    struct Case {
        const char* name;
        std::vector<ImVec2> points;
        size_t most;
    };
    const std::vector<ImVec2> comb = {{0, 0},  {10, 0}, {10, 10}, {8, 10}, {8, 2},  {6, 2},
                                      {6, 10}, {4, 10}, {4, 2},   {2, 2},  {2, 10}, {0, 10}};
    // The same comb with the opposite winding, so that both signs of area are exercised.
    std::vector<ImVec2> comb_reversed(comb.rbegin(), comb.rend());
    const Case cases[] = {
        {"square", {{0, 0}, {4, 0}, {4, 4}, {0, 4}}, 2},
        {"self-crossing bow", {{0, 0}, {4, 4}, {4, 0}, {0, 4}}, 0},
        {"concave arrow",
         {{0, 0},
          {0, 25.8f},
          {5.7f, 20.7f},
          {9.3f, 29.1f},
          {12.9f, 27.6f},
          {9.3f, 19.2f},
          {16.8f, 19.2f}},
         5},
        {"comb", comb, comb.size() - 2},
        {"comb, other winding", comb_reversed, comb.size() - 2},
        {"straight run, repeated corner", {{0, 0}, {2, 0}, {4, 0}, {4, 4}, {4, 4}, {0, 4}}, 4},
        {"flat", {{0, 0}, {2, 0}, {4, 0}}, 0},
        {"two points", {{0, 0}, {2, 2}}, 0},
    };
    // The triangles' areas must add up to the polygon's absolute area, so any gap or overlap
    // shows. The triangle count must stay within most and be empty exactly when most is zero, and
    // every index must name a point. For example, the repeated-corner run has 6 points, at most 4
    // triangles and an area of 16.
    for (const Case& c : cases) {
        const auto triangles = triangulate(c.points);
        EXPECT_LE(triangles.size(), c.most) << c.name;
        EXPECT_EQ(triangles.empty(), c.most == 0) << c.name;
        EXPECT_NEAR(polygon::triangles_area(c.points), std::abs(polygon::twice_area(c.points)) / 2,
                    1e-9)
            << c.name;
        for (const auto& t : triangles)
            for (std::uint32_t v : t)
                EXPECT_LT(v, c.points.size()) << c.name;
    }
}

TEST(Painter, PolygonsAreRecordedAndDrawnAsTheirTriangles) {
    orvelle_ui_testing::Harness h;
    const std::vector<ImVec2> arrow = {{0, 0},         {0, 25.8f},    {5.7f, 20.7f}, {9.3f, 29.1f},
                                       {12.9f, 27.6f}, {9.3f, 19.2f}, {16.8f, 19.2f}};
    h.frame([&] {
        ImDrawList& list = *ImGui::GetWindowDrawList();
        DrawListPainter real(list, h.fonts());
        RecordingPainter p(h.fonts(), &real);
        const int vtx = list.VtxBuffer.Size, idx = list.IdxBuffer.Size;
        p.fill_polygon(arrow, theme::WHITE);
        ASSERT_EQ(p.ops().size(), 1u);
        const PaintOp& op = p.ops()[0];
        EXPECT_EQ(op.kind, Kind::PolygonFilled);
        EXPECT_EQ(op.points.size(), arrow.size());
        // The recorded op keeps all seven points, and its rect is their bounding box, from (0, 0)
        // to the largest x of 16.8 and the largest y of 29.1.
        EXPECT_EQ(op.rect, (Rect{{0, 0}, {16.8f, 29.1f}}));
        // Anti-aliased: two vertices per corner, the 5 triangles and a fringe
        // of two triangles per edge.
        EXPECT_EQ(list.VtxBuffer.Size - vtx, 14);
        EXPECT_EQ(list.IdxBuffer.Size - idx, 5 * 3 + 7 * 6);
        // The fringe's outer vertices are clear, the inner ones opaque.
        EXPECT_EQ(list.VtxBuffer[vtx].col, IM_COL32_WHITE);
        EXPECT_EQ(list.VtxBuffer[vtx + 1].col & IM_COL32_A_MASK, 0u);

        // With anti-aliased fill switched off, the same fill adds only the 5 triangles' 15
        // indices. The flags are then put back so later drawing in the frame is unaffected.
        const ImDrawListFlags flags = list.Flags;
        list.Flags &= ~ImDrawListFlags_AntiAliasedFill;
        const int plain = list.IdxBuffer.Size;
        real.fill_polygon(arrow, theme::WHITE);
        EXPECT_EQ(list.IdxBuffer.Size - plain, 5 * 3);
        list.Flags = flags;
    });
}

}  // namespace
