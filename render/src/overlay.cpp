/*
 * Builds a frame's overlay layers. The under layer is the device frame, drawn by device_layer and
 * reused while its key matches. The content layer holds annotations drawn with the recording. The
 * top layer gathers screen annotations, watermark, keystroke pill and subtitles on a LazyPicture,
 * which takes a pooled picture only when a step first draws, so a frame with nothing on top leaves
 * it null. The device layer and the scaled watermark each live in a single-entry process-wide
 * cache behind its own mutex. A new key replaces the entry, while callers keep the pictures they
 * already hold.
 */
#include "orvelle_render/overlay.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>

#include "cairo_draw.hpp"
#include "layer_pool.hpp"
#include "orvelle_render/assets.hpp"
#include "orvelle_render/devices.hpp"
#include "orvelle_render/overlay_draw.hpp"
#include "orvelle_render/text.hpp"
#include "orvelle_support/saturate.hpp"
#include "overlay_steps.hpp"

namespace orvelle_render::overlay {

using orvelle_core::track::ComboMark;
using orvelle_support::saturate_cast;

// A failed allocation leaves picture null, so the next call tries again.
skia::Pixmap* LazyPicture::get() {
    if (!picture)
        picture = layer_picture(width, height);
    return picture.get();
}

namespace {

// The device frame layer last drawn and what it was drawn for.
struct UnderKey {
    std::string device;
    std::int32_t x = 0, y = 0, w = 0, h = 0;
    std::uint32_t out_w = 0, out_h = 0;
    // The radius is kept in tenths of a pixel as an integer, so near-equal radii can share one
    // entry.
    std::int32_t radius_tenths = 0;
    friend bool operator==(const UnderKey&, const UnderKey&) = default;
};

struct UnderCache {
    std::mutex mutex;
    std::optional<UnderKey> key;
    SharedPixmap picture;
};

UnderCache& under_cache() {
    static UnderCache* const cache = new UnderCache();  // never destroyed
    return *cache;
}

// No clamp here; keystrokes passes values already clamped to 0..1.
float smoothstep(float a) {
    return a * a * (3 - 2 * a);
}

}  // namespace

SharedPixmap device_layer(std::string_view device, RectF frame_rect, std::uint32_t out_w,
                          std::uint32_t out_h, float corner_radius, float scale) {
    // An empty device name or "none" means no device frame, so there is no under layer.
    if (device.empty() || device == "none")
        return nullptr;
    UnderKey key{std::string(device),
                 saturate_cast<std::int32_t>(frame_rect.x),
                 saturate_cast<std::int32_t>(frame_rect.y),
                 saturate_cast<std::int32_t>(frame_rect.w),
                 saturate_cast<std::int32_t>(frame_rect.h),
                 out_w,
                 out_h,
                 saturate_cast<std::int32_t>(corner_radius * 10.0f)};
    UnderCache& cache = under_cache();
    // The lock is held through the drawing, so a second caller with the same key waits and then
    // takes the cached picture instead of drawing it again.
    std::lock_guard lock(cache.mutex);
    if (cache.key == key)
        return cache.picture;
    auto picture = skia::Pixmap::create(out_w, out_h);
    // A failed allocation leaves the previous entry in place.
    if (!picture)
        return nullptr;
    devices::draw(*picture, device, frame_rect.x, frame_rect.y, frame_rect.w, frame_rect.h,
                  corner_radius, scale);
    // The entry is replaced rather than redrawn in place, so a caller still holding the old
    // pointer keeps its picture unchanged.
    cache.picture = std::make_shared<const skia::Pixmap>(std::move(*picture));
    cache.key = std::move(key);
    return cache.picture;
}

std::string combo_text(const ComboMark& mark) {
    struct Modifier {
        std::uint8_t bit;
        std::string_view name;
    };
    // The names the Linux desktops give the keys; the log's Command bit is
    // the Super key and its Option bit Alt.
    static constexpr Modifier table[] = {{8, "Ctrl"}, {4, "Alt"}, {2, "Shift"}, {1, "Super"}};
    // Modifiers come in the order Ctrl, Alt, Shift, Super. mods 10 with label "S" gives
    // "Ctrl+Shift+S"; mods 0 gives the label alone; an empty label gives just "Ctrl+Shift".
    std::string text;
    for (const Modifier& m : table)
        if (mark.mods & m.bit) {
            if (!text.empty())
                text += '+';
            text += m.name;
        }
    if (text.empty())
        return mark.label;
    if (!mark.label.empty())
        text.append("+").append(mark.label);
    return text;
}

namespace {

// The watermark scaled to its drawn size, kept for the frames that follow:
// the bicubic scaling costs milliseconds, drawing the scaled picture almost
// nothing. One entry, process-wide, never destroyed.
struct ScaledKey {
    // shared_ptr equality compares pointers, so only the same loaded image object hits; the floats
    // must match exactly.
    SharedPixmap source;
    float scale = 0, fx = 0, fy = 0;  // fx, fy: the position's fraction of a pixel
    friend bool operator==(const ScaledKey&, const ScaledKey&) = default;
};

struct ScaledCache {
    std::mutex mutex;
    ScaledKey key;
    SharedPixmap picture;
};

// Room around the scaled picture for the filter's reach past its edges.
constexpr int scaled_pad = 2;

// `source` scaled by `scale` and moved by (fx, fy) + the pad, full opacity.
SharedPixmap scaled_watermark(const SharedPixmap& source, float scale, float fx, float fy) {
    static ScaledCache* const cache = new ScaledCache();
    ScaledKey key{source, scale, fx, fy};
    std::lock_guard lock(cache->mutex);
    if (cache->key == key)
        return cache->picture;
    const auto side = [&](std::uint32_t length, float f) {
        // Example: length 400, scale 0.5 and f 0.3 give ceil(200.3) = 201, plus 4 of padding, so
        // 205.
        return saturate_cast<std::uint32_t>(std::ceil(f + static_cast<float>(length) * scale) +
                                            2 * scaled_pad);
    };
    auto picture = skia::Pixmap::create(side(source->width(), fx), side(source->height(), fy));
    if (!picture)
        return nullptr;
    if (auto cr = detail::context(picture->surface())) {
        // The sub-pixel offset is baked into the scaled picture, so the per-frame draw at a whole
        // pixel with nearest filtering copies pixels without resampling.
        cairo_translate(cr.get(), fx + scaled_pad, fy + scaled_pad);
        cairo_scale(cr.get(), scale, scale);
        cairo_set_source_surface(cr.get(), source->surface(), 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_BEST);  // cubic
        cairo_paint(cr.get());
    }
    cache->picture = std::make_shared<const skia::Pixmap>(std::move(*picture));
    cache->key = std::move(key);
    return cache->picture;
}

}  // namespace

void watermark(const orvelle_core::project::Watermark& settings, const Ctx& ctx, LazyPicture& top) {
    if (!settings.enabled || settings.image.empty())
        return;
    const auto image = image_picture(settings.image);
    if (!image)
        return;
    const float out_w = ctx.geo.out_w, out_h = ctx.geo.out_h;
    // A size of 0 or less means 12% of the output width. At 1920 that is 230.4 wide, so a
    // 1000-wide image gets s 0.2304; the width never goes below 8.
    const float fraction = settings.size > 0 ? static_cast<float>(settings.size) : 0.12f;
    const float drawn_w = std::max(fraction * out_w, 8.0f);
    const float s = drawn_w / static_cast<float>(image->width());
    const float drawn_h = static_cast<float>(image->height()) * s;
    const float margin = 6 * ctx.scale + 0.025f * std::min(out_w, out_h);
    // settings.x and settings.y from 0 to 1 slide the image between the two margins.
    const float x = margin + static_cast<float>(settings.x) * (out_w - drawn_w - 2 * margin);
    const float y = margin + static_cast<float>(settings.y) * (out_h - drawn_h - 2 * margin);
    // std::clamp would pass NaN through, so NaN is turned into 0 first.
    const double opacity =
        std::isnan(settings.opacity) ? 0.0 : std::clamp(settings.opacity, 0.0, 1.0);
    // Rejects a zero-width image (s infinite) and far-off positions before they reach floor and
    // the scaled picture's size.
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(s) || s <= 0 ||
        std::abs(x) > 1e7f || std::abs(y) > 1e7f)
        return;
    const float ix = std::floor(x), iy = std::floor(y);
    const auto scaled = scaled_watermark(image, s, x - ix, y - iy);
    // top is asked for its picture only once a scaled watermark exists, so a failure allocates
    // nothing.
    skia::Pixmap* picture = scaled ? top.get() : nullptr;
    if (!picture)
        return;
    if (auto cr = detail::context(picture->surface())) {
        // Shifted back by the padding that scaled_watermark put around the image.
        cairo_set_source_surface(cr.get(), scaled->surface(), ix - scaled_pad, iy - scaled_pad);
        cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_NEAREST);
        cairo_paint_with_alpha(cr.get(), opacity);
    }
}

void keystrokes(const orvelle_core::project::KeystrokeConfig& settings,
                std::span<const ComboMark> combos, const Ctx& ctx, LazyPicture& top) {
    if (combos.empty() || !settings.enabled)
        return;
    const double now = ctx.geo.output_ms;
    // combos must be sorted by t. upper_bound finds the first mark after now, so the one before it
    // is the latest at or before now; if there is none, nothing shows.
    const auto after = std::upper_bound(combos.begin(), combos.end(), now,
                                        [](double t, const ComboMark& m) { return t < m.t; });
    if (after == combos.begin())
        return;
    const ComboMark& mark = *std::prev(after);
    const double hold = settings.hold_ms > 0 ? settings.hold_ms : 1400.0;
    const double d = now - mark.t;
    if (!(d >= 0 && d <= hold))
        return;
    // Prefers the bold font, then the regular one; with neither, nothing is drawn.
    const text::Font* font = ctx.bold ? &*ctx.bold : ctx.regular ? &*ctx.regular : nullptr;
    if (!font)
        return;
    const float size = ctx.scale * static_cast<float>(settings.size > 0 ? settings.size : 30.0);
    const std::string label = combo_text(mark);
    const float text_w = font->width(label, size);
    const float a_in = static_cast<float>(std::clamp(d / 120.0, 0.0, 1.0));
    // Fades in over 120 ms and out over the last 250 ms. With hold 1400, d 60 gives 0.5, d 1300
    // gives 0.4, and anything between gives 1.
    const float alpha =
        static_cast<float>(std::clamp(std::min({d / 120.0, (hold - d) / 250.0, 1.0}), 0.0, 1.0));
    const float sa = smoothstep(alpha);
    const float pad = 0.75f * size, bw = text_w + 2 * pad, bh = 1.9f * size, m = 1.4f * size;
    const std::string_view position =
        settings.position.empty() ? std::string_view("bottom-center") : settings.position;
    const float out_w = ctx.geo.out_w, out_h = ctx.geo.out_h;
    // "top-left" puts the pill at margin m in that corner. A position not ending in left or right
    // is centred, and one not starting with top sits at the bottom.
    const float x = position.ends_with("left")    ? m
                    : position.ends_with("right") ? out_w - bw - m
                                                  : (out_w - bw) / 2;
    float y = position.starts_with("top") ? m : out_h - bh - m;
    // The pill rises 0.4 of the text size to its place during the 120 ms fade-in.
    y += 0.4f * size * (1 - smoothstep(a_in));
    // A radius of half the height gives fully round ends.
    const auto pill = skia::round_rect(x, y, bw, bh, bh / 2);
    if (!pill || !pill->is_finite())
        return;
    skia::Pixmap* picture = top.get();
    if (!picture)
        return;
    skia::fill_with_shadow(*picture, *pill, {18 / 255.0f, 20 / 255.0f, 28 / 255.0f, 0.82f * sa},
                           skia::Shadow{{0, 0, 0, 0.35f * sa}, 0.5f * size, 0, 0});
    overlay::stroke(std::max(0.04f * size, 1.0f), *picture, *pill,
                    {1, 1, 1, std::clamp(0.18f * sa, 0.0f, 1.0f)});
    const text::Metrics metrics = font->metrics(size);
    // Centres the font's ascent-to-descent span in the pill, then lowers it by 3% of the size.
    const float baseline = y + bh / 2 + 0.03f * size + (metrics.ascent - metrics.descent) / 2;
    if (auto path = font->path(label, x + pad, baseline, size))
        text::fill_text_path(*picture, *path, {1, 1, 1, sa}, std::nullopt);
}

Layers build(const orvelle_core::project::Project& project, const OverlayGeo& geo,
             std::span<const ComboMark> combos, std::uint32_t out_w, std::uint32_t out_h,
             RectF frame_rect, float corner_radius) {
    const Ctx ctx = make_ctx(geo);
    const auto& config = project.config;
    Layers layers;
    layers.under = device_layer(config.styles.device, frame_rect, out_w, out_h, corner_radius,
                                static_cast<float>(out_h) / 1080.0f);
    const auto& list = project.scene.annotations;
    // Content annotations are drawn only while the screen is visible; this pass also fills bounds
    // and effects.
    if (geo.screen_alpha > 0.01f)
        layers.content = annotations(list, ctx, "content", layers.bounds, layers.effects);
    // The screen pass gets a throwaway list, so it adds no effects to layers.effects.
    std::vector<Effect> no_effects;
    // top starts with whatever the screen annotations drew; watermark, keystrokes and subtitles
    // then draw over it in that order.
    LazyPicture top{std::max<std::uint32_t>(saturate_cast<std::uint32_t>(geo.out_w), 1),
                    std::max<std::uint32_t>(saturate_cast<std::uint32_t>(geo.out_h), 1),
                    annotations(list, ctx, "screen", layers.bounds, no_effects)};
    watermark(config.watermark, ctx, top);
    keystrokes(config.keystrokes, combos, ctx, top);
    subtitles(project.scene.subtitles, config.subtitles, ctx, top);
    // Stays null when no step drew.
    layers.top = std::move(top.picture);
    return layers;
}

}  // namespace orvelle_render::overlay
