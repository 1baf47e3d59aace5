/*
 * Provides the painting primitives used by the UI: text measurement and anchoring, a layered drop
 * shadow, ear-clipping triangulation of outlines, and two painters that share the same calls.
 * DrawListPainter turns each call into ImGui draw-list commands. For anti-aliased polygon fills
 * and for batches of thin textured dashes, it writes vertices and indices straight into the list's
 * reserved buffers. RecordingPainter appends one PaintOp per call, holding its bounding rect and
 * parameters, and then passes the same call on to an optional forward painter. Text is measured
 * with the same font and resolved size that drawing uses, so the returned rects match the drawn
 * glyphs.
 */
#include "orvelle_ui/painter.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numeric>

namespace orvelle_ui {

using theme::TextStyle;

namespace {

// Falls back to ImGui's current font when the set has none for the style; `measure` still checks
// the result for null.
ImFont* font_of(const theme::FontSet& fonts, TextStyle style) {
    ImFont* f = fonts.font(style);
    return f ? f : ImGui::GetFont();
}

// A positive size overrides the style; zero or a negative size selects the style's default size.
float size_of(TextStyle style, float size) {
    return size > 0 ? size : theme::text_size(style);
}

ImVec2 measure(const theme::FontSet& fonts, std::string_view text, TextStyle style,
               float wrap_width, float size) {
    ImFont* f = font_of(fonts, style);
    if (!f)
        return {0, 0};
    // The end pointer lets a string_view without a terminator be measured, and a wrap width of 0
    // means no wrapping in ImGui.
    const ImVec2 s = f->CalcTextSizeA(size_of(style, size), FLT_MAX, wrap_width, text.data(),
                                      text.data() + text.size());
    return {s.x, s.y};
}

}  // namespace

ImVec2 Painter::text_size(std::string_view text, TextStyle style, float wrap_width,
                          float size) const {
    return measure(*fonts_, text, style, wrap_width, size);
}

ImVec2 anchored(ImVec2 at, Anchor anchor, ImVec2 size) {
    const int a = static_cast<int>(anchor);
    // The anchor's integer value is read as a cell in a row-major 3×3 grid: column a % 3 and row a
    // / 3 map to fractions 0, 0.5 or 1 of the size. For example, value 4 gives (0.5, 0.5); at
    // (100, 50) with size (40, 20) the top-left becomes (80, 40).
    const float fx = static_cast<float>(a % 3) / 2, fy = static_cast<float>(a / 3) / 2;
    return {at.x - size.x * fx, at.y - size.y * fy};
}

void paint_shadow(Painter& p, const Rect& r, float radius, const theme::Shadow& shadow) {
    // Each layer holds an equal share of the opacity, so the overlap under the
    // rectangle reaches the full colour and the edge falls off over the blur.
    constexpr int layers = 10;
    const Rect base{{r.min.x + shadow.offset.x, r.min.y + shadow.offset.y},
                    {r.max.x + shadow.offset.x, r.max.y + shadow.offset.y}};
    const Color32 share = shadow.color.faded(1.0f / layers);
    for (int i = 0; i < layers; ++i) {
        // Layer centres t run from 0.05 to 0.95, so grow falls from spread + 0.45·blur to spread −
        // 0.45·blur. With blur 10 and spread 0 the layers grow by 4.5, 3.5, … down to −4.5, and
        // the corner radius follows, clamped at zero.
        const float t = (static_cast<float>(i) + 0.5f) / layers;
        const float grow = shadow.spread + shadow.blur * 0.5f * (1 - 2 * t);
        p.rect_filled(base.expanded(grow), share, std::max(0.0f, radius + grow));
    }
}

namespace {

// Twice the signed area of triangle (o, a, b): positive when it turns the
// way a positive outline does (see `twice_area`).
double cross(ImVec2 o, ImVec2 a, ImVec2 b) {
    return (double(a.x) - o.x) * (double(b.y) - o.y) - (double(a.y) - o.y) * (double(b.x) - o.x);
}

// Twice the signed (shoelace) area of the outline; positive for an outline
// that runs clockwise on the screen (y grows downwards).
double twice_area(std::span<const ImVec2> pts) {
    double sum = 0;
    for (size_t i = 0, n = pts.size(); i < n; ++i) {
        const ImVec2 a = pts[i], b = pts[(i + 1) % n];
        sum += double(a.x) * b.y - double(b.x) * a.y;
    }
    return sum;
}

}  // namespace

// Returns index triples into pts, each wound the same way as the outline. The result is empty for
// fewer than three points or a zero-area outline. A simple outline gives n − 2 triangles; a
// self-crossing one may stop early with a partial set.
std::vector<std::array<std::uint32_t, 3>> triangulate(std::span<const ImVec2> pts) {
    std::vector<std::array<std::uint32_t, 3>> out;
    const double area = pts.size() >= 3 ? twice_area(pts) : 0;
    if (area == 0)
        return out;
    // Every ear turns the way the whole outline does.
    const double sign = area > 0 ? 1 : -1;
    auto turn = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
        return sign * cross(pts[a], pts[b], pts[c]);
    };
    auto same = [](ImVec2 u, ImVec2 v) { return u.x == v.x && u.y == v.y; };
    // Whether corner v of the outline lies in or on triangle (a, b, c); a
    // corner repeating a or c does not count (the outline touches itself there).
    auto blocks = [&](std::uint32_t v, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
        const ImVec2 p = pts[v];
        if (same(p, pts[a]) || same(p, pts[c]))
            return false;
        return sign * cross(pts[a], pts[b], p) >= 0 && sign * cross(pts[b], pts[c], p) >= 0 &&
               sign * cross(pts[c], pts[a], p) >= 0;
    };

    // Indices of the corners still on the outline; one is removed per step, whether or not it
    // yields a triangle.
    std::vector<std::uint32_t> ring(pts.size());
    std::iota(ring.begin(), ring.end(), 0u);
    out.reserve(pts.size() - 2);
    size_t start = 0;  // where the search for the next ear begins
    while (ring.size() > 3) {
        const size_t m = ring.size();
        bool cut = false;
        for (size_t step = 0; step < m && !cut; ++step) {
            // Each corner is tried at most once per pass, starting where the last cut happened, so
            // that cuts stay close together instead of rescanning from the front.
            const size_t k = (start + step) % m;
            const std::uint32_t a = ring[(k + m - 1) % m], b = ring[k], c = ring[(k + 1) % m];
            const double t = turn(a, b, c);
            if (t < 0)
                continue;  // a reflex corner
            if (t > 0) {
                // A convex corner is an ear only when no other remaining corner lies in or on its
                // triangle. Comparing indices skips the triangle's own corners, and `blocks` also
                // skips copies of a or c.
                if (std::ranges::any_of(ring, [&](std::uint32_t v) {
                        return v != a && v != b && v != c && blocks(v, a, b, c);
                    }))
                    continue;
                out.push_back({a, b, c});
            }
            // An ear cut off, or a corner on the line of its neighbours
            // (a repeat, a straight run or a spike), which encloses nothing.
            ring.erase(ring.begin() + static_cast<std::ptrdiff_t>(k));
            // After the erase, k names the old next corner c, so the search resumes beside the
            // cut. The modulo wraps back to 0 when the last corner was removed.
            start = k % ring.size();
            cut = true;
        }
        if (!cut)
            return out;  // a self-crossing outline has no ear left
    }
    // The last three corners become a triangle only if they turn the outline's way, so a collinear
    // remainder adds nothing.
    if (turn(ring[0], ring[1], ring[2]) > 0)
        out.push_back({ring[0], ring[1], ring[2]});
    return out;
}

void Painter::fill_polygon(std::span<const ImVec2> points, Color32 color) {
    // Each triangle is drawn as a quad whose last corner repeats, through the derived painter's
    // own quad_filled.
    for (const auto& [a, b, c] : triangulate(points))
        quad_filled(points[a], points[b], points[c], points[c], color);
}

// [SECTION] DrawListPainter

void DrawListPainter::rect_filled(const Rect& r, Color32 color, float radius) {
    list_->AddRectFilled(r.min, r.max, to_imgui(color), radius);
}

void DrawListPainter::rect_filled(const Rect& r, Color32 color, Corners radii) {
    // Clamping each radius to half the shorter side keeps two arcs on one side from exceeding its
    // length.
    const float limit = std::min(r.width(), r.height()) / 2;
    auto fit = [limit](float v) { return std::clamp(v, 0.0f, limit); };
    const float tl = fit(radii.top_left), tr = fit(radii.top_right);
    const float br = fit(radii.bottom_right), bl = fit(radii.bottom_left);
    constexpr float pi = 3.14159265f;
    ImDrawList& l = *list_;
    // With y growing downwards, angles pi to 2·pi run over the top, so the four arcs trace the
    // corners clockwise on screen: top-left, top-right, bottom-right, bottom-left. PathFillConvex
    // then fills that path.
    l.PathArcTo({r.min.x + tl, r.min.y + tl}, tl, pi, pi * 1.5f);
    l.PathArcTo({r.max.x - tr, r.min.y + tr}, tr, pi * 1.5f, pi * 2);
    l.PathArcTo({r.max.x - br, r.max.y - br}, br, 0, pi * 0.5f);
    l.PathArcTo({r.min.x + bl, r.max.y - bl}, bl, pi * 0.5f, pi);
    l.PathFillConvex(to_imgui(color));
}

void DrawListPainter::rect_stroke(const Rect& r, float radius, Stroke stroke) {
    // The rect is inset by half the width so the stroke stays inside r, and the radius shrinks by
    // the same amount to keep the outer edge's curve. For example, width 2 and radius 6 draw inset
    // by 1 with radius 5.
    const float h = stroke.width / 2;
    list_->AddRect({r.min.x + h, r.min.y + h}, {r.max.x - h, r.max.y - h}, to_imgui(stroke.color),
                   std::max(0.0f, radius - h), 0, stroke.width);
}

void DrawListPainter::circle_filled(ImVec2 center, float radius, Color32 color) {
    list_->AddCircleFilled(center, radius, to_imgui(color));
}

void DrawListPainter::circle_stroke(ImVec2 center, float radius, Stroke stroke) {
    // A segment count of 0 lets ImGui choose the tessellation from the radius.
    list_->AddCircle(center, radius, to_imgui(stroke.color), 0, stroke.width);
}

void DrawListPainter::line(ImVec2 a, ImVec2 b, Stroke stroke) {
    list_->AddLine(a, b, to_imgui(stroke.color), stroke.width);
}

void DrawListPainter::quad_filled(ImVec2 a, ImVec2 b, ImVec2 c, ImVec2 d, Color32 color) {
    list_->AddQuadFilled(a, b, c, d, to_imgui(color));
}

void DrawListPainter::fill_polygon(std::span<const ImVec2> pts, Color32 color) {
    const auto triangles = triangulate(pts);
    if (triangles.empty())
        return;
    ImDrawList& l = *list_;
    const ImU32 col = to_imgui(color);
    // Sampling the atlas's white pixel leaves the vertex colour unchanged.
    const ImVec2 uv = l._Data->TexUvWhitePixel;
    const auto n = static_cast<int>(pts.size());
    // The first vertex's index, read after PrimReserve (which may start a
    // new vertex offset).
    unsigned base = 0;
    auto idx = [&base](unsigned v) { return static_cast<ImDrawIdx>(base + v); };
    // Without anti-aliasing, each point is written once and the triangle indices refer to it
    // directly.
    if (!(l.Flags & ImDrawListFlags_AntiAliasedFill)) {
        l.PrimReserve(static_cast<int>(triangles.size()) * 3, n);
        base = l._VtxCurrentIdx;
        for (const ImVec2& p : pts)
            l.PrimWriteVtx(p, uv, col);
        for (const auto& t : triangles)
            for (std::uint32_t v : t)
                l.PrimWriteIdx(idx(v));
        return;
    }
    // As ImGui's convex fill: each corner twice, half a fringe inside the
    // outline in the colour and half outside transparent, the triangles on
    // the inner corners and a strip of two triangles along each edge.
    const float half = l._FringeScale * 0.5f;
    // The sign makes every edge normal point outside whatever the winding. For the
    // screen-clockwise unit square, the first edge (0,0)→(1,0) gets the normal (0,−1), pointing
    // away from the interior.
    const float outward = twice_area(pts) > 0 ? 1.0f : -1.0f;
    std::vector<ImVec2> normals(pts.size());
    for (int i = 0; i < n; ++i) {
        const ImVec2 a = pts[static_cast<size_t>(i)], b = pts[static_cast<size_t>((i + 1) % n)];
        float dx = b.x - a.x, dy = b.y - a.y;
        // A zero-length edge, such as a repeated point, keeps a zero normal instead of dividing by
        // zero.
        if (const float len2 = dx * dx + dy * dy; len2 > 0) {
            const float inv = 1.0f / std::sqrt(len2);
            dx *= inv;
            dy *= inv;
        }
        normals[static_cast<size_t>(i)] = {dy * outward, -dx * outward};
    }
    l.PrimReserve(static_cast<int>(triangles.size()) * 3 + n * 6, n * 2);
    base = l._VtxCurrentIdx;
    // Same RGB with zero alpha, so the fringe fades out without shifting the colour.
    const ImU32 clear = col & ~IM_COL32_A_MASK;
    for (int i = 0; i < n; ++i) {
        const ImVec2 n0 = normals[static_cast<size_t>((i + n - 1) % n)];
        const ImVec2 n1 = normals[static_cast<size_t>(i)];
        float mx = (n0.x + n1.x) * 0.5f, my = (n0.y + n1.y) * 0.5f;
        // Dividing the averaged normal by its squared length moves each edge out by exactly the
        // offset. For a right angle, the average (0.5,−0.5) has d2 = 0.5 and becomes (1,−1). The
        // cap of 100 keeps a spike's miter within ten times the offset.
        if (const float d2 = mx * mx + my * my; d2 > 0.000001f) {
            const float inv = std::min(1.0f / d2, 100.0f);  // sharp corners: a bounded miter
            mx *= inv;
            my *= inv;
        }
        const ImVec2 p = pts[static_cast<size_t>(i)];
        // Corner i owns vertices 2i (inner, opaque) and 2i + 1 (outer, transparent); the indices
        // below depend on that layout.
        l.PrimWriteVtx({p.x - mx * half, p.y - my * half}, uv, col);
        l.PrimWriteVtx({p.x + mx * half, p.y + my * half}, uv, clear);
    }
    for (const auto& t : triangles)
        for (std::uint32_t v : t)
            l.PrimWriteIdx(idx(v * 2));
    // Walks the edges (i0, i1), starting with the closing edge from the last corner to the first.
    // Each edge writes the six indices reserved per corner.
    for (unsigned i0 = static_cast<unsigned>(n) - 1, i1 = 0; i1 < static_cast<unsigned>(n);
         i0 = i1++) {
        for (unsigned v : {i1 * 2, i0 * 2, i0 * 2 + 1, i0 * 2 + 1, i1 * 2 + 1, i1 * 2})
            l.PrimWriteIdx(idx(v));
    }
}

void DrawListPainter::dashed_line(ImVec2 a, ImVec2 b, Stroke stroke, float dash, float gap) {
    const float dx = b.x - a.x, dy = b.y - a.y;
    const float length = std::sqrt(dx * dx + dy * dy);
    // The negated tests also reject a NaN length or dash, and nothing is drawn for a zero-length
    // line, a non-positive dash or a negative gap.
    if (!(length > 0) || !(dash > 0) || gap < 0)
        return;
    const float ux = dx / length, uy = dy / length;
    const ImU32 col = to_imgui(stroke.color);
    // For length 25, dash 4 and gap 2, count is ceil(25 / 6) = 5 dashes starting at 0, 6, 12, 18
    // and 24. The last dash is cut to end at 25.
    const int count = static_cast<int>(std::ceil(length / (dash + gap)));
    if (textured_dashes(count, ux, uy, a, length, dash, gap, col, stroke.width))
        return;
    // Fallback: one AddLine per dash, with the same starts and the same clipping of the last dash
    // to the line's end.
    for (float s = 0; s < length; s += dash + gap) {
        const float e = std::min(s + dash, length);
        list_->AddLine({a.x + ux * s, a.y + uy * s}, {a.x + ux * e, a.y + uy * e}, col,
                       stroke.width);
    }
}

// ImGui draws a thin anti-aliased line as one quad sampling the atlas's
// baked line texture. An outline button has about ninety dashes, and one
// `AddLine` each (a path, a stroke, normals in a scratch buffer) is a
// quarter of a panel's frame; here all the dashes are written at once, with
// the vertices, texture coordinates and indices `AddLine` would write, so
// the pixels are the same. False, drawing nothing, where `AddLine` would
// take another way (no texture lines, a fractional width, a scaled fringe).
bool DrawListPainter::textured_dashes(int count, float ux, float uy, ImVec2 a, float length,
                                      float dash, float gap, ImU32 col, float width) {
    ImDrawList& l = *list_;
    // Widths below one pixel are drawn as one pixel, and only integral widths have a baked texture
    // row.
    const float thickness = std::max(width, 1.0f);
    const int whole = static_cast<int>(thickness);
    constexpr ImDrawListFlags lines =
        ImDrawListFlags_AntiAliasedLines | ImDrawListFlags_AntiAliasedLinesUseTex;
    if ((l.Flags & lines) != lines || l._FringeScale != 1.0f ||
        whole >= IM_DRAWLIST_TEX_LINES_WIDTH_MAX ||
        thickness - static_cast<float>(whole) > 0.00001f || !l._Data || !l._Data->TexUvLines ||
        count <= 0 || count > 10'000)
        return false;
    if ((col & IM_COL32_A_MASK) == 0)
        return true;  // `AddLine` draws nothing either
    // The entry for the integral width holds the UV rectangle of that baked line in the atlas.
    const ImVec4 uvs = l._Data->TexUvLines[whole];
    const ImVec2 uv0{uvs.x, uvs.y}, uv1{uvs.z, uvs.w};
    // The extra pixel on each side covers the feathered edge included in the baked texture.
    const float half = thickness * 0.5f + 1;
    l.PrimReserve(6 * count, 4 * count);
    for (int i = 0; i < count; ++i) {
        const float s = static_cast<float>(i) * (dash + gap), e = std::min(s + dash, length);
        // `AddLine` moves both ends half a pixel down and right.
        const ImVec2 p1{a.x + ux * s + 0.5f, a.y + uy * s + 0.5f};
        const ImVec2 p2{a.x + ux * e + 0.5f, a.y + uy * e + 0.5f};
        float nx = p2.x - p1.x, ny = p2.y - p1.y;
        if (const float d2 = nx * nx + ny * ny; d2 > 0.0f) {
            const float inv = ImRsqrt(d2);
            nx *= inv;
            ny *= inv;
        }
        // The normal; at the far end ImGui's corrected average of the two
        // (equal) normals.
        const ImVec2 n{ny, -nx};
        // For equal normals d2 is 1, so m equals n. The scaling is still done so the far end's
        // corners use ImGui's own arithmetic.
        ImVec2 m = n;
        if (const float d2 = m.x * m.x + m.y * m.y; d2 > 0.000001f) {
            const float inv2 = std::min(1.0f / d2, 100.0f);
            m.x *= inv2;
            m.y *= inv2;
        }
        // Read before writing this dash, since the quad's indices are relative to its first
        // vertex.
        const auto base = static_cast<ImDrawIdx>(l._VtxCurrentIdx);
        const ImVec2 corners[4] = {{p1.x + n.x * half, p1.y + n.y * half},
                                   {p1.x - n.x * half, p1.y - n.y * half},
                                   {p2.x + m.x * half, p2.y + m.y * half},
                                   {p2.x - m.x * half, p2.y - m.y * half}};
        for (int k = 0; k < 4; ++k) {
            l._VtxWritePtr[k].pos = corners[k];
            // The corners on the normal's side take uv0 and the opposite ones uv1, so the texture
            // spans the line's width.
            l._VtxWritePtr[k].uv = k % 2 ? uv1 : uv0;
            l._VtxWritePtr[k].col = col;
        }
        l._VtxWritePtr += 4;
        // Two triangles, (2, 0, 1) and (3, 1, 2), cover the quad. Four vertices and six indices
        // per dash match the PrimReserve above.
        const ImDrawIdx idx[6] = {
            static_cast<ImDrawIdx>(base + 2), base,
            static_cast<ImDrawIdx>(base + 1), static_cast<ImDrawIdx>(base + 3),
            static_cast<ImDrawIdx>(base + 1), static_cast<ImDrawIdx>(base + 2)};
        std::copy(idx, idx + 6, l._IdxWritePtr);
        l._IdxWritePtr += 6;
        // Writing through the pointers skips PrimWriteVtx, so the vertex counter must be advanced
        // here for the next dash's base.
        l._VtxCurrentIdx += 4;
    }
    return true;
}

Rect DrawListPainter::text(ImVec2 at, Anchor anchor, std::string_view text, TextStyle style,
                           Color32 color, float size) {
    // Measured without wrapping, placed by the anchor, and returned as the box the glyphs occupy.
    const ImVec2 box = text_size(text, style, 0, size);
    const ImVec2 pos = anchored(at, anchor, box);
    list_->AddText(font_of(fonts(), style), size_of(style, size), pos, to_imgui(color), text.data(),
                   text.data() + text.size());
    return {pos, {pos.x + box.x, pos.y + box.y}};
}

Rect DrawListPainter::text_wrapped(ImVec2 top_left, float wrap_width, std::string_view text,
                                   TextStyle style, Color32 color, float size) {
    // The same wrap width is used for measuring and drawing, so the returned height counts the
    // wrapped lines.
    const ImVec2 box = text_size(text, style, wrap_width, size);
    list_->AddText(font_of(fonts(), style), size_of(style, size), top_left, to_imgui(color),
                   text.data(), text.data() + text.size(), wrap_width);
    return {top_left, {top_left.x + box.x, top_left.y + box.y}};
}

void DrawListPainter::image(ImTextureID texture, const Rect& r, Color32 tint, ImVec2 uv0,
                            ImVec2 uv1) {
    list_->AddImage(texture, r.min, r.max, uv0, uv1, to_imgui(tint));
}

void DrawListPainter::push_clip(const Rect& r) {
    // The new clip rect is intersected with the current one, so a nested clip can only narrow the
    // area.
    list_->PushClipRect(r.min, r.max, true);
}

void DrawListPainter::pop_clip() {
    list_->PopClipRect();
}

// [SECTION] RecordingPainter

void RecordingPainter::rect_filled(const Rect& r, Color32 color, float radius) {
    // A single radius is stored as four equal corners, so both rect_filled overloads record the
    // same shape.
    ops_.push_back({.kind = PaintOp::Kind::RectFilled,
                    .rect = r,
                    .color = color,
                    .radii = Corners::all(radius)});
    if (forward_)
        forward_->rect_filled(r, color, radius);
}

void RecordingPainter::rect_filled(const Rect& r, Color32 color, Corners radii) {
    ops_.push_back({.kind = PaintOp::Kind::RectFilled, .rect = r, .color = color, .radii = radii});
    if (forward_)
        forward_->rect_filled(r, color, radii);
}

void RecordingPainter::rect_stroke(const Rect& r, float radius, Stroke stroke) {
    ops_.push_back({.kind = PaintOp::Kind::RectStroke,
                    .rect = r,
                    .color = stroke.color,
                    .radii = Corners::all(radius),
                    .width = stroke.width});
    if (forward_)
        forward_->rect_stroke(r, radius, stroke);
}

void RecordingPainter::circle_filled(ImVec2 center, float radius, Color32 color) {
    // The rect is the circle's bounding square, and the radius is kept in radii.
    ops_.push_back(
        {.kind = PaintOp::Kind::CircleFilled,
         .rect = {{center.x - radius, center.y - radius}, {center.x + radius, center.y + radius}},
         .color = color,
         .radii = Corners::all(radius)});
    if (forward_)
        forward_->circle_filled(center, radius, color);
}

void RecordingPainter::circle_stroke(ImVec2 center, float radius, Stroke stroke) {
    ops_.push_back(
        {.kind = PaintOp::Kind::CircleStroke,
         .rect = {{center.x - radius, center.y - radius}, {center.x + radius, center.y + radius}},
         .color = stroke.color,
         .radii = Corners::all(radius),
         .width = stroke.width});
    if (forward_)
        forward_->circle_stroke(center, radius, stroke);
}

void RecordingPainter::line(ImVec2 a, ImVec2 b, Stroke stroke) {
    // The endpoints are stored as given in rect.min and rect.max, unordered, so min may hold the
    // larger coordinate.
    ops_.push_back({.kind = PaintOp::Kind::Line,
                    .rect = {a, b},
                    .color = stroke.color,
                    .width = stroke.width});
    if (forward_)
        forward_->line(a, b, stroke);
}

void RecordingPainter::quad_filled(ImVec2 a, ImVec2 b, ImVec2 c, ImVec2 d, Color32 color) {
    // The rect is the quad's bounding box, and the four corners are kept in order in quad.
    PaintOp op{.kind = PaintOp::Kind::QuadFilled,
               .rect = {{std::min({a.x, b.x, c.x, d.x}), std::min({a.y, b.y, c.y, d.y})},
                        {std::max({a.x, b.x, c.x, d.x}), std::max({a.y, b.y, c.y, d.y})}},
               .color = color};
    op.quad[0] = a;
    op.quad[1] = b;
    op.quad[2] = c;
    op.quad[3] = d;
    ops_.push_back(std::move(op));
    if (forward_)
        forward_->quad_filled(a, b, c, d, color);
}

void RecordingPainter::fill_polygon(std::span<const ImVec2> points, Color32 color) {
    PaintOp op{.kind = PaintOp::Kind::PolygonFilled, .color = color};
    op.points.assign(points.begin(), points.end());
    // Empty input leaves op.rect at its default, with nothing to bound.
    if (!points.empty()) {
        op.rect = {points[0], points[0]};
        for (const ImVec2& p : points) {
            op.rect.min = {std::min(op.rect.min.x, p.x), std::min(op.rect.min.y, p.y)};
            op.rect.max = {std::max(op.rect.max.x, p.x), std::max(op.rect.max.y, p.y)};
        }
    }
    ops_.push_back(std::move(op));
    if (forward_)
        forward_->fill_polygon(points, color);
}

void RecordingPainter::dashed_line(ImVec2 a, ImVec2 b, Stroke stroke, float dash, float gap) {
    ops_.push_back({.kind = PaintOp::Kind::DashedLine,
                    .rect = {a, b},
                    .color = stroke.color,
                    .width = stroke.width,
                    .dash = dash,
                    .gap = gap});
    if (forward_)
        forward_->dashed_line(a, b, stroke, dash, gap);
}

Rect RecordingPainter::text(ImVec2 at, Anchor anchor, std::string_view text, TextStyle style,
                            Color32 color, float size) {
    const ImVec2 s = text_size(text, style, 0, size);
    const ImVec2 pos = anchored(at, anchor, s);
    const Rect box{pos, {pos.x + s.x, pos.y + s.y}};
    // The recorded size is the resolved one, while the forward painter receives the caller's size
    // and resolves it again.
    ops_.push_back({.kind = PaintOp::Kind::Text,
                    .rect = box,
                    .color = color,
                    .text = std::string(text),
                    .style = style,
                    .size = size_of(style, size)});
    if (forward_)
        forward_->text(at, anchor, text, style, color, size);
    return box;
}

Rect RecordingPainter::text_wrapped(ImVec2 top_left, float wrap_width, std::string_view text,
                                    TextStyle style, Color32 color, float size) {
    const ImVec2 s = text_size(text, style, wrap_width, size);
    const Rect box{top_left, {top_left.x + s.x, top_left.y + s.y}};
    ops_.push_back({.kind = PaintOp::Kind::TextWrapped,
                    .rect = box,
                    .color = color,
                    .width = wrap_width,
                    .text = std::string(text),
                    .style = style,
                    .size = size_of(style, size)});
    if (forward_)
        forward_->text_wrapped(top_left, wrap_width, text, style, color, size);
    return box;
}

void RecordingPainter::image(ImTextureID texture, const Rect& r, Color32 tint, ImVec2 uv0,
                             ImVec2 uv1) {
    // The UV coordinates are passed on to the forward painter but are not recorded.
    ops_.push_back({.kind = PaintOp::Kind::Image, .rect = r, .color = tint, .texture = texture});
    if (forward_)
        forward_->image(texture, r, tint, uv0, uv1);
}

void RecordingPainter::push_clip(const Rect& r) {
    ops_.push_back({.kind = PaintOp::Kind::PushClip, .rect = r});
    if (forward_)
        forward_->push_clip(r);
}

void RecordingPainter::pop_clip() {
    ops_.push_back({.kind = PaintOp::Kind::PopClip});
    if (forward_)
        forward_->pop_clip();
}

// Pointers into the recording, in the order the calls were made.
std::vector<const PaintOp*> RecordingPainter::of(PaintOp::Kind kind) const {
    std::vector<const PaintOp*> out;
    for (const PaintOp& op : ops_)
        if (op.kind == kind)
            out.push_back(&op);
    return out;
}

const PaintOp* RecordingPainter::find_text(std::string_view text) const {
    // Both plain and wrapped text match, and the first match in recording order is returned.
    for (const PaintOp& op : ops_)
        if ((op.kind == PaintOp::Kind::Text || op.kind == PaintOp::Kind::TextWrapped) &&
            op.text == text)
            return &op;
    return nullptr;
}

}  // namespace orvelle_ui
