/*
 * Tests for the layout geometry. `bubble_box` sizes the camera bubble from the zoom and a layout
 * factor. `cam_settings` picks a region's camera settings or the project's. `layout_geom` places
 * the screen and camera rectangles for a layout code. `frame_geo` blends one frame of a
 * `RenderTrack` from its previous layout to its current one. Every call uses the 1920 x 1080
 * output and the fixed base frame, and each expected rectangle is a number derived in the comments
 * beside it.
 */
#include "orvelle_render/layout.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "rect_check.hpp"

namespace {

using namespace orvelle_render::layout;
using namespace orvelle_core::project;
using orvelle_core::track::RenderTrack;
using orvelle_render::testing::expect_rect;

// The bubble sizes below follow from the shorter side, 1080: 0.3 x 1080 = 324.
constexpr float W = 1920.0f, H = 1080.0f;
// A base frame rectangle inside the 1920 x 1080 output.
constexpr RectF frame{100.0f, 50.0f, 1600.0f, 900.0f};

// Used to check that a side layout with no usable shape still gives a rectangle with no NaN or
// infinity in it.
bool finite(const RectF& r) {
    return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.w) && std::isfinite(r.h);
}

TEST(BubbleBox, RestingLargeAndZoomedSizes) {
    // The default camera: square, 0.3 of the shorter side, bottom right,
    // margin 8 s + 1080 x 0.5 x 0.08 = 51.2, corners 0.25 of the side.
    CameraConfig cam;
    // The enabled zoom regions set the zoom at which the bubble reaches its zoomed size, 0.7 of
    // the resting one.
    std::vector<ZoomRegion> zooms(2);
    zooms[0].zoom = 2.0;
    zooms[1].zoom = 3.0;
    zooms[1].is_disabled = true;  // the strongest zoom is 2
    // The "large" factor 1.7 scales the resting size: 1.7 x 324 = 550.8.
    const struct {
        double zoom;
        float factor;
        float size;
    } cases[] = {
        {1.0, 1.0f, 324.0f},         {0.5, 1.0f, 324.0f},  // below 1 counts as 1
        {1.5, 1.0f, 324.0f * 0.85f},                       // halfway: e = 0.5, 1 + (0.7 - 1) x 0.5
        {2.0, 1.0f, 324.0f * 0.7f},                        // at the strongest zoom
        {9.0, 1.0f, 324.0f * 0.7f},                        // and beyond it
        {1.0, 1.7f, 550.8f},                               // the "large" layout
    };
    for (const auto& c : cases) {
        const auto box = bubble_box(zooms, cam, W, H, c.zoom, c.factor);
        const std::string what = "zoom " + std::to_string(c.zoom);
        EXPECT_NEAR(box.w, c.size, 1e-3) << what;
        EXPECT_NEAR(box.h, c.size, 1e-3) << what;
        // The box sits one margin in from the right edge. For size 324: 51.2 + (1920 - 324 -
        // 102.4) = 1544.8, and the same way y = 704.8.
        EXPECT_NEAR(box.x, 51.2f + (W - c.size - 102.4f), 1e-3) << what;
        EXPECT_NEAR(box.y, 51.2f + (H - c.size - 102.4f), 1e-3) << what;
        EXPECT_NEAR(box.radius, c.size * 0.25f, 1e-3) << what;
    }
}

TEST(BubbleBox, WithoutZoomRegionsAnyZoomReachesTheZoomedSize) {
    CameraConfig cam;
    EXPECT_NEAR(bubble_box({}, cam, W, H, 1.0, 1.0f).w, 324.0f, 1e-3);
    // With no regions, a zoom only just above 1 already gives the full zoomed size, 0.7 x 324 =
    // 226.8.
    EXPECT_NEAR(bubble_box({}, cam, W, H, 1.001, 1.0f).w, 324.0f * 0.7f, 1e-3);
}

TEST(BubbleBox, ShapeFlushCornerAndCap) {
    CameraConfig cam;
    cam.edge_flush = true;
    cam.aspect_ratio = 16.0 / 9.0;
    auto box = bubble_box({}, cam, W, H, 1.0, 1.0f);
    EXPECT_FLOAT_EQ(box.x + box.w, W);  // the corner sits on the output's corner
    EXPECT_FLOAT_EQ(box.y + box.h, H);
    // For 16:9 the height is the size and the width grows: 324 x 16 / 9 = 576.
    EXPECT_NEAR(box.h, 324.0f, 1e-3);
    EXPECT_NEAR(box.w, 576.0f, 1e-3);

    cam.aspect_ratio = 0.5;  // taller than wide: the width is the size
    box = bubble_box({}, cam, W, H, 1.0, 1.0f);
    EXPECT_NEAR(box.w, 324.0f, 1e-3);
    // Aspect 0.5 keeps the width at 324 and doubles the height to 648.
    EXPECT_NEAR(box.h, 648.0f, 1e-3);

    cam.aspect_ratio = -3.0;  // 0 or less is square
    box = bubble_box({}, cam, W, H, 1.0, 1.0f);
    EXPECT_EQ(box.w, box.h);

    // However large the settings ask, the shorter side stays at 0.8 x 1080.
    cam.aspect_ratio = 1.0;
    cam.size_ratio = 5.0;
    cam.zoomed_scale = 4.0;
    std::vector<ZoomRegion> zooms(1);
    // Zoom 2 with one region also applies `zoomed_scale` 4, and the cap of 864 must still hold.
    for (const double zoom : {1.0, 2.0}) {
        box = bubble_box(zooms, cam, W, H, zoom, 1.7f);
        EXPECT_FLOAT_EQ(std::min(box.w, box.h), 864.0f) << zoom;
    }
}

TEST(CamSettings, RegionSettingsOnlyWhenIndexedAndPresent) {
    Project p;
    p.config.camera.size_ratio = 0.2;
    CameraConfig own;
    own.size_ratio = 0.5;
    p.scene.camera_layouts.push_back(CameraLayoutRegion{"a", 0, 1, "large", own});
    p.scene.camera_layouts.push_back(CameraLayoutRegion{"b", 0, 1, "large", std::nullopt});
    // Only region 0 has its own settings. Region 1 has none, and 2, the negatives and 1 << 30 lie
    // outside the list, so all of them fall back to the project's 0.2.
    const struct {
        std::int32_t region;
        double size_ratio;
    } cases[] = {{0, 0.5}, {1, 0.2}, {2, 0.2}, {-1, 0.2}, {-7, 0.2}, {1 << 30, 0.2}};
    for (const auto& c : cases)
        EXPECT_EQ(cam_settings(p, c.region).size_ratio, c.size_ratio) << c.region;
}

// The media size gives the recording's shape, which the side layouts fit into their screen column.
Project with_camera_media(std::uint32_t w, std::uint32_t h) {
    Project p;
    p.media.camera = "camera.mp4";
    p.media.width = w;
    p.media.height = h;
    p.config.styles.device = "phone";
    return p;
}

TEST(LayoutGeom, EveryLayout) {
    const Project p = with_camera_media(1920, 1080);
    CameraConfig cam;
    cam.border_color = "";  // drawn white
    cam.border = true;
    // The default bubble from the `BubbleBox` tests: x 1544.8, y 704.8 and side 324.
    const RectF bubble_rect{1544.8f, 704.8f, 324.0f, 324.0f};
    // Codes 3 and up round the camera as the screen: max(16 s, 0.075 x 900).
    const float framed_radius = 67.5f;
    // The side layouts leave a 40 gap between the columns. 1600 - 1024 - 40 = 536 for the camera,
    // at x 100 + 1024 + 40 = 1164; side_left mirrors this with the screen at 100 + 536 + 40 = 676.
    // The screen's y is 50 + (900 - 576) / 2 = 212. Code 9 is expected to give side_right's
    // geometry.
    const struct {
        std::uint8_t code;
        RectF screen, cam;
        float screen_alpha, cam_alpha, cam_radius;
    } cases[] = {
        {bubble, frame, bubble_rect, 1, 1, 81},
        {hidden, frame, bubble_rect, 1, 0, 81},
        {large, frame, {1318.0f, 478.0f, 550.8f, 550.8f}, 1, 1, 137.7f},
        {camera_only, frame, frame, 0, 1, framed_radius},
        // 0.64 x 1600 = 1024 wide columns of a 16:9 recording: 1024 x 576,
        // centred in the 900 high frame; the camera column is 536 wide.
        {side_right, {100, 212, 1024, 576}, {1164, 50, 536, 900}, 1, 1, framed_radius},
        {side_left, {676, 212, 1024, 576}, {100, 50, 536, 900}, 1, 1, framed_radius},
        {9, {100, 212, 1024, 576}, {1164, 50, 536, 900}, 1, 1, framed_radius},
    };
    for (const auto& c : cases) {
        const auto g = layout_geom(c.code, cam, p, frame, true, W, H, 1.0);
        const std::string what = "code " + std::to_string(c.code);
        expect_rect(g.screen, c.screen.x, c.screen.y, c.screen.w, c.screen.h, what);
        expect_rect(g.cam, c.cam.x, c.cam.y, c.cam.w, c.cam.h, what);
        EXPECT_EQ(g.screen_alpha, c.screen_alpha) << what;
        EXPECT_EQ(g.cam_alpha, c.cam_alpha) << what;
        // For the bubble the radius is 0.25 of the side: 81 for 324 and 137.7 for 550.8.
        EXPECT_NEAR(g.cam_radius, c.cam_radius, 1e-3) << what;
        EXPECT_EQ(g.border_color, (Color{1, 1, 1, 1})) << what;
        // The default camera settings give a mirror of -1, while `mirror = false` gives 1, as in
        // the `FrameGeo` tests.
        EXPECT_EQ(g.mirror, -1.0f) << what;
        EXPECT_EQ(g.shadow, 1.0f) << what;
        EXPECT_EQ(g.border, 1.0f) << what;
    }
}

TEST(LayoutGeom, HideAndNoCamera) {
    Project p = with_camera_media(1920, 1080);
    CameraConfig cam;
    cam.hide = true;
    // `hide` removes the camera from the bubble and large layouts, but camera_only still shows it.
    EXPECT_EQ(layout_geom(bubble, cam, p, frame, true, W, H, 1).cam_alpha, 0.0f);
    EXPECT_EQ(layout_geom(large, cam, p, frame, true, W, H, 1).cam_alpha, 0.0f);
    EXPECT_EQ(layout_geom(camera_only, cam, p, frame, true, W, H, 1).cam_alpha, 1.0f);

    // Without a camera recording every layout keeps the screen in the frame.
    cam.hide = false;
    for (const std::uint8_t code : {bubble, large, camera_only, side_left}) {
        const auto g = layout_geom(code, cam, p, frame, false, W, H, 1);
        expect_rect(g.screen, frame.x, frame.y, frame.w, frame.h, std::to_string(code));
        EXPECT_EQ(g.screen_alpha, 1.0f);
        EXPECT_EQ(g.cam_alpha, 0.0f);
        // Even when nothing is drawn, the camera rectangle keeps the resting bubble's size.
        EXPECT_NEAR(g.cam.w, 324.0f, 1e-3);
    }
}

TEST(LayoutGeom, SideLayoutsFitTheRecordingInItsColumn) {
    CameraConfig cam;
    const struct {
        std::uint32_t w, h;
        double crop_w, crop_h;
        RectF right;
    } cases[] = {
        // Very wide: the column's width, centred vertically.
        {4000, 500, 1.0, 1.0, {100, 436, 1024, 128}},
        // Very tall: the frame's height, centred in the column.
        {500, 4000, 1.0, 1.0, {100 + (1024 - 112.5f) / 2, 50, 112.5f, 900}},
        // The crop's shape counts, not the whole recording's.
        {1920, 1080, 0.25, 1.0, {100 + (1024 - 400) / 2, 50, 400, 900}},
    };
    for (const auto& c : cases) {
        Project p = with_camera_media(c.w, c.h);
        p.config.crop = {0, 0, c.crop_w, c.crop_h};
        const auto g = layout_geom(side_right, cam, p, frame, true, W, H, 1);
        expect_rect(g.screen, c.right.x, c.right.y, c.right.w, c.right.h,
                    std::to_string(c.w) + "x" + std::to_string(c.h));
    }
}

TEST(LayoutGeom, SideLayoutWithoutAUsableShapeShowsNoScreen) {
    CameraConfig cam;
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        std::uint32_t w;
        double crop_w;
    } cases[] = {{0, 1.0}, {1920, 0.0}, {1920, -0.5}, {1920, inf}};
    for (const auto& c : cases) {
        Project p = with_camera_media(c.w, 1080);
        p.config.crop.width = c.crop_w;
        for (const std::uint8_t code : {side_right, side_left}) {
            const auto g = layout_geom(code, cam, p, frame, true, W, H, 1);
            const std::string what = std::to_string(c.w) + " " + std::to_string(c.crop_w);
            EXPECT_EQ(g.screen_alpha, 0.0f) << what;
            EXPECT_EQ(g.screen.w, 0.0f) << what;
            EXPECT_EQ(g.screen.h, 0.0f) << what;
            EXPECT_TRUE(finite(g.screen)) << what;
            EXPECT_EQ(g.cam_alpha, 1.0f) << what;
        }
    }
}

// Builds a one-frame track: each per-frame list holds the value for frame 0 only.
RenderTrack one_frame(std::uint8_t prev, std::uint8_t code, double blend, std::int32_t prev_region,
                      std::int32_t region) {
    RenderTrack t;
    t.frame_count = 1;
    t.zoom_scale = {1.0};
    t.layout_kind = {code};
    t.prev_layout_kind = {prev};
    t.layout_blend = {blend};
    t.layout_region = {region};
    t.prev_layout_region = {prev_region};
    return t;
}

TEST(FrameGeo, BlendsFromThePreviousLayout) {
    Project p = with_camera_media(1920, 1080);
    CameraConfig plain;  // region 0: not mirrored, red border
    plain.mirror = false;
    plain.border_color = "#ff0000";
    p.scene.camera_layouts.push_back(CameraLayoutRegion{"r", 0, 1, "side-right", plain});

    // blend 0.5: smoothstep 0.5, halfway between bubble and side-right.
    const auto half = frame_geo(p, one_frame(bubble, side_right, 0.5, -1, 0), 0, frame, true, W, H);
    // The current side_right geometry is the one from the `EveryLayout` test.
    expect_rect(half.current.screen, 100, 212, 1024, 576, "current");
    // Halfway between the frame and the side screen: (1600 + 1024) / 2 = 1312 wide, (900 + 576) /
    // 2 = 738 high, and y = (50 + 212) / 2 = 131.
    expect_rect(half.blended.screen, 100, 131, 1312, 738, "blended screen");
    expect_rect(half.blended.cam, (1544.8f + 1164) / 2, (704.8f + 50) / 2, (324.0f + 536) / 2,
                (324.0f + 900) / 2, "blended camera");
    EXPECT_EQ(half.blended.mirror, 0.0f);  // the flip passes through 0
    // The border colour is not interpolated. At an eased 0.5 it is already region 0's red, while
    // at 0.15625 below it is still the previous white.
    EXPECT_EQ(half.blended.border_color, (Color{1, 0, 0, 1}));
    EXPECT_NEAR(half.blended.cam_radius, (81.0f + 67.5f) / 2, 1e-3);

    // Before halfway the border colour is still the previous one; blend 0.25
    // eases to 0.15625.
    const auto early =
        frame_geo(p, one_frame(bubble, side_right, 0.25, -1, 0), 0, frame, true, W, H);
    EXPECT_EQ(early.blended.border_color, (Color{1, 1, 1, 1}));
    // The mirror is interpolated, from -1 toward region 0's +1 by the eased amount.
    EXPECT_NEAR(early.blended.mirror, -1.0f + 2.0f * 0.15625f, 1e-6);

    // Same layout and region, or a finished blend: the current geometry.
    for (const auto& t :
         {one_frame(side_right, side_right, 0.1, 0, 0), one_frame(bubble, side_right, 1.0, -1, 0),
          one_frame(bubble, side_right, 7.0, -1, 0)}) {
        const auto g = frame_geo(p, t, 0, frame, true, W, H);
        expect_rect(g.blended.screen, 100, 212, 1024, 576, "settled");
        EXPECT_EQ(g.blended.mirror, 1.0f);
    }
}

TEST(FrameGeo, ShortListsGiveTheDefaults) {
    const Project p = with_camera_media(1920, 1080);
    // An empty track and a frame past its end: every list is too short, so `frame_geo` falls back
    // to the bubble layout, the project settings and zoom 1.
    RenderTrack empty;
    // Frame 5 of an empty track: the bubble layout, project settings, zoom 1.
    const auto g = frame_geo(p, empty, 5, frame, true, W, H);
    expect_rect(g.blended.screen, frame.x, frame.y, frame.w, frame.h, "screen");
    expect_rect(g.blended.cam, 1544.8f, 704.8f, 324, 324, "camera");
    EXPECT_EQ(g.blended.cam_alpha, 1.0f);
}

}  // namespace
