#pragma once
// The drawing surface of the widget kit and of every screen drawn by hand.
// Geometry is in points, colours are premultiplied `Color32` (converted to
// ImGui's straight alpha here, at the draw call).
//
// Two implementations: `DrawListPainter` draws into an ImDrawList;
// `RecordingPainter` keeps each call as a `PaintOp` for tests (and can pass
// the calls on to another painter). Text is measured with the real fonts in
// both, so a recorded layout is the drawn one.

#include <imgui.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvelle_ui/imgui_color.hpp"
#include "orvelle_ui/theme.hpp"

namespace orvelle_ui {

struct Rect {
    ImVec2 min, max;

    float width() const { return max.x - min.x; }
    float height() const { return max.y - min.y; }
    ImVec2 center() const { return {(min.x + max.x) / 2, (min.y + max.y) / 2}; }
    bool contains(ImVec2 p) const {
        return p.x >= min.x && p.y >= min.y && p.x < max.x && p.y < max.y;
    }
    Rect expanded(float d) const { return {{min.x - d, min.y - d}, {max.x + d, max.y + d}}; }
    friend bool operator==(const Rect& a, const Rect& b) {
        return a.min.x == b.min.x && a.min.y == b.min.y && a.max.x == b.max.x && a.max.y == b.max.y;
    }
};

// Radii of the four corners.
struct Corners {
    float top_left = 0, top_right = 0, bottom_right = 0, bottom_left = 0;
    static constexpr Corners all(float r) { return {r, r, r, r}; }
};

// Which point of a text's box is placed at the given position.
enum class Anchor : std::uint8_t {
    TopLeft,
    Top,
    TopRight,
    Left,
    Center,
    Right,
    BottomLeft,
    Bottom,
    BottomRight,
};

struct Stroke {
    float width = 1;
    Color32 color{};
};

class Painter {
  public:
    explicit Painter(const theme::FontSet& fonts) : fonts_(&fonts) {}
    virtual ~Painter() = default;

    virtual void rect_filled(const Rect& r, Color32 color, float radius = 0) = 0;
    virtual void rect_filled(const Rect& r, Color32 color, Corners radii) = 0;
    // A border lying wholly inside `r`.
    virtual void rect_stroke(const Rect& r, float radius, Stroke stroke) = 0;
    virtual void circle_filled(ImVec2 center, float radius, Color32 color) = 0;
    virtual void circle_stroke(ImVec2 center, float radius, Stroke stroke) = 0;
    virtual void line(ImVec2 a, ImVec2 b, Stroke stroke) = 0;
    // A filled convex quadrilateral with corners a, b, c, d in order.
    virtual void quad_filled(ImVec2 a, ImVec2 b, ImVec2 c, ImVec2 d, Color32 color) = 0;
    // A filled simple polygon (convex or not, either winding) through
    // `points`, cut into the triangles `triangulate` gives. This default
    // draws each triangle as a quadrilateral with a repeated corner.
    virtual void fill_polygon(std::span<const ImVec2> points, Color32 color);
    // Dashes of `dash` points with `gap` points between them, starting with
    // a dash at `a`; the last dash is cut at `b`.
    virtual void dashed_line(ImVec2 a, ImVec2 b, Stroke stroke, float dash, float gap) = 0;
    // One line of text with the point `anchor` of its box at `at`; returns the box.
    // `size` in points overrides the style's size (0 keeps it).
    virtual Rect text(ImVec2 at, Anchor anchor, std::string_view text, theme::TextStyle style,
                      Color32 color, float size = 0) = 0;
    // Text wrapped at `wrap_width` from `top_left`; returns the box.
    virtual Rect text_wrapped(ImVec2 top_left, float wrap_width, std::string_view text,
                              theme::TextStyle style, Color32 color, float size = 0) = 0;
    virtual void image(ImTextureID texture, const Rect& r, Color32 tint = theme::WHITE,
                       ImVec2 uv0 = {0, 0}, ImVec2 uv1 = {1, 1}) = 0;
    virtual void push_clip(const Rect& r) = 0;
    virtual void pop_clip() = 0;

    // Size of `text` in `style`, wrapped at `wrap_width` when it is above 0.
    ImVec2 text_size(std::string_view text, theme::TextStyle style, float wrap_width = 0,
                     float size = 0) const;
    const theme::FontSet& fonts() const { return *fonts_; }

  private:
    const theme::FontSet* fonts_;
};

// The triangles of a simple polygon by ear clipping, as index triples into
// `points`: n - 2 of them for n >= 3 points that enclose an area, fewer when
// corners repeat or lie on a line, none for fewer than 3 points. Together
// they cover exactly the polygon. Either winding; a self-crossing outline
// gets some triangles but no promise about which.
std::vector<std::array<std::uint32_t, 3>> triangulate(std::span<const ImVec2> points);

// Where a box of `size` goes so that its `anchor` point lies at `at`.
ImVec2 anchored(ImVec2 at, Anchor anchor, ImVec2 size);

// A soft shadow under a rounded rectangle, drawn as stacked rounded
// rectangles growing by the blur with falling opacity.
void paint_shadow(Painter& p, const Rect& r, float radius, const theme::Shadow& shadow);

class DrawListPainter final : public Painter {
  public:
    DrawListPainter(ImDrawList& list, const theme::FontSet& fonts) : Painter(fonts), list_(&list) {}

    void rect_filled(const Rect& r, Color32 color, float radius) override;
    void rect_filled(const Rect& r, Color32 color, Corners radii) override;
    void rect_stroke(const Rect& r, float radius, Stroke stroke) override;
    void circle_filled(ImVec2 center, float radius, Color32 color) override;
    void circle_stroke(ImVec2 center, float radius, Stroke stroke) override;
    void line(ImVec2 a, ImVec2 b, Stroke stroke) override;
    void quad_filled(ImVec2 a, ImVec2 b, ImVec2 c, ImVec2 d, Color32 color) override;
    // The triangles in one batch, with ImGui's anti-aliased fringe along the outline.
    void fill_polygon(std::span<const ImVec2> points, Color32 color) override;
    void dashed_line(ImVec2 a, ImVec2 b, Stroke stroke, float dash, float gap) override;
    Rect text(ImVec2 at, Anchor anchor, std::string_view text, theme::TextStyle style,
              Color32 color, float size = 0) override;
    Rect text_wrapped(ImVec2 top_left, float wrap_width, std::string_view text,
                      theme::TextStyle style, Color32 color, float size = 0) override;
    void image(ImTextureID texture, const Rect& r, Color32 tint, ImVec2 uv0, ImVec2 uv1) override;
    void push_clip(const Rect& r) override;
    void pop_clip() override;

  private:
    bool textured_dashes(int count, float ux, float uy, ImVec2 a, float length, float dash,
                         float gap, ImU32 col, float width);

    ImDrawList* list_;
};

struct PaintOp {
    enum class Kind : std::uint8_t {
        RectFilled,
        RectStroke,
        CircleFilled,
        CircleStroke,
        Line,
        DashedLine,
        Text,
        TextWrapped,
        Image,
        PushClip,
        PopClip,
        QuadFilled,
        PolygonFilled,
    };
    Kind kind;
    Rect rect{};  // the shape's or text's box; a line's ends are min and max
    Color32 color{};
    Corners radii{};  // rectangles; circles keep their radius in top_left
    float width = 0;  // strokes
    float dash = 0, gap = 0;
    std::string text{};
    theme::TextStyle style = theme::TextStyle::Body;
    float size = 0;  // text size in points
    ImTextureID texture = nullptr;
    std::array<ImVec2, 4> quad{};  // a quadrilateral's corners
    std::vector<ImVec2> points{};  // a polygon's corners
};

class RecordingPainter final : public Painter {
  public:
    // Records every call; also draws through `forward` when it is given.
    explicit RecordingPainter(const theme::FontSet& fonts, Painter* forward = nullptr)
        : Painter(fonts), forward_(forward) {}

    void rect_filled(const Rect& r, Color32 color, float radius) override;
    void rect_filled(const Rect& r, Color32 color, Corners radii) override;
    void rect_stroke(const Rect& r, float radius, Stroke stroke) override;
    void circle_filled(ImVec2 center, float radius, Color32 color) override;
    void circle_stroke(ImVec2 center, float radius, Stroke stroke) override;
    void line(ImVec2 a, ImVec2 b, Stroke stroke) override;
    void quad_filled(ImVec2 a, ImVec2 b, ImVec2 c, ImVec2 d, Color32 color) override;
    // Recorded as one op with the corners (forwarded as one call).
    void fill_polygon(std::span<const ImVec2> points, Color32 color) override;
    void dashed_line(ImVec2 a, ImVec2 b, Stroke stroke, float dash, float gap) override;
    Rect text(ImVec2 at, Anchor anchor, std::string_view text, theme::TextStyle style,
              Color32 color, float size = 0) override;
    Rect text_wrapped(ImVec2 top_left, float wrap_width, std::string_view text,
                      theme::TextStyle style, Color32 color, float size = 0) override;
    void image(ImTextureID texture, const Rect& r, Color32 tint, ImVec2 uv0, ImVec2 uv1) override;
    void push_clip(const Rect& r) override;
    void pop_clip() override;

    const std::vector<PaintOp>& ops() const { return ops_; }
    void clear() { ops_.clear(); }
    // The ops of one kind, in order.
    std::vector<const PaintOp*> of(PaintOp::Kind kind) const;
    // The first text op whose text equals `text`, or null.
    const PaintOp* find_text(std::string_view text) const;

  private:
    Painter* forward_;
    std::vector<PaintOp> ops_;
};

}  // namespace orvelle_ui
