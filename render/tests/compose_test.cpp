// The frame and transition programs against a CPU reference written from
// their formulas (within one level per channel), and golden pictures of
// whole frames at 320 x 180 (within three levels, so a Mesa update does not
// break them; ORVELLE_UPDATE_GOLDEN=1 rewrites them from this machine's
// driver). Runs on the EGL surfaceless platform: no display needed.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "golden_check.hpp"
#include "orvelle_render/cursors.hpp"
#include "orvelle_render/gpu.hpp"
#include "orvelle_render/scene.hpp"
#include "orvelle_render/skia.hpp"

namespace {

using orvelle_encode::types::I420;
using namespace orvelle_render;
using scene::Scene;

constexpr std::uint32_t W = 320;
constexpr std::uint32_t H = 180;

// ---------------------------------------------------------------- small maths

struct V2 {
    double x = 0, y = 0;
};
V2 operator+(V2 a, V2 b) {
    return {a.x + b.x, a.y + b.y};
}
V2 operator-(V2 a, V2 b) {
    return {a.x - b.x, a.y - b.y};
}
V2 operator*(V2 a, double k) {
    return {a.x * k, a.y * k};
}
double len(V2 a) {
    return std::hypot(a.x, a.y);
}

struct C3 {
    double r = 0, g = 0, b = 0;
};
C3 operator+(C3 a, C3 b) {
    return {a.r + b.r, a.g + b.g, a.b + b.b};
}
C3 operator*(C3 a, double k) {
    return {a.r * k, a.g * k, a.b * k};
}
C3 mix(C3 a, C3 b, double t) {
    return a * (1 - t) + b * t;
}
C3 rgb(const wallpapers::Color& c) {
    return {c.r, c.g, c.b};
}
C3 clamp01(C3 c) {
    return {std::clamp(c.r, 0.0, 1.0), std::clamp(c.g, 0.0, 1.0), std::clamp(c.b, 0.0, 1.0)};
}
double smoothstep(double a, double b, double x) {
    const double t = std::clamp((x - a) / (b - a), 0.0, 1.0);
    return t * t * (3 - 2 * t);
}
double sd_round_rect(V2 q, V2 half, double r) {
    const double rr = std::min({r, half.x, half.y});
    const double dx = std::fabs(q.x) - half.x + rr;
    const double dy = std::fabs(q.y) - half.y + rr;
    return std::hypot(std::max(dx, 0.0), std::max(dy, 0.0)) + std::min(std::max(dx, dy), 0.0) - rr;
}
double coverage(double sd) {
    return std::clamp(0.5 - sd, 0.0, 1.0);
}
V2 centre(const overlay::RectF& r) {
    return {r.x + r.w / 2.0, r.y + r.h / 2.0};
}
V2 half(const overlay::RectF& r) {
    return {r.w / 2.0, r.h / 2.0};
}

// GL's linear filter with clamp to edge, on one channel of 8-bit texels.
double bilinear(const std::uint8_t* texels, std::size_t stride, std::size_t channels,
                std::uint32_t w, std::uint32_t h, V2 uv) {
    const double x = uv.x * w - 0.5;
    const double y = uv.y * h - 0.5;
    const double fx = x - std::floor(x);
    const double fy = y - std::floor(y);
    auto at = [&](double cx, double cy) {
        const auto ix = static_cast<std::size_t>(std::clamp(cx, 0.0, w - 1.0));
        const auto iy = static_cast<std::size_t>(std::clamp(cy, 0.0, h - 1.0));
        return texels[iy * stride + ix * channels] / 255.0;
    };
    const double x0 = std::floor(x), y0 = std::floor(y);
    return (at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx) * (1 - fy) +
           (at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx) * fy;
}

// ---------------------------------------------------------------- reference

// One picture as the frame program sees it: BT.709 limited range planes.
C3 yuv_rgb(double y, double cb, double cr) {
    const double yy = (y * 255 - 16) / 219, pb = (cb * 255 - 128) / 224,
                 pr = (cr * 255 - 128) / 224;
    return clamp01({yy + 1.5748 * pr, yy - 0.1873 * pb - 0.4681 * pr, yy + 1.8556 * pb});
}
C3 picture_sample(const I420& pic, V2 uv) {
    const std::uint32_t cw = pic.width / 2, ch = pic.height / 2;
    return yuv_rgb(bilinear(pic.y.data(), pic.width, 1, pic.width, pic.height, uv),
                   bilinear(pic.u.data(), cw, 1, cw, ch, uv),
                   bilinear(pic.v.data(), cw, 1, cw, ch, uv));
}
C3 box_fetch(const I420& pic, V2 uv, V2 f) {
    const int n = static_cast<int>(std::clamp(std::ceil(std::max(f.x, f.y)), 1.0, 4.0));
    if (n == 1)
        return picture_sample(pic, uv);
    C3 sum;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const V2 o{((i + 0.5) / n - 0.5) * f.x / pic.width,
                       ((j + 0.5) / n - 0.5) * f.y / pic.height};
            sum = sum + picture_sample(pic, uv + o);
        }
    return sum * (1.0 / (n * n));
}

struct Reference {
    const Scene& s;
    const I420* slot0 = nullptr;
    const I420* slot1 = nullptr;
    const cursors::Atlas* atlas = nullptr;

    double w() const { return s.out_w; }
    double h() const { return s.out_h; }

    C3 background(V2 p) const {
        switch (s.bg_kind) {
            case scene::bg_solid:
                return rgb(s.bg_from);
            case scene::bg_gradient: {
                const double a = s.gradient_angle;
                const V2 d{std::sin(a), -std::cos(a)};
                const double l = std::fabs(w() * d.x) + std::fabs(h() * d.y);
                const V2 q = p - V2{w() / 2, h() / 2};
                const double t =
                    std::clamp((q.x * d.x + q.y * d.y) / std::max(l, 1.0) + 0.5, 0.0, 1.0);
                return mix(rgb(s.bg_from), rgb(s.bg_to), t);
            }
            case scene::bg_wallpaper: {
                const double t =
                    std::clamp((p.x * w() + p.y * h()) / (w() * w() + h() * h()), 0.0, 1.0);
                C3 col = mix(rgb(s.bg_from), rgb(s.bg_to), t);
                const double m = std::max(w(), h());
                const double drift = s.drift ? 1.0 : 0.0;
                for (int i = 0; i < 3; ++i) {
                    const auto& b = s.blobs[static_cast<std::size_t>(i)];
                    const V2 c{(b.x + drift * std::sin(s.time_s * 0.22 + i * 2.1) * 0.07) * w(),
                               (b.y + drift * std::cos(s.time_s * 0.17 + i * 1.7) * 0.07) * h()};
                    const double wt = std::clamp(1 - len(p - c) / (b.r * m), 0.0, 1.0) * 0.9;
                    col = mix(col, rgb(s.blob_colors[static_cast<std::size_t>(i)]), wt);
                }
                return motion(p, col);
            }
            default: {
                if (!s.bg_image)
                    return rgb(s.bg_from);
                const auto& img = *s.bg_image;
                const double k = std::max(w() / img.width, h() / img.height);
                const V2 q =
                    (p - V2{w() / 2, h() / 2}) * (1 / k) + V2{img.width / 2.0, img.height / 2.0};
                const V2 uv{std::clamp(q.x / img.width, 0.0, 1.0),
                            std::clamp(q.y / img.height, 0.0, 1.0)};
                const auto* px = img.rgba.data();
                return {bilinear(px, img.width * 4, 4, img.width, img.height, uv),
                        bilinear(px + 1, img.width * 4, 4, img.width, img.height, uv),
                        bilinear(px + 2, img.width * 4, 4, img.width, img.height, uv)};
            }
        }
    }

    static double rnd(int i, int k) {
        const double v = std::sin(i * 127.1 + k * 311.7) * 43758.5453;
        return v - std::floor(v);
    }

    // The wallpaper motions' extras.
    C3 motion(V2 p, C3 col) const {
        const double t = s.time_s, m = std::max(w(), h());
        if (s.wallpaper_motion == 2) {
            for (int i = 0; i < 16; ++i) {
                const double y = 1.15 - std::fmod(t * (0.012 + rnd(i, 1) * 0.02) + rnd(i, 2), 1.3);
                const double x = rnd(i, 3) + std::sin(t * 0.3 + i) * 0.02;
                const double r = (0.02 + rnd(i, 4) * 0.05) * m;
                const double d = len(p - V2{x * w(), y * h()}) / r;
                if (d < 1)
                    col = mix(
                        col, {1, 1, 1},
                        d < 0.7 ? 0.16 + (0.07 - 0.16) * d / 0.7 : 0.07 * (1 - (d - 0.7) / 0.3));
            }
        } else if (s.wallpaper_motion == 3) {
            for (int k = 0; k < 3; ++k) {
                const double yw =
                    h() * (0.78 + 0.07 * k) +
                    std::sin((p.x / w()) * (3 + k) * 3.14159265 + t * (0.35 + 0.12 * k) + k) * h() *
                        0.035;
                if (p.y > yw)
                    col = mix(col, {1, 1, 1}, 0.05 - 0.01 * k);
            }
        } else if (s.wallpaper_motion == 4) {
            for (int i = 0; i < 70; ++i) {
                const V2 c = mote(i);
                const double opacity =
                    0.18 + 0.32 * (0.5 + 0.5 * std::sin(t * (0.6 + rnd(i, 4)) + i));
                const double r = (0.7 + rnd(i, 5) * 1.6) * (h() / 540);
                col = mix(col, rgb(s.blob_colors[0]),
                          opacity * (1 - smoothstep(r - 0.7, r + 0.7, len(p - c))));
            }
        }
        return col;
    }
    V2 mote(int i) const {
        const double t = s.time_s;
        const double x = std::fmod(rnd(i, 1) + t * (0.004 + rnd(i, 2) * 0.006), 1.0);
        const double y = std::fmod(rnd(i, 3) + std::sin(t * 0.2 + i) * 0.015 + 1, 1.0);
        return {x * w(), y * h()};
    }

    // The background with its blur.
    C3 blurred(V2 p) const {
        if (s.bg_blur <= 0.5 || s.bg_kind < scene::bg_wallpaper)
            return background(p);
        C3 sum;
        for (int j = -2; j <= 2; ++j)
            for (int i = -2; i <= 2; ++i)
                sum = sum + background(p + V2{i * s.bg_blur * 0.5, j * s.bg_blur * 0.5});
        return sum * (1.0 / 25);
    }

    C3 static_layer(V2 p) const {
        C3 col = blurred(p);
        if (s.shadow_strength > 0) {
            const double b = std::max<double>(s.shadow_blur, 0.5);
            const V2 off{s.shadow_offset.x, s.shadow_offset.y};
            const double ds = sd_round_rect(p - centre(s.shadow_rect) - off, half(s.shadow_rect),
                                            s.shadow_radius);
            col = col * (1 - (1 - smoothstep(-b, b, ds)) * std::min(1.0, 1.6 * s.shadow_strength));
        }
        return col;
    }

    V2 view() const {
        const double z = std::max<double>(s.zoom, 0.01);
        return {s.crop.w / z, s.crop.h / z};
    }
    V2 source_uv(V2 q) const {
        const V2 v = view();
        return {s.view_center.x + ((q.x - s.screen.x) / s.screen.w - 0.5) * v.x,
                s.view_center.y + ((q.y - s.screen.y) / s.screen.h - 0.5) * v.y};
    }
    V2 output_pos(double x, double y) const {
        const V2 v = view();
        return {s.screen.x + ((x - s.view_center.x) / v.x + 0.5) * s.screen.w,
                s.screen.y + ((y - s.view_center.y) / v.y + 0.5) * s.screen.h};
    }
    C3 recording_at(V2 suv, V2 foot) const {
        if (suv.x < 0 || suv.y < 0 || suv.x > 1 || suv.y > 1)
            return {};
        C3 col = box_fetch(*slot0, suv, foot);
        if (s.dissolve > 0.003)
            col = mix(col, box_fetch(*slot1, suv, foot), s.dissolve);
        return col;
    }

    C3 frame(V2 p) const {
        const double mask =
            coverage(sd_round_rect(p - centre(s.screen), half(s.screen), s.radius)) *
            s.screen_alpha;
        const C3 col = static_layer(p);
        if (mask <= 0)
            return clamp01(col);
        const V2 v = view();
        C3 rec =
            recording_at(source_uv(p), {v.x * s.src_w / s.screen.w, v.y * s.src_h / s.screen.h});
        for (const auto& e : s.layers.effects) {
            const overlay::RectF r{e.x, e.y, e.w, e.h};
            const double em = coverage(sd_round_rect(p - centre(r), half(r), e.radius));
            if (em <= 0)
                continue;
            C3 fx;
            if (e.kind == 1) {
                for (int j = -3; j <= 3; ++j)
                    for (int i = -3; i <= 3; ++i)
                        fx = fx + recording_at(
                                      source_uv(p + V2{i * e.amount * 0.34, j * e.amount * 0.34}),
                                      {1, 1});
                fx = fx * (1.0 / 49);
            } else {
                const V2 q{e.x + (std::floor((p.x - e.x) / e.amount) + 0.5) * e.amount,
                           e.y + (std::floor((p.y - e.y) / e.amount) + 0.5) * e.amount};
                const double f = std::max(1.0, e.amount / 2.0);
                fx = recording_at(source_uv(q), {f, f});
            }
            rec = mix(rec, fx, em);
        }
        const double ca = s.cursor ? s.cursor->alpha : 0.0;
        const V2 cpos = s.cursor ? output_pos(s.cursor->x, s.cursor->y) : V2{};
        if (s.halo_radius > 0 && ca > 0) {
            const double wt = (1 - smoothstep(0.7 * s.halo_radius, s.halo_radius, len(p - cpos))) *
                              s.halo_strength * ca;
            rec = mix(rec, rgb(s.halo_color), wt);
        }
        for (const auto& rp : s.ripples) {
            const double k = rp.progress;
            const double dist = len(p - output_pos(rp.x, rp.y));
            if (rp.ring) {
                for (int j = 0; j < 2; ++j) {
                    const double kk = k - 0.18 * j;
                    if (kk <= 0)
                        continue;
                    const double radius = (8 + 46 * kk) * s.pt_px;
                    const double l = s.line_px;
                    const double ring = 1 - smoothstep(l / 2, l / 2 + 1, std::fabs(dist - radius));
                    rec = mix(rec, rgb(s.ripple_color), ring * (1 - kk) * 0.7);
                }
            } else {
                const double radius = (26 - 14 * k) * s.pt_px;
                rec = mix(rec, rgb(s.ripple_color),
                          (1 - smoothstep(radius - 1, radius, dist)) * (1 - k) * 0.5);
            }
        }
        if (ca > 0.002) {
            const auto& c = *s.cursor;
            const double size = std::max<double>(c.size, 1),
                         scale = std::max<double>(c.press_scale, 0.05);
            const V2 d = p - cpos;
            const double cs = std::cos(c.rotation), sn = std::sin(c.rotation);
            const V2 rel = V2{cs * d.x + sn * d.y, -sn * d.x + cs * d.y} * (1 / scale);
            const auto kind = std::min<std::uint32_t>(c.kind, 8);
            const V2 cell =
                V2{cursors::hotspots[kind].x, cursors::hotspots[kind].y} + rel * (80 / size);
            if (cell.x >= 0 && cell.y >= 0 && cell.x < 128 && cell.y < 128) {
                const V2 uv{(kind * 128 + cell.x) / 1152, (c.style * 128 + cell.y) / 512};
                const auto* px = atlas->rgba.data();
                const C3 a{bilinear(px, 4608, 4, 1152, 512, uv),
                           bilinear(px + 1, 4608, 4, 1152, 512, uv),
                           bilinear(px + 2, 4608, 4, 1152, 512, uv)};
                rec = mix(rec, a, bilinear(px + 3, 4608, 4, 1152, 512, uv) * ca);
            }
        }
        return clamp01(mix(col, rec, mask));
    }
};

// The transition pass over a finished frame (RGBA bytes), the static layer
// from the reference.
C3 post_reference(const Reference& ref, const std::vector<std::uint8_t>& frame, V2 p) {
    const auto& t = *ref.s.transition;
    const double w = ref.w(), h = ref.h();
    const double c = std::clamp(std::fabs(static_cast<double>(t.progress)), 0.0, 1.0);
    const double k = c * c * (3 - 2 * c);
    auto work = [&](V2 q) {
        const V2 uv{q.x / w, q.y / h};
        return C3{bilinear(frame.data(), W * 4, 4, W, H, uv),
                  bilinear(frame.data() + 1, W * 4, 4, W, H, uv),
                  bilinear(frame.data() + 2, W * 4, 4, W, H, uv)};
    };
    C3 col = work(p);
    switch (t.kind) {
        case 1:
            col = mix(col, {}, k);
            break;
        case 2:
            col = mix(col, {1, 1, 1}, std::pow(k, 1.4));
            break;
        case 3: {
            const double steps = std::clamp(std::nearbyint(1 + 4 * k), 1.0, 5.0);
            const double radius = std::exp2(steps) * (h / 1080) * 0.7;
            C3 sum;
            for (int j = -3; j <= 3; ++j)
                for (int i = -3; i <= 3; ++i)
                    sum = sum + work(p + V2{i * radius / 3, j * radius / 3});
            col = mix(col, sum * (1.0 / 49), std::min(1.0, 1.4 * k));
            break;
        }
        case 4: {
            const double dx = t.progress >= 0 ? -k * w : k * w;
            const V2 q = p - V2{dx, 0};
            col = q.x >= 0 && q.x <= w ? work(q) : ref.static_layer(p);
            break;
        }
        default: {
            const V2 q = (p - V2{w / 2, h / 2}) * (1 / (1 + 0.35 * k)) + V2{w / 2, h / 2};
            const bool inside = q.x >= 0 && q.y >= 0 && q.x <= w && q.y <= h;
            col = inside ? mix(ref.static_layer(p), work(q), 1 - 0.9 * k) : ref.static_layer(p);
        }
    }
    return clamp01(col);
}

// ---------------------------------------------------------------- fixtures

// Limited-range BT.709 pictures made per pixel (chroma from each 2 x 2 block's
// top-left pixel).
struct Yuv {
    std::uint8_t y, u, v;
};
I420 make_picture(std::uint32_t w, std::uint32_t h,
                  const std::function<Yuv(std::uint32_t, std::uint32_t)>& at) {
    I420 pic = I420::new_(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const Yuv c = at(x, y);
            pic.y[y * w + x] = c.y;
            if (x % 2 == 0 && y % 2 == 0) {
                pic.u[(y / 2) * (w / 2) + x / 2] = c.u;
                pic.v[(y / 2) * (w / 2) + x / 2] = c.v;
            }
        }
    return pic;
}

constexpr Yuv red{63, 102, 240}, green{173, 42, 26}, blue{32, 240, 118}, white{235, 128, 128},
    black{16, 128, 128}, grey{126, 128, 128};

// Four quadrants of pure colours.
I420 quadrants(std::uint32_t w, std::uint32_t h) {
    return make_picture(w, h, [=](std::uint32_t x, std::uint32_t y) {
        if (y < h / 2)
            return x < w / 2 ? red : green;
        return x < w / 2 ? blue : white;
    });
}

// A smooth ramp: luma along x, chroma along y.
I420 ramp(std::uint32_t w, std::uint32_t h) {
    return make_picture(w, h, [=](std::uint32_t x, std::uint32_t y) {
        return Yuv{static_cast<std::uint8_t>(16 + 219 * x / (w - 1)),
                   static_cast<std::uint8_t>(80 + 96 * y / (h - 1)),
                   static_cast<std::uint8_t>(176 - 96 * y / (h - 1))};
    });
}

// Vertical stripes 8 pixels wide, white and black: sharp edges for blurs.
I420 stripes(std::uint32_t w, std::uint32_t h) {
    return make_picture(w, h,
                        [](std::uint32_t x, std::uint32_t) { return (x / 8) % 2 ? white : black; });
}

wallpapers::Color colour(float r, float g, float b) {
    return {r, g, b, 1.0f};
}

// A 320 x 180 frame: a grey solid background and the recording (320 x 180,
// whole) in a 240 x 135 screen rectangle with square corners, no shadow.
Scene base_scene() {
    Scene s;
    s.out_w = W;
    s.out_h = H;
    s.src_w = W;
    s.src_h = H;
    s.screen = s.frame = s.screen_now = s.shadow_rect = {40, 20, 240, 135};
    s.crop = {0, 0, 1, 1};
    s.bg_kind = scene::bg_solid;
    s.bg_from = s.bg_to = colour(0.2f, 0.3f, 0.4f);
    s.blob_colors = {colour(0.9f, 0.3f, 0.2f), colour(0.2f, 0.8f, 0.4f), colour(0.3f, 0.3f, 0.9f)};
    s.blobs = {{{0.2f, 0.3f, 0.25f}, {0.8f, 0.7f, 0.3f}, {0.5f, 0.1f, 0.2f}}};
    s.halo_color = colour(1.0f, 0.9f, 0.2f);
    s.ripple_color = colour(0.1f, 0.6f, 1.0f);
    s.pt_px = 1.0f;
    s.line_px = 3.0f;
    s.time_s = 3.25f;
    return s;
}

std::shared_ptr<const overlay::DecodedImage> picture_background() {
    auto img = std::make_shared<overlay::DecodedImage>();
    img->width = 64;
    img->height = 16;
    img->rgba.resize(64 * 16 * 4);
    for (std::uint32_t y = 0; y < 16; ++y)
        for (std::uint32_t x = 0; x < 64; ++x) {
            auto* px = &img->rgba[(y * 64 + x) * 4];
            px[0] = static_cast<std::uint8_t>(x * 4);
            px[1] = static_cast<std::uint8_t>(y * 16);
            px[2] = static_cast<std::uint8_t>(255 - x * 2);
            px[3] = 255;
        }
    return img;
}

class ComposeTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto made = gpu::Compositor::headless();
        ASSERT_TRUE(made) << made.error();
        compositor_ = std::make_unique<gpu::Compositor>(std::move(*made));
        atlas_ = std::make_unique<cursors::Atlas>(cursors::build_atlas());
    }
    static void TearDownTestSuite() {
        compositor_.reset();
        atlas_.reset();
    }

    // Draws `s` with the given pictures in slots 0 and 1 and reads it back.
    std::vector<std::uint8_t> draw(const Scene& s, const I420& slot0, const I420* slot1 = nullptr) {
        compositor_->upload_slot(0, slot0);
        if (slot1)
            compositor_->upload_slot(1, *slot1);
        else
            compositor_->empty_slot(1);
        compositor_->render(s);
        auto rgba = compositor_->read_rgba();
        EXPECT_TRUE(rgba) << rgba.error();
        return rgba ? std::move(*rgba)
                    : std::vector<std::uint8_t>(std::size_t{s.out_w} * s.out_h * 4);
    }

    // Every probe within one level per channel of the reference.
    static void expect_probes(const std::vector<std::uint8_t>& rgba, const std::vector<V2>& probes,
                              const std::function<C3(V2)>& expected, const std::string& what) {
        for (const V2 p : probes) {
            const C3 e = expected(p);
            const auto at = (static_cast<std::size_t>(p.y) * W + static_cast<std::size_t>(p.x)) * 4;
            const double want[3] = {e.r * 255, e.g * 255, e.b * 255};
            for (int c = 0; c < 3; ++c)
                EXPECT_LE(
                    std::fabs(rgba[at + static_cast<std::size_t>(c)] - std::nearbyint(want[c])),
                    1.0)
                    << what << " at (" << p.x << ", " << p.y << ") channel " << c << ": got "
                    << int(rgba[at + static_cast<std::size_t>(c)]) << ", want " << want[c];
            EXPECT_EQ(rgba[at + 3], 255) << what;
        }
    }

    static std::unique_ptr<gpu::Compositor> compositor_;
    static std::unique_ptr<cursors::Atlas> atlas_;
};
std::unique_ptr<gpu::Compositor> ComposeTest::compositor_;
std::unique_ptr<cursors::Atlas> ComposeTest::atlas_;

// The largest difference of any channel between two frames.
int largest_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    int largest = a.size() == b.size() ? 0 : 255;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        largest = std::max(largest, std::abs(int{a[i]} - int{b[i]}));
    return largest;
}

// ---------------------------------------------------------------- probes

const std::vector<V2> corners{{0.5, 0.5}, {319.5, 0.5}, {0.5, 179.5}, {319.5, 179.5}, {10.5, 90.5}};

TEST_F(ComposeTest, BackgroundKindsMatchTheirFormulas) {
    const I420 pic = quadrants(W, H);
    struct Case {
        std::string name;
        std::function<void(Scene&)> set;
    };
    const std::vector<Case> cases{
        {"solid", [](Scene&) {}},
        {"gradient upwards",
         [](Scene& s) {
             s.bg_kind = scene::bg_gradient;
             s.bg_to = colour(0.9f, 0.8f, 0.1f);
         }},
        {"gradient at 120 degrees",
         [](Scene& s) {
             s.bg_kind = scene::bg_gradient;
             s.bg_to = colour(0.9f, 0.8f, 0.1f);
             s.gradient_angle = 120.0f * 0.017453292f;
         }},
        {"wallpaper diagonal",
         [](Scene& s) {
             s.bg_kind = scene::bg_wallpaper;
             s.bg_to = colour(0.9f, 0.1f, 0.6f);
             s.blobs = {};
         }},
        {"wallpaper with drifting blobs",
         [](Scene& s) {
             s.bg_kind = scene::bg_wallpaper;
             s.bg_to = colour(0.9f, 0.1f, 0.6f);
             s.drift = true;
             s.wallpaper_motion = 1;
         }},
        {"picture cover",
         [](Scene& s) {
             s.bg_kind = scene::bg_picture;
             s.bg_image = picture_background();
         }},
    };
    std::vector<V2> probes = corners;
    for (double x = 4.5; x < W; x += 37)
        probes.push_back({x, 9.5});
    for (double y = 2.5; y < H; y += 23)
        probes.push_back({20.5, y});
    probes.push_back({64.5, 54.5});  // inside the first blob
    for (const auto& c : cases) {
        Scene s = base_scene();
        c.set(s);
        const Reference ref{s, &pic};
        expect_probes(
            draw(s, pic), probes, [&](V2 p) { return ref.frame(p); }, c.name);
    }
}

// A moving or blurred wallpaper is drawn once per frame (its discs and
// motes blended over it one by one) and read or blurred with texture taps:
// within a level of working it out per pixel and tap.
TEST_F(ComposeTest, MovingAndBlurredWallpapers) {
    const I420 pic = quadrants(W, H);
    for (int case_index = 0; case_index < 8; ++case_index) {
        const auto motion = static_cast<std::uint32_t>(1 + case_index % 4);
        const bool blurred = case_index >= 4;
        Scene s = base_scene();
        s.screen_alpha = 0.0f;
        s.bg_kind = scene::bg_wallpaper;
        s.wallpaper_motion = motion;
        s.drift = motion == 1;
        s.bg_blur = blurred ? 5.0f : 0.0f;
        s.time_s = 20.0f;
        // With the screen hidden (the camera-only layout) nothing drawn on
        // the recording shows either.
        s.cursor = scene::Cursor{0.5f, 0.5f, 40.0f, 0.0f, 1.0f, 1.0f, 0, 0};
        s.halo_radius = 30.0f;
        s.halo_strength = 1.0f;
        s.ripples = {{0.5f, 0.5f, 0.4f, true}};
        s.layers.effects = {{100, 50, 60, 40, 1, 6, 0}, {170, 50, 60, 40, 2, 12, 0}};
        const Reference ref{s, &pic};
        std::vector<V2> probes = corners;
        for (double y = 6.5; y < H; y += 17)
            for (double x = 3.5; x < W; x += 29)
                probes.push_back({x, y});
        for (int i = 0; i < 70; i += 7) {
            const V2 c = ref.mote(i);
            probes.push_back({std::floor(std::clamp(c.x, 0.0, W - 1.0)) + 0.5,
                              std::floor(std::clamp(c.y, 0.0, H - 1.0)) + 0.5});
        }
        const auto row_passes = compositor_->counters().background_row_passes;
        expect_probes(
            draw(s, pic), probes, [&](V2 p) { return ref.frame(p); },
            (blurred ? "blurred motion " : "motion ") + std::to_string(motion));
        // A blurred one in two passes: its row sums, then 5 taps of them.
        EXPECT_EQ(compositor_->counters().background_row_passes - row_passes, blurred ? 1u : 0u);
    }
}

TEST_F(ComposeTest, AFrameThatMakesTheBlocksTextureShowsItsBlurredBackground) {
    // Pixelate blocks of 2 pixels over the whole screen need a larger blocks
    // texture than any frame before; the frame that makes it shows the same
    // blurred background as the next one, which finds it made.
    const I420 pic = quadrants(W, H);
    Scene s = base_scene();
    s.bg_kind = scene::bg_wallpaper;
    s.bg_blur = 5.0f;
    s.layers.effects = {{40, 20, 240, 135, 2, 2, 0}};
    const auto first = draw(s, pic);
    // (The next frame keeps the static layer: within a level at the screen's
    // edge.)
    EXPECT_LE(largest_difference(first, draw(s, pic)), 1) << "the first frame differs";
}

TEST_F(ComposeTest, PictureBackgroundWithoutAPictureShowsItsGrey) {
    const I420 pic = quadrants(W, H);
    Scene with = base_scene();
    with.bg_kind = scene::bg_picture;
    with.bg_image = picture_background();
    draw(with, pic);
    // The next scene has no picture (size 0 x 0) while the last one stays bound.
    Scene without = with;
    without.bg_image.reset();
    without.bg_from = without.bg_to = colour(0.07f, 0.07f, 0.07f);
    const Reference ref{without, &pic};
    expect_probes(
        draw(without, pic), corners, [&](V2 p) { return ref.frame(p); }, "no picture");
}

TEST_F(ComposeTest, RecordingColoursZoomAndDissolve) {
    const I420 pic = quadrants(W, H);
    const I420 other = make_picture(W, H, [](std::uint32_t, std::uint32_t) { return grey; });
    // Pure colours in limited range, in each quadrant's middle.
    const std::vector<V2> quads{{100.5, 53.5}, {220.5, 53.5}, {100.5, 121.5}, {220.5, 121.5}};
    {
        const Scene s = base_scene();
        const Reference ref{s, &pic};
        const auto rgba = draw(s, pic);
        expect_probes(
            rgba, quads, [&](V2 p) { return ref.frame(p); }, "pure colours");
        // The formula itself: limited-range red is close to full red.
        const C3 r = ref.frame(quads[0]);
        EXPECT_GT(r.r, 0.98);
        EXPECT_LT(r.g, 0.02);
    }
    {
        Scene s = base_scene();
        s.dissolve = 0.5f;
        const Reference ref{s, &pic, &other};
        expect_probes(
            draw(s, pic, &other), quads, [&](V2 p) { return ref.frame(p); }, "dissolve 0.5");
    }
    {
        // Zoomed past the right edge: the right part of the screen is black.
        Scene s = base_scene();
        s.zoom = 2.0f;
        s.view_center = {0.9f, 0.5f};
        const Reference ref{s, &pic};
        const auto rgba = draw(s, pic);
        expect_probes(
            rgba, {{270.5, 60.5}, {230.5, 100.5}, {120.5, 40.5}, {60.5, 140.5}},
            [&](V2 p) { return ref.frame(p); }, "zoomed");
        const auto at = (std::size_t{60} * W + 270) * 4;
        EXPECT_EQ(rgba[at] + rgba[at + 1] + rgba[at + 2], 0) << "past the source edge";
    }
}

// Every third pixel of each region of `s` and its edge, in the frame.
std::vector<V2> region_grid(const Scene& s) {
    std::vector<V2> probes;
    for (const auto& e : s.layers.effects)
        for (double y = std::max(e.y - 1.5, 0.5); y < std::min<double>(e.y + e.h + 1.5, H); y += 3)
            for (double x = std::max(e.x - 1.5, 0.5); x < std::min<double>(e.x + e.w + 1.5, W);
                 x += 3)
                probes.push_back({std::floor(x) + 0.5, std::floor(y) + 0.5});
    return probes;
}

TEST_F(ComposeTest, PixelateAndBlurRegions) {
    const I420 smooth = ramp(W, H);
    const I420 sharp = stripes(W, H);
    Scene s = base_scene();
    s.layers.effects = {{48, 40, 96, 64, 2, 16, 0}, {160, 40, 100, 90, 1, 6, 8}};
    {
        const Reference ref{s, &smooth};
        // Block centres and a pixel off centre in a block.
        expect_probes(
            draw(s, smooth), {{56.5, 48.5}, {88.5, 80.5}, {120.5, 96.5}, {61.5, 50.5}},
            [&](V2 p) { return ref.frame(p); }, "pixelate");
    }
    {
        // Blocks of 2 pixels and more are worked out once each in a pass of
        // their own and read back per pixel; here four regions at once
        // (their bands of blocks stacked), one over the frame's corner, with
        // 1 to 4 taps a block; blocks of 1.5 pixels keep the per-pixel form.
        // Every third pixel of each region and its edge.
        Scene z = base_scene();
        z.radius = 6.0f;
        z.layers.effects = {{48, 40, 96, 64, 2, 16, 0},
                            {-10, -6, 80, 50, 2, 7, 4},
                            {150, 60, 110, 80, 2, 3.5f, 10},
                            {200, 8, 50, 40, 2, 1.5f, 0}};
        const Reference ref{z, &smooth};
        const std::vector<V2> probes = region_grid(z);
        const auto passes = compositor_->counters().pixelate_block_passes;
        expect_probes(
            draw(z, smooth), probes, [&](V2 p) { return ref.frame(p); }, "pixelate blocks");
        EXPECT_EQ(compositor_->counters().pixelate_block_passes - passes, 1u);
    }
    {
        const Reference ref{s, &sharp};
        expect_probes(
            draw(s, sharp), {{200.5, 80.5}, {203.5, 81.5}, {180.5, 60.5}, {161.5, 41.5}},
            [&](V2 p) { return ref.frame(p); }, "blur");
    }
    // Blur regions take their 49 samples from means along the pictures' rows
    // drawn once per frame (a band of rows per region and plane): three
    // regions at once, one over the frame's corner whose samples reach past
    // the recording's left edge, one past its bottom edge when zoomed in;
    // sharp luma, a chroma ramp and saturated quadrants dissolving into the
    // ramp (both with samples out of the colour range, which the conversion
    // clamps one by one).
    const I420 colours = quadrants(W, H);
    struct Case {
        const char* name;
        const I420* picture;
        const I420* other;
        float zoom, dissolve;
    };
    for (const Case& c : {Case{"stripes, whole", &sharp, nullptr, 1.0f, 0.0f},
                          Case{"ramp, zoomed", &smooth, nullptr, 1.6f, 0.0f},
                          Case{"quadrants dissolving", &colours, &smooth, 1.6f, 0.4f}}) {
        Scene z = base_scene();
        z.radius = 6.0f;
        z.zoom = c.zoom;
        z.view_center = {0.55f, c.zoom > 1.0f ? 0.75f : 0.5f};
        z.dissolve = c.dissolve;
        z.layers.effects = {
            {-8, -6, 70, 50, 1, 6, 4}, {150, 60, 110, 80, 1, 10, 10}, {100, 120, 90, 50, 1, 3, 0}};
        const Reference ref{z, c.picture, c.other};
        const std::vector<V2> probes = region_grid(z);
        const auto passes = compositor_->counters().blur_row_passes;
        expect_probes(
            draw(z, *c.picture, c.other), probes, [&](V2 p) { return ref.frame(p); }, c.name);
        EXPECT_EQ(compositor_->counters().blur_row_passes - passes, 1u) << c.name;
    }
}

TEST_F(ComposeTest, PointerHotspotOfEveryKind) {
    const I420 pic = ramp(W, H);
    for (std::uint32_t kind = 0; kind <= 9; ++kind) {
        Scene s = base_scene();
        // Pointer on the pixel centre (160.5, 90.5).
        s.cursor = scene::Cursor{120.5f / 240.0f, 70.5f / 135.0f, 80.0f, 0.0f, 1.0f, 1.0f, kind, 0};
        const Reference ref{s, &pic, nullptr, atlas_.get()};
        expect_probes(
            draw(s, pic), {{160.5, 90.5}, {166.5, 99.5}}, [&](V2 p) { return ref.frame(p); },
            "cursor kind " + std::to_string(kind));
    }
    // Turned, pressed and scaled, in the light style.
    Scene s = base_scene();
    s.cursor = scene::Cursor{0.5f, 0.5f, 48.0f, 0.6f, 0.8f, 0.85f, 0, 1};
    const Reference ref{s, &pic, nullptr, atlas_.get()};
    expect_probes(
        draw(s, pic), {{161.5, 88.5}, {166.5, 95.5}, {158.5, 99.5}, {170.5, 100.5}},
        [&](V2 p) { return ref.frame(p); }, "turned cursor");
}

TEST_F(ComposeTest, HaloAndClickEffects) {
    const I420 pic = ramp(W, H);
    Scene s = base_scene();
    s.cursor = scene::Cursor{0.3f, 0.4f, 32.0f, 0.0f, 1.0f, 1.0f, 0, 0};
    s.halo_radius = 20.0f;
    s.halo_strength = 0.6f;
    // A ring ripple at progress 0.5 centred on (160, 90): its first ring has
    // the radius 31, its second 22.72; and a disc at 0.25 centred on (100, 60).
    s.ripples = {{0.5f, 0.5f, 0.5f, true}, {0.25f, 40.0f / 135.0f, 0.25f, false}};
    const Reference ref{s, &pic, nullptr, atlas_.get()};
    expect_probes(
        draw(s, pic),
        {{191.5, 90.5},
         {190.5, 90.5},
         {160.5, 121.5},
         {182.5, 90.5},
         {100.5, 60.5},
         {100.5, 81.5},
         {110.5, 74.5},
         {108.5, 90.5},
         {160.5, 90.5}},
        [&](V2 p) { return ref.frame(p); }, "halo and ripples");
}

TEST_F(ComposeTest, EveryTransitionAtAQuarterAndThreeQuarters) {
    const I420 pic = quadrants(W, H);
    const Scene plain = base_scene();
    const auto frame = draw(plain, pic);
    std::vector<V2> probes;
    for (double y = 0.5; y < H; y += 29) {
        for (double x = 0.5; x < W; x += 41)
            probes.push_back({x, y});
    }
    probes.push_back({319.5, 179.5});
    for (std::uint32_t kind = 1; kind <= 5; ++kind) {
        for (const float progress : {0.25f, 0.75f, -0.25f, -0.75f}) {
            Scene s = base_scene();
            s.transition = scene::Transition{kind, progress};
            const Reference ref{s, &pic};
            expect_probes(
                draw(s, pic), probes, [&](V2 p) { return post_reference(ref, frame, p); },
                "transition " + std::to_string(kind) + " at " + std::to_string(progress));
        }
    }
}

// ---------------------------------------------------------------- goldens

class ComposeGolden : public ComposeTest {
  protected:
    void expect_golden(const std::string& name, const Scene& s, const I420& pic,
                       const I420* other = nullptr) {
        const auto rgba = draw(s, pic, other);
        orvelle_render::testing::expect_golden("compose_" + name + ".png", {W, H, rgba}, 3);
    }
};

TEST_F(ComposeGolden, BackgroundsWithMotion) {
    const I420 pic = quadrants(W, H);
    const std::vector<std::pair<std::string, std::function<void(Scene&)>>> cases{
        {"solid", [](Scene&) {}},
        {"gradient",
         [](Scene& s) {
             s.bg_kind = scene::bg_gradient;
             s.bg_to = colour(0.9f, 0.8f, 0.1f);
             s.gradient_angle = 2.0f;
         }},
        {"picture_blurred",
         [](Scene& s) {
             s.bg_kind = scene::bg_picture;
             s.bg_image = picture_background();
             s.bg_blur = 6.0f;
         }},
        {"wallpaper_drift",
         [](Scene& s) {
             s.bg_kind = scene::bg_wallpaper;
             s.drift = true;
             s.wallpaper_motion = 1;
         }},
        {"wallpaper_bokeh",
         [](Scene& s) {
             s.bg_kind = scene::bg_wallpaper;
             s.wallpaper_motion = 2;
             s.time_s = 20.0f;
         }},
        {"wallpaper_waves_blurred",
         [](Scene& s) {
             s.bg_kind = scene::bg_wallpaper;
             s.wallpaper_motion = 3;
             s.bg_blur = 4.0f;
         }},
        {"wallpaper_dust",
         [](Scene& s) {
             s.bg_kind = scene::bg_wallpaper;
             s.wallpaper_motion = 4;
             s.time_s = 40.0f;
         }},
    };
    for (const auto& [name, set] : cases) {
        Scene s = base_scene();
        s.screen = s.screen_now = s.shadow_rect = {100, 60, 120, 68};
        set(s);
        SCOPED_TRACE(name);
        expect_golden(name, s, pic);
    }
}

// A premultiplied layer with a filled rounded box of the given colour.
overlay::SharedPixmap layer_with_box(double x, double y, double w, double h, wallpapers::Color c) {
    auto pm = skia::Pixmap::create(W, H);
    if (!pm)
        return nullptr;
    auto* cr = cairo_create(pm->surface());
    cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a);
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_surface_flush(pm->surface());
    return std::make_shared<const skia::Pixmap>(std::move(*pm));
}

Scene every_layer() {
    Scene s = base_scene();
    s.bg_kind = scene::bg_wallpaper;
    s.radius = 12.0f;
    s.shadow_strength = 0.5f;
    s.shadow_blur = 10.0f;
    s.shadow_offset = {0.0f, 6.0f};
    s.shadow_radius = 12.0f;
    s.zoom = 1.4f;
    s.view_center = {0.45f, 0.55f};
    s.layers.under = layer_with_box(30, 10, 260, 155, colour(0.1f, 0.1f, 0.1f));
    s.layers.content = layer_with_box(60, 110, 70, 20, {0.5f, 0.0f, 0.0f, 0.5f});
    s.layers.top = layer_with_box(250, 150, 60, 20, colour(1.0f, 1.0f, 1.0f));
    s.layers.effects = {{60, 30, 60, 40, 2, 8, 6}, {150, 30, 70, 50, 1, 5, 10}};
    s.dissolve = 0.3f;
    s.cursor = scene::Cursor{0.6f, 0.6f, 28.0f, 0.3f, 0.9f, 1.0f, 2, 2};
    s.halo_radius = 18.0f;
    s.halo_strength = 0.5f;
    s.ripples = {{0.4f, 0.4f, 0.6f, true}, {0.7f, 0.3f, 0.3f, false}};
    return s;
}

// What sits behind the screen is drawn once and kept from the second frame
// on whose background, shadow, under layer and screen rectangle are those of
// the frame before; what moves over it (pointer, zoom, regions) does not
// change that, a new under layer does. A kept frame is within a level of
// the same frame worked out in full.
TEST_F(ComposeTest, KeepsTheStaticLayerWhileItStaysTheSame) {
    const I420 pic = ramp(W, H);
    Scene s = base_scene();
    s.bg_kind = scene::bg_wallpaper;
    s.radius = s.shadow_radius = 12.0f;
    s.shadow_strength = 0.5f;
    s.shadow_blur = 10.0f;
    s.shadow_offset = {0.0f, 6.0f};
    s.layers.under = layer_with_box(30, 10, 260, 155, colour(0.1f, 0.1f, 0.1f));
    s.layers.effects = {{60, 30, 60, 40, 2, 8, 6}};
    s.cursor = scene::Cursor{0.6f, 0.6f, 28.0f, 0.3f, 0.9f, 1.0f, 2, 2};
    Scene other = s;
    other.bg_from = colour(0.3f, 0.3f, 0.3f);
    Scene moved = s;
    moved.cursor->x = 0.3f;
    moved.zoom = 1.4f;
    moved.layers.effects[0].x += 20;
    Scene new_under = s;
    new_under.layers.under = layer_with_box(10, 100, 100, 70, colour(0.9f, 0.1f, 0.1f));
    // Each first drawn after `other`, which has another key: worked out in full.
    auto in_full = [&](const Scene& scene) {
        draw(other, pic);
        return draw(scene, pic);
    };
    const auto full = in_full(s), full_moved = in_full(moved), full_new_under = in_full(new_under);

    const auto passes = [&] { return compositor_->counters().static_passes; };
    draw(other, pic);
    const auto before = passes();
    EXPECT_LE(largest_difference(draw(s, pic), full), 0) << "first frame of a key: in full";
    EXPECT_EQ(passes(), before);
    EXPECT_LE(largest_difference(draw(s, pic), full), 1) << "second: drawn and kept";
    EXPECT_EQ(passes(), before + 1);
    EXPECT_LE(largest_difference(draw(moved, pic), full_moved), 1) << "kept under what moved";
    EXPECT_LE(largest_difference(draw(s, pic), full), 1) << "kept again";
    EXPECT_EQ(passes(), before + 1);
    const auto under = draw(new_under, pic);
    EXPECT_LE(largest_difference(under, full_new_under), 1) << "new under layer";
    EXPECT_GT(largest_difference(under, full), 100);
    EXPECT_EQ(passes(), before + 1);
}

// A frame that shows around its screen what the frame before it showed (the
// same kept static layer, top layer and size) is drawn only within the
// screen and camera boxes of the two, and reads back as the same frame drawn
// whole, pixel for pixel, while the view, the pointer and its effects, the
// regions, the content layer and the camera picture move from frame to
// frame. A new top layer, a transition or another size draws it all again.
TEST_F(ComposeTest, DrawsOnlyWhereAFrameDiffersFromTheOneBefore) {
    const I420 pic = ramp(W, H), cam = quadrants(64, 48);
    Scene s = every_layer();
    s.dissolve = 0.0f;
    s.camera_on = 1;
    s.cam_rect = {250.0f, 150.0f, 40.0f, 20.0f};  // below the screen
    s.cam_alpha = 1.0f;
    s.cam_radius = 6.0f;
    s.cam_shadow = 0.5f;
    std::vector<Scene> frames{s, s, s};
    for (int k = 1; k <= 4; ++k) {
        Scene f = s;
        f.zoom = 1.4f + 0.1f * static_cast<float>(k);
        f.view_center.x += 0.02f * static_cast<float>(k);
        f.cursor->x -= 0.05f * static_cast<float>(k);
        f.layers.effects[0].x += 10.0f * static_cast<float>(k);
        f.cam_rect.y -= 6.0f * static_cast<float>(k);
        if (k % 2 == 0)
            f.layers.content = layer_with_box(60 + 10 * k, 100, 70, 20, {0.0f, 0.4f, 0.0f, 0.5f});
        frames.push_back(f);
    }
    Scene other = s;
    other.bg_from = colour(0.3f, 0.3f, 0.3f);

    // Each frame drawn whole by a compositor of its own, from the static
    // layer it keeps (the second frame of a key).
    auto made = gpu::Compositor::headless();
    ASSERT_TRUE(made) << made.error();
    gpu::Compositor whole_frames = std::move(*made);
    const auto whole = [&](const Scene& scene) {
        std::vector<std::uint8_t> rgba;
        for (const Scene* f : std::array<const Scene*, 3>{&other, &scene, &scene}) {
            whole_frames.upload_slot(0, pic);
            whole_frames.upload_slot(2, cam);
            whole_frames.render(*f);
        }
        EXPECT_TRUE(whole_frames.read_rgba_into(rgba));
        return rgba;
    };
    const auto partial = [&] { return compositor_->counters().partial_frames; };
    const scene::OutputBox target{0, 0, W, H};

    compositor_->upload_slot(2, cam);
    const auto before = partial();
    // The last frame read back, brought up to date by reading only what the
    // next one drew.
    std::vector<std::uint8_t> kept = draw(other, pic);
    for (std::size_t k = 0; k < frames.size(); ++k) {
        const auto rgba = draw(frames[k], pic);
        EXPECT_EQ(largest_difference(rgba, whole(frames[k])), 0) << "frame " << k;
        ASSERT_TRUE(compositor_->read_rgba_box_into(kept, compositor_->drawn_box()));
        EXPECT_EQ(kept, rgba) << "frame " << k;
        if (k < 2) {
            EXPECT_EQ(compositor_->drawn_box(), target) << "frame " << k << ": key not kept yet";
        } else {
            const scene::OutputBox box = compositor_->drawn_box();
            EXPECT_LT((box.x1 - box.x0) * (box.y1 - box.y0), W * H * 3 / 4) << "frame " << k;
        }
    }
    EXPECT_EQ(partial(), before + frames.size() - 2);

    Scene new_top = s;
    new_top.layers.top = layer_with_box(0, 0, 60, 20, colour(1.0f, 0.0f, 0.0f));
    Scene fading = s;
    fading.transition = scene::Transition{1, 0.4f};
    Scene smaller = s;
    smaller.out_w = W / 2;
    smaller.out_h = H / 2;
    for (const auto& [name, scene] : {std::pair{"new top layer", new_top},
                                      {"transition", fading},
                                      {"after a transition", s},
                                      {"another size", smaller},
                                      {"back to the size", s}}) {
        const auto rgba = draw(scene, pic);
        EXPECT_EQ(compositor_->drawn_box(), (scene::OutputBox{0, 0, scene.out_w, scene.out_h}))
            << name;
        if (scene.out_w == W && !scene.transition) {
            EXPECT_EQ(largest_difference(rgba, whole(scene)), 0) << name;
        }
    }
    draw(s, pic);  // keeps the static layer of the size again
    draw(s, pic);
    EXPECT_NE(compositor_->drawn_box(), target) << "the same frame again";
    compositor_->empty_slot(2);
}

// A blurred background and a moving wallpaper, drawn once per frame, are
// kept with the rest of the static layer too, and not drawn while it holds
// them; a moving wallpaper at another time is another key.
TEST_F(ComposeTest, KeepsABlurredOrMovingBackgroundWhileItStaysTheSame) {
    const I420 pic = ramp(W, H);
    Scene blurred = base_scene();
    blurred.bg_kind = scene::bg_wallpaper;
    blurred.bg_blur = 8.0f;
    Scene moving = base_scene();
    moving.bg_kind = scene::bg_wallpaper;
    moving.wallpaper_motion = 4;
    Scene later = moving;
    later.time_s += 2.0f;
    const Scene other = base_scene();
    auto in_full = [&](const Scene& scene) {
        draw(other, pic);
        return draw(scene, pic);
    };
    const auto rows = [&] { return compositor_->counters().background_row_passes; };
    const auto full_blurred = in_full(blurred), full_moving = in_full(moving),
               full_later = in_full(later);
    ASSERT_GT(largest_difference(full_moving, full_later), 10) << "the motes move";

    draw(other, pic);
    draw(blurred, pic);
    EXPECT_LE(largest_difference(draw(blurred, pic), full_blurred), 1) << "drawn and kept";
    const auto before = rows();
    EXPECT_LE(largest_difference(draw(blurred, pic), full_blurred), 1) << "kept";
    EXPECT_EQ(rows(), before) << "the blurred background is not drawn again";

    draw(moving, pic);
    EXPECT_LE(largest_difference(draw(moving, pic), full_moving), 1) << "drawn and kept";
    EXPECT_LE(largest_difference(draw(moving, pic), full_moving), 1) << "kept";
    EXPECT_EQ(largest_difference(draw(later, pic), full_later), 0) << "another time";
}

// The recording sampled at each screen pixel is kept and read again by the
// next frames that show the same pictures through the same mapping: within a
// level of sampling it again, whatever moves over it. A new picture in slot 0
// or, during a dissolve, in slot 1, or another mapping, samples it anew.
// (A frame right after pictures that were never shown twice may not keep it;
// the frame after it, with the same pictures and mapping, does.)
// Fine colour detail: a different luma on every pixel and a different Cb and
// Cr on every chroma texel, over the whole range (so taps out of the colour
// range, which the conversion clamps, are common); `seed` changes it.
I420 fine_detail(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    return make_picture(w, h, [=](std::uint32_t x, std::uint32_t y) {
        const std::uint32_t k = (x + seed) * 7919u + (y + 3 * seed) * 104729u;
        return Yuv{static_cast<std::uint8_t>(k >> 3), static_cast<std::uint8_t>(k >> 9),
                   static_cast<std::uint8_t>(k >> 13)};
    });
}

// The 2 x 2 and 3 x 3 box filters of a picture shown at 1 to 3 source pixels
// a pixel are worked out from the texels their taps share, on packed copies
// of the planes that uploads make while frames use those filters; the first
// frame of such a filter, before a packed upload, takes its taps one by one.
// Both give the same pixels, over the whole picture (its edges included),
// with and without a dissolve (both pictures packed); a 4 x 4 filter is not
// affected.
TEST(ComposeBoxFilter, PackedPlanesGiveWhatTheTapsGiveOneByOne) {
    auto made = gpu::Compositor::headless();
    ASSERT_TRUE(made) << made.error();
    gpu::Compositor& c = *made;
    // The frame program's own taps, not the CPU's.
    c.set_cpu_sampling(false);
    // Widths that are not a multiple of 4: the packed rows' last texels.
    const std::uint32_t pw = 322, ph = 182;
    const I420 pic = fine_detail(pw, ph, 0), other = fine_detail(pw, ph, 5);
    const auto frame = [&](const Scene& s) {
        c.render(s);
        auto rgba = c.read_rgba();
        EXPECT_TRUE(rgba) << rgba.error();
        return rgba ? std::move(*rgba) : std::vector<std::uint8_t>{};
    };
    for (const double scale : {0.9, 0.6, 0.4, 0.3}) {
        for (const float dissolve : {0.0f, 0.5f}) {
            const std::string what =
                "shown at " + std::to_string(scale) + ", dissolve " + std::to_string(dissolve);
            Scene s = base_scene();
            s.src_w = pw;
            s.src_h = ph;
            const auto sw = static_cast<float>(pw * scale), sh = static_cast<float>(ph * scale);
            // Pixel centres just inside the picture's left and top edges, so
            // the first taps fall outside it.
            s.screen = s.frame = s.screen_now = s.shadow_rect = {
                std::floor((W - sw) / 2) + 0.45f, std::floor((H - sh) / 2) + 0.45f, sw, sh};
            s.dissolve = dissolve;
            // A zoomed frame first: one tap a pixel, so the upload after it
            // packs nothing.
            Scene zoomed = s;
            zoomed.zoom = 4.0f;
            const auto upload = [&] {
                const std::uint64_t before = c.counters().plane_uploads;
                c.upload_slot(0, pic);
                c.upload_slot(1, other);
                return c.counters().plane_uploads - before;
            };
            upload();
            frame(zoomed);
            EXPECT_EQ(upload(), 4u) << what << ": both pictures' planes";
            const auto one_by_one = frame(s);
            const std::uint64_t written = upload();
            const auto packed = frame(s);
            if (scale > 1.0 / 3) {
                EXPECT_EQ(written, 8u) << what << ": and their packed planes";
                EXPECT_LE(largest_difference(one_by_one, packed), 1) << what;
            } else {
                EXPECT_EQ(written, 4u) << what << ": no packed planes for a 4 x 4 filter";
                EXPECT_EQ(largest_difference(one_by_one, packed), 0) << what;
            }
            // The recording shows (its detail is not one flat colour).
            EXPECT_GT(largest_difference(packed, frame(zoomed)), 50) << what;
        }
    }
}

// Two compositors, one sampling the pictures in the GL, the other on the CPU
// (`set_cpu_sampling`); nothing, with the reason reported, when either
// cannot be made.
struct GlAndCpu {
    gpu::Compositor gl, cpu;
};
std::optional<GlAndCpu> gl_and_cpu() {
    auto gl = gpu::Compositor::headless();
    auto cpu = gpu::Compositor::headless();
    if (!gl || !cpu) {
        ADD_FAILURE() << (gl ? cpu.error() : gl.error());
        return std::nullopt;
    }
    gl->set_cpu_sampling(false);
    cpu->set_cpu_sampling(true);
    return GlAndCpu{std::move(*gl), std::move(*cpu)};
}

// Where the GL draws on the CPU, the recording is worked out by whole-row
// passes instead of the frame program's taps: both give the same frames to
// within a level, at every filter size, past the picture's edges and with a
// screen partly outside the frame, with and without a dissolve; and the
// blur and pixelate regions, which still sample the pictures in the GL,
// see the pictures uploaded.
TEST(ComposeBoxFilter, CpuSamplingGivesWhatTheFrameProgramGives) {
    auto both = gl_and_cpu();
    ASSERT_TRUE(both);
    gpu::Compositor &gl = both->gl, &cpu = both->cpu;
    const std::uint32_t pw = 322, ph = 182;
    const I420 pic = fine_detail(pw, ph, 0), other = fine_detail(pw, ph, 5);
    struct Case {
        const char* what;
        float scale, zoom, cx, cy, x, y;  // screen size / picture, view, screen's corner
    };
    const Case cases[] = {
        {"one tap, zoomed in", 0.9f, 2.5f, 0.37f, 0.61f, 20.3f, 10.7f},
        {"2 x 2", 0.9f, 1.0f, 0.5f, 0.5f, 15.45f, 8.2f},
        {"2 x 2 at 0.6", 0.6f, 1.0f, 0.5f, 0.5f, 60.7f, 35.1f},
        {"3 x 3", 0.4f, 1.0f, 0.5f, 0.5f, 90.2f, 50.6f},
        {"4 x 4", 0.3f, 1.0f, 0.5f, 0.5f, 110.5f, 60.5f},
        // Four pixels' taps 15 texels apart: a row pass's group reads its
        // 16-texel window to the last texel.
        {"5 x 5", 0.2f, 1.0f, 0.5f, 0.5f, 120.3f, 66.6f},
        {"wider than 4 texels", 0.15f, 1.0f, 0.5f, 0.5f, 130.9f, 70.3f},
        {"the view past the edges", 0.8f, 1.3f, 0.1f, 0.95f, 30.6f, 20.4f},
        {"the screen partly outside", 0.9f, 1.2f, 0.5f, 0.5f, -60.3f, 90.8f},
    };
    for (const Case& c : cases) {
        for (const float dissolve : {0.0f, 0.5f}) {
            const std::string what = std::string(c.what) + ", dissolve " + std::to_string(dissolve);
            Scene s = base_scene();
            s.src_w = pw;
            s.src_h = ph;
            s.screen = s.frame = s.screen_now =
                s.shadow_rect = {c.x, c.y, pw * c.scale, ph * c.scale};
            s.zoom = c.zoom;
            s.view_center = {c.cx, c.cy};
            s.dissolve = dissolve;
            // Then, with the same pictures, a blur and a pixelate region,
            // which the frame program samples from the GL's planes.
            Scene regions = s;
            regions.layers.effects = {{60, 30, 60, 40, 1, 6, 4}, {150, 80, 50, 40, 2, 8, 6}};
            std::vector<std::uint8_t> frames[2], with_regions[2];
            for (gpu::Compositor* k : {&gl, &cpu}) {
                k->upload_slot(0, pic);
                k->upload_slot(1, other);
                for (auto [scene, into] :
                     {std::pair{&s, frames}, std::pair{&regions, with_regions}}) {
                    k->render(*scene);
                    auto rgba = k->read_rgba();
                    ASSERT_TRUE(rgba) << rgba.error();
                    into[k == &cpu] = std::move(*rgba);
                }
            }
            EXPECT_LE(largest_difference(frames[0], frames[1]), 1) << what;
            EXPECT_LE(largest_difference(with_regions[0], with_regions[1]), 1)
                << what << ", with regions";
        }
    }
    EXPECT_EQ(gl.counters().cpu_recordings, 0u);
    EXPECT_EQ(cpu.counters().cpu_recordings, std::size(cases) * 2);
}

// Where the GL draws on the CPU, a blur dip's two passes of taps are worked
// out at read-back instead: the frames are the transition program's to
// within a level at each spread of the dip, at the frame's edges and in a
// frame narrower than the dip's taps reach; a box read gives that box of
// the whole frame and leaves the rest of the buffer as it was.
TEST(ComposeBlurDip, TheCpuDipGivesWhatTheTransitionProgramGives) {
    auto both = gl_and_cpu();
    ASSERT_TRUE(both);
    gpu::Compositor &gl = both->gl, &cpu = both->cpu;
    const I420 pic = fine_detail(W, H, 3);
    Scene wide = base_scene();
    Scene narrow = base_scene();
    narrow.out_w = 10;
    narrow.out_h = 720;
    narrow.screen = narrow.frame = narrow.screen_now = narrow.shadow_rect = {2, 100, 6, 500};
    const float progress[] = {0.05f, 0.2f, 0.35f, 0.5f, 0.65f, 0.8f, -0.9f};
    for (const auto& [what, base] :
         {std::pair{"320 x 180", &wide}, std::pair{"10 x 720", &narrow}}) {
        for (const float p : progress) {
            SCOPED_TRACE(std::string(what) + ", progress " + std::to_string(p));
            Scene s = *base;
            s.transition = scene::Transition{3, p};
            std::vector<std::uint8_t> frames[2];
            for (gpu::Compositor* k : {&gl, &cpu}) {
                k->upload_slot(0, pic);
                k->render(s);
                auto rgba = k->read_rgba();
                ASSERT_TRUE(rgba) << rgba.error();
                frames[k == &cpu] = std::move(*rgba);
            }
            EXPECT_LE(largest_difference(frames[0], frames[1]), 1);
            // Past its first steps the dip shows: the frame is not the one
            // without it.
            Scene still = s;
            still.transition.reset();
            cpu.render(still);
            auto plain = cpu.read_rgba();
            ASSERT_TRUE(plain) << plain.error();
            if (std::fabs(p) >= 0.35f) {
                EXPECT_GT(largest_difference(frames[1], *plain), 20);
            }
        }
    }
    const auto transitions = std::size(progress) * 2;
    EXPECT_EQ(gl.counters().cpu_dips, 0u);
    EXPECT_EQ(gl.counters().post_passes, transitions);
    EXPECT_EQ(cpu.counters().cpu_dips, transitions);
    EXPECT_EQ(cpu.counters().post_passes, 0u);
    EXPECT_EQ(cpu.counters().work_frames, 0u);

    Scene s = wide;
    s.transition = scene::Transition{3, 0.5f};
    cpu.render(s);
    auto whole = cpu.read_rgba();
    ASSERT_TRUE(whole) << whole.error();
    std::vector<std::uint8_t> boxed(whole->size(), 7);
    const scene::OutputBox box{50, 40, 130, 90};
    ASSERT_TRUE(cpu.read_rgba_box_into(boxed, box));
    for (std::uint32_t y = 0; y < H; ++y) {
        for (std::uint32_t x = 0; x < W; ++x) {
            const bool inside = x >= box.x0 && x < box.x1 && y >= box.y0 && y < box.y1;
            const std::size_t at = (std::size_t{y} * W + x) * 4;
            for (std::size_t c = 0; c < 4; ++c) {
                ASSERT_EQ(boxed[at + c], inside ? (*whole)[at + c] : 7)
                    << "(" << x << ", " << y << ") channel " << c;
            }
        }
    }
}

// A recording worked out ahead for the scene `prepare` announced is the one
// its frame works out itself, and is taken only by a frame with that
// recording: another mapping, or a picture uploaded after the announcement,
// works it out anew.
TEST(ComposeBoxFilter, ARecordingWorkedOutAheadIsTheFramesOwn) {
    auto made_ahead = gpu::Compositor::headless();
    ASSERT_TRUE(made_ahead) << made_ahead.error();
    auto made_plain = gpu::Compositor::headless();
    ASSERT_TRUE(made_plain) << made_plain.error();
    gpu::Compositor &ahead = *made_ahead, &plain = *made_plain;
    ahead.set_cpu_sampling(true);
    plain.set_cpu_sampling(true);
    const I420 pic = fine_detail(W, H, 1), other = fine_detail(W, H, 9);
    std::vector<Scene> scenes;
    for (int k = 0; k < 4; ++k) {
        Scene s = base_scene();
        s.zoom = 1.2f + 0.15f * static_cast<float>(k);
        s.view_center = {0.45f + 0.03f * static_cast<float>(k), 0.5f};
        scenes.push_back(s);
    }
    // (scene, picture to upload before it or none, scene announced after it)
    struct Step {
        int scene;
        const I420* upload;
        int announce;
    };
    const Step steps[] = {{0, &pic, 1},   {1, nullptr, 2},  {2, nullptr, 3},
                          {3, &other, 0}, {1, nullptr, -1}, {2, nullptr, 2}};
    std::uint64_t taken = 0;
    for (std::size_t k = 0; k < std::size(steps); ++k) {
        const Step& step = steps[k];
        std::vector<std::uint8_t> frames[2];
        for (gpu::Compositor* c : {&ahead, &plain}) {
            if (step.upload)
                c->upload_slot(0, *step.upload);
            c->render(scenes[static_cast<std::size_t>(step.scene)]);
            if (c == &ahead && step.announce >= 0)
                c->prepare(scenes[static_cast<std::size_t>(step.announce)]);
            ASSERT_TRUE(c->read_rgba_into(frames[c == &plain]));
        }
        EXPECT_EQ(frames[0], frames[1]) << "step " << k;
        // Taken by steps 1 and 2 (announced before them, nothing uploaded).
        taken += k == 1 || k == 2;
        EXPECT_EQ(ahead.counters().recordings_ahead, taken) << "step " << k;
    }
    EXPECT_EQ(plain.counters().recordings_ahead, 0u);
}

TEST_F(ComposeTest, KeepsTheRecordingWhileItsPicturesAndMappingStay) {
    const I420 pic = quadrants(W, H), other = ramp(W, H);
    // Shown at 3/4 of its size: 2 x 2 taps a pixel. (Square corners on whole
    // pixels: the static layer kept behind it is exact, so every difference
    // below is the recording's.)
    Scene s = base_scene();
    s.layers.effects = {{60, 30, 60, 40, 2, 8, 6}};
    s.cursor = scene::Cursor{0.6f, 0.6f, 28.0f, 0.3f, 0.9f, 1.0f, 2, 2};
    Scene moved = s;  // what is drawn over the recording moves
    moved.cursor->x = 0.3f;
    moved.layers.effects[0].x += 20;
    Scene zoomed = s;
    zoomed.zoom = 1.4f;
    Scene dissolving = s;
    dissolving.dissolve = 0.4f;
    const auto full = draw(s, pic), full_moved = draw(moved, pic), full_zoomed = draw(zoomed, pic);
    const auto full_other = draw(s, other), full_dissolving = draw(dissolving, pic, &other);

    const auto reuses = [&] { return compositor_->counters().recording_reuses; };
    // Draws without uploading anything.
    const auto again = [&](const Scene& scene) {
        compositor_->render(scene);
        auto rgba = compositor_->read_rgba();
        EXPECT_TRUE(rgba) << rgba.error();
        return rgba ? std::move(*rgba) : std::vector<std::uint8_t>{};
    };
    auto start = reuses();
    EXPECT_EQ(largest_difference(draw(s, pic), full), 0) << "uploaded: sampled";
    EXPECT_LE(largest_difference(again(s), full), 1) << "the same frame again";
    EXPECT_LE(largest_difference(again(s), full), 1) << "and again";
    EXPECT_LE(largest_difference(again(moved), full_moved), 1) << "pointer and region moved";
    EXPECT_GE(reuses(), start + 2);
    start = reuses();
    EXPECT_EQ(largest_difference(again(zoomed), full_zoomed), 0) << "another mapping";
    EXPECT_EQ(reuses(), start);
    compositor_->upload_slot(0, other);
    EXPECT_EQ(largest_difference(again(s), full_other), 0) << "another picture";
    EXPECT_EQ(reuses(), start);
    EXPECT_GT(largest_difference(full_other, full), 100);

    EXPECT_EQ(largest_difference(draw(dissolving, pic, &other), full_dissolving), 0);
    EXPECT_LE(largest_difference(again(dissolving), full_dissolving), 1) << "dissolve again";
    EXPECT_LE(largest_difference(again(dissolving), full_dissolving), 1) << "and again";
    EXPECT_GE(reuses(), start + 1);
    start = reuses();
    compositor_->upload_slot(1, pic);
    EXPECT_GT(largest_difference(again(dissolving), full_dissolving), 50)
        << "a new picture on the other side";
    EXPECT_EQ(reuses(), start);
}

TEST_F(ComposeGolden, EveryLayer) {
    const I420 pic = ramp(W, H);
    const I420 other = stripes(W, H);
    expect_golden("every_layer", every_layer(), pic, &other);
}

TEST_F(ComposeGolden, EveryTransition) {
    const I420 pic = ramp(W, H);
    const char* names[] = {"fade", "flash", "blur", "slide", "zoom"};
    for (std::uint32_t kind = 1; kind <= 5; ++kind) {
        Scene s = every_layer();
        s.transition = scene::Transition{kind, kind == 4 ? -0.4f : 0.4f};
        SCOPED_TRACE(names[kind - 1]);
        expect_golden(std::string("transition_") + names[kind - 1], s, pic);
    }
}

}  // namespace
