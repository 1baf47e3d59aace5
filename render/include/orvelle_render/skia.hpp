#pragma once
// The CPU drawing vocabulary on top of Cairo: a premultiplied picture
// (`Pixmap`), paths of lines and cubic curves, solid paints, and the soft
// shadow and box blur written for the overlay layers.
//
// Pixel bytes: a `Pixmap` is a Cairo ARGB32 image surface, so each pixel is
// one native-endian 32-bit word with alpha in the top byte, premultiplied;
// in memory on a little-endian machine that is B, G, R, A. Rows are exactly
// width x 4 bytes. `to_rgba` gives the bytes in R, G, B, A order.

#include <cairo.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "orvelle_render/wallpapers.hpp"

namespace orvelle_render::skia {

using wallpapers::Color;

// One premultiplied pixel, channels in R, G, B, A order.
struct Rgba8 {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
    friend bool operator==(const Rgba8&, const Rgba8&) = default;
};

// An owned Cairo image surface and its size: what `Pixmap` and `Mask` share.
class ImageSurface {
  public:
    std::uint32_t width() const noexcept { return width_; }
    std::uint32_t height() const noexcept { return height_; }
    cairo_surface_t* surface() const noexcept { return surface_.get(); }

  protected:
    // Whether Cairo made `surface`; destroys it when not.
    static bool usable(cairo_surface_t* surface);
    ImageSurface(cairo_surface_t* surface, std::uint32_t width, std::uint32_t height)
        : surface_(surface), width_(width), height_(height) {}

  private:
    struct SurfaceDelete {
        void operator()(cairo_surface_t* s) const noexcept { cairo_surface_destroy(s); }
    };
    std::unique_ptr<cairo_surface_t, SurfaceDelete> surface_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
};

class Pixmap : public ImageSurface {
  public:
    // Largest side Cairo draws into.
    static constexpr std::uint32_t max_side = 32767;

    // A transparent picture, or nothing when a side is 0, above `max_side`,
    // or the memory cannot be had.
    static std::optional<Pixmap> create(std::uint32_t width, std::uint32_t height);

    Pixmap(Pixmap&&) noexcept = default;
    Pixmap& operator=(Pixmap&&) noexcept = default;
    Pixmap(const Pixmap&) = delete;
    Pixmap& operator=(const Pixmap&) = delete;
    ~Pixmap() = default;

    // A copy with its own pixels.
    std::optional<Pixmap> clone() const;

    std::size_t stride() const noexcept { return std::size_t{width()} * 4; }

    // The pixel bytes (see the top of this file). Writing through `data` must
    // be followed by `mark_dirty` before Cairo draws on the picture again.
    std::span<std::uint8_t> data() noexcept;
    std::span<const std::uint8_t> data() const noexcept;
    void mark_dirty() noexcept;

    Rgba8 pixel(std::uint32_t x, std::uint32_t y) const noexcept;
    // Premultiplied R, G, B, A bytes, rows top to bottom.
    std::vector<std::uint8_t> to_rgba() const;
    void clear() noexcept;

  private:
    using ImageSurface::ImageSurface;
};

struct Point {
    float x = 0.0f;
    float y = 0.0f;
};

struct Bounds {
    float left = 0.0f, top = 0.0f, right = 0.0f, bottom = 0.0f;
};

// A path of straight lines and cubic curves in pixel coordinates.
class Path {
  public:
    enum class Verb : std::uint8_t { Move, Line, Cubic, Close };

    void move_to(float x, float y);
    void line_to(float x, float y);
    void cubic_to(float x1, float y1, float x2, float y2, float x, float y);
    // A quadratic curve, stored as the cubic that draws exactly the same curve.
    void quad_to(float cx, float cy, float x, float y);
    void close();
    // A circle as four cubic quarters, clockwise from its rightmost point.
    void add_circle(float cx, float cy, float radius);

    bool empty() const noexcept { return verbs_.empty(); }
    std::span<const Verb> verbs() const noexcept { return verbs_; }
    std::span<const Point> points() const noexcept { return points_; }
    // Smallest box around every point, control points included.
    Bounds bounds() const noexcept;
    bool is_finite() const noexcept;
    Path translated(float dx, float dy) const;
    // Adds the figures of `other` after this path's own.
    void append(const Path& other);

  private:
    std::vector<Verb> verbs_;
    std::vector<Point> points_;  // one per Move and Line, three per Cubic
    Point last_{};
};

// A clip mask: coverage 0..255 per pixel (a Cairo A8 surface). Drawing through
// a mask scales what is drawn at each pixel by its coverage.
class Mask : public ImageSurface {
  public:
    // A mask that covers nothing, or nothing when the size is impossible.
    static std::optional<Mask> create(std::uint32_t width, std::uint32_t height);
    // The anti-aliased coverage of `path` (non-zero winding).
    static std::optional<Mask> from_path(std::uint32_t width, std::uint32_t height,
                                         const Path& path);

    std::uint8_t coverage(std::uint32_t x, std::uint32_t y) const noexcept;

  private:
    using ImageSurface::ImageSurface;
};

// An affine transform: x' = sx x + kx y + tx, y' = ky x + sy y + ty.
struct Transform {
    float sx = 1.0f, ky = 0.0f, kx = 0.0f, sy = 1.0f, tx = 0.0f, ty = 0.0f;
};

// A solid paint: anti-aliased, source-over.
struct Paint {
    Color color;
};

// Each channel clamped to 0..1; a colour with a channel that is not a number
// paints opaque black.
Paint paint(Color color);

// A rectangle with rounded corners (w and h at least 0.01, radius clamped to
// 0..min(w, h) / 2; below 0.01 a plain rectangle), clockwise from the end of
// the top-left corner. Nothing when a value is not finite.
std::optional<Path> round_rect(float x, float y, float w, float h, float radius);

// The ellipse inscribed in the rectangle (w and h at least 0.01). Nothing when
// a value is not finite.
std::optional<Path> ellipse(float x, float y, float w, float h);

struct Shadow {
    Color color;
    float blur = 0.0f;  // softness, pixels
    float offset_x = 0.0f;
    float offset_y = 0.0f;
};

// Fills `path` with `color` (non-zero winding) over a soft shadow drawn from
// a blurred copy of the shape, moved by the shadow's offset. The blurred copy
// is at most 8192 x 8192 pixels.
void fill_with_shadow(Pixmap& picture, const Path& path, Color color,
                      const std::optional<Shadow>& shadow);

// Blurs the picture in place with three box passes each way of radius
// `radius` rounded; radii under 0.5 change nothing.
void blur(Pixmap& picture, float radius);

// One box-filter pass over width x height pixels of four bytes: each output
// byte is the floor of the mean of the 2 radius + 1 bytes of its channel
// centred on it along a row (horizontal) or column; samples past the edge
// repeat the edge pixel. `source` and `destination` hold width x height x 4
// bytes and must not overlap. A radius under 1 copies.
void box_pass(std::span<const std::uint8_t> source, std::span<std::uint8_t> destination,
              std::uint32_t width, std::uint32_t height, std::int32_t radius, bool horizontal);

}  // namespace orvelle_render::skia
