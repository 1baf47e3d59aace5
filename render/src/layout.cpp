/*
 * Places the recording and the camera inside the output for each layout code, and blends two
 * layouts while one changes to another. frame_geo_at reads a track frame's layout code, region,
 * zoom and blend. It builds the current LayoutGeom with layout_geom_at and, while a blend runs,
 * the previous one as well, then mixes their fields. Bubble layouts size the camera with
 * bubble_box_at, which grows it with the zoom relative to the strongest zoom. The other layouts
 * split the frame or fill it. The _at variants take that strongest zoom from the caller, so it can
 * be computed once.
 */
#include "orvelle_render/layout.hpp"

#include <algorithm>
#include <cmath>

#include "orvelle_render/devices.hpp"
#include "track_values.hpp"

namespace orvelle_render::layout {

namespace {

using orvelle_core::project::CameraConfig;
using orvelle_core::project::Project;

// Eases 0..1 with zero slope at both ends: 0.25 gives 0.15625 and 0.5 gives 0.5.
float smoothstep(float t) noexcept {
    return t * t * (3.0f - 2.0f * t);
}

// v limited to 0..1; NaN gives 0.
float clamp01(float v) noexcept {
    return v >= 1.0f ? 1.0f : (v > 0.0f ? v : 0.0f);
}

float lerp(float a, float b, float t) noexcept {
    return a + (b - a) * t;
}

RectF lerp(const RectF& a, const RectF& b, float t) noexcept {
    return {lerp(a.x, b.x, t), lerp(a.y, b.y, t), lerp(a.w, b.w, t), lerp(a.h, b.h, t)};
}

// Uses the region's own settings when the index is in range and it has any; otherwise, including
// for -1, uses the project's camera config.
const CameraConfig& settings_ref(const Project& project, std::int32_t region) noexcept {
    const auto& regions = project.scene.camera_layouts;
    if (region >= 0 && static_cast<std::size_t>(region) < regions.size() &&
        regions[static_cast<std::size_t>(region)].settings)
        return *regions[static_cast<std::size_t>(region)].settings;
    return project.config.camera;
}

// The screen column and the camera column of a side layout.
void side_layout(LayoutGeom& g, bool camera_left, const Project& project, const RectF& frame) {
    // A frame 1000 wide gives a 640 screen column, a 25 gap and a 335 camera column, and the
    // camera takes the whole frame height.
    const float column = 0.64f * frame.w;
    const float gap = 0.025f * frame.w;
    const float cam_w = frame.w - column - gap;
    const float screen_x = camera_left ? frame.x + cam_w + gap : frame.x;
    const float cam_x = camera_left ? frame.x : frame.x + column + gap;
    g.cam = {cam_x, frame.y, cam_w, frame.h};
    g.cam_alpha = 1.0f;

    const auto& media = project.media;
    const double r =
        orvelle_core::project::output_ratio("auto", project.config.crop, media.width, media.height);
    if (!(r > 0.0) || !std::isfinite(r)) {
        // No usable shape to fit: nothing of the recording is shown (a
        // rectangle without size at the column's centre, never divided by r).
        g.screen = {screen_x + column / 2.0f, frame.y + frame.h / 2.0f, 0.0f, 0.0f};
        g.screen_alpha = 0.0f;
        return;
    }
    const float rf = static_cast<float>(r);
    // Fits the recording's shape inside the column. With column 640, height 562.5 and r 16/9, h *
    // r is 1000, so sw is 640, sh is 360, and the picture sits 101.25 below the top.
    const float sw = std::min(column, frame.h * rf);
    const float sh = sw / rf;
    g.screen = {screen_x + (column - sw) / 2.0f, frame.y + (frame.h - sh) / 2.0f, sw, sh};
    g.screen_alpha = 1.0f;
}

}  // namespace

double strongest_zoom(std::span<const orvelle_core::project::ZoomRegion> zooms) noexcept {
    // Starts just above 1 so that strongest - 1 in bubble_box_at is never zero; disabled regions
    // and zooms up to 1.0001 leave it there.
    double strongest = 1.0001;
    for (const auto& z : zooms) {
        if (!z.is_disabled && z.zoom > strongest)
            strongest = z.zoom;
    }
    return strongest;
}

CameraConfig cam_settings(const Project& project, std::int32_t region) {
    return settings_ref(project, region);
}

BubbleBox bubble_box(std::span<const orvelle_core::project::ZoomRegion> zooms,
                     const CameraConfig& cam, float out_w, float out_h, double zoom, float factor) {
    return bubble_box_at(strongest_zoom(zooms), cam, out_w, out_h, zoom, factor);
}

BubbleBox bubble_box_at(double strongest, const CameraConfig& cam, float out_w, float out_h,
                        double zoom, float factor) {
    const float aspect = cam.aspect_ratio > 0.0 ? static_cast<float>(cam.aspect_ratio) : 1.0f;
    const float m = std::min(out_w, out_h);
    // t is the zoom's progress toward the strongest zoom. With strongest 2 and zoom 1.5, t and e
    // are 0.5, so grow is halfway to zoomed_scale. A zoom below 1 clamps t to 0.
    const float t = clamp01(static_cast<float>((zoom - 1.0) / (strongest - 1.0)));
    const float e = smoothstep(t);
    const float grow = 1.0f + (static_cast<float>(cam.zoomed_scale) - 1.0f) * e;
    // Size comes from the shorter output side and is capped at 80% of it. An aspect of 1 or more
    // widens the box; a smaller one makes it taller.
    const float size = std::min(factor * m * static_cast<float>(cam.size_ratio) * grow, 0.8f * m);
    BubbleBox box;
    box.w = aspect >= 1.0f ? aspect * size : size;
    box.h = aspect >= 1.0f ? size : size / aspect;
    const float s = out_h / 1080.0f;
    // Example at 1920 x 1080 with size 216 and padding 0.5: margin is 8 + 43.2 = 51.2. position.x
    // 1 puts x at 1652.8, leaving 51.2 to the right edge; position.x 0 puts x at the margin.
    const float margin =
        cam.edge_flush ? 0.0f : 8.0f * s + m * static_cast<float>(cam.padding_ratio) * 0.08f;
    box.x = margin + (out_w - box.w - 2.0f * margin) * static_cast<float>(cam.position.x);
    box.y = margin + (out_h - box.h - 2.0f * margin) * static_cast<float>(cam.position.y);
    box.radius = std::min(box.w, box.h) * static_cast<float>(cam.corner_radius_ratio);
    return box;
}

LayoutGeom layout_geom(std::uint8_t code, const CameraConfig& cam, const Project& project,
                       RectF frame, bool has_camera, float out_w, float out_h, double zoom) {
    return layout_geom_at(strongest_zoom(project.scene.zooms), code, cam, project, frame,
                          has_camera, out_w, out_h, zoom);
}

LayoutGeom layout_geom_at(double strongest, std::uint8_t code, const CameraConfig& cam,
                          const Project& project, RectF frame, bool has_camera, float out_w,
                          float out_h, double zoom) {
    LayoutGeom g;
    // An empty border colour means white.
    g.border_color = wallpapers::parse_color(cam.border_color.empty() ? std::string_view("#ffffff")
                                                                      : cam.border_color);
    // Flags become numbers (0/1, and mirror -1/1) so that frame_geo_at can lerp them; a blend
    // between mirrored and unmirrored passes mirror through 0.
    g.shadow = cam.shadow ? 1.0f : 0.0f;
    g.border = cam.border ? 1.0f : 0.0f;
    g.mirror = cam.mirror ? -1.0f : 1.0f;
    g.screen = frame;
    g.screen_alpha = 1.0f;

    const auto place_bubble = [&](float factor) {
        const auto box = bubble_box_at(strongest, cam, out_w, out_h, zoom, factor);
        g.cam = {box.x, box.y, box.w, box.h};
        g.cam_radius = box.radius;
    };
    // The bubble is still placed at normal size when there is no camera or the code is bubble or
    // hidden, so a blend to or from these codes moves from a real spot. It is opaque only for a
    // camera in bubble code that is not hidden.
    if (!has_camera || code == bubble || code == hidden) {
        place_bubble(1.0f);
        g.cam_alpha = has_camera && code == bubble && !cam.hide ? 1.0f : 0.0f;
        return g;
    }
    if (code == large) {
        // Large is 1.7 times the bubble, still capped by bubble_box_at at 0.8 of the shorter side.
        place_bubble(1.7f);
        g.cam_alpha = cam.hide ? 0.0f : 1.0f;
        return g;
    }

    const auto& styles = project.config.styles;
    const float s = out_h / 1080.0f;
    // The larger of two radii: the style radius scaled by output height over 1080, or the device's
    // minimum as a share of the frame height.
    g.cam_radius =
        std::max(s * static_cast<float>(styles.corner_radius),
                 static_cast<float>(devices::min_corner_radius(styles.device)) * frame.h);
    // The camera takes the frame; the screen keeps the frame rectangle but turns transparent.
    if (code == camera_only) {
        g.cam = frame;
        g.screen_alpha = 0.0f;
        g.cam_alpha = 1.0f;
        return g;
    }
    // Every remaining code takes the side layout, with the camera on the left only for side_left.
    side_layout(g, code == side_left, project, frame);
    return g;
}

FrameGeo frame_geo(const Project& project, const orvelle_core::track::RenderTrack& track,
                   std::uint64_t frame, RectF base, bool has_camera, float out_w, float out_h) {
    return frame_geo_at(strongest_zoom(project.scene.zooms), project, track, frame, base,
                        has_camera, out_w, out_h);
}

FrameGeo frame_geo_at(double strongest, const Project& project,
                      const orvelle_core::track::RenderTrack& track, std::uint64_t frame,
                      RectF base, bool has_camera, float out_w, float out_h) {
    // Where the track has no value, code 0 is used, region -1 falls through to the project's
    // camera settings, zoom is 1, and blend 1 means no transition.
    const std::uint8_t code = value_at(track.layout_kind, frame, std::uint8_t{0});
    const std::uint8_t prev_code = value_at(track.prev_layout_kind, frame, std::uint8_t{0});
    const std::int32_t region = value_at(track.layout_region, frame, -1);
    const std::int32_t prev_region = value_at(track.prev_layout_region, frame, -1);
    const double zoom = value_at(track.zoom_scale, frame, 1.0);
    const float blend = static_cast<float>(value_at(track.layout_blend, frame, 1.0));

    FrameGeo out;
    out.current = layout_geom_at(strongest, code, settings_ref(project, region), project, base,
                                 has_camera, out_w, out_h, zoom);
    const float t = smoothstep(clamp01(blend));
    // Nothing to mix once the blend is done or both ends share code and region, so the previous
    // geometry is never built.
    if (t >= 1.0f || (prev_code == code && prev_region == region)) {
        out.blended = out.current;
        return out;
    }
    // The previous layout is built with the same zoom and base frame; only code and settings
    // differ.
    const LayoutGeom prev = layout_geom_at(strongest, prev_code, settings_ref(project, prev_region),
                                           project, base, has_camera, out_w, out_h, zoom);
    const LayoutGeom& cur = out.current;
    LayoutGeom& b = out.blended;
    b.screen = lerp(prev.screen, cur.screen, t);
    b.cam = lerp(prev.cam, cur.cam, t);
    // A colour is not lerped, so it switches at the halfway point.
    b.border_color = t >= 0.5f ? cur.border_color : prev.border_color;
    b.screen_alpha = lerp(prev.screen_alpha, cur.screen_alpha, t);
    b.cam_alpha = lerp(prev.cam_alpha, cur.cam_alpha, t);
    b.cam_radius = lerp(prev.cam_radius, cur.cam_radius, t);
    b.shadow = lerp(prev.shadow, cur.shadow, t);
    b.border = lerp(prev.border, cur.border, t);
    b.mirror = lerp(prev.mirror, cur.mirror, t);
    return out;
}

}  // namespace orvelle_render::layout
