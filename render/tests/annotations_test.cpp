/*
 * Checks the annotation overlay drawn by annotations(): when an item shows and how its fade or pop
 * ramps, the hit boxes and blur or pixelate effects it reports, the clipping of content-anchored
 * ink to the rounded screen, text wrapping and shadows, and a golden picture of each kind. full_hd
 * builds a 1920 x 1080 geometry, item makes an annotation shown from 1000 to 2000 ms, and draw
 * collects the picture with its bounds and effects. Tests that draw text first assert that
 * make_ctx found a font.
 */
#include "orvelle_render/annotations.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "golden_check.hpp"
#include "orvelle_render/overlay_draw.hpp"

namespace {

using orvelle_core::project::Annotation;
using namespace orvelle_render::overlay;
using orvelle_render::skia::Pixmap;

// A 1920 x 1080 output (scale 1) whose screen rectangle is (160, 90,
// 1600, 900) showing the whole recording at zoom 1.
OverlayGeo full_hd(double t) {
    OverlayGeo g;
    g.screen = {160, 90, 1600, 900};
    g.frame = g.screen;
    g.view = {0, 0, 1, 1};
    g.source_ms = t;
    g.out_w = 1920;
    g.out_h = 1080;
    g.corner_radius = 40;
    return g;
}

Ctx ctx_at(OverlayGeo g) {
    return make_ctx(g);
}

// Every item is shown from 1000 to 2000 ms with a 300 ms animation. With anim "none" it is fully
// visible over that whole span.
Annotation item(std::string kind, double x, double y, double w, double h) {
    Annotation a;
    a.id = kind + "-1";
    a.kind = std::move(kind);
    a.space = "screen";
    a.source_start_ms = 1000;
    a.source_end_ms = 2000;
    a.x = x;
    a.y = y;
    a.w = w;
    a.h = h;
    a.anim = "none";
    a.anim_ms = 300;
    a.fill = "";
    return a;
}

struct Drawn {
    std::shared_ptr<Pixmap> picture;
    std::vector<Bound> bounds;
    std::vector<Effect> effects;
};

// annotations() returns the picture and appends hit boxes and effects through its two
// out-parameters. The picture is null when nothing was painted.
Drawn draw(const std::vector<Annotation>& list, const Ctx& ctx, std::string_view anchor) {
    Drawn d;
    d.picture = annotations(list, ctx, anchor, d.bounds, d.effects);
    return d;
}

TEST(Annotations, Timeline) {
    Annotation a = item("box", 0.1, 0.1, 0.2, 0.2);
    a.anim = "fade";
    const struct {
        std::string anim;
        double t;
        float p;
    } cases[] = {
        {"fade", 999, 0},         {"fade", 1000, 0}, {"fade", 1150, 0.5f}, {"fade", 1300, 1},
        {"fade", 1500, 1},        {"fade", 1700, 1}, {"fade", 1850, 0.5f}, {"fade", 2000, 0},
        {"none", 1000, 1},        {"none", 1999, 1}, {"none", 2000, 0},    {"pop", 1150, 0.5f},
        {"anything", 1150, 0.5f},
    };
    // The ramp is anim_ms = 300 long at each end. Fade at 1150 is (1150 - 1000)/300 = 0.5, and at
    // 1850 it is (2000 - 1850)/300 = 0.5. The end time itself is already hidden, and the cases
    // expect "pop" and unknown names to ramp like fade.
    for (const auto& c : cases) {
        a.anim = c.anim;
        EXPECT_NEAR(visibility(a, c.t), c.p, 1e-6) << c.anim << " at " << c.t;
    }
    // Skipped entirely (no hit box) where invisible.
    a.anim = "fade";
    // At 1000 ms a fading item has visibility 0, so it is skipped and reports no bound. At 1150 it
    // is half visible and reports one.
    EXPECT_TRUE(draw({a}, ctx_at(full_hd(1000)), "screen").bounds.empty());
    EXPECT_EQ(draw({a}, ctx_at(full_hd(1150)), "screen").bounds.size(), 1u);
}

TEST(Annotations, PopScalesAboutTheCentreAndFades) {
    // 100 x 50 px at p = 0.5: 92.5 x 46.25 about the same centre, opacity 0.8.
    Annotation a = item("box", 500.0 / 1920, 300.0 / 1080, 100.0 / 1920, 50.0 / 1080);
    a.anim = "pop";
    a.color = "#ffffff";
    auto d = draw({a}, ctx_at(full_hd(1150)), "screen");
    ASSERT_EQ(d.bounds.size(), 1u);
    EXPECT_NEAR(d.bounds[0].w, 92.5f, 1e-3);
    EXPECT_NEAR(d.bounds[0].h, 46.25f, 1e-3);
    EXPECT_NEAR(d.bounds[0].x + d.bounds[0].w / 2, 550.0f, 1e-3);
    EXPECT_NEAR(d.bounds[0].y + d.bounds[0].h / 2, 325.0f, 1e-3);
    ASSERT_TRUE(d.picture);
    // The 5-pixel stroke on the left edge at x = 503.75 covers pixel 503 fully.
    EXPECT_NEAR(d.picture->pixel(503, 325).a, 204, 1);
}

TEST(Annotations, NegativeSizesAndCoincidingArrowEnds) {
    // In screen space, fractions scale by the output size: x = 0.5 gives 960 and w = -0.1 gives
    // -192. The width is kept negative in the bound, so the ink spans 768 to 960.
    Annotation box = item("box", 0.5, 0.5, -0.1, 0.1);
    auto d = draw({box}, ctx_at(full_hd(1500)), "screen");
    ASSERT_EQ(d.bounds.size(), 1u);
    EXPECT_FLOAT_EQ(d.bounds[0].x, 960.0f);
    EXPECT_FLOAT_EQ(d.bounds[0].w, -192.0f);
    ASSERT_TRUE(d.picture);
    EXPECT_GT(d.picture->pixel(770, 560).a, 0);  // left edge of the box at 768
    EXPECT_EQ(d.picture->pixel(970, 560).a, 0);

    // An arrow whose ends coincide still gets a zero-size bound at 0.25 * 1920 = 480, with both
    // arrow points equal.
    Annotation arrow = item("arrow", 0.25, 0.5, 0, 0);
    arrow.x2 = 0.25;
    arrow.y2 = 0.5;
    d = draw({arrow}, ctx_at(full_hd(1500)), "screen");
    ASSERT_EQ(d.bounds.size(), 1u);
    EXPECT_EQ(d.bounds[0].w, 0.0f);
    EXPECT_EQ(d.bounds[0].h, 0.0f);
    EXPECT_FLOAT_EQ(d.bounds[0].x, 480.0f);
    ASSERT_TRUE(d.bounds[0].arrow);
    EXPECT_FLOAT_EQ(d.bounds[0].arrow->first.x, d.bounds[0].arrow->second.x);
    EXPECT_FLOAT_EQ(d.bounds[0].arrow->first.y, d.bounds[0].arrow->second.y);
}

TEST(Annotations, EffectsOnlyOnTheContentAnchor) {
    Annotation blur = item("blur", 0.1, 0.1, 0.2, 0.2);
    blur.strength = 0.6;
    auto screen = draw({blur}, ctx_at(full_hd(1500)), "screen");
    EXPECT_EQ(screen.bounds.size(), 1u);
    EXPECT_TRUE(screen.effects.empty());
    EXPECT_FALSE(screen.picture);  // nothing painted, nothing allocated

    blur.space = "content";
    blur.kind = "pixelate";
    auto content = draw({blur}, ctx_at(full_hd(1500)), "content");
    ASSERT_EQ(content.effects.size(), 1u);
    const Effect& e = content.effects[0];
    EXPECT_EQ(e.kind, 2u);
    // Content space maps into the screen rectangle: x = 160 + 0.1 * 1600 = 320 and w = 0.2 * 1600
    // = 320. The pixelate kind is 2, and its amount is 0.9 * (28 * 0.6 + 4) = 18.72.
    EXPECT_FLOAT_EQ(e.x, 160 + 0.1f * 1600);
    EXPECT_FLOAT_EQ(e.w, 0.2f * 1600);
    EXPECT_NEAR(e.amount, 0.9f * (28 * 0.6f + 4), 1e-4);
    EXPECT_FLOAT_EQ(e.radius, 4.0f);
    // A region drawn with a negative size gives no effect, only its hit box.
    blur.w = -0.2;
    content = draw({blur}, ctx_at(full_hd(1500)), "content");
    EXPECT_TRUE(content.effects.empty());
    EXPECT_EQ(content.bounds.size(), 1u);
}

TEST(Annotations, ContentInkStaysInsideTheRoundedScreen) {
    Annotation cover = item("highlight", -0.5, -0.5, 2, 2);
    cover.space = "content";
    cover.color = "#ff0000";
    Annotation spot = item("spotlight", 0.4, 0.4, 0.2, 0.2);
    spot.space = "content";
    spot.strength = 2;  // clamped: full black
    for (const auto& list : {std::vector{cover}, std::vector{spot}}) {
        auto d = draw(list, ctx_at(full_hd(1500)), "content");
        ASSERT_TRUE(d.picture);
        EXPECT_EQ(d.picture->pixel(161, 91).a, 0);   // the rounded corner is cut
        EXPECT_EQ(d.picture->pixel(100, 500).a, 0);  // outside the screen
        EXPECT_EQ(d.picture->pixel(1800, 500).a, 0);
        // At (300, 300) the highlight leaves alpha 89, and the clamped spotlight leaves a full 255
        // outside its hole.
        EXPECT_EQ(d.picture->pixel(300, 300).a, list[0].kind == "spotlight" ? 255 : 89);
    }
    // The spotlight's region 0.4..0.6 is centred on (160 + 0.5 * 1600, 90 + 0.5 * 900) = (960,
    // 540), which stays clear.
    auto d = draw({spot}, ctx_at(full_hd(1500)), "content");
    EXPECT_EQ(d.picture->pixel(960, 540).a, 0);  // the hole
}

TEST(Annotations, TextLabelsWrapAndNeedAFont) {
    Annotation label = item("text", 0.1, 0.1, 0, 0);
    label.text = std::string(30, 'w') + " " + std::string(30, 'w') + " " + std::string(30, 'w');
    label.font_size = 44;
    const Ctx ctx = ctx_at(full_hd(1500));
    ASSERT_TRUE(ctx.bold || ctx.regular) << "no font: scripts/setup installs the fonts";
    auto d = draw({label}, ctx, "screen");
    ASSERT_EQ(d.bounds.size(), 1u);
    // w = 0 wraps at 0.8 x 1920 - 44: each line holds one word here.
    EXPECT_LE(d.bounds[0].w, 0.8f * 1920 + 1);
    // The label has three wrapped lines: 0.6 * 44 + 3 * 1.22 * 44 = 26.4 + 161.04 = 187.44 px
    // high.
    EXPECT_NEAR(d.bounds[0].h, 0.6f * 44 + 1.22f * 44 * 3, 1e-2);
    ASSERT_TRUE(d.picture);

    // Without any font the label is left out and nothing fails.
    Ctx none{std::nullopt, std::nullopt, 1.0f, full_hd(1500)};
    auto empty = draw({label}, none, "screen");
    EXPECT_FALSE(empty.picture);
    EXPECT_TRUE(empty.bounds.empty());
}

TEST(Annotations, LabelShadowAsBlurredOverTheWholeFrame) {
    // A label without background near the bottom-right corner: its shadow
    // equals the one made on a transparent picture of the output size.
    OverlayGeo g = full_hd(1500);
    g.out_w = 400;
    g.out_h = 200;
    const Ctx ctx = make_ctx(g);
    ASSERT_TRUE(ctx.bold) << "no font: scripts/setup installs the fonts";
    Annotation label = item("text", 340.0 / 400, 165.0 / 200, 0, 0);
    label.text = "Hi";
    label.font_size = 400;  // 74 px here: the shadow reaches past two edges
    label.color = "#ffffff";
    auto d = draw({label}, ctx, "screen");
    ASSERT_TRUE(d.picture);

    // The expected picture rebuilds the label by hand. The path is at x + 0.5 s, with its baseline
    // at y + 0.3 s plus the ascent's share of s. A half-black copy is blurred by 0.075 s and
    // painted first, then the white text; the two RGBA buffers must match exactly.
    const float s = 400 * ctx.scale;
    const auto m = ctx.bold->metrics(s);
    auto path = ctx.bold->path("Hi", 340 + 0.5f * s,
                               165 + 0.3f * s + s * m.ascent / (m.ascent + m.descent), s);
    ASSERT_TRUE(path);
    auto expected = *Pixmap::create(400, 200);
    auto shadow = *Pixmap::create(400, 200);
    fill(shadow, *path, {0, 0, 0, 0.5f});
    orvelle_render::skia::blur(shadow, 0.075f * s);
    cairo_t* cr = cairo_create(expected.surface());
    cairo_set_source_surface(cr, shadow.surface(), 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    fill(expected, *path, {1, 1, 1, 1});
    EXPECT_EQ(d.picture->to_rgba(), expected.to_rgba());
}

TEST(Annotations, GoldenPictureOfEachKind) {
    // A 240 x 135 output with a 200 x 112.5 screen keeps the golden pictures small. Each is
    // compared after over_grey.
    OverlayGeo g = full_hd(1500);
    g.out_w = 240;
    g.out_h = 135;
    g.screen = {20, 11.25f, 200, 112.5f};
    g.frame = g.screen;
    g.corner_radius = 6;
    const Ctx ctx = make_ctx(g);
    Annotation box = item("box", 0.2, 0.2, 0.5, 0.5);
    box.color = "#ffd60a";
    Annotation ellipse = item("ellipse", 0.2, 0.2, 0.5, 0.5);
    ellipse.color = "#30d158";
    Annotation highlight = item("highlight", 0.2, 0.3, 0.6, 0.2);
    highlight.color = "#ffff00";
    Annotation arrow = item("arrow", 0.15, 0.8, 0, 0);
    arrow.x2 = 0.8;
    arrow.y2 = 0.25;
    arrow.color = "";
    Annotation label = item("text", 0.1, 0.3, 0.8, 0);
    label.text = "Click here";
    label.font_size = 60;
    // A fill gives the label a background, and its alpha byte aa makes that background
    // translucent.
    label.fill = "#000000aa";
    Annotation spot = item("spotlight", 0.3, 0.3, 0.4, 0.4);
    spot.strength = 0.6;
    const std::pair<const char*, Annotation> kinds[] = {
        {"annotation_box.png", box},
        {"annotation_ellipse.png", ellipse},
        {"annotation_highlight.png", highlight},
        {"annotation_arrow.png", arrow},
        {"annotation_text.png", label},
        {"annotation_spotlight.png", spot},
    };
    // The text golden is drawn with Inter, so the text kind is skipped when the bold font file's
    // name lacks it. The other kinds are still compared.
    const bool inter = ctx.bold && ctx.bold->file().find("Inter") != std::string::npos;
    for (const auto& [name, a] : kinds) {
        if (a.kind == "text" && !inter)
            continue;  // drawn with Inter
        auto d = draw({a}, ctx, "screen");
        ASSERT_TRUE(d.picture) << name;
        orvelle_render::testing::expect_golden(name,
                                               orvelle_render::testing::over_grey(*d.picture));
    }
}

}  // namespace
