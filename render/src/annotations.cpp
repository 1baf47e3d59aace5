/*
 * Draws one anchor space's annotations for the current frame onto an output-size layer that is
 * made only once something is painted. `annotations` maps each annotation's fractional position
 * into output pixels and skips annotations that are not visible at this time. It hands each kind
 * to a drawing step, which paints through the shared `Canvas` and appends a `Bound`.
 * Content-anchored annotations are clipped to the screen's rounded rectangle and scaled with the
 * zoom. Blur and pixelate are not painted; they are appended to `effects`. `visibility` gives each
 * annotation's fade, and `make_ctx` supplies the two faces and the output scale the steps use.
 */
#include "orvelle_render/annotations.hpp"

#include <algorithm>
#include <cmath>

#include "cairo_draw.hpp"
#include "layer_pool.hpp"
#include "orvelle_render/overlay_draw.hpp"
#include "orvelle_render/wallpapers.hpp"
#include "orvelle_support/saturate.hpp"

namespace orvelle_render::overlay {

using orvelle_core::project::Annotation;
using skia::Color;
using skia::Path;
using skia::Point;

Ctx make_ctx(const OverlayGeo& geo) {
    // The scale is the output height over 1080, so sizes given for a 1080-pixel-high output grow
    // with it. The second face is asked for at 600, the weight from which `Font::at_weight` takes
    // the bold entry.
    return Ctx{text::Font::at_weight(400), text::Font::at_weight(600), geo.out_h / 1080.0f, geo};
}

// Zero outside the half-open span [start, end). Inside it, a smoothstep of the distance to the
// nearer end, measured in units of anim_ms.
float visibility(const Annotation& a, double t) {
    if (!(a.source_start_ms <= t && t < a.source_end_ms))
        return 0.0f;
    if (a.anim == "none")
        return 1.0f;
    // A duration of at least 1 ms keeps a zero or negative anim_ms from dividing by zero.
    const double d = std::max(a.anim_ms, 1.0);
    // Example: anim_ms 200, 50 ms after the start gives e = 0.25, and 0.0625 × 2.5 = 0.156.
    const double e =
        std::clamp(std::min((t - a.source_start_ms) / d, (a.source_end_ms - t) / d), 0.0, 1.0);
    return static_cast<float>(e * e * (3.0 - 2.0 * e));
}

namespace {

// Everything one call shares: the picture (made when first painted on), the
// clip mask of the content anchor, the content scale.
struct Canvas {
    const Ctx& ctx;
    bool content;
    std::optional<skia::Mask> mask;  // content anchor only
    float c = 1.0f;                  // content scale
    // At least 1 each; `annotations` sets them from the output size.
    std::uint32_t width = 1, height = 1;
    // Null until something is painted; `annotations` returns it as is, so an anchor with nothing
    // drawn yields no picture.
    std::shared_ptr<skia::Pixmap> picture;

    // Makes the layer on first use. It can still return null when `layer_picture` gives none, and
    // every painting step then skips.
    skia::Pixmap* get() {
        if (!picture)
            picture = layer_picture(width, height);
        return picture.get();
    }
    const skia::Mask* clip() const { return mask ? &*mask : nullptr; }

    // Absent paths and paths with non-finite coordinates are skipped before the layer is asked
    // for, so they never cause a picture to be made.
    void fill(const std::optional<Path>& path, Color color) {
        if (path && path->is_finite())
            if (auto* p = get())
                overlay::fill(*p, *path, color, clip());
    }
    void stroke(float w, const std::optional<Path>& path, Color color) {
        if (path && path->is_finite())
            if (auto* p = get())
                overlay::stroke(w, *p, *path, color, clip());
    }
};

// Example: a colour at alpha 0.8 with factor 0.35 ends at alpha 0.28.
Color with_alpha(Color c, float factor) {
    c.a *= factor;
    return c;
}

// The rectangle (x, y, w, h) scaled by k about its centre.
RectF popped(RectF r, float k) {
    // Example: w = 100 and k = 0.85 give w = 85 with x moved right by 7.5, so the centre stays
    // put.
    const float w = k * r.w, h = k * r.h;
    return {r.x + (r.w - w) / 2, r.y + (r.h - h) / 2, w, h};
}

// With negative sizes flipped, as the path helpers draw it.
RectF normalised(RectF r) {
    // Example: x = 50, w = -20 becomes x = 30, w = 20.
    if (r.w < 0) {
        r.x += r.w;
        r.w = -r.w;
    }
    if (r.h < 0) {
        r.y += r.h;
        r.h = -r.h;
    }
    return r;
}

// No endpoints; only arrows carry them.
Bound bound_of(const Annotation& a, RectF r) {
    return Bound{a.id, r.x, r.y, r.w, r.h, std::nullopt};
}

void draw_arrow(Canvas& cv, const Annotation& a, Point from, Point to, float k, float q,
                float stroke_width, std::vector<Bound>& bounds) {
    // Arrows default to red, where the other kinds default to white.
    const Color color =
        with_alpha(wallpapers::parse_color(a.color.empty() ? "#ff453a" : a.color), q);
    const float dx = to.x - from.x, dy = to.y - from.y;
    const float length = std::hypot(dx, dy);
    const Point u = length > 0 ? Point{dx / length, dy / length} : Point{0, 0};
    // The shaft is drawn to k of the full length while popping; the bound below still spans the
    // full from–to box and carries both ends.
    float drawn = k * length;
    // A zero-length arrow gets drawn length 1 so the head is not sized zero; with u = (0, 0), its
    // tip and every triangle point lie at `from`.
    if (drawn == 0)
        drawn = 1;
    const Point tip{from.x + u.x * drawn, from.y + u.y * drawn};
    // Example: length 100, c = 1, stroke 5 gives a head of min(60, 30) = 30.
    const float head = std::min(0.6f * drawn, 10 * cv.c + 4 * stroke_width);
    Path shaft;
    shaft.move_to(from.x, from.y);
    // The shaft stops 0.6 of a head short of the tip, inside the triangle, so the stroke's end is
    // covered; in the example it ends 82 along.
    shaft.line_to(tip.x - 0.6f * head * u.x, tip.y - 0.6f * head * u.y);
    cv.stroke(stroke_width, shaft, color);
    const Point n{-u.y, u.x};
    // The triangle's base lies one head back from the tip and is one head wide, split evenly along
    // the normal n.
    const Point base{tip.x - head * u.x, tip.y - head * u.y};
    Path triangle;
    triangle.move_to(tip.x, tip.y);
    triangle.line_to(base.x + head / 2 * n.x, base.y + head / 2 * n.y);
    triangle.line_to(base.x - head / 2 * n.x, base.y - head / 2 * n.y);
    triangle.close();
    cv.fill(triangle, color);
    bounds.push_back(Bound{a.id, std::min(from.x, to.x), std::min(from.y, to.y),
                           std::abs(to.x - from.x), std::abs(to.y - from.y), std::pair{from, to}});
}

// A soft black shadow of `path` under it: the path filled at `alpha` and
// blurred with `radius` as on a transparent picture of the output size. Only
// the part of that picture the blur can reach is made: beyond three box
// radii (plus a pixel of anti-aliasing) from the path it stays transparent,
// and where the part meets the output's edge it has the same edge.
void draw_text_shadow(Canvas& cv, skia::Pixmap& picture, const Path& path, float alpha,
                      float radius) {
    using orvelle_support::saturate_cast;
    const auto n = orvelle_support::saturate_round<std::int64_t>(radius);
    // Example: radius 3.3 gives n = 3 and a reach of 11, so a path spanning x 40..60 gets a shadow
    // picture from 29 to 71, cut at the output edges.
    const std::int64_t reach = 3 * std::max<std::int64_t>(n, 0) + 2;
    const skia::Bounds b = path.bounds();
    const std::int64_t left =
        std::max<std::int64_t>(saturate_cast<std::int64_t>(std::floor(b.left)) - reach, 0);
    const std::int64_t top =
        std::max<std::int64_t>(saturate_cast<std::int64_t>(std::floor(b.top)) - reach, 0);
    const std::int64_t right =
        std::min<std::int64_t>(saturate_cast<std::int64_t>(std::ceil(b.right)) + reach, cv.width);
    const std::int64_t bottom =
        std::min<std::int64_t>(saturate_cast<std::int64_t>(std::ceil(b.bottom)) + reach, cv.height);
    // A path wholly outside the output casts no shadow.
    if (right <= left || bottom <= top)
        return;
    auto shadow = skia::Pixmap::create(static_cast<std::uint32_t>(right - left),
                                       static_cast<std::uint32_t>(bottom - top));
    if (!shadow)
        return;
    // The path is moved into the small picture's coordinates. The blurred result is placed back at
    // (left, top), clipped by the content mask when there is one.
    overlay::fill(*shadow, path.translated(static_cast<float>(-left), static_cast<float>(-top)),
                  {0, 0, 0, alpha});
    skia::blur(*shadow, radius);
    detail::draw_picture(picture.surface(), shadow->surface(), static_cast<double>(left),
                         static_cast<double>(top), cv.clip());
}

void draw_label(Canvas& cv, const Annotation& a, RectF r, float k, float q,
                std::vector<Bound>& bounds) {
    // The bold face is preferred, falling back to regular. With neither, nothing is drawn and no
    // bound is recorded.
    const text::Font* font = cv.ctx.bold      ? &*cv.ctx.bold
                             : cv.ctx.regular ? &*cv.ctx.regular
                                              : nullptr;
    if (!font)
        return;
    // Text size is font_size (44 when unset or not positive) times the content scale and the pop
    // factor, never below 6 pixels.
    const float s =
        std::max(k * cv.c * static_cast<float>(a.font_size > 0 ? a.font_size : 44.0), 6.0f);
    const float available = a.w > 0 ? r.w : 0.8f * cv.ctx.geo.out_w;
    // Lines wrap to the annotation's width when it has one, else to 80% of the output width. One
    // size is taken off for the half-size padding on each side, but the width is never below three
    // sizes.
    const auto lines = font->wrap(a.text, s, std::max(3 * s, available - s));
    float widest = 0;
    for (const auto& line : lines)
        widest = std::max(widest, font->width(line, s));
    const float bw = widest + s;
    // Example: s = 44 with two lines gives a height of 26.4 + 107.36 = 133.76.
    const float bh = 0.6f * s + 1.22f * s * static_cast<float>(lines.size());
    // While popping (k below 1), the box moves right and down by half of (1 − k) of its size.
    // Example: bw 200 and k 0.85 give x = r.x + 15.
    const float x = r.x - bw * (k - 1) / 2;
    const float y = r.y - bh * (k - 1) / 2;
    // A fill of "" or "none" means no box; unboxed text gets a blurred shadow instead.
    const bool boxed = !a.fill.empty() && a.fill != "none";
    if (boxed)
        cv.fill(rr_path(x, y, bw, bh, 0.28f * s), with_alpha(wallpapers::parse_color(a.fill), q));
    const text::Metrics m = font->metrics(s);
    // The first baseline sits the ascent's share of the font's height, scaled to s, below the
    // padding; a font reporting no height uses s.
    const float rise = m.ascent + m.descent > 0 ? s * m.ascent / (m.ascent + m.descent) : s;
    const Color color =
        with_alpha(wallpapers::parse_color(a.color.empty() ? "#ffffff" : a.color), q);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const float baseline = y + 0.3f * s + 1.22f * s * static_cast<float>(i) + rise;
        auto path = font->path(lines[i], x + 0.5f * s, baseline, s);
        // Lines without an outline are skipped. The layer is made only for a line that has one,
        // and if the layer can't be made the label stops without a bound.
        if (!path || !path->is_finite())
            continue;
        skia::Pixmap* picture = cv.get();
        if (!picture)
            return;
        if (!boxed)
            draw_text_shadow(cv, *picture, *path, std::clamp(0.5f * q, 0.0f, 1.0f), 0.075f * s);
        overlay::fill(*picture, *path, color, cv.clip());
    }
    bounds.push_back(Bound{a.id, x, y, bw, bh, std::nullopt});
}

}  // namespace

std::shared_ptr<skia::Pixmap> annotations(const std::vector<Annotation>& list, const Ctx& ctx,
                                          std::string_view anchor, std::vector<Bound>& bounds,
                                          std::vector<Effect>& effects) {
    using orvelle_support::saturate_cast;
    const OverlayGeo& g = ctx.geo;
    Canvas cv{ctx, anchor == "content", std::nullopt, 1.0f, 1, 1, nullptr};
    // Both sides are at least 1. For a zero output size, the screen anchor still paints onto a 1 x
    // 1 layer, while the content anchor returns nothing.
    cv.width = std::max<std::uint32_t>(saturate_cast<std::uint32_t>(g.out_w), 1);
    cv.height = std::max<std::uint32_t>(saturate_cast<std::uint32_t>(g.out_h), 1);
    if (cv.content) {
        if (saturate_cast<std::uint32_t>(g.out_w) == 0 ||
            saturate_cast<std::uint32_t>(g.out_h) == 0)
            return nullptr;
        // The clip mask is the screen's rounded rectangle. If that path or its mask can't be made,
        // the anchor draws nothing.
        auto screen = rr_path(g.screen.x, g.screen.y, g.screen.w, g.screen.h, g.corner_radius);
        if (screen)
            cv.mask = skia::Mask::from_path(cv.width, cv.height, *screen);
        if (!cv.mask)
            return nullptr;  // nothing may show outside the screen
        // Example: scale 1, zoom 2, and a 960-wide screen showing a 1920-wide frame give c = 1;
        // frame widths below 1 count as 1.
        cv.c = ctx.scale * g.zoom * (g.screen.w / std::max(g.frame.w, 1.0f));
    } else {
        cv.c = ctx.scale;
    }
    // Fractions of the recording (content) or of the output frame (screen)
    // to output pixels.
    auto place = [&](double fx, double fy) -> Point {
        // Content positions are taken relative to the visible view rectangle and mapped onto the
        // screen. Example: view x 0.25 with w 0.5, fx 0.5, screen x 100 with w 800 give 100 + 0.5
        // × 800 = 500.
        if (cv.content)
            return {g.screen.x + (static_cast<float>(fx) - g.view.x) / g.view.w * g.screen.w,
                    g.screen.y + (static_cast<float>(fy) - g.view.y) / g.view.h * g.screen.h};
        return {g.out_w * static_cast<float>(fx), g.out_h * static_cast<float>(fy)};
    };
    auto size = [&](double fw, double fh) -> Point {
        if (cv.content)
            return {g.screen.w * static_cast<float>(fw) / g.view.w,
                    g.screen.h * static_cast<float>(fh) / g.view.h};
        return {g.out_w * static_cast<float>(fw), g.out_h * static_cast<float>(fh)};
    };

    for (const Annotation& a : list) {
        // Annotations without a space belong to the screen anchor.
        const std::string_view space = a.space.empty() ? std::string_view("screen") : a.space;
        if (space != anchor)
            continue;
        const float p = visibility(a, g.source_ms);
        // Annotations this close to invisible are skipped entirely and record no bound.
        if (p <= 0.003f)
            continue;
        const bool pop = a.anim == "pop";
        const float k = pop ? 0.85f + 0.15f * p : 1.0f;
        // Pop grows the shape from 85% to full size, while its opacity (1.6 × p) is already full
        // at p = 0.625.
        const float q = pop ? std::min(1.6f * p, 1.0f) : p;
        const Point at = place(a.x, a.y);
        const Point wh = size(a.w, a.h);
        const RectF r{at.x, at.y, wh.x, wh.y};
        // A positive thickness is scaled by c with a floor of 1 pixel, and a negative one gives 1.
        // Zero means the default of 5c.
        const float stroke_width =
            a.thickness != 0 ? std::max(cv.c * static_cast<float>(std::max(a.thickness, 0.0)), 1.0f)
                             : 5 * cv.c;
        const Color color =
            with_alpha(wallpapers::parse_color(a.color.empty() ? "#ffffff" : a.color), q);
        const std::string& kind = a.kind;
        if (kind == "box" || kind == "ellipse" || kind == "highlight") {
            // The bound keeps the popped rectangle before normalising, so negative sizes are
            // recorded as given.
            const RectF b = popped(r, k);
            const RectF n = normalised(b);
            // Box and ellipse are outlines. A highlight fills a rounded rectangle of corner radius
            // 6c with the colour at 35% of its alpha.
            if (kind == "box")
                cv.stroke(stroke_width, skia::round_rect(n.x, n.y, n.w, n.h, 8 * cv.c), color);
            else if (kind == "ellipse")
                cv.stroke(stroke_width, skia::ellipse(n.x, n.y, n.w, n.h), color);
            else
                cv.fill(skia::round_rect(n.x, n.y, n.w, n.h, 6 * cv.c), with_alpha(color, 0.35f));
            bounds.push_back(bound_of(a, b));
        } else if (kind == "arrow") {
            draw_arrow(cv, a, at, place(a.x2, a.y2), k, q, stroke_width, bounds);
        } else if (kind == "text") {
            draw_label(cv, a, r, k, q, bounds);
        } else if (kind == "blur" || kind == "pixelate") {
            // Not painted here. Only a content rectangle wider and taller than 1 pixel becomes an
            // Effect, where a negative size gives none. The bound is kept either way.
            if (cv.content && r.w > 1 && r.h > 1) {
                const float strength = static_cast<float>(std::clamp(a.strength, 0.0, 1.0));
                // Kind 1 is blur and 2 is pixelate. The next value grows with strength from 4 to
                // 32, times 0.9 and the output scale, with a floor of 2; strength 0.5 at scale 1
                // gives 16.2.
                effects.push_back(Effect{r.x, r.y, r.w, r.h, kind == "blur" ? 1u : 2u,
                                         std::max(0.9f * ctx.scale * (28 * strength + 4), 2.0f),
                                         4 * cv.c});
            }
            bounds.push_back(bound_of(a, r));
        } else if (kind == "spotlight") {
            // The screen rectangle and a rounded hole share one path filled even-odd, so
            // everything but the hole darkens. Darkness is p times strength, without the pop's
            // faster opacity.
            Path dim;
            if (auto outer = skia::round_rect(g.screen.x, g.screen.y, g.screen.w, g.screen.h, 0))
                dim = *outer;
            const RectF n = normalised(r);
            if (auto hole = skia::round_rect(n.x, n.y, n.w, n.h, 14 * cv.c))
                dim.append(*hole);
            const float alpha = p * static_cast<float>(std::clamp(a.strength, 0.0, 1.0));
            if (!dim.empty() && dim.is_finite())
                if (auto* picture = cv.get())
                    detail::draw_path(picture->surface(), dim, skia::paint({0, 0, 0, alpha}),
                                      cv.clip(), std::nullopt, CAIRO_FILL_RULE_EVEN_ODD);
            bounds.push_back(bound_of(a, r));
        }
    }
    // Null when nothing was painted.
    return cv.picture;
}

}  // namespace orvelle_render::overlay
