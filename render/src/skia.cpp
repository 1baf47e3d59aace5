/*
 * Wraps Cairo image surfaces as an ARGB32 picture and an A8 coverage mask, builds vector paths
 * from moves, lines, cubics and closes (quadratics, circles, rounded rectangles and ellipses all
 * become cubics), and softens pictures with a box blur. Pixel bytes are reached through data(),
 * which flushes Cairo first; any code writing them must call mark_dirty before Cairo draws on the
 * surface again. blur runs three rounds of a horizontal then a vertical box pass through one
 * scratch buffer. fill_with_shadow fills the path into a padded scratch picture in the shadow
 * colour, blurs it, composites it at the shadow offset, then fills the path itself on top.
 */
#include "orvelle_render/skia.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "box_rows.hpp"
#include "cairo_draw.hpp"
#include "orvelle_support/saturate.hpp"

namespace orvelle_render::skia {

using orvelle_support::saturate_cast;

// Control-point distance of a quarter circle drawn as one cubic, per unit of radius.
constexpr float kappa = 0.5522848f;

// ---------------------------------------------------------------- surfaces

bool ImageSurface::usable(cairo_surface_t* surface) {
    // A failed surface is destroyed here, so callers only return; on success the caller keeps
    // ownership.
    if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS)
        return true;
    cairo_surface_destroy(surface);
    return false;
}

std::optional<Pixmap> Pixmap::create(std::uint32_t width, std::uint32_t height) {
    // Zero or oversized sides are rejected before Cairo sees them.
    if (width == 0 || height == 0 || width > max_side || height > max_side)
        return std::nullopt;
    cairo_surface_t* surface = cairo_image_surface_create(
        CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height));
    if (!usable(surface))
        return std::nullopt;
    // ARGB32 rows are always width x 4 bytes: no padding to account for.
    return Pixmap(surface, width, height);
}

std::optional<Pixmap> Pixmap::clone() const {
    // A fresh surface of the same size gets a byte copy; nullopt when creation fails.
    auto copy = create(width(), height());
    if (copy) {
        auto src = data();
        std::memcpy(copy->data().data(), src.data(), src.size());
        // Tells Cairo its memory changed behind its back.
        copy->mark_dirty();
    }
    return copy;
}

std::span<std::uint8_t> Pixmap::data() noexcept {
    // Pending Cairo drawing must reach memory before the bytes are read.
    cairo_surface_flush(surface());
    return {cairo_image_surface_get_data(surface()), stride() * height()};
}

std::span<const std::uint8_t> Pixmap::data() const noexcept {
    cairo_surface_flush(surface());
    return {cairo_image_surface_get_data(surface()), stride() * height()};
}

void Pixmap::mark_dirty() noexcept {
    cairo_surface_mark_dirty(surface());
}

// Out-of-range coordinates give a zeroed colour. Cairo keeps each ARGB32 pixel as one
// native-endian 32-bit word, alpha in the top byte and colour premultiplied, so channels come out
// by shifting, not by byte position.
Rgba8 Pixmap::pixel(std::uint32_t x, std::uint32_t y) const noexcept {
    if (x >= width() || y >= height())
        return {};
    std::uint32_t word;
    std::memcpy(&word, data().data() + y * stride() + std::size_t{x} * 4, 4);
    return {static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 8),
            static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 24)};
}

// Reorders each native word into R, G, B, A bytes whatever the host byte order; colours stay
// premultiplied. Output has the same length as data(), since rows carry no padding.
std::vector<std::uint8_t> Pixmap::to_rgba() const {
    auto src = data();
    std::vector<std::uint8_t> out(src.size());
    for (size_t i = 0; i < src.size(); i += 4) {
        std::uint32_t word;
        std::memcpy(&word, src.data() + i, 4);
        out[i] = static_cast<std::uint8_t>(word >> 16);
        out[i + 1] = static_cast<std::uint8_t>(word >> 8);
        out[i + 2] = static_cast<std::uint8_t>(word);
        out[i + 3] = static_cast<std::uint8_t>(word >> 24);
    }
    return out;
}

// All zero bytes is fully transparent.
void Pixmap::clear() noexcept {
    auto bytes = data();
    std::memset(bytes.data(), 0, bytes.size());
    mark_dirty();
}

// ---------------------------------------------------------------- Mask

std::optional<Mask> Mask::create(std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0 || width > Pixmap::max_side || height > Pixmap::max_side)
        return std::nullopt;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, static_cast<int>(width),
                                                          static_cast<int>(height));
    if (!usable(surface))
        return std::nullopt;
    return Mask(surface, width, height);
}

std::optional<Mask> Mask::from_path(std::uint32_t width, std::uint32_t height, const Path& path) {
    auto mask = create(width, height);
    if (!mask)
        return mask;
    // If no context can be made the mask comes back as created, with no coverage.
    if (auto cr = detail::context(mask->surface())) {
        detail::add_path(cr.get(), path);
        // Only alpha matters on an A8 surface, so the fill writes the path's coverage.
        cairo_set_source_rgba(cr.get(), 0, 0, 0, 1);
        cairo_fill(cr.get());
    }
    return mask;
}

std::uint8_t Mask::coverage(std::uint32_t x, std::uint32_t y) const noexcept {
    if (x >= width() || y >= height())
        return 0;
    cairo_surface_flush(surface());
    // A8 rows may be longer than width, so the byte is found through the stride.
    const int stride = cairo_image_surface_get_stride(surface());
    return cairo_image_surface_get_data(surface())[std::size_t{y} * stride + x];
}

// ---------------------------------------------------------------- Path

void Path::move_to(float x, float y) {
    // A move right after a move only changes where the next figure starts.
    if (!verbs_.empty() && verbs_.back() == Verb::Move) {
        points_.back() = {x, y};
    } else {
        verbs_.push_back(Verb::Move);
        points_.push_back({x, y});
    }
    // last_ is the current point; quad_to uses it as the curve's start.
    last_ = {x, y};
}

void Path::line_to(float x, float y) {
    verbs_.push_back(Verb::Line);
    points_.push_back({x, y});
    last_ = {x, y};
}

void Path::cubic_to(float x1, float y1, float x2, float y2, float x, float y) {
    verbs_.push_back(Verb::Cubic);
    points_.push_back({x1, y1});
    points_.push_back({x2, y2});
    points_.push_back({x, y});
    last_ = {x, y};
}

void Path::quad_to(float cx, float cy, float x, float y) {
    // The cubic with control points two thirds of the way from each end to
    // the quadratic's control point traces the same curve.
    const Point p0 = last_;
    // Example: from (0,0) with control (3,3) to (6,0), the cubic's controls are (2,2) and (4,2).
    cubic_to(p0.x + 2.0f / 3.0f * (cx - p0.x), p0.y + 2.0f / 3.0f * (cy - p0.y),
             x + 2.0f / 3.0f * (cx - x), y + 2.0f / 3.0f * (cy - y), x, y);
}

void Path::close() {
    // A repeated close, or a close on an empty path, adds nothing.
    if (verbs_.empty() || verbs_.back() == Verb::Close)
        return;
    verbs_.push_back(Verb::Close);
    // The next segment starts where the closed figure began.
    for (size_t i = verbs_.size(), p = points_.size(); i-- > 0;) {
        Verb v = verbs_[i];
        if (v == Verb::Cubic)
            p -= 3;
        else if (v != Verb::Close)
            p -= 1;
        if (v == Verb::Move) {
            last_ = points_[p];
            break;
        }
    }
}

// Starts and ends at the rightmost point; four quarter arcs pass through the bottom, left and top
// points.
void Path::add_circle(float cx, float cy, float radius) {
    const float k = radius * kappa;
    move_to(cx + radius, cy);
    cubic_to(cx + radius, cy + k, cx + k, cy + radius, cx, cy + radius);
    cubic_to(cx - k, cy + radius, cx - radius, cy + k, cx - radius, cy);
    cubic_to(cx - radius, cy - k, cx - k, cy - radius, cx, cy - radius);
    cubic_to(cx + k, cy - radius, cx + radius, cy - k, cx + radius, cy);
    close();
}

// Covers every stored point, control points included, so it may be larger than the drawn curve but
// always contains it. An empty path gives default bounds.
Bounds Path::bounds() const noexcept {
    if (points_.empty())
        return {};
    Bounds b{points_[0].x, points_[0].y, points_[0].x, points_[0].y};
    for (const Point& p : points_) {
        b.left = std::min(b.left, p.x);
        b.top = std::min(b.top, p.y);
        b.right = std::max(b.right, p.x);
        b.bottom = std::max(b.bottom, p.y);
    }
    return b;
}

bool Path::is_finite() const noexcept {
    return std::all_of(points_.begin(), points_.end(),
                       [](Point p) { return std::isfinite(p.x) && std::isfinite(p.y); });
}

Path Path::translated(float dx, float dy) const {
    Path out = *this;
    for (Point& p : out.points_) {
        p.x += dx;
        p.y += dy;
    }
    // The current point moves with the path so later relative curves stay consistent.
    out.last_ = {last_.x + dx, last_.y + dy};
    return out;
}

void Path::append(const Path& other) {
    if (other.empty())
        return;
    verbs_.insert(verbs_.end(), other.verbs_.begin(), other.verbs_.end());
    points_.insert(points_.end(), other.points_.begin(), other.points_.end());
    // The current point becomes the appended path's.
    last_ = other.last_;
}

// ---------------------------------------------------------------- shapes

Paint paint(Color c) {
    // A NaN in any channel gives opaque black; otherwise each channel is clamped to [0, 1], so
    // (1.5, -0.2, 0.5, 2) becomes (1, 0, 0.5, 1).
    if (std::isnan(c.r) || std::isnan(c.g) || std::isnan(c.b) || std::isnan(c.a))
        return {{0.0f, 0.0f, 0.0f, 1.0f}};
    return {{std::clamp(c.r, 0.0f, 1.0f), std::clamp(c.g, 0.0f, 1.0f), std::clamp(c.b, 0.0f, 1.0f),
             std::clamp(c.a, 0.0f, 1.0f)}};
}

std::optional<Path> round_rect(float x, float y, float w, float h, float radius) {
    // Zero and negative sizes become a sliver; a NaN passes through max unchanged and is rejected
    // just below.
    w = std::max(w, 0.01f);
    h = std::max(h, 0.01f);
    // The sums are checked too, since finite x and w can add up to infinity.
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h) ||
        !std::isfinite(x + w) || !std::isfinite(y + h))
        return std::nullopt;
    // NaN or negative radius means square corners; the radius is capped at half the shorter side.
    // Example: w 10, h 4, radius 5 gives r = 2, turning the short sides into half circles.
    const float r = std::min({std::isnan(radius) ? 0.0f : std::max(radius, 0.0f), w / 2, h / 2});
    Path p;
    // Corners this small are drawn as a plain rectangle.
    if (r < 0.01f) {
        p.move_to(x, y);
        p.line_to(x + w, y);
        p.line_to(x + w, y + h);
        p.line_to(x, y + h);
        p.close();
        return p;
    }
    const float k = r * kappa;
    const float right = x + w;
    const float bottom = y + h;
    // Starts just past the top-left corner and goes along the top edge, with each corner a cubic
    // whose controls sit k in from the straight edges' ends.
    p.move_to(x + r, y);
    p.line_to(right - r, y);
    p.cubic_to(right - r + k, y, right, y + r - k, right, y + r);
    p.line_to(right, bottom - r);
    p.cubic_to(right, bottom - r + k, right - r + k, bottom, right - r, bottom);
    p.line_to(x + r, bottom);
    p.cubic_to(x + r - k, bottom, x, bottom - r + k, x, bottom - r);
    p.line_to(x, y + r);
    p.cubic_to(x, y + r - k, x + r - k, y, x + r, y);
    p.close();
    return p;
}

std::optional<Path> ellipse(float x, float y, float w, float h) {
    // Same size and finiteness rules as round_rect.
    w = std::max(w, 0.01f);
    h = std::max(h, 0.01f);
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h) ||
        !std::isfinite(x + w) || !std::isfinite(y + h))
        return std::nullopt;
    const float rx = w / 2;
    const float ry = h / 2;
    const float cx = x + rx;
    const float cy = y + ry;
    const float kx = rx * kappa;
    const float ky = ry * kappa;
    Path p;
    p.move_to(cx + rx, cy);
    p.cubic_to(cx + rx, cy + ky, cx + kx, cy + ry, cx, cy + ry);
    p.cubic_to(cx - kx, cy + ry, cx - rx, cy + ky, cx - rx, cy);
    p.cubic_to(cx - rx, cy - ky, cx - kx, cy - ry, cx, cy - ry);
    p.cubic_to(cx + kx, cy - ry, cx + rx, cy - ky, cx + rx, cy);
    p.close();
    return p;
}

// ---------------------------------------------------------------- blur

namespace {

// The running sums start with the window around sample 0: the first sample
// n + 1 times, then samples 1..n, where those past the end repeat the last.
//
// Two ways to divide a sum by d = 2n + 1 and round down:
// - generic: integer division, any radius;
// - fast (n <= fast_radius_limit): (sum + 0.5) x (1 / d) in single precision,
//   truncated. sum + 0.5 is exact below 2^23, and the product's error (at
//   most 255.5 x 2^-23, about 3.1e-5) stays under the 0.5 / d that separates
//   (sum + 0.5) / d from the integers while d <= 16383, so the result equals
//   the integer quotient. Four channels or a whole row go at once.
constexpr std::uint64_t fast_radius_limit = detail::fast_box_radius_limit;

// The vertical pass keeps one running sum per byte of a row and slides the
// window down the rows, so every step reads and writes whole rows.
void box_fast_vertical(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width,
                       std::uint32_t height, std::uint64_t n) {
    const std::size_t row = std::size_t{width} * 4;
    // last is the final row; inside is how many real rows below row 0 fall in its window.
    const std::uint64_t last = height - 1;
    const std::uint64_t inside = std::min<std::uint64_t>(n, last);
    const float inverse = 1.0f / static_cast<float>(2 * n + 1);
    const auto first_weight = static_cast<std::int32_t>(n + 1);
    const auto end_weight = static_cast<std::int32_t>(n - inside);
    // One 32-bit sum per byte of a row; the fast limit keeps 255 x (2n + 1) well inside that
    // range.
    std::vector<std::int32_t> sum(row);
    for (std::size_t i = 0; i < row; ++i)
        sum[i] = src[i] * first_weight + src[last * row + i] * end_weight;
    for (std::uint64_t k = 1; k <= inside; ++k) {
        const std::uint8_t* r = src + k * row;
        for (std::size_t i = 0; i < row; ++i)
            sum[i] += r[i];
    }
    for (std::uint64_t y = 0; y < height; ++y) {
        std::uint8_t* o = dst + y * row;
        // The row entering the next window is y + n + 1, held at the last row; the one leaving is
        // y - n, held at row 0.
        const std::uint8_t* enter = src + std::min(y + n + 1, last) * row;
        const std::uint8_t* leave = src + (y >= n ? y - n : 0) * row;
        for (std::size_t i = 0; i < row; ++i) {
            const std::int32_t v = sum[i];
            o[i] = static_cast<std::uint8_t>(
                static_cast<std::int32_t>((static_cast<float>(v) + 0.5f) * inverse));
            // The sum is moved on only after the output is written, so it always holds the window
            // of the row being written.
            sum[i] = v + enter[i] - leave[i];
        }
    }
}

// Any radius: 64-bit sums and integer division, one channel at a time.
void box_generic(const std::uint8_t* src, std::uint8_t* dst, std::uint32_t width,
                 std::uint32_t height, std::uint64_t n, bool horizontal) {
    // Lines are rows for a horizontal pass and columns for a vertical one; step is the byte
    // distance between neighbouring samples of a line.
    const std::uint64_t count = horizontal ? width : height;  // samples per line
    const std::uint64_t lines = horizontal ? height : width;
    const std::uint64_t step = horizontal ? 4 : std::uint64_t{width} * 4;
    const std::uint64_t line_step = horizontal ? std::uint64_t{width} * 4 : 4;
    const std::uint64_t last = count - 1;
    const std::uint64_t inside = std::min(n, last);
    const std::uint64_t d = 2 * n + 1;
    for (std::uint64_t line = 0; line < lines; ++line) {
        for (int c = 0; c < 4; ++c) {
            const std::uint8_t* s = src + line * line_step + static_cast<std::uint64_t>(c);
            std::uint8_t* o = dst + line * line_step + static_cast<std::uint64_t>(c);
            std::uint64_t sum = s[0] * (n + 1) + s[last * step] * (n - inside);
            for (std::uint64_t k = 1; k <= inside; ++k)
                sum += s[k * step];
            for (std::uint64_t i = 0; i < count; ++i) {
                // Integer division rounds down, matching the fast path exactly.
                o[i * step] = static_cast<std::uint8_t>(sum / d);
                sum += s[std::min(i + n + 1, last) * step];
                sum -= s[(i >= n ? i - n : 0) * step];
            }
        }
    }
}

}  // namespace

void box_pass(std::span<const std::uint8_t> source, std::span<std::uint8_t> destination,
              std::uint32_t width, std::uint32_t height, std::int32_t radius, bool horizontal) {
    const std::size_t bytes = std::size_t{width} * height * 4;
    // An empty picture or a too-short buffer leaves the destination untouched.
    if (bytes == 0 || source.size() < bytes || destination.size() < bytes)
        return;
    // Radius 0 or below copies the picture as it is.
    if (radius < 1) {
        std::memcpy(destination.data(), source.data(), bytes);
        return;
    }
    const auto n = static_cast<std::uint64_t>(radius);
    if (n > fast_radius_limit)
        box_generic(source.data(), destination.data(), width, height, n, horizontal);
    else if (horizontal)
        detail::box_fast_horizontal(source.data(), destination.data(), width, height, n);
    else
        box_fast_vertical(source.data(), destination.data(), width, height, n);
}

void blur(Pixmap& picture, float radius) {
    // The radius rounds to whole pixels: 2.4 blurs by 2, 0.4 changes nothing.
    const auto n = orvelle_support::saturate_round<std::int32_t>(radius);
    if (n < 1)
        return;
    auto bytes = picture.data();
    // Every pass writes all of its destination: the scratch needs no zeroing.
    std::unique_ptr<std::uint8_t[]> scratch_bytes(new std::uint8_t[bytes.size()]);
    const std::span<std::uint8_t> scratch(scratch_bytes.get(), bytes.size());
    // Each round ends with the vertical pass writing back into the picture, so the result lands
    // there with no final copy.
    for (int round = 0; round < 3; ++round) {
        box_pass(bytes, scratch, picture.width(), picture.height(), n, true);
        box_pass(scratch, bytes, picture.width(), picture.height(), n, false);
    }
    // The bytes were changed outside Cairo.
    picture.mark_dirty();
}

// ---------------------------------------------------------------- shadow

namespace {

void fill_path(Pixmap& picture, const Path& path, Color color) {
    detail::draw_path(picture.surface(), path, paint(color), nullptr, std::nullopt);
}

}  // namespace

void fill_with_shadow(Pixmap& picture, const Path& path, Color color,
                      const std::optional<Shadow>& shadow) {
    if (shadow && path.is_finite() && !path.empty()) {
        // pad is 3r rounded down plus 2 pixels, room for the blurred edge. Example: blur 8 gives r
        // = 4 and pad 14, so a 100 x 40 path gets a 128 x 68 scratch picture.
        const float r = shadow->blur * 0.5f;
        const float pad = static_cast<float>(saturate_cast<std::int32_t>(3.0f * r) + 2);
        const Bounds b = path.bounds();
        // Each side is clamped to 1..8192 pixels, whatever the path's size.
        const auto side = [&](float length) {
            return std::clamp<std::int64_t>(saturate_cast<std::int64_t>(length + 2.0f * pad), 1,
                                            8192);
        };
        auto scratch = Pixmap::create(static_cast<std::uint32_t>(side(b.right - b.left)),
                                      static_cast<std::uint32_t>(side(b.bottom - b.top)));
        if (scratch) {
            // Moves the path so its bounds' top-left lands at (pad, pad) in the scratch.
            fill_path(*scratch, path.translated(pad - b.left, pad - b.top), shadow->color);
            // The box radius is 0.9r, rounded inside blur: r = 4 gives 3.6, a radius of 4.
            blur(*scratch, 0.9f * r);
            // The scratch goes back where it came from plus the shadow offset, floored to whole
            // pixels.
            detail::draw_picture(picture.surface(), scratch->surface(),
                                 std::floor(b.left - pad + shadow->offset_x),
                                 std::floor(b.top - pad + shadow->offset_y), nullptr);
        }
    }
    // The path is filled on top whether or not a shadow was drawn, and also when the shadow was
    // skipped because the path is empty, non-finite or no scratch could be made.
    fill_path(picture, path, color);
}

}  // namespace orvelle_render::skia
