/*
 * Checks build_scene_with, SceneBuilder, output_size and CamOverride::at against values worked out
 * by hand. Each test builds a Project and a RenderTrack, builds one frame at a given output size,
 * and reads fields of the returned Scene. The fields cover layout rectangles, shadow, background,
 * zoom and pointer, ripples, camera bubble, transitions and overlay layers. sample_project and
 * sample_track are rebuilt in every test, so no state passes between tests. Tests that vary one
 * setting start from a default or sample project and change only that field.
 */
#include "orvelle_render/scene.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "picture_writers.hpp"
#include "rect_check.hpp"

namespace {

using namespace orvelle_render::scene;
using orvelle_core::project::ClickEffect;
using orvelle_core::project::Project;
using orvelle_core::project::ZoomRegion;
using orvelle_core::track::ClickMark;
using orvelle_core::track::RenderTrack;
using orvelle_render::testing::expect_rect;
using orvelle_render::wallpapers::parse_color;

// The same tolerance expect_rect uses by default, for single values compared near.
constexpr float tol = 2e-3f;

// Every byte is 200, alpha included, so the background gets a real picture whose 4 x 3 size the
// first test reads back from sc.bg_image.
std::string png_data_url(std::uint32_t w, std::uint32_t h) {
    const orvelle_render::testing::Bytes rgba(std::size_t{w} * h * 4, 200);
    return orvelle_render::testing::data_url("image/png",
                                             orvelle_render::testing::write_png(w, h, rgba));
}

// A 1920 x 1080 recording with a camera, in a laptop frame over a picture
// background, a zoom region of 2, a highlighted "dot" pointer with ripples.
Project sample_project() {
    Project p;
    p.media.camera = "camera.mp4";
    p.media.duration_ms = 1000;
    auto& styles = p.config.styles;
    styles.device = "laptop";
    styles.background.kind = "image";
    // A 4 x 3 PNG, so the decoded picture's size can be checked exactly.
    styles.background.image = png_data_url(4, 3);
    styles.background.blur = 10;
    auto& cursor = p.config.cursor;
    cursor.style = "dot";
    cursor.highlight = true;
    cursor.click_effect = ClickEffect::Ripple;
    cursor.click_effect_color = "#ff0000";
    // The only zoom region, so 2 is the strongest zoom; the camera bubble's shrink at track zoom
    // 1.5 is measured against it.
    ZoomRegion z;
    z.zoom = 2.0;
    p.scene.zooms.push_back(z);
    return p;
}

// Three frames at 60 frames per second, written by hand.
RenderTrack sample_track() {
    RenderTrack t;
    t.frame_rate = 60;
    t.frame_count = 3;
    t.source_ms = {0, 16, 33};
    t.zoom_scale = {1.0, 1.5, 2.0};
    t.center_x = {0.5, 0.4, 0.3};
    t.center_y = {0.5, 0.6, 0.7};
    t.cursor_x = {0.2, 0.25, 0.3};
    t.cursor_y = {0.5, 0.55, 0.6};
    // Kind 12 at frame 0 is there to be capped to 8.
    t.cursor_kind = {12, 1, 0};
    t.cursor_scale = {1.0, 0.9, 1.0};
    // Frame 2's alpha of 0.005 is too faint, so that frame has no pointer.
    t.cursor_alpha = {1.0, 1.0, 0.005};
    t.cursor_angle = {0.0, 0.1, 0.0};
    // Frame 1 is a fade (kind 1) that shows; frame 2's kind 6 never yields a transition.
    t.transition_kind = {0, 1, 6};
    t.transition_progress = {0.0, 0.5, 0.5};
    t.dissolve_source_ms = t.source_ms;
    // 0.002 at frame 1 counts as no dissolve; 0.5 at frame 2 is kept for screen and camera alike.
    t.dissolve_weight = {0.0, 0.002, 0.5};
    t.layout_kind = {0, 0, 0};
    t.prev_layout_kind = {0, 0, 0};
    t.layout_blend = {1, 1, 1};
    t.layout_region = {-1, -1, -1};
    t.prev_layout_region = {-1, -1, -1};
    // Time in ms, then x and y: the first mark is 16.7 ms old at frame 1, the second lies in the
    // future.
    t.click_marks = {ClickMark{0.0, 0.3, 0.4}, ClickMark{100.0, 0.5, 0.5}};
    return t;
}

TEST(BuildScene, SampleProjectMatchesHandComputedValues) {
    const Project p = sample_project();
    const RenderTrack t = sample_track();
    // Frame 1 takes the middle entry of each track array: zoom 1.5, centre (0.4, 0.6), pointer
    // (0.25, 0.55).
    const Scene sc = build_scene_with(p, t, 1, 1920, 1080);

    EXPECT_EQ(sc.out_w, 1920u);
    EXPECT_EQ(sc.src_h, 1080u);
    // Padding 1080 x 0.02 = 21.6; laptop insets 0.032 / 0.04 / 0.085:
    // k = min(1036.8 / 1.125, 1876.8 / (16/9 + 0.064)) = 921.6, the
    // recording 1638.4 x 921.6, x = 140.8, y = 0.04 k + (1080 - 1.125 k) / 2.
    expect_rect(sc.frame, 140.8f, 58.464f, 1638.4f, 921.6f, "frame");
    expect_rect(sc.screen, 140.8f, 58.464f, 1638.4f, 921.6f, "screen");
    expect_rect(sc.screen_now, 140.8f, 58.464f, 1638.4f, 921.6f, "screen now");
    EXPECT_NEAR(sc.radius, 16.0f, tol);  // 16 s beats 0.013 x 921.6

    // The shadow follows the laptop: sides 0.032 h, top 0.04 h, bottom 0.085 h.
    expect_rect(sc.shadow_rect, 140.8f - 29.4912f, 58.464f - 36.864f, 1638.4f + 58.9824f, 1036.8f,
                "shadow");
    // Corner radius 16 plus the side inset 0.032 x 921.6 = 29.4912.
    EXPECT_NEAR(sc.shadow_radius, 16.0f + 29.4912f, tol);
    // A distance of 25 at 45 degrees, scaled by one half, on each axis.
    EXPECT_NEAR(sc.shadow_offset.x, 25.0f * std::cos(0.785398f) * 0.5f, tol);
    EXPECT_NEAR(sc.shadow_offset.y, 25.0f * std::sin(0.785398f) * 0.5f, tol);
    EXPECT_NEAR(sc.shadow_blur, 40.0f, tol);
    EXPECT_NEAR(sc.shadow_strength, 0.3f, 1e-6);

    // Picture background.
    EXPECT_EQ(sc.bg_kind, bg_picture);
    ASSERT_TRUE(sc.bg_image);
    EXPECT_EQ(sc.bg_image->width, 4u);
    EXPECT_EQ(sc.bg_image->height, 3u);
    // The grey stays in bg_from and bg_to even when a picture is drawn.
    EXPECT_EQ(sc.bg_from, (Color{0.07f, 0.07f, 0.07f, 1.0f}));
    EXPECT_EQ(sc.bg_to, sc.bg_from);
    EXPECT_NEAR(sc.bg_blur, 10.0f, tol);
    // 3 pi / 4.
    EXPECT_NEAR(sc.gradient_angle, 2.356194f, 1e-5);
    EXPECT_EQ(sc.wallpaper_motion, 0u);
    EXPECT_EQ(sc.blob_colors[0], parse_color("#ff7e5f"));  // the "sunset" preset
    EXPECT_EQ(sc.blobs[1].x, 0.75f);

    // Zoom 1.5 of the track; 921.6 / 1080 pixels per point at zoom 1.
    EXPECT_EQ(sc.zoom, 1.5f);
    EXPECT_EQ(sc.view_center.x, 0.4f);
    EXPECT_EQ(sc.view_center.y, 0.6f);
    // 921.6 / 1080 = 0.8533 points to pixels at zoom 1, times 1.5 = 1.28.
    EXPECT_NEAR(sc.pt_px, 1.28f, 1e-5);
    ASSERT_TRUE(sc.cursor);
    EXPECT_EQ(sc.cursor->x, 0.25f);
    EXPECT_EQ(sc.cursor->y, 0.55f);
    // A 28-point pointer: 35.84 pixels.
    EXPECT_NEAR(sc.cursor->size, 1.28f * 28.0f, tol);
    EXPECT_EQ(sc.cursor->rotation, 0.1f);
    EXPECT_EQ(sc.cursor->press_scale, 0.9f);
    EXPECT_EQ(sc.cursor->kind, 1u);
    EXPECT_EQ(sc.cursor->style, 3u);
    EXPECT_NEAR(sc.halo_radius, 1.28f * 36.0f, tol);
    EXPECT_NEAR(sc.halo_strength, 0.35f, 1e-6);
    EXPECT_EQ(sc.halo_color, parse_color("#ffd84a"));
    // Twice pt_px.
    EXPECT_NEAR(sc.line_px, 2.56f, 1e-5);
    EXPECT_NEAR(sc.time_s, 1.0f / 60.0f, 1e-7);

    // The click at 0 ms is 16.7 ms old; the one at 100 ms has not happened.
    ASSERT_EQ(sc.ripples.size(), 1u);
    EXPECT_EQ(sc.ripples[0].x, 0.3f);
    // Age 1000 / 60 = 16.67 ms over a 650 ms life: progress 0.0256.
    EXPECT_NEAR(sc.ripples[0].progress, (1000.0f / 60.0f) / 650.0f, 1e-6);
    // Ripple effect draws rings; Circle, in RippleAgesAndCount, does not.
    EXPECT_TRUE(sc.ripples[0].ring);
    EXPECT_EQ(sc.ripple_color, (Color{1, 0, 0, 1}));

    // The camera bubble at zoom 1.5 of a strongest zoom 2: e = 0.5, so
    // 324 x (1 - 0.3 x 0.5) = 275.4, bottom right inside the 51.2 margin.
    EXPECT_EQ(sc.camera_on, 1u);
    // 1920 - 51.2 - 275.4 = 1593.4 and 1080 - 51.2 - 275.4 = 753.4.
    expect_rect(sc.cam_rect, 1593.4f, 753.4f, 275.4f, 275.4f, "camera");
    // A quarter of the 275.4 side.
    EXPECT_NEAR(sc.cam_radius, 68.85f, tol);
    EXPECT_EQ(sc.cam_alpha, 1.0f);
    EXPECT_EQ(sc.cam_mirror, -1.0f);
    EXPECT_EQ(sc.cam_shadow, 1.0f);
    EXPECT_EQ(sc.cam_border, 0.0f);
    EXPECT_EQ(sc.screen_alpha, 1.0f);

    // A fade halfway; a dissolve weight of 0.002 counts as none.
    ASSERT_TRUE(sc.transition);
    EXPECT_EQ(sc.transition->kind, 1u);
    EXPECT_EQ(sc.transition->progress, 0.5f);
    EXPECT_EQ(sc.dissolve, 0.0f);
    EXPECT_EQ(sc.cam_dissolve, 0.0f);

    // The laptop frame is the only overlay picture.
    ASSERT_TRUE(sc.layers.under);
    // The under layer is as wide as the output.
    EXPECT_EQ(sc.layers.under->width(), 1920u);
    EXPECT_FALSE(sc.layers.content);
    EXPECT_FALSE(sc.layers.top);
}

// The bubble's place follows its position in each corner and between: the
// 275.4 box of frame 1 inside the 51.2 margin of a 1920 x 1080 frame.
TEST(BuildScene, CameraBubbleInEveryCorner) {
    Project p = sample_project();
    const RenderTrack t = sample_track();
    struct Case {
        double x;
        double y;
        float left;
        float top;
    };
    for (const Case c :
         {Case{0, 0, 51.2f, 51.2f}, Case{1, 0, 1593.4f, 51.2f}, Case{0, 1, 51.2f, 753.4f},
          Case{1, 1, 1593.4f, 753.4f}, Case{0.5, 0.25, 822.3f, 226.75f}}) {
        // Left runs linearly from 51.2 to 1593.4 and top from 51.2 to 753.4: x 0.5 gives 51.2 +
        // 0.5 x 1542.2 = 822.3, y 0.25 gives 51.2 + 0.25 x 702.2 = 226.75.
        p.config.camera.position = {c.x, c.y};
        const Scene sc = build_scene_with(p, t, 1, 1920, 1080);
        EXPECT_EQ(sc.camera_on, 1u);
        expect_rect(sc.cam_rect, c.left, c.top, 275.4f, 275.4f,
                    ("camera at " + std::to_string(c.x) + ", " + std::to_string(c.y)).c_str());
    }
}

TEST(BuildScene, LaterFramesAndTheCameraOverride) {
    const Project p = sample_project();
    const RenderTrack t = sample_track();

    // Frame 2 (and any frame past it): a dissolve, no transition, the
    // pointer too faint to draw, its kind capped at 8 otherwise.
    for (const std::uint64_t f : {2u, 3u, 1000u}) {
        const Scene sc = build_scene_with(p, t, f, 1920, 1080);
        EXPECT_FALSE(sc.transition) << f;
        EXPECT_EQ(sc.dissolve, 0.5f) << f;
        EXPECT_EQ(sc.cam_dissolve, 0.5f) << f;
        EXPECT_FALSE(sc.cursor) << f;
        EXPECT_NEAR(sc.time_s, 2.0f / 60.0f, 1e-7) << f;
    }

    // Between frames the override replaces zoom, view and pointer; the
    // camera bubble still follows the track's zoom.
    const CamOverride cam{3.0, 0.45, 0.55, 0.7, 0.8};
    const Scene sc = build_scene_with(p, t, 1, 1920, 1080, cam);
    EXPECT_EQ(sc.zoom, 3.0f);
    EXPECT_EQ(sc.view_center.x, 0.45f);
    EXPECT_EQ(sc.view_center.y, 0.55f);
    // 0.8533 x 3 = 2.56.
    EXPECT_NEAR(sc.pt_px, 921.6f / 1080.0f * 3.0f, 1e-5);
    ASSERT_TRUE(sc.cursor);
    EXPECT_EQ(sc.cursor->x, 0.7f);
    EXPECT_EQ(sc.cursor->y, 0.8f);
    // Still 275.4: the bubble uses the track's zoom 1.5, not the override's 3.
    EXPECT_NEAR(sc.cam_rect.w, 275.4f, tol);

    // Frame 0's pointer is fully opaque, so it is drawn.
    ASSERT_TRUE(build_scene_with(p, t, 0, 1920, 1080).cursor);
    EXPECT_EQ(build_scene_with(p, t, 0, 1920, 1080).cursor->kind, 8u);  // 12 capped

    // Index 9 is past the three frames; the values of the last frame come back.
    const auto at = CamOverride::at(t, 9);  // clamped to frame 2
    EXPECT_EQ(at.zoom, 2.0);
    EXPECT_EQ(at.center_x, 0.3);
    EXPECT_EQ(at.center_y, 0.7);
    EXPECT_EQ(at.pointer_x, 0.3);
    EXPECT_EQ(at.pointer_y, 0.6);
}

TEST(BuildScene, EmptyTrackBuildsFrameZeroWithDefaults) {
    Project p;
    const RenderTrack empty;
    // Frame 7 of a track with no entries falls back to defaults rather than reading past empty
    // arrays.
    const Scene sc = build_scene_with(p, empty, 7, 1280, 720);
    EXPECT_EQ(sc.zoom, 1.0f);
    EXPECT_EQ(sc.view_center.x, 0.5f);
    EXPECT_FALSE(sc.cursor);  // no pointer positions to draw
    EXPECT_FALSE(sc.transition);
    EXPECT_TRUE(sc.ripples.empty());
    EXPECT_EQ(sc.time_s, 0.0f);
    // The default project turns the camera bubble off.
    EXPECT_EQ(sc.camera_on, 0u);
    EXPECT_EQ(sc.screen_alpha, 1.0f);
    EXPECT_EQ(sc.bg_kind, bg_wallpaper);
}

// The base is the short side: 4:5 at 1080 is 1080 x 1350, and "auto" follows the recording, 1440 x
// 900 giving 1.6 x 1080 = 1728. An unknown aspect, or an auto with zero width, comes out as 16:9.
// A 16:9 base of 1 gives 2 x 2.
TEST(OutputSize, AspectsAndBase) {
    const struct {
        const char* aspect;
        std::uint32_t media_w, media_h, base, w, h;
    } cases[] = {
        {"4:5", 1920, 1080, 1080, 1080, 1350},    {"16:9", 1920, 1080, 1080, 1920, 1080},
        {"auto", 1440, 900, 1080, 1728, 1080},    {"9:16", 1920, 1080, 1080, 1080, 1920},
        {"nonsense", 1920, 1080, 720, 1280, 720}, {"16:9", 1920, 1080, 1, 2, 2},
        {"auto", 0, 900, 1080, 1920, 1080},  // no recording shape: as 16:9
    };
    for (const auto& c : cases) {
        Project p;
        p.config.output.aspect_ratio = c.aspect;
        p.media.width = c.media_w;
        p.media.height = c.media_h;
        const auto size = output_size(p, c.base);
        EXPECT_EQ(size.width, c.w) << c.aspect << " " << c.base;
        EXPECT_EQ(size.height, c.h) << c.aspect << " " << c.base;
    }
}

// Ripples at output time 1000 ms (frame 1000 of a 1000 fps track).
TEST(BuildScene, RippleAgesAndCount) {
    // Circle clicks give ripples without rings.
    Project p;
    p.config.cursor.click_effect = ClickEffect::Circle;
    RenderTrack t;
    t.frame_rate = 1000;
    t.frame_count = 2000;
    // A click lives 650 ms, both ends included. At most four ripples are kept, the first four
    // alive in list order. In the last case, 2000 lies in the future and 349 and 300 are too old;
    // 700, 1000, 800 and 600 are kept, with ages 300, 0, 200 and 400, and 999 and 990 are left
    // out.
    const struct {
        std::vector<double> times;
        std::vector<float> progress;  // of the ripples shown, in list order
    } cases[] = {
        {{350}, {1.0f}},   // exactly 650 ms old: still shown
        {{349}, {}},       // 651 ms: gone
        {{1001}, {}},      // in the future
        {{1000}, {0.0f}},  // just now
        {{900, 990, 900, 950, 900}, {100 / 650.0f, 10 / 650.0f, 100 / 650.0f, 50 / 650.0f}},
        // Out of time order: the first four alive in list order; the marks
        // at 999 and 990 are alive too but come fifth and sixth.
        {{2000, 349, 700, 1000, 300, 800, 600, 999, 990},
         {300 / 650.0f, 0.0f, 200 / 650.0f, 400 / 650.0f}},
    };
    for (const auto& c : cases) {
        t.click_marks.clear();
        // x is the mark's index in the list; y is unused.
        for (std::size_t i = 0; i < c.times.size(); ++i)
            t.click_marks.push_back({c.times[i], static_cast<double>(i), 0.0});
        // One frame walks the list; a builder searches its time index. Both
        // keep the list order.
        const SceneBuilder builder(p, t);
        for (const Scene& sc :
             {build_scene_with(p, t, 1000, 64, 64), builder.build_without_layers(1000, 64, 64)}) {
            ASSERT_EQ(sc.ripples.size(), c.progress.size()) << c.times[0];
            for (std::size_t i = 0; i < c.progress.size(); ++i) {
                EXPECT_NEAR(sc.ripples[i].progress, c.progress[i], 1e-6) << c.times[0];
                EXPECT_FALSE(sc.ripples[i].ring);
            }
        }
    }
    // With no click effect, even live marks give no ripples.
    p.config.cursor.click_effect = ClickEffect::None;
    EXPECT_TRUE(build_scene_with(p, t, 1000, 64, 64).ripples.empty());
}

// Only the kind "wallpaper" reads the motion: drift gives 1, dust 4, an unknown name 0, and drift
// alone sets sc.drift. The requested blur of 10 shows as 5 for gradients and wallpapers and 0 for
// a flat colour; the picture background in the first test keeps 10.
TEST(BuildScene, BackgroundKinds) {
    const struct {
        const char* kind;
        const char* motion;
        std::uint8_t bg_kind;
        std::uint32_t wallpaper_motion;
        float blur;
    } cases[] = {
        {"color", "drift", bg_solid, 0, 0.0f},  // no blur for a flat colour
        {"gradient", "drift", bg_gradient, 0, 5.0f},  {"wallpaper", "drift", bg_wallpaper, 1, 5.0f},
        {"wallpaper", "dust", bg_wallpaper, 4, 5.0f}, {"wallpaper", "spin", bg_wallpaper, 0, 5.0f},
        {"mystery", "bokeh", bg_wallpaper, 0, 5.0f},  // motion only for "wallpaper"
    };
    RenderTrack t;
    for (const auto& c : cases) {
        Project p;
        auto& bg = p.config.styles.background;
        bg.kind = c.kind;
        bg.motion = c.motion;
        bg.blur = 10;
        bg.color = "#102030";
        const Scene sc = build_scene_with(p, t, 0, 960, 540);
        EXPECT_EQ(sc.bg_kind, c.bg_kind) << c.kind;
        EXPECT_EQ(sc.wallpaper_motion, c.wallpaper_motion) << c.kind << c.motion;
        EXPECT_EQ(sc.drift, c.wallpaper_motion == 1) << c.kind << c.motion;
        EXPECT_NEAR(sc.bg_blur, c.blur, 1e-6) << c.kind;
    }
    Project p;
    p.config.styles.background.kind = "color";
    p.config.styles.background.color = "#102030";
    // A flat colour comes straight from background.color.
    EXPECT_EQ(build_scene_with(p, t, 0, 64, 64).bg_from, parse_color("#102030"));
    p.config.styles.background.kind = "gradient";
    const Scene g = build_scene_with(p, t, 0, 64, 64);
    // With no colours given, a gradient uses its own pair.
    EXPECT_EQ(g.bg_from, parse_color("#4776e6"));
    EXPECT_EQ(g.bg_to, parse_color("#8e54e9"));
    p.config.styles.background.kind = "wallpaper";
    p.config.styles.background.wallpaper = "ocean";
    EXPECT_EQ(build_scene_with(p, t, 0, 64, 64).bg_to, parse_color("#0a4a8a"));
}

// A picture background with no image, one that does not decode to a picture, or an empty string
// falls back to a flat 0.07 grey with no picture.
TEST(BuildScene, PictureBackgroundWithoutAPictureIsDarkGrey) {
    const std::optional<orvelle_core::project::SharedText> images[] = {
        std::nullopt, orvelle_core::project::SharedText("data:image/png;base64,AAAA"),
        orvelle_core::project::SharedText("")};
    RenderTrack t;
    for (const auto& image : images) {
        Project p;
        p.config.styles.background.kind = "image";
        p.config.styles.background.image = image;
        const Scene sc = build_scene_with(p, t, 0, 64, 64);
        EXPECT_FALSE(sc.bg_image);
        EXPECT_EQ(sc.bg_kind, bg_solid);
        EXPECT_EQ(sc.bg_from, (Color{0.07f, 0.07f, 0.07f, 1.0f}));
        EXPECT_EQ(sc.bg_to, sc.bg_from);
    }
}

// Kinds 0 and 6 never show. For the others, the eased progress decides: eased 0.002646 shows while
// 0.001184 does not, so the cutoff lies between them. Progress beyond 1 counts as 1, so 5 at -7
// shows while 5 at 0 does not. The scene keeps the raw progress unchanged.
TEST(BuildScene, TransitionsThatShow) {
    const struct {
        std::uint8_t kind;
        double progress;
        bool shown;
    } cases[] = {
        {1, 0.5, true},    {6, 0.5, false}, {0, 0.5, false},
        {2, -1.0, true},   {3, 0.03, true},  // eased 0.002646
        {4, -0.02, false},                   // eased 0.001184
        {5, 0.0, false},   {5, -7.0, true},  // beyond 1 counts as 1
    };
    Project p;
    for (const auto& c : cases) {
        RenderTrack t;
        t.frame_count = 1;
        t.transition_kind = {c.kind};
        t.transition_progress = {c.progress};
        const Scene sc = build_scene_with(p, t, 0, 64, 64);
        EXPECT_EQ(sc.transition.has_value(), c.shown) << int(c.kind) << " " << c.progress;
        if (sc.transition) {
            EXPECT_EQ(sc.transition->kind, c.kind);
            EXPECT_EQ(sc.transition->progress, static_cast<float>(c.progress));
        }
    }
}

TEST(BuildScene, NoDeviceShadowIsTheScreen) {
    Project p;
    p.config.styles.corner_radius = 20;
    // No device set, so there is no frame picture and the shadow falls on the screen itself.
    const Scene sc = build_scene_with(p, RenderTrack{}, 0, 1280, 720);
    EXPECT_EQ(sc.shadow_rect.x, sc.screen_now.x);
    EXPECT_EQ(sc.shadow_rect.y, sc.screen_now.y);
    EXPECT_EQ(sc.shadow_rect.w, sc.screen_now.w);
    EXPECT_EQ(sc.shadow_rect.h, sc.screen_now.h);
    EXPECT_EQ(sc.shadow_radius, sc.radius);
    // The 20-point radius scaled by the 720-pixel height over 1080.
    EXPECT_NEAR(sc.radius, 20.0f * 720 / 1080, 1e-5);
    EXPECT_FALSE(sc.layers.under);
}

TEST(BuildScene, PaddingOfHalfTheSideLeavesNoRecording) {
    // Padding of half the short side or more: the frame shrinks to a point at the output's centre,
    // 960, 540, and never to a negative size.
    for (const double padding : {0.5, 0.7, 40.0}) {
        Project p;
        p.config.styles.padding_ratio = padding;
        p.config.styles.device = "phone";
        const Scene sc = build_scene_with(p, RenderTrack{}, 0, 1920, 1080);
        EXPECT_EQ(sc.frame.w, 0.0f) << padding;
        EXPECT_EQ(sc.frame.h, 0.0f) << padding;
        EXPECT_EQ(sc.frame.x, 960.0f) << padding;
        EXPECT_EQ(sc.frame.y, 540.0f) << padding;
        EXPECT_GE(sc.radius, 0.0f);
        EXPECT_EQ(sc.shadow_rect.w, 0.0f);
    }
}

}  // namespace
