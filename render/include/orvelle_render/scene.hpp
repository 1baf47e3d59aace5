#pragma once
// One output frame as the compositor draws it: a flat record of sizes,
// rectangles, colours and switches, with the three CPU-drawn overlay layers.
// A scene is a pure function of the project, its render track, the frame
// index, the output size and, between frames, the camera values of an
// instant; it holds nothing that needs the source pictures.
//
// Output pixels have their origin at the top-left, y down; "normalised"
// positions are fractions of the whole screen recording (not of the crop);
// s = out_h / 1080 scales the lengths the project stores for 1080 lines.
//
// Threads: no state of its own; scenes may be built on several threads at
// once (the background picture cache and the overlay's caches lock inside).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "orvelle_core/project/motion.hpp"
#include "orvelle_core/project/project.hpp"
#include "orvelle_core/track/render_track.hpp"
#include "orvelle_render/annotations.hpp"
#include "orvelle_render/images.hpp"
#include "orvelle_render/overlay.hpp"
#include "orvelle_render/wallpapers.hpp"

namespace orvelle_render::scene {

using overlay::RectF;
using wallpapers::Color;

struct Vec2 {
    float x = 0.0f;
    float y = 0.0f;
};

// A click effect alive in this frame.
struct Ripple {
    float x = 0.0f;  // normalised
    float y = 0.0f;
    float progress = 0.0f;  // 0 at the press, 1 after 650 ms
    bool ring = false;      // two growing rings ("ripple"); else a shrinking disc ("circle")
};

// The pointer as drawn.
struct Cursor {
    float x = 0.0f;  // normalised
    float y = 0.0f;
    float size = 0.0f;      // height of the pointer glyph, pixels
    float rotation = 0.0f;  // radians
    float alpha = 1.0f;
    float press_scale = 1.0f;  // 1 at rest
    std::uint32_t kind = 0;    // CursorKind code 0..8
    std::uint32_t style = 0;   // 0 default, 1 "light", 2 "accent", 3 "dot"
};

// The cut transition drawn over the finished frame.
struct Transition {
    std::uint32_t kind = 0;  // 1 fade, 2 flash, 3 blur, 4 slide, 5 zoom
    float progress = 0.0f;   // signed, -1..1 around the cut
};

// A box of output pixels: columns x0 .. x1 - 1, rows y0 .. y1 - 1, counted
// from the top-left.
struct OutputBox {
    std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
    bool operator==(const OutputBox&) const = default;
};

// The smallest box that holds both (an empty one adds nothing).
OutputBox unite(const OutputBox& a, const OutputBox& b);

// A wallpaper blob: centre as fractions of the output size, radius as a
// fraction of the longer output side.
struct BlobGeo {
    float x = 0.0f, y = 0.0f, r = 0.0f;
};

// bg_kind values.
inline constexpr std::uint8_t bg_solid = 0;
inline constexpr std::uint8_t bg_gradient = 1;
inline constexpr std::uint8_t bg_wallpaper = 2;
inline constexpr std::uint8_t bg_picture = 3;

struct Scene {
    overlay::Layers layers;       // the overlay builder's pictures, effects and hit boxes
    std::vector<Ripple> ripples;  // at most 4
    std::uint32_t out_w = 0;      // output size
    std::uint32_t out_h = 0;
    std::uint32_t src_w = 0;  // pixel size of the screen recording
    std::uint32_t src_h = 0;
    RectF frame;        // the recording's rectangle before camera layouts move it
    RectF screen;       // where the recording is drawn (layout blend applied)
    RectF screen_now;   // the current layout's screen rectangle, not blended
    RectF shadow_rect;  // screen_now grown by the device frame's insets
    std::shared_ptr<const overlay::DecodedImage> bg_image;  // picture background, straight RGBA
    Vec2 shadow_offset;                                     // pixels
    RectF crop;                                             // the project's crop, normalised
    Color bg_from, bg_to;                // solid, gradient ends or wallpaper gradient ends
    std::array<Color, 3> blob_colors{};  // the first doubles as the dust colour
    Color halo_color;
    Color ripple_color;
    std::uint32_t camera_on = 0;  // 1 when the camera picture is drawn
    RectF cam_rect;               // blended
    Color cam_border_color;
    float cam_alpha = 0.0f;
    float cam_radius = 0.0f;
    float cam_shadow = 0.0f;    // 0..1
    float cam_border = 0.0f;    // 0..1
    float cam_mirror = 1.0f;    // 1 plain, -1 mirrored, between while blending
    float cam_dissolve = 0.0f;  // weight of the other camera picture at a dissolve cut
    std::optional<Transition> transition;
    std::optional<Cursor> cursor;  // absent when no pointer is drawn
    float screen_alpha = 1.0f;     // 0 in the camera-only layout
    float shadow_radius = 0.0f;
    float dissolve = 0.0f;               // weight of the other clip's picture at a dissolve cut
    std::uint32_t wallpaper_motion = 0;  // 0 none, 1 drift, 2 bokeh, 3 waves, 4 dust
    float bg_blur = 0.0f;                // pixels
    float radius = 0.0f;                 // screen corner radius, pixels
    float shadow_blur = 0.0f;
    float shadow_strength = 0.0f;
    Vec2 view_center{0.5f, 0.5f};  // normalised
    float zoom = 1.0f;             // 1 shows the whole crop
    float gradient_angle = 0.0f;   // radians
    std::array<BlobGeo, 3> blobs{};
    float time_s = 0.0f;       // output time of the frame
    float halo_radius = 0.0f;  // pixels, 0 = off
    float halo_strength = 0.0f;
    float pt_px = 0.0f;    // output pixels per screen point at this zoom
    float line_px = 0.0f;  // ring line width of click ripples
    bool drift = false;    // wallpaper blobs drift
    std::uint8_t bg_kind = bg_wallpaper;
};

// The camera and pointer values of one instant, which replace the track's
// values of a frame when a scene is built between frames.
struct CamOverride {
    double zoom = 1.0;
    double center_x = 0.5;  // normalised
    double center_y = 0.5;
    double pointer_x = 0.0;
    double pointer_y = 0.0;

    bool operator==(const CamOverride&) const = default;

    // zoomScale, centerX, centerY, cursorX and cursorY of a frame (clamped to
    // the last frame, as scenes are).
    static CamOverride at(const orvelle_core::track::RenderTrack& track, std::uint64_t frame);
};

// The output size for a base length (the output's short side, pixels) and
// the project's aspect setting.
orvelle_core::project::FrameSize output_size(const orvelle_core::project::Project& project,
                                             std::uint32_t base);

// What every scene of one project and its track shares, worked out once:
// the strongest zoom, the colours, the wallpaper, the device frame, the
// background picture and the click marks ordered by time. Holds references
// to both, which must outlive it unchanged. Building frame after frame
// through one builder costs what the frame itself needs.
class SceneBuilder {
  public:
    SceneBuilder(const orvelle_core::project::Project& project,
                 const orvelle_core::track::RenderTrack& track);

    // The scene of `frame` (clamped to the last frame, 0 for an empty track).
    Scene build(std::uint64_t frame, std::uint32_t out_w, std::uint32_t out_h,
                const std::optional<CamOverride>& cam = std::nullopt) const;
    // The same without the overlay: `layers` stays empty.
    Scene build_without_layers(std::uint64_t frame, std::uint32_t out_w, std::uint32_t out_h,
                               const std::optional<CamOverride>& cam = std::nullopt) const;

  private:
    struct OneFrame {};
    SceneBuilder(const orvelle_core::project::Project& project,
                 const orvelle_core::track::RenderTrack& track, OneFrame);
    friend Scene build_scene_with(const orvelle_core::project::Project&,
                                  const orvelle_core::track::RenderTrack&, std::uint64_t,
                                  std::uint32_t, std::uint32_t, const std::optional<CamOverride>&);

    Scene geometry(std::uint64_t frame, std::uint32_t out_w, std::uint32_t out_h,
                   const std::optional<CamOverride>& cam, overlay::OverlayGeo* geo) const;
    void add_ripples(Scene& scene, double now_ms) const;

    const orvelle_core::project::Project& project_;
    const orvelle_core::track::RenderTrack& track_;
    double strongest_zoom_ = 1.0001;
    double shape_ = 0.0;  // width / height of the cropped recording
    double inset_side_ = 0.0, inset_top_ = 0.0, inset_bottom_ = 0.0;
    float radius_fraction_ = 0.0f;
    bool has_camera_ = false;
    std::uint8_t bg_kind_ = bg_wallpaper;
    Color bg_from_, bg_to_;
    std::array<Color, 3> blob_colors_{};
    std::array<BlobGeo, 3> blobs_{};
    std::uint32_t motion_ = 0;
    std::shared_ptr<const overlay::DecodedImage> bg_image_;
    Color halo_color_, ripple_color_;
    std::uint32_t cursor_style_ = 0;
    // Indices of the click marks ordered by time (then by list order); empty
    // when the builder serves one frame, which scans the list instead.
    std::vector<std::uint32_t> clicks_by_time_;
};

// The scene of one frame: the project and track are read only; the frame
// index is clamped to the last frame (0 when the track has none).
Scene build_scene_with(const orvelle_core::project::Project& project,
                       const orvelle_core::track::RenderTrack& track, std::uint64_t frame,
                       std::uint32_t out_w, std::uint32_t out_h,
                       const std::optional<CamOverride>& cam = std::nullopt);

}  // namespace orvelle_render::scene
