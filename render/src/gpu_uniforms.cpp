// Scene -> the std140 uniform blocks of the compositor's programs.
#include "orvelle_render/gpu_uniforms.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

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

}  // namespace

MainBlock main_block(const scene::Scene& s) {
    MainBlock u{};
    u[0] = {f(s.out_w), f(s.out_h), f(s.src_w), f(s.src_h)};
    u[1] = rect(s.screen);
    u[2] = {s.radius, s.shadow_blur, s.shadow_strength, s.time_s};
    u[3] = {s.shadow_offset.x, s.shadow_offset.y, s.shadow_radius, 0.0f};
    u[4] = {s.view_center.x, s.view_center.y, s.zoom, 0.0f};
    u[5] = rect(s.crop);
    u[6] = {f(s.bg_kind), s.gradient_angle, s.drift ? 1.0f : 0.0f, 0.0f};
    u[7] = color(s.bg_from);
    u[8] = color(s.bg_to);
    for (std::size_t i = 0; i < 3; ++i) {
        u[9 + i] = {s.blobs[i].x, s.blobs[i].y, s.blobs[i].r, 0.0f};
        u[12 + i] = color(s.blob_colors[i]);
    }
    if (s.cursor) {
        const scene::Cursor& c = *s.cursor;
        u[15] = {c.x, c.y, c.size, c.rotation};
        u[16] = {c.alpha, c.press_scale, f(c.kind), f(c.style)};
    }
    u[17] = {s.halo_radius, s.halo_strength, 0.0f, 0.0f};
    u[18] = color(s.halo_color);
    for (std::size_t i = 0; i < 4; ++i) {
        if (i < s.ripples.size()) {
            const scene::Ripple& r = s.ripples[i];
            u[19 + i] = {r.x, r.y, r.progress, r.ring ? 1.0f : 2.0f};
        } else {
            u[19 + i] = {0.0f, 0.0f, -1.0f, 0.0f};
        }
    }
    u[23] = color(s.ripple_color);
    u[24] = {s.pt_px, s.line_px, 0.0f, 0.0f};
    u[25] = rect(s.shadow_rect);
    u[26] = {s.screen_alpha, s.dissolve, f(s.wallpaper_motion), s.bg_blur};
    const std::size_t effects = std::min<std::size_t>(s.layers.effects.size(), 8);
    u[27] = {s.layers.under ? 1.0f : 0.0f, s.layers.content ? 1.0f : 0.0f, 0.0f,
             static_cast<float>(effects)};
    if (s.bg_image) {
        u[28] = {f(s.bg_image->width), f(s.bg_image->height), 0.0f, 0.0f};
    }
    for (std::size_t e = 0; e < effects; ++e) {
        const overlay::Effect& fx = s.layers.effects[e];
        u[29 + e] = {fx.x, fx.y, fx.w, fx.h};
        u[37 + e] = {f(fx.kind), fx.amount, fx.radius, 0.0f};
    }
    if (s.transition) {
        u[transition_slot] = {f(s.transition->kind), s.transition->progress, 0.0f, 0.0f};
    }
    return u;
}

std::string main_program_defines(const scene::Scene& s) {
    // Taps per side of the box filter over the recording: the footprint of
    // one output pixel in source pixels, the same for every pixel of a frame.
    const float z = std::max(s.zoom, 0.01f);
    const float fx = (s.crop.w / z) * f(s.src_w) / s.screen.w;
    const float fy = (s.crop.h / z) * f(s.src_h) / s.screen.h;
    const float widest = std::max(fx, fy);
    const int taps =
        std::isfinite(widest) ? static_cast<int>(std::clamp(std::ceil(widest), 1.0f, 4.0f)) : 4;
    const bool screen = s.screen_alpha > 0.0f && s.screen.w > 0.0f && s.screen.h > 0.0f;
    return fmt::format(
        "#define SCREEN {}\n#define BOX_TAPS {}\n#define DISSOLVE {}\n#define SHADOW {}\n"
        "#define UNDER_LAYER {}\n#define CONTENT_LAYER {}\n#define TRANSITION {}\n",
        screen ? 1 : 0, taps, s.dissolve > 0.003f ? 1 : 0, s.shadow_strength > 0.0f ? 1 : 0,
        s.layers.under ? 1 : 0, s.layers.content ? 1 : 0,
        s.transition ? std::clamp<std::uint32_t>(s.transition->kind, 1, 5) : 0);
}

CameraBlock camera_block(const scene::Scene& s, PictureSize camera,
                         std::optional<PictureSize> second) {
    CameraBlock c{};
    c[0] = {f(s.out_w), f(s.out_h), f(camera.width), f(camera.height)};
    c[1] = rect(s.cam_rect);
    c[2] = {s.cam_radius, s.cam_alpha, s.cam_shadow, s.cam_border};
    c[3] = color(s.cam_border_color);
    c[4] = {s.cam_mirror, f(s.out_h) / 1080.0f, second ? s.cam_dissolve : 0.0f,
            second ? f(second->width) : 1.0f};
    c[5] = {second ? f(second->height) : 1.0f, 0.0f, 0.0f, 0.0f};
    return c;
}

}  // namespace orvelle_render::gpu
