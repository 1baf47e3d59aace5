// Scene -> the std140 uniform blocks of the compositor's programs.
#include "orvelle_render/gpu_uniforms.hpp"

#include <algorithm>
#include <array>

namespace orvelle_render::gpu {

namespace {

float f(std::uint32_t v) {
    return static_cast<float>(v);
}

Slot rect(const overlay::RectF& r) {
    return {r.x, r.y, r.w, r.h};
}

Slot color(const wallpapers::Color& c) {
    return {c.r, c.g, c.b, c.a};
}

// The main program mixes colours without their alpha.
std::array<float, 3> rgb(const wallpapers::Color& c) {
    return {c.r, c.g, c.b};
}

}  // namespace

// Each slot is written straight from the scene; parts the scene lacks (cursor, background picture
// size, transition, effects past the count) are not written and keep the zeros of `u{}`.
MainBlock main_block(const scene::Scene& s) {
    namespace n = slots;
    MainBlock u{};
    put(u, n::out_size, {f(s.out_w), f(s.out_h)});
    put(u, n::src_size, {f(s.src_w), f(s.src_h)});
    put(u, n::screen, rect(s.screen));
    put(u, n::radius, {s.radius});
    put(u, n::shadow_blur, {s.shadow_blur});
    put(u, n::shadow_strength, {s.shadow_strength});
    put(u, n::time, {s.time_s});
    put(u, n::shadow_offset, {s.shadow_offset.x, s.shadow_offset.y});
    put(u, n::shadow_radius, {s.shadow_radius});
    put(u, n::view_center, {s.view_center.x, s.view_center.y});
    put(u, n::zoom, {s.zoom});
    put(u, n::crop, rect(s.crop));
    put(u, n::bg_kind, {f(s.bg_kind)});
    put(u, n::gradient_angle, {s.gradient_angle});
    put(u, n::drift, {s.drift ? 1.0f : 0.0f});
    put(u, n::bg_from, rgb(s.bg_from));
    put(u, n::bg_to, rgb(s.bg_to));
    // Three blobs are written, each with its centre and radius and its colour at index `i` of the
    // array slots.
    for (std::size_t i = 0; i < 3; ++i) {
        put(u, n::blob, {s.blobs[i].x, s.blobs[i].y, s.blobs[i].r}, i);
        put(u, n::blob_color, rgb(s.blob_colors[i]), i);
    }
    // Without a cursor, every cursor slot stays zero, cursor alpha included.
    if (s.cursor) {
        const scene::Cursor& c = *s.cursor;
        put(u, n::cursor_at, {c.x, c.y});
        put(u, n::cursor_size, {c.size});
        put(u, n::cursor_rotation, {c.rotation});
        put(u, n::cursor_alpha, {c.alpha});
        put(u, n::cursor_press, {c.press_scale});
        put(u, n::cursor_kind, {f(c.kind)});
        put(u, n::cursor_style, {f(c.style)});
    }
    put(u, n::halo_radius, {s.halo_radius});
    put(u, n::halo_strength, {s.halo_strength});
    put(u, n::halo_color, rgb(s.halo_color));
    // All four ripple slots are written on every call, so a slot never keeps an earlier ripple.
    // With two ripples, for example, slots 2 and 3 get {0, 0, -1, 0}.
    for (std::size_t i = 0; i < 4; ++i) {
        if (i < s.ripples.size()) {
            const scene::Ripple& r = s.ripples[i];
            // The fourth component is 1 for a ring and 2 otherwise, while 0 marks an empty slot.
            put(u, n::ripple, {r.x, r.y, r.progress, r.ring ? 1.0f : 2.0f}, i);
        } else {
            // Progress -1 lies outside any ripple's progress and marks the slot as unused.
            put(u, n::ripple, {0.0f, 0.0f, -1.0f, 0.0f}, i);
        }
    }
    put(u, n::ripple_color, rgb(s.ripple_color));
    put(u, n::pt_px, {s.pt_px});
    put(u, n::line_px, {s.line_px});
    put(u, n::shadow_rect, rect(s.shadow_rect));
    put(u, n::screen_alpha, {s.screen_alpha});
    put(u, n::dissolve, {s.dissolve});
    put(u, n::motion, {f(s.wallpaper_motion)});
    put(u, n::bg_blur, {s.bg_blur});
    // At most 8 effects are passed. With 11 effects, `effect_count` is 8 and the loop below writes
    // only the first 8 rects and params.
    const std::size_t effects = std::min<std::size_t>(s.layers.effects.size(), 8);
    put(u, n::has_under, {s.layers.under ? 1.0f : 0.0f});
    put(u, n::has_content, {s.layers.content ? 1.0f : 0.0f});
    put(u, n::effect_count, {static_cast<float>(effects)});
    if (s.bg_image) {
        put(u, n::picture_size, {f(s.bg_image->width), f(s.bg_image->height)});
    }
    for (std::size_t e = 0; e < effects; ++e) {
        const overlay::Effect& fx = s.layers.effects[e];
        put(u, n::effect_rect, {fx.x, fx.y, fx.w, fx.h}, e);
        // Each effect's params hold its kind as a float, then its amount and radius.
        put(u, n::effect_params, {f(fx.kind), fx.amount, fx.radius}, e);
    }
    if (s.transition) {
        put(u, n::transition_kind, {f(s.transition->kind)});
        put(u, n::transition_progress, {s.transition->progress});
    }
    return u;
}

// Fills the six vec4 rows of the camera block. Without a second picture, the dissolve is 0 and the
// second size is 1 x 1.
CameraBlock camera_block(const scene::Scene& s, PictureSize camera,
                         std::optional<PictureSize> second) {
    CameraBlock c{};
    c[0] = {f(s.out_w), f(s.out_h), f(camera.width), f(camera.height)};
    c[1] = rect(s.cam_rect);
    c[2] = {s.cam_radius, s.cam_alpha, s.cam_shadow, s.cam_border};
    c[3] = color(s.cam_border_color);
    // The second value scales by output height against 1080: 2160 gives 2.0, and 720 gives about
    // 0.667.
    c[4] = {s.cam_mirror, f(s.out_h) / 1080.0f, second ? s.cam_dissolve : 0.0f,
            second ? f(second->width) : 1.0f};
    c[5] = {second ? f(second->height) : 1.0f, 0.0f, 0.0f, 0.0f};
    return c;
}

}  // namespace orvelle_render::gpu
