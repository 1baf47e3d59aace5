#pragma once
// Where the recording and the camera box sit in the output frame for each
// camera layout, and the blend from one layout to the next while the
// timeline moves between camera layout regions. Pure arithmetic on the
// project and the render track.
//
// Lengths are output pixels (origin top-left, y down); W and H are the
// output width and height and s = H / 1080 is the output scale.

#include <cstdint>
#include <span>
#include <string_view>

#include "orvelle_core/project/project.hpp"
#include "orvelle_core/track/render_track.hpp"
#include "orvelle_render/annotations.hpp"
#include "orvelle_render/wallpapers.hpp"

namespace orvelle_render::layout {

using overlay::RectF;
using wallpapers::Color;

// Layout codes as the render track carries them.
inline constexpr std::uint8_t bubble = 0;  // and any code the track does not know
inline constexpr std::uint8_t hidden = 1;
inline constexpr std::uint8_t large = 2;
inline constexpr std::uint8_t camera_only = 3;
inline constexpr std::uint8_t side_right = 4;  // and any higher code but 5
inline constexpr std::uint8_t side_left = 5;

// The geometry of one layout.
struct LayoutGeom {
    RectF screen;                                // where the recording is drawn
    RectF cam;                                   // the camera box
    Color border_color{1.0f, 1.0f, 1.0f, 1.0f};  // camera border colour
    float screen_alpha = 1.0f;                   // 1 shown, 0 hidden
    float cam_alpha = 0.0f;                      // 1 camera shown, 0 hidden
    float cam_radius = 0.0f;                     // camera box corner radius
    float shadow = 0.0f;                         // 1 when the camera casts a shadow
    float border = 0.0f;                         // 1 when the camera has a border
    float mirror = 1.0f;                         // -1 mirrored, 1 plain
};

// The geometry drawn this frame (blended from the previous layout) and that
// of the current layout alone.
struct FrameGeo {
    LayoutGeom blended;
    LayoutGeom current;
};

struct BubbleBox {
    float x = 0.0f, y = 0.0f, w = 0.0f, h = 0.0f;
    float radius = 0.0f;
};

// The strongest zoom among the switched-on zoom regions, at least 1.0001:
// where the camera bubble reaches its zoomed size.
double strongest_zoom(std::span<const orvelle_core::project::ZoomRegion> zooms) noexcept;

// The camera settings in force for a camera layout region: the region's own
// settings when `region` indexes a region that has them, else the project's.
orvelle_core::project::CameraConfig cam_settings(const orvelle_core::project::Project& project,
                                                 std::int32_t region);

// The camera bubble for a zoom: it grows (or shrinks) smoothly from its
// resting size towards `zoomedScale` times it as the view zooms in, reaching
// that at the project's strongest zoom; its shorter side never exceeds
// 0.8 x min(W, H). `factor` scales the resting size (1.7 in the "large"
// layout).
BubbleBox bubble_box(std::span<const orvelle_core::project::ZoomRegion> zooms,
                     const orvelle_core::project::CameraConfig& cam, float out_w, float out_h,
                     double zoom, float factor);
// The same with the strongest zoom already known.
BubbleBox bubble_box_at(double strongest, const orvelle_core::project::CameraConfig& cam,
                        float out_w, float out_h, double zoom, float factor);

// The geometry of layout `code` with camera settings `cam` around the base
// frame rectangle `frame`. Without a camera recording the screen keeps the
// frame and the camera is hidden. In the side layouts a recording without a
// usable shape (zero or non-finite width / height) is not shown: its
// rectangle has no size and its alpha is 0.
LayoutGeom layout_geom(std::uint8_t code, const orvelle_core::project::CameraConfig& cam,
                       const orvelle_core::project::Project& project, RectF frame, bool has_camera,
                       float out_w, float out_h, double zoom);
LayoutGeom layout_geom_at(double strongest, std::uint8_t code,
                          const orvelle_core::project::CameraConfig& cam,
                          const orvelle_core::project::Project& project, RectF frame,
                          bool has_camera, float out_w, float out_h, double zoom);

// The layout geometry of one track frame: the current layout, and the blend
// from the previous one with smoothstep(layoutBlend). Lists of the track
// shorter than the frame give their defaults.
FrameGeo frame_geo(const orvelle_core::project::Project& project,
                   const orvelle_core::track::RenderTrack& track, std::uint64_t frame, RectF base,
                   bool has_camera, float out_w, float out_h);
FrameGeo frame_geo_at(double strongest, const orvelle_core::project::Project& project,
                      const orvelle_core::track::RenderTrack& track, std::uint64_t frame,
                      RectF base, bool has_camera, float out_w, float out_h);

}  // namespace orvelle_render::layout
