/*
 * Turns a project and its render track into the Scene drawn at one output frame. The constructor
 * works out, once, everything that depends only on the styles: the background kind and colours,
 * the wallpaper blobs, the device insets, the recording's shape and the pointer style. `geometry`
 * then reads the track at a clamped frame and fills the scene through the helper steps in a fixed
 * order; later steps read fields set by earlier ones (pointer size needs `pt_px`, the shadow needs
 * `radius` and `screen_now`). `build` also adds overlay layers from the `OverlayGeo` that
 * `geometry` fills, and the two-argument constructor adds a time-sorted click index that
 * `add_ripples` searches instead of walking every mark.
 */
#include "orvelle_render/scene.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string_view>

#include "orvelle_render/assets.hpp"
#include "orvelle_render/devices.hpp"
#include "orvelle_render/layout.hpp"
#include "track_values.hpp"

namespace orvelle_render::scene {

namespace {

using orvelle_core::project::ClickEffect;
using orvelle_core::project::Project;
using orvelle_core::track::RenderTrack;

// Multiplier from degrees to radians, used for the gradient and shadow angles.
constexpr float degrees = 0.017453292f;
// Lifetime of one click ripple; a ripple's progress is its age divided by this, 0 at the click and
// 1 at the end.
constexpr double ripple_ms = 650.0;
// No more than this many ripples go into one scene.
constexpr std::size_t max_ripples = 4;
// What the picture background shows while it has no picture.
constexpr Color dark_grey{0.07f, 0.07f, 0.07f, 1.0f};

// Frames past the end show the last frame, e.g. frame_count 100 and frame 250 give 99; an empty
// track always gives 0.
std::uint64_t clamp_frame(const RenderTrack& track, std::uint64_t frame) noexcept {
    return track.frame_count == 0 ? 0 : std::min(frame, track.frame_count - 1);
}

// 0..1; 0.003 or less counts as 0 (NaN too).
float weight(double w) noexcept {
    // NaN fails `>=`, stays NaN and then fails `> 0.003`, so it gives 0; values above 1 give 1,
    // e.g. 1.7 gives 1.0.
    const double c = w >= 1.0 ? 1.0 : w;
    return c > 0.003 ? static_cast<float>(c) : 0.0f;
}

struct Named {
    std::string_view name;
    std::uint32_t code;
};
// Wallpaper motions and pointer styles; any other text is 0.
constexpr Named wallpaper_motions[] = {{"drift", 1}, {"bokeh", 2}, {"waves", 3}, {"dust", 4}};
constexpr Named pointer_styles[] = {{"light", 1}, {"accent", 2}, {"dot", 3}};

// Linear search; the first entry with the exact text wins.
std::uint32_t code_of(std::string_view text, std::span<const Named> table) noexcept {
    for (const auto& entry : table) {
        if (entry.name == text)
            return entry.code;
    }
    return 0;
}

// Time order for the click index: NaN times after every number, ties in
// list order.
bool earlier(double ta, std::uint32_t ia, double tb, std::uint32_t ib) noexcept {
    // When exactly one time is NaN, `a` comes first only if `b` is the NaN one; this keeps the
    // order strict and weak so `std::sort` can use it.
    const bool na = std::isnan(ta), nb = std::isnan(tb);
    if (na != nb)
        return nb;
    if (!na && ta != tb)
        return ta < tb;
    return ia < ib;
}

// The steps of `SceneBuilder::geometry`, in the order it takes them.

// The recording's place inside its device frame: as large as the padding
// leaves room for, centred. A padding of half the shorter side or more
// leaves no room at all. The height is the scale of the frame's insets.
RectF device_frame(float W, float H, double pad, double shape, double inset_side, double inset_top,
                   double inset_bottom) noexcept {
    // Frame height in units of the recording's height k: the top inset, the recording itself, then
    // the bottom inset.
    const double rows = inset_top + 1.0 + inset_bottom;
    // k is the recording's height in pixels, limited by both the vertical room and the horizontal
    // room. For example, 1920x1080 with no padding, shape 16/9 and no insets gives k = min(1080,
    // 1080) = 1080.
    double k = std::min((H - 2.0 * pad) / rows, (W - 2.0 * pad) / (shape + 2.0 * inset_side));
    // Also catches NaN, so a padding too large for the output gives a zero-sized rectangle rather
    // than a negative one.
    if (!(k > 0.0))
        k = 0.0;
    const double frame_w = shape * k;
    // The returned rectangle is the recording inside the frame. Its y moves down by the top inset,
    // and its h is k.
    return {static_cast<float>((W - frame_w) / 2.0),
            static_cast<float>(inset_top * k + (H - rows * k) / 2.0), static_cast<float>(frame_w),
            static_cast<float>(k)};
}

// Zoom and view; `crop_points` is the height of the cropped recording in
// points, at least 1.
void set_view(Scene& sc, const RenderTrack& track, std::uint64_t f,
              const std::optional<CamOverride>& cam, double crop_points) {
    // A camera override replaces the zoom and the centre together. Without one, the track supplies
    // them, defaulting to 1 and the middle of the view.
    const double zoom = cam ? cam->zoom : value_at(track.zoom_scale, f, 1.0);
    sc.zoom = static_cast<float>(zoom);
    sc.view_center =
        cam ? Vec2{static_cast<float>(cam->center_x), static_cast<float>(cam->center_y)}
            : Vec2{static_cast<float>(value_at(track.center_x, f, 0.5)),
                   static_cast<float>(value_at(track.center_y, f, 0.5))};
    // Pixels per point of the recording: the screen height spread over the cropped points, times
    // zoom. For example, screen.h 800, 800 points and zoom 2 give 2.
    sc.pt_px = static_cast<float>(sc.screen.h / crop_points * zoom);
}

// Pointer: only where the track holds its position and opacity.
void set_pointer(Scene& sc, const RenderTrack& track, std::uint64_t f,
                 const std::optional<CamOverride>& cam,
                 const orvelle_core::project::CursorConfig& cursor_cfg, std::uint32_t style) {
    // The pointer is only drawn when the frame lies inside all three arrays and is at least 1%
    // visible; otherwise `sc.cursor` keeps its default. An override moves only the position;
    // alpha, angle, press scale and kind still come from the track.
    if (!cursor_cfg.hide && f < track.cursor_alpha.size() && f < track.cursor_x.size() &&
        f < track.cursor_y.size() && track.cursor_alpha[f] >= 0.01) {
        Cursor c;
        c.x = static_cast<float>(cam ? cam->pointer_x : track.cursor_x[f]);
        c.y = static_cast<float>(cam ? cam->pointer_y : track.cursor_y[f]);
        c.size = sc.pt_px * static_cast<float>(cursor_cfg.size);
        c.rotation = static_cast<float>(value_at(track.cursor_angle, f, 0.0));
        c.alpha = static_cast<float>(track.cursor_alpha[f]);
        c.press_scale = static_cast<float>(value_at(track.cursor_scale, f, 1.0));
        // Pointer kinds above 8 are drawn as kind 8.
        c.kind = std::min<std::uint32_t>(value_at(track.cursor_kind, f, std::uint8_t{0}), 8);
        c.style = style;
        sc.cursor = c;
    }
}

// Drop shadow, following the device frame when there is one.
void set_shadow(Scene& sc, const orvelle_core::project::Shadow& shadow, float s, double inset_side,
                double inset_top, double inset_bottom) {
    // Style sizes are given for 1080 output rows and scale by s = H/1080.
    const float d = s * static_cast<float>(shadow.distance);
    if (shadow.directional) {
        const float theta = static_cast<float>(shadow.angle) * degrees;
        // A directional shadow moves half its distance along the angle; otherwise it falls
        // straight down by 0.3 of the distance.
        sc.shadow_offset = {d * std::cos(theta) * 0.5f, d * std::sin(theta) * 0.5f};
    } else {
        sc.shadow_offset = {0.0f, 0.3f * d};
    }
    sc.shadow_blur = 2.0f * static_cast<float>(shadow.blur) * s;
    sc.shadow_strength = static_cast<float>(shadow.intensity);
    // With a device frame, the shadow surrounds the whole frame: the insets are fractions of the
    // current screen height. For example, h 600 and side 0.05 widen it by 30 px on each side, and
    // its corners grow by the same amount.
    if (inset_side + inset_top + inset_bottom > 0.0) {
        const RectF& r = sc.screen_now;
        const float side = static_cast<float>(inset_side);
        const float top = static_cast<float>(inset_top);
        const float bottom = static_cast<float>(inset_bottom);
        sc.shadow_rect = {r.x - r.h * side, r.y - r.h * top, r.w + 2.0f * r.h * side,
                          r.h * (1.0f + top + bottom)};
        sc.shadow_radius = sc.radius + r.h * side;
    } else {
        sc.shadow_rect = sc.screen_now;
        sc.shadow_radius = sc.radius;
    }
}

// Camera, from the layout drawn this frame.
void set_camera(Scene& sc, const layout::LayoutGeom& g, bool has_camera, const RenderTrack& track,
                std::uint64_t f) {
    // The camera is only drawn when the media has one and the blended layout shows it above 1%
    // opacity.
    sc.camera_on = has_camera && g.cam_alpha > 0.01f ? 1 : 0;
    sc.cam_rect = g.cam;
    sc.cam_border_color = g.border_color;
    sc.cam_alpha = g.cam_alpha;
    sc.cam_radius = g.cam_radius;
    sc.cam_shadow = g.shadow;
    sc.cam_border = g.border;
    sc.cam_mirror = g.mirror;
    // The same dissolve weight fades the screen and the camera together.
    sc.dissolve = weight(value_at(track.dissolve_weight, f, 0.0));
    sc.cam_dissolve = sc.dissolve;
    sc.screen_alpha = g.screen_alpha;
}

// Cut transition; a dissolve is drawn through `dissolve` instead.
void set_transition(Scene& sc, const RenderTrack& track, std::uint64_t f) {
    const auto kind = value_at(track.transition_kind, f, std::uint8_t{0});
    const double progress = value_at(track.transition_progress, f, 0.0);
    const double c = std::min(std::abs(progress), 1.0);
    // The smoothstep of |progress| decides visibility: kinds 0 and 6 are never set, and 0.03 gives
    // about 0.0026 (drawn) while 0.02 gives about 0.0012 (left unset). The stored progress keeps
    // its sign and is not clamped.
    if (kind != 0 && kind != 6 && c * c * (3.0 - 2.0 * c) > 0.002)
        sc.transition = Transition{kind, static_cast<float>(progress)};
}

// What the overlay needs of the finished scene.
void fill_overlay_geo(overlay::OverlayGeo& geo, const Scene& sc, double source_ms, double output_ms,
                      float W, float H) {
    geo.screen = sc.screen;
    geo.frame = sc.frame;
    // Visible part of the source in crop units: the crop divided by zoom and centred on the view
    // centre, e.g. crop width 1 at zoom 2 gives 0.5.
    const float view_w = sc.crop.w / sc.zoom;
    const float view_h = sc.crop.h / sc.zoom;
    geo.view = {sc.view_center.x - view_w / 2.0f, sc.view_center.y - view_h / 2.0f, view_w, view_h};
    geo.source_ms = source_ms;
    geo.output_ms = output_ms;
    geo.out_w = W;
    geo.out_h = H;
    geo.zoom = sc.zoom;
    geo.corner_radius = sc.radius;
    geo.screen_alpha = sc.screen_alpha;
}

}  // namespace

// An empty box adds nothing; otherwise the result is the smallest box holding both.
OutputBox unite(const OutputBox& a, const OutputBox& b) {
    if (a.empty())
        return b;
    if (b.empty())
        return a;
    return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

// Samples the track's camera and pointer at the clamped frame. Missing pointer values default to
// 0.
CamOverride CamOverride::at(const RenderTrack& track, std::uint64_t frame) {
    const std::uint64_t f = clamp_frame(track, frame);
    return {value_at(track.zoom_scale, f, 1.0), value_at(track.center_x, f, 0.5),
            value_at(track.center_y, f, 0.5), value_at(track.cursor_x, f, 0.0),
            value_at(track.cursor_y, f, 0.0)};
}

// The output's aspect comes from the configured ratio, the crop and the media size, then is sized
// against `base`.
orvelle_core::project::FrameSize output_size(const Project& project, std::uint32_t base) {
    const auto& media = project.media;
    const double ratio = orvelle_core::project::output_ratio(
        project.config.output.aspect_ratio, project.config.crop, media.width, media.height);
    return orvelle_core::project::output_size(ratio, base);
}

// Both the click index and the marks are sized to `marks.size()`. When the effect is None or the
// indices would not fit in 32 bits, the index stays empty and `add_ripples` sees the size mismatch
// and walks the list.
SceneBuilder::SceneBuilder(const Project& project, const RenderTrack& track)
    : SceneBuilder(project, track, OneFrame{}) {
    const auto& marks = track.click_marks;
    if (project.config.cursor.click_effect == ClickEffect::None ||
        marks.size() > std::numeric_limits<std::uint32_t>::max())
        return;
    clicks_by_time_.resize(marks.size());
    for (std::uint32_t i = 0; i < clicks_by_time_.size(); ++i)
        clicks_by_time_[i] = i;
    // Ties and NaN times are ordered by `earlier`, so equal times keep list order.
    std::sort(
        clicks_by_time_.begin(), clicks_by_time_.end(),
        [&](std::uint32_t a, std::uint32_t b) { return earlier(marks[a].t, a, marks[b].t, b); });
}

SceneBuilder::SceneBuilder(const Project& project, const RenderTrack& track, OneFrame)
    : project_(project), track_(track) {
    const auto& config = project.config;
    const auto& styles = config.styles;
    const auto& media = project.media;
    strongest_zoom_ = layout::strongest_zoom(project.scene.zooms);
    // The recording's own shape ("auto" ratio of the crop), separate from the output aspect used
    // by `output_size`.
    shape_ = orvelle_core::project::output_ratio("auto", config.crop, media.width, media.height);
    const auto insets = devices::insets(styles.device);
    inset_side_ = insets.side;
    inset_top_ = insets.top;
    inset_bottom_ = insets.bottom;
    radius_fraction_ = static_cast<float>(devices::min_corner_radius(styles.device));
    has_camera_ = media.camera.has_value();

    const auto& bg = styles.background;
    // Blob positions and colours always come from the named wallpaper, whatever the background
    // kind.
    const auto& paper = wallpapers::wallpaper(bg.wallpaper);
    for (std::size_t i = 0; i < 3; ++i) {
        blob_colors_[i] = wallpapers::parse_color(paper.blobs[i].color);
        blobs_[i] = {paper.blobs[i].x, paper.blobs[i].y, paper.blobs[i].r};
    }
    if (bg.kind == "gradient") {
        bg_kind_ = bg_gradient;
        bg_from_ = wallpapers::parse_color(bg.gradient_from);
        bg_to_ = wallpapers::parse_color(bg.gradient_to);
    } else if (bg.kind == "color") {
        bg_kind_ = bg_solid;
        bg_from_ = bg_to_ = wallpapers::parse_color(bg.color);
    } else if (bg.kind == "image") {
        // An image background starts as dark grey so the fallback below needs no further colour
        // setup.
        bg_from_ = bg_to_ = dark_grey;
        if (bg.image)
            bg_image_ = assets::bg_image(*bg.image);
        // Without a usable picture the backdrop is the plain dark grey, so
        // nothing downstream ever scales by a picture size of 0.
        if (bg_image_ && bg_image_->width > 0 && bg_image_->height > 0)
            bg_kind_ = bg_picture;
        else {
            bg_image_.reset();
            bg_kind_ = bg_solid;
        }
    } else {
        // Any unknown kind also shows the wallpaper, but only the kind "wallpaper" gets a motion.
        bg_kind_ = bg_wallpaper;
        bg_from_ = wallpapers::parse_color(paper.from);
        bg_to_ = wallpapers::parse_color(paper.to);
        if (bg.kind == "wallpaper")
            motion_ = code_of(bg.motion, wallpaper_motions);
    }

    const auto& cursor = config.cursor;
    halo_color_ = wallpapers::parse_color(cursor.highlight_color);
    ripple_color_ = wallpapers::parse_color(cursor.click_effect_color);
    cursor_style_ = code_of(cursor.style, pointer_styles);
}

void SceneBuilder::add_ripples(Scene& scene, double now_ms) const {
    const auto effect = project_.config.cursor.click_effect;
    if (effect == ClickEffect::None)
        return;
    const auto& marks = track_.click_marks;
    // Progress runs from 0 to 1 for live marks; the last flag is true only for the Ripple effect.
    const auto ripple = [&](const orvelle_core::track::ClickMark& m) {
        return Ripple{static_cast<float>(m.x), static_cast<float>(m.y),
                      static_cast<float>((now_ms - m.t) / ripple_ms),
                      effect == ClickEffect::Ripple};
    };
    // Both ends are inclusive: a click at exactly now and one exactly 650 ms old are both live. A
    // NaN time is never live.
    const auto alive = [&](double t) {
        const double age = now_ms - t;
        return age >= 0.0 && age <= ripple_ms;
    };
    // No index (OneFrame builder, effect off or too many marks): the first four live marks in list
    // order.
    if (clicks_by_time_.size() != marks.size()) {
        // One frame: walk the list.
        for (const auto& m : marks) {
            if (scene.ripples.size() == max_ripples)
                break;
            if (alive(m.t))
                scene.ripples.push_back(ripple(m));
        }
        return;
    }
    // Marks within a little more than the lifetime, by time; of those alive
    // the first four in list order.
    const double slack = 1e-6 * std::max(1.0, std::abs(now_ms));
    const double from = now_ms - ripple_ms - slack;
    // Binary search over the time-sorted index; NaN marks sort last and also end the loop, since
    // `t <= ...` fails for NaN.
    auto it = std::partition_point(clicks_by_time_.begin(), clicks_by_time_.end(),
                                   [&](std::uint32_t i) { return marks[i].t < from; });
    // Holds up to four live indices kept in ascending list order by insertion. When full, a larger
    // index is skipped, while a smaller one pushes out the largest, e.g. {2,5,9,11} with 7 becomes
    // {2,5,7,9}.
    std::array<std::uint32_t, max_ripples> first{};
    std::size_t count = 0;
    for (; it != clicks_by_time_.end() && marks[*it].t <= now_ms + slack; ++it) {
        if (!alive(marks[*it].t))
            continue;
        if (count == max_ripples && *it > first[count - 1])
            continue;
        // When full, start at the last slot so the largest kept index is overwritten by the
        // shifting.
        std::size_t at = std::min(count, max_ripples - 1);
        while (at > 0 && first[at - 1] > *it) {
            first[at] = first[at - 1];
            --at;
        }
        first[at] = *it;
        count = std::min(count + 1, max_ripples);
    }
    for (std::size_t i = 0; i < count; ++i)
        scene.ripples.push_back(ripple(marks[first[i]]));
}

Scene SceneBuilder::geometry(std::uint64_t frame, std::uint32_t out_w, std::uint32_t out_h,
                             const std::optional<CamOverride>& cam,
                             overlay::OverlayGeo* geo) const {
    const auto& config = project_.config;
    const auto& styles = config.styles;
    const auto& cursor_cfg = config.cursor;
    const auto& media = project_.media;
    const RenderTrack& track = track_;
    // Every track read below uses this clamped frame, including the ripple clock.
    const std::uint64_t f = clamp_frame(track, frame);
    const float W = static_cast<float>(out_w);
    const float H = static_cast<float>(out_h);
    const float s = H / 1080.0f;

    Scene sc;
    sc.out_w = out_w;
    sc.out_h = out_h;
    sc.src_w = media.width;
    sc.src_h = media.height;
    sc.crop = {static_cast<float>(config.crop.x), static_cast<float>(config.crop.y),
               static_cast<float>(config.crop.width), static_cast<float>(config.crop.height)};

    // The padding is a fraction of the shorter output side.
    sc.frame = device_frame(W, H, std::min(W, H) * styles.padding_ratio, shape_, inset_side_,
                            inset_top_, inset_bottom_);
    // `blended` drives the drawn screen, the overlay and the camera; `current` drives
    // `screen_now`, which sizes the shadow and the overlay layers.
    const auto fg =
        layout::frame_geo_at(strongest_zoom_, project_, track, f, sc.frame, has_camera_, W, H);
    sc.screen = fg.blended.screen;
    sc.screen_now = fg.current.screen;

    // Background.
    const auto& bg = styles.background;
    sc.bg_kind = bg_kind_;
    sc.bg_from = bg_from_;
    sc.bg_to = bg_to_;
    sc.bg_image = bg_image_;
    sc.blob_colors = blob_colors_;
    sc.blobs = blobs_;
    sc.wallpaper_motion = motion_;
    sc.drift = motion_ == 1;
    // A solid colour is never blurred.
    sc.bg_blur = bg.kind == "color" ? 0.0f : s * static_cast<float>(bg.blur);
    sc.gradient_angle = static_cast<float>(bg.gradient_angle) * degrees;

    // Device frame corners grow with the frame, whose height is its scale.
    sc.radius =
        std::max(s * static_cast<float>(styles.corner_radius), radius_fraction_ * sc.frame.h);

    // The crop height in points, at least 1 so `set_view` never divides by 0. `set_view` must run
    // before `set_pointer`, which sizes the pointer from `pt_px`.
    set_view(sc, track, f, cam, std::max(config.crop.height * media.bounds.height, 1.0));
    set_pointer(sc, track, f, cam, cursor_cfg, cursor_style_);

    // Track time of the frame, with the rate taken as at least 1, e.g. frame 30 at 60 fps gives
    // 500 ms.
    const double now_ms = static_cast<double>(f) * 1000.0 / std::max(track.frame_rate, 1.0);
    add_ripples(sc, now_ms);

    // Must follow the radius and `screen_now`, which the shadow copies.
    set_shadow(sc, styles.shadow, s, inset_side_, inset_top_, inset_bottom_);
    set_camera(sc, fg.blended, has_camera_, track, f);
    set_transition(sc, track, f);

    // An enabled halo is at least 2 px across; a disabled one has radius 0.
    sc.halo_radius = cursor_cfg.highlight
                         ? std::max(sc.pt_px * static_cast<float>(cursor_cfg.highlight_size), 2.0f)
                         : 0.0f;
    sc.halo_strength = static_cast<float>(cursor_cfg.highlight_opacity);
    sc.halo_color = halo_color_;
    sc.ripple_color = ripple_color_;
    // Outline width: 2 x s x pt_px, at least 1.5 px, e.g. 2 px at 1080 rows and 1 px per point.
    sc.line_px = std::max(3.0f * s * sc.pt_px / 1.5f, 1.5f);
    sc.time_s = static_cast<float>(now_ms / 1000.0);

    // The overlay geometry is only filled when a caller asks for it.
    if (geo)
        fill_overlay_geo(*geo, sc, value_at(track.source_ms, f, 0.0), now_ms, W, H);
    return sc;
}

Scene SceneBuilder::build_without_layers(std::uint64_t frame, std::uint32_t out_w,
                                         std::uint32_t out_h,
                                         const std::optional<CamOverride>& cam) const {
    return geometry(frame, out_w, out_h, cam, nullptr);
}

// The layers are placed against the current screen and the scene's corner radius.
Scene SceneBuilder::build(std::uint64_t frame, std::uint32_t out_w, std::uint32_t out_h,
                          const std::optional<CamOverride>& cam) const {
    overlay::OverlayGeo geo;
    Scene sc = geometry(frame, out_w, out_h, cam, &geo);
    sc.layers =
        overlay::build(project_, geo, track_.combo_marks, out_w, out_h, sc.screen_now, sc.radius);
    return sc;
}

Scene build_scene_with(const Project& project, const RenderTrack& track, std::uint64_t frame,
                       std::uint32_t out_w, std::uint32_t out_h,
                       const std::optional<CamOverride>& cam) {
    // The OneFrame builder sorts no clicks, so its single frame finds ripples by walking the list.
    return SceneBuilder(project, track, SceneBuilder::OneFrame{}).build(frame, out_w, out_h, cam);
}

}  // namespace orvelle_render::scene
