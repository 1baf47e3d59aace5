/*
 * Tests the overlay builder by calling build through build_at with a 1920 by 1080 output whose
 * screen rectangle sits at 160,90 and measures 1600 by 900, then inspecting the returned Layers.
 * The checks cover which of under, content and top exist, how many bounds and effects are listed,
 * and where opaque pixels land. opaque_box finds the extent of pixels above an alpha threshold,
 * and the keystroke and watermark tests compare it against sizes derived from a keystroke size of
 * 30 and the output height. The cache tests count image decodes and compare pixmap pointers, so
 * they depend on the process-wide caches behind build and device_layer.
 */
#include "orvelle_render/overlay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "orvelle_render/assets.hpp"
#include "orvelle_render/text.hpp"
#include "picture_writers.hpp"

namespace {

using orvelle_core::project::Annotation;
using orvelle_core::project::Project;
using orvelle_core::track::ComboMark;
using orvelle_render::skia::Pixmap;
using namespace orvelle_render::overlay;

// Source and output time are both t, screen and frame coincide, and the view covers the whole unit
// square, so content-space annotations map straight onto the screen rectangle.
OverlayGeo full_hd(double t) {
    OverlayGeo g;
    g.screen = g.frame = {160, 90, 1600, 900};
    g.view = {0, 0, 1, 1};
    g.source_ms = g.output_ms = t;
    g.out_w = 1920;
    g.out_h = 1080;
    g.corner_radius = 20;
    return g;
}

// Output size, screen rectangle and corner radius are all taken from the geometry, so each test
// varies only the project, the time and the key marks.
Layers build_at(const Project& p, const OverlayGeo& g, const std::vector<ComboMark>& combos = {}) {
    return build(p, g, combos, static_cast<std::uint32_t>(g.out_w),
                 static_cast<std::uint32_t>(g.out_h), g.screen, g.corner_radius);
}

// The id is set from kind before kind is moved, so both hold the same text. The annotation is
// visible from 0 to 1000 ms with no animation, so a build at 500 ms always draws it.
Annotation content_box(std::string kind) {
    Annotation a;
    a.id = kind;
    a.kind = std::move(kind);
    a.space = "content";
    a.source_start_ms = 0;
    a.source_end_ms = 1000;
    a.x = a.y = 0.2;
    a.w = a.h = 0.3;
    a.anim = "none";
    return a;
}

// The smallest box around the pixels whose alpha is above `threshold`.
struct Box {
    // The fields start inverted so the first matching pixel sets all four edges; right stays -1
    // until a pixel matches, which empty() relies on.
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;  // right and bottom exclusive
    bool empty() const { return right < 0; }
};
// The comparison is strictly greater than, so a pixel whose alpha equals threshold is left out;
// threshold 0 therefore finds every pixel that is not fully transparent.
Box opaque_box(const Pixmap& p, int threshold) {
    Box b;
    for (std::uint32_t y = 0; y < p.height(); ++y)
        for (std::uint32_t x = 0; x < p.width(); ++x)
            if (p.pixel(x, y).a > threshold) {
                b.left = std::min(b.left, static_cast<int>(x));
                b.top = std::min(b.top, static_cast<int>(y));
                b.right = std::max(b.right, static_cast<int>(x) + 1);
                b.bottom = std::max(b.bottom, static_cast<int>(y) + 1);
            }
    return b;
}

// An empty project yields no pixmaps at all, rather than transparent ones.
TEST(Overlay, NothingToDrawMakesNoLayers) {
    const Layers layers = build_at(Project{}, full_hd(500));
    EXPECT_FALSE(layers.under);
    EXPECT_FALSE(layers.content);
    EXPECT_FALSE(layers.top);
    EXPECT_TRUE(layers.effects.empty());
    EXPECT_TRUE(layers.bounds.empty());
}

// Screen alpha 0 and 0.01 both suppress content annotations, while 0.02 draws them, so the cut-off
// lies between 0.01 and 0.02.
TEST(Overlay, FadedOutScreenHidesContentAnnotations) {
    Project p;
    p.scene.annotations = {content_box("box"), content_box("blur")};
    OverlayGeo g = full_hd(500);
    for (const float alpha : {0.0f, 0.01f}) {
        g.screen_alpha = alpha;
        const Layers layers = build_at(p, g);
        EXPECT_FALSE(layers.content) << alpha;
        EXPECT_FALSE(layers.top) << alpha;
        EXPECT_TRUE(layers.bounds.empty()) << alpha;
        EXPECT_TRUE(layers.effects.empty()) << alpha;
    }
    g.screen_alpha = 0.02f;
    const Layers layers = build_at(p, g);
    ASSERT_TRUE(layers.content);
    EXPECT_EQ(layers.content->width(), 1920u);
    EXPECT_EQ(layers.content->height(), 1080u);
    // Both annotations add a bound, but only one effect entry appears for the pair.
    EXPECT_EQ(layers.bounds.size(), 2u);
    EXPECT_EQ(layers.effects.size(), 1u);
}

// Modifier names come out in the fixed order Ctrl, Alt, Shift, Super whatever the bit values: 8 is
// Ctrl, 4 is Alt, 2 is Shift, 1 is Super, and 16 adds nothing. An empty label leaves no trailing
// plus, and a label that is itself a plus is appended as is.
TEST(Overlay, ComboText) {
    const struct {
        std::uint8_t mods;
        const char* label;
        const char* text;
    } cases[] = {
        {0, "K", "K"},
        {1, "K", "Super+K"},
        {2 | 8, "Tab", "Ctrl+Shift+Tab"},
        {15, "", "Ctrl+Alt+Shift+Super"},
        {4 | 1, "→", "Alt+Super+→"},
        {8, "+", "Ctrl++"},
        {16, "A", "A"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(combo_text(ComboMark{c.label, 0, c.mods}), c.text) << int(c.mods);
}

// Size 30 is the unit S that the expected placements below are multiples of; with hold_ms 0 the
// pill stays up for 1400 ms, as KeystrokeHoldBoundary shows.
Project with_keystrokes(std::string position, double hold_ms = 0) {
    Project p;
    p.config.keystrokes.enabled = true;
    p.config.keystrokes.position = std::move(position);
    p.config.keystrokes.size = 30;
    p.config.keystrokes.hold_ms = hold_ms;
    return p;
}

// At 1500 ms the mark pressed at 1000 ms has settled. Empty or unknown positions fall back to
// bottom centre, where the pill's top edge is 1080 - 42 - 57 = 981.
TEST(Overlay, KeystrokePillPlacement) {
    ASSERT_TRUE(orvelle_render::text::Font::at_weight(600)) << "no font";
    const std::vector<ComboMark> combos{{"K", 1000, 1}};
    const int m = 42;   // 1.4 S at S = 30
    const int bh = 57;  // 1.9 S
    const struct {
        const char* position;
        int top;                 // expected top edge
        const char* horizontal;  // "left", "right" or "centre"
    } cases[] = {
        {"bottom-right", 1080 - m - bh, "right"},
        {"bottom-left", 1080 - m - bh, "left"},
        {"top-center", m, "centre"},
        {"", 1080 - m - bh, "centre"},
        {"middle", 1080 - m - bh, "centre"},
        {"top-left", m, "left"},
    };
    for (const auto& c : cases) {
        const Layers layers = build_at(with_keystrokes(c.position), full_hd(1500), combos);
        ASSERT_TRUE(layers.top) << c.position;
        // The pill's fill (alpha 0.82) stands above its shadow (at most 0.35).
        const Box b = opaque_box(*layers.top, 150);
        ASSERT_FALSE(b.empty()) << c.position;
        // One pixel of slack absorbs antialiasing at the rounded edges.
        EXPECT_NEAR(b.top, c.top, 1) << c.position;
        EXPECT_NEAR(b.bottom - b.top, bh, 1) << c.position;
        const std::string h = c.horizontal;
        // Side pills sit one margin in from their edge; centred pills need equal gaps on both
        // sides, which holds whatever the pill's width.
        if (h == "left")
            EXPECT_NEAR(b.left, m, 1) << c.position;
        else if (h == "right")
            EXPECT_NEAR(1920 - b.right, m, 1) << c.position;
        else
            EXPECT_NEAR(b.left, 1920 - b.right, 1) << c.position;
    }
}

// The longest combination the log can hold stays inside its pill, its text
// a padding away from the pill's ends; the pill is written for people to see.
TEST(Overlay, KeyNamesFitTheirPill) {
    ASSERT_TRUE(orvelle_render::text::Font::at_weight(600)) << "no font";
    // Mods 15 sets all four modifier bits, the longest prefix combo_text can build.
    const std::vector<ComboMark> combos{{"Tab", 1000, 15}};
    const Layers layers = build_at(with_keystrokes("bottom-center"), full_hd(1500), combos);
    ASSERT_TRUE(layers.top);
    const Pixmap& top = *layers.top;
    const Box pill = opaque_box(top, 150);
    ASSERT_FALSE(pill.empty());
    Box text;  // white letters over the dark fill
    // Only columns are gathered, because text.empty() reads right alone and the vertical edges are
    // never checked.
    for (int y = pill.top; y < pill.bottom; ++y)
        for (int x = pill.left; x < pill.right; ++x)
            if (top.pixel(x, y).r > 180) {
                text.left = std::min(text.left, x);
                text.right = std::max(text.right, x + 1);
            }
    ASSERT_FALSE(text.empty());
    const int pad = 22;  // 0.75 S at S = 30
    // A tolerance of 4 pixels lets the inked letters start a little off the padding edge.
    EXPECT_NEAR(text.left - pill.left, pad, 4);
    EXPECT_NEAR(pill.right - text.right, pad, 4);
    EXPECT_GT(text.right - text.left, 300);  // "Ctrl+Alt+Shift+Super+Tab", not glyphs

    // A picture is written only when this environment variable names a folder; otherwise the test
    // just checks.
    if (const char* folder = std::getenv("ORVELLE_TEST_PICTURES")) {
        // The pill over a mid grey, with a margin around it.
        const int x0 = pill.left - 20, y0 = pill.top - 20;
        orvelle_render::testing::RgbaPicture out;
        out.width = static_cast<std::uint32_t>(pill.right - pill.left + 40);
        out.height = static_cast<std::uint32_t>(pill.bottom - pill.top + 40);
        for (std::uint32_t y = 0; y < out.height; ++y)
            for (std::uint32_t x = 0; x < out.width; ++x) {
                const auto px = top.pixel(static_cast<std::uint32_t>(x0) + x,
                                          static_cast<std::uint32_t>(y0) + y);
                // Adds grey 128 weighted by each pixel's transparency, which is source-over onto
                // mid grey for channels already scaled by alpha: alpha 0 gives c + 128, alpha 255
                // leaves c.
                const auto over = [&](std::uint8_t c) {
                    return static_cast<std::uint8_t>(c + 128 * (255 - px.a) / 255);
                };
                out.rgba.insert(out.rgba.end(), {over(px.r), over(px.g), over(px.b), 255});
            }
        std::filesystem::create_directories(folder);
        orvelle_render::testing::write_png_file(std::string(folder) + "/keystroke_pill.png", out);
    }
}

TEST(Overlay, KeystrokePillRisesIntoPlace) {
    ASSERT_TRUE(orvelle_render::text::Font::at_weight(600)) << "no font";
    const std::vector<ComboMark> combos{{"K", 1000, 0}};
    const Project p = with_keystrokes("top-center");
    // 60 ms in: a_in = 0.5, smoothstep 0.5, so 0.4 S x 0.5 = 6 pixels lower,
    // and half as opaque (fill 0.41 over a shadow of at most 0.175).
    const Layers rising = build_at(p, full_hd(1060), combos);
    ASSERT_TRUE(rising.top);
    // Threshold 80 catches the half-opaque fill, about 0.41 x 255 = 105, but not the shadow, at
    // most about 0.175 x 255 = 45.
    const Box b = opaque_box(*rising.top, 80);
    const Layers settled = build_at(p, full_hd(1200), combos);
    const Box s = opaque_box(*settled.top, 150);
    // Exact equality requires the 6-pixel offset to land on whole pixels.
    EXPECT_EQ(b.top - s.top, 6);
}

// With hold 0 the pill shows from the press at 1000 ms up to and including 2400 ms; with hold 500
// it ends at 1500 ms inclusive.
TEST(Overlay, KeystrokeHoldBoundary) {
    const std::vector<ComboMark> combos{{"K", 1000, 0}};
    const struct {
        double hold, now;
        bool drawn;
    } cases[] = {
        {0, 999.9, false},  {0, 1000, true},   {0, 2400, true},
        {0, 2400.5, false}, {500, 1500, true}, {500, 1500.1, false},
    };
    for (const auto& c : cases) {
        const Layers layers = build_at(with_keystrokes("", c.hold), full_hd(c.now), combos);
        // Without a regular font nothing is drawn, so every case then expects no top layer.
        EXPECT_EQ(static_cast<bool>(layers.top), c.drawn && orvelle_render::text::fonts().regular)
            << c.hold << " at " << c.now;
    }
}

// A later mark replaces an earlier one from the moment it is pressed: at 1099 ms only A shows, and
// from 1100 ms only WWWW. The pixels must match a build given that mark alone.
TEST(Overlay, OnlyTheLatestCombinationShows) {
    const Project p = with_keystrokes("bottom-center");
    const std::vector<ComboMark> both{{"A", 1000, 0}, {"WWWW", 1100, 1}};
    const struct {
        double now;
        std::vector<ComboMark> alone;
    } cases[] = {{1099, {both[0]}}, {1100, {both[1]}}, {1300, {both[1]}}};
    for (const auto& c : cases) {
        const Layers a = build_at(p, full_hd(c.now), both);
        const Layers b = build_at(p, full_hd(c.now), c.alone);
        ASSERT_EQ(static_cast<bool>(a.top), static_cast<bool>(b.top)) << c.now;
        if (a.top) {
            EXPECT_EQ(a.top->to_rgba(), b.top->to_rgba()) << c.now;
        }
    }
}

// Encodes an opaque red square side pixels wide as a PNG data URL, the form watermark.image takes.
std::string red_png(std::uint32_t side) {
    std::vector<std::uint8_t> rgba;
    for (std::uint32_t i = 0; i < side * side; ++i)
        rgba.insert(rgba.end(), {255, 0, 0, 255});
    return orvelle_render::testing::data_url("image/png",
                                             orvelle_render::testing::write_png(side, side, rgba));
}

// Size 0.001 of 1920 is under 2 pixels, yet the square comes out 8 wide. Opacity 1 with threshold
// 127 measures its solid extent.
TEST(Overlay, WatermarkPlacementAndMinimumWidth) {
    Project p;
    p.config.watermark.enabled = true;
    p.config.watermark.image = red_png(16);
    p.config.watermark.opacity = 1;
    p.config.watermark.x = 0;
    p.config.watermark.y = 0;
    p.config.watermark.size = 0.001;
    const Layers tiny = build_at(p, full_hd(0));
    ASSERT_TRUE(tiny.top);
    const Box b = opaque_box(*tiny.top, 127);
    const int margin = 6 + 27;  // 6 x scale + 0.025 x 1080
    EXPECT_EQ(b.left, margin);
    EXPECT_EQ(b.top, margin);
    EXPECT_EQ(b.right - b.left, 8);
    EXPECT_EQ(b.bottom - b.top, 8);

    // Default size 0.12 at the far corner, half opaque.
    p.config.watermark.size = 0;
    p.config.watermark.x = p.config.watermark.y = 1;
    p.config.watermark.opacity = 0.5;
    const Layers corner = build_at(p, full_hd(0));
    const Box c = opaque_box(*corner.top, 0);
    EXPECT_NEAR(c.right, 1920 - margin, 1);
    EXPECT_NEAR(c.bottom, 1080 - margin, 1);
    // Size 0 falls back to 0.12 of the output width, 230.4 pixels.
    EXPECT_NEAR(c.right - c.left, 0.12 * 1920, 1);
    // A point 100 pixels in from the far corner lies well inside the watermark, so its alpha
    // reflects opacity alone: 0.5 x 255 rounds to about 128.
    EXPECT_NEAR(corner.top->pixel(1920 - margin - 100, 1080 - margin - 100).a, 128, 1);

    // Disabled, or a picture that does not decode: nothing.
    p.config.watermark.enabled = false;
    EXPECT_FALSE(build_at(p, full_hd(0)).top);
    p.config.watermark.enabled = true;
    // A payload that does not decode as a picture gives no top layer.
    p.config.watermark.image = "data:image/png;base64,AAAA";
    EXPECT_FALSE(build_at(p, full_hd(0)).top);
}

TEST(Overlay, CachesHandOutTheSamePicture) {
    Project p;
    p.config.styles.device = "laptop";
    p.config.watermark.enabled = true;
    p.config.watermark.image = red_png(12);
    const OverlayGeo g = full_hd(0);
    // The count is read first because earlier tests may already have decoded images into the
    // shared cache.
    const auto decodes = image_cache_stats().decodes;
    const Layers a = build_at(p, g);
    const Layers b = build_at(p, g);
    ASSERT_TRUE(a.under);
    EXPECT_EQ(a.under.get(), b.under.get());
    EXPECT_EQ(image_cache_stats().decodes, decodes + 1);

    // A change of any key part draws a new frame, which then replaces the entry.
    const RectF r = g.screen;
    const auto first = device_layer("laptop", r, 1920, 1080, 20, 1);
    EXPECT_EQ(first.get(), a.under.get());
    // A shift of half a pixel and a radius of 20.05 still return the cached frame.
    EXPECT_EQ(device_layer("laptop", {r.x + 0.5f, r.y, r.w, r.h}, 1920, 1080, 20.05f, 1).get(),
              first.get());  // the same whole pixels and tenths
    const auto moved = device_layer("laptop", {r.x + 1, r.y, r.w, r.h}, 1920, 1080, 20, 1);
    EXPECT_NE(moved.get(), first.get());
    // The moved frame took the single entry, so asking for the first key again draws a fresh
    // pixmap.
    EXPECT_NE(device_layer("laptop", r, 1920, 1080, 20, 1).get(), first.get());
    EXPECT_NE(device_layer("phone", r, 1920, 1080, 20, 1).get(), nullptr);
    // Device names none and empty draw nothing, and so do a zero width and a width of 2 to the
    // 29th.
    EXPECT_EQ(device_layer("none", r, 1920, 1080, 20, 1), nullptr);
    EXPECT_EQ(device_layer("", r, 1920, 1080, 20, 1), nullptr);
    EXPECT_EQ(device_layer("laptop", r, 0, 1080, 20, 1), nullptr);
    EXPECT_EQ(device_layer("laptop", r, 1u << 29, 1080, 20, 1), nullptr);
    // What the caller held is untouched.
    EXPECT_GT(first->pixel(static_cast<std::uint32_t>(r.x) + 40, 1060).a, 0);
}

}  // namespace

namespace {

// The busy build leaves pixmaps that the later watermark-only build may draw on. If they were not
// cleared, old keystroke or box pixels would push the opaque box past the watermark's corner at 33
// + 8.
TEST(Overlay, RecycledLayersStartTransparent) {
    // The pictures of a dropped frame are drawn on again by later frames.
    Project busy = with_keystrokes("top-left");
    busy.scene.annotations = {content_box("box")};
    busy.scene.annotations.edit()[0].space = "screen";
    const std::vector<ComboMark> combos{{"K", 0, 0}};
    for (int round = 0; round < 3; ++round) {
        build_at(busy, full_hd(500), combos);
        Project small;
        small.config.watermark.enabled = true;
        small.config.watermark.image = red_png(16);
        small.config.watermark.opacity = 1;
        small.config.watermark.size = 0.001;
        small.config.watermark.x = small.config.watermark.y = 0;
        const Layers layers = build_at(small, full_hd(500));
        ASSERT_TRUE(layers.top);
        const Box b = opaque_box(*layers.top, 0);
        // One extra pixel allows for antialiased edges at threshold 0.
        EXPECT_LE(b.right, 33 + 8 + 1);
        EXPECT_LE(b.bottom, 33 + 8 + 1);
    }
}

}  // namespace
