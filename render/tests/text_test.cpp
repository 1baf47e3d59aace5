/*
 * Tests the text module through its public calls: greedy line wrapping against a stub advance,
 * font loading and selection by weight, the fallback for missing glyphs, linear scaling with size,
 * and filling glyph paths with and without an outline. The font tests call `system_fonts` first so
 * that a missing font file shows up as a clear failure. One test also compares three weights drawn
 * in rows against a golden image.
 */
#include "orvelle_render/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "golden_check.hpp"

namespace {

using namespace orvelle_render::text;
using orvelle_render::skia::Pixmap;

TEST(Wrap, GreedyLinesWithAFixedWidthStub) {
    // Every code point advances by 1, so a line's width is its character count: "one two" is 7,
    // within 8, but adding " three" makes 13, so the text breaks there.
    const AdvanceFn one = [](char32_t) { return 1.0f; };
    // Each case gives the text, the width and the expected lines. A word wider than the line stays
    // whole on a line of its own. Empty or all-blank text gives one empty line. A trailing newline
    // adds an empty last line.
    const struct {
        std::string text;
        float width;
        std::vector<std::string> lines;
    } cases[] = {
        {"one two three", 8, {"one two", "three"}},
        {"one two three", 13, {"one two three"}},
        {"aa  bb  cc", 6, {"aa  bb", "cc"}},  // inner blanks kept, cut ones dropped
        {"one\n\ntwo", 100, {"one", "", "two"}},
        {std::string(40, 'w'), 10, {std::string(40, 'w')}},
        {"a " + std::string(40, 'w') + " b", 10, {"a", std::string(40, 'w'), "b"}},
        {"", 10, {""}},
        {"   ", 10, {""}},
        {"  lead", 100, {"  lead"}},
        {"ab\u3000cd", 2, {"ab", "cd"}},  // Unicode white space breaks too
        {"x\n", 10, {"x", ""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wrap(c.text, c.width, one), c.lines) << "'" << c.text << "' at " << c.width;
}

// Uses EXPECT rather than ASSERT, so the install hint is printed and the calling test still runs
// on to its own asserts.
const Fonts& system_fonts() {
    const Fonts& f = fonts();
    EXPECT_TRUE(f.regular.has_value())
        << "no font file readable: scripts/setup installs fonts-inter-variable and "
           "fonts-dejavu-core";
    return f;
}

TEST(Font, WeightAxisClampsAndEntriesSwitchAt600) {
    system_fonts();
    // Returns the weight axis value of the font picked for `w`; it is empty when that font file
    // has no axis.
    auto at = [](float w) { return Font::at_weight(w)->weight_axis(); };
    ASSERT_TRUE(Font::at_weight(400));
    ASSERT_TRUE(at(400)) << "the font in use has no weight axis: " << Font::at_weight(400)->file();
    // Requests outside 100..900 clamp to the nearest end, and 450 passes through unchanged.
    EXPECT_EQ(at(50), at(100));
    EXPECT_EQ(at(1000), at(900));
    EXPECT_EQ(*at(1000), 900.0f);
    EXPECT_EQ(*at(450), 450.0f);

    // Regular and bold entries of different files show which one is taken.
    const Fonts two =
        load(std::vector<FontChoice>{{"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                                      "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"}});
    ASSERT_TRUE(two.regular && two.bold);
    // With separate regular and bold files, 599 still takes the regular file and 600 takes the
    // bold one.
    EXPECT_EQ(Font::at_weight(two, 599)->file(), two.regular->path);
    EXPECT_EQ(Font::at_weight(two, 600)->file(), two.bold->path);
    EXPECT_FALSE(Font::at_weight(two, 800)->weight_axis().has_value());  // no axis: ignored
}

TEST(Font, NoFontFileGivesNoFont) {
    // The second entry names a folder, so neither entry yields a font.
    const Fonts none = load(std::vector<FontChoice>{{"/nonexistent/font.ttf", ""}, {"/", ""}});
    EXPECT_FALSE(none.regular || none.bold);
    EXPECT_FALSE(Font::at_weight(none, 400));
    EXPECT_FALSE(Font::at_weight(none, 700));
}

TEST(Font, MissingGlyphsDrawAsQuestionMark) {
    system_fonts();
    auto font = Font::at_weight(400);
    ASSERT_TRUE(font);
    const std::string missing = "\U0010FFFD";  // private use: in no font
    // At size 40, the unknown code point advances exactly as far as "?".
    EXPECT_FLOAT_EQ(font->advance(U'\U0010FFFD', 40), font->advance(U'?', 40));
    auto drawn = font->path(missing, 10, 50, 40);
    auto question = font->path("?", 10, 50, 40);
    ASSERT_TRUE(drawn && question);
    // Both paths start at x 10 on baseline 50, so equal left and bottom bounds show the same glyph
    // was drawn.
    EXPECT_FLOAT_EQ(drawn->bounds().left, question->bounds().left);
    EXPECT_FLOAT_EQ(drawn->bounds().bottom, question->bounds().bottom);
    EXPECT_FALSE(font->path("", 0, 0, 40));
    EXPECT_FALSE(font->path("   ", 0, 0, 40));
    // Sizes scale advances and metrics linearly.
    EXPECT_NEAR(font->advance(U'M', 80), 2 * font->advance(U'M', 40), 1e-3);
    EXPECT_GT(font->metrics(40).ascent, 20.0f);
    EXPECT_GT(font->metrics(40).descent, 2.0f);
    EXPECT_NEAR(font->width("MM", 40), 2 * font->advance(U'M', 40), 1e-3);
}

// Draws "Orvelle 123" at the three weights, one line each.
Pixmap weights_picture(std::vector<double>* ink) {
    // Three 40-pixel rows of 320 pixels, one per weight.
    auto picture = *Pixmap::create(320, 120);
    int line = 0;
    for (float weight : {400.0f, 600.0f, 800.0f}) {
        // Each weight is also drawn alone here, so its ink can be summed without the other rows.
        auto single = *Pixmap::create(320, 40);
        auto font = Font::at_weight(weight);
        EXPECT_TRUE(font);
        // A missing font skips the row, so `ink` ends up shorter than 3 and the caller's size
        // check fails.
        if (!font)
            continue;
        const float baseline = 30.0f;
        auto path = font->path("Orvelle 123", 8, baseline, 28);
        EXPECT_TRUE(path);
        fill_text_path(single, *path, {0.1f, 0.1f, 0.1f, 1}, std::nullopt);
        // The last transform value moves each line down 40 pixels: 0, 40 and 80.
        fill_text_path(picture, *path, {0.1f, 0.1f, 0.1f, 1}, std::nullopt,
                       {1, 0, 0, 1, 0, 40.0f * static_cast<float>(line)});
        // Sums alpha over the whole single-line pixmap as a measure of how much area the glyphs
        // cover.
        double sum = 0;
        for (std::uint32_t y = 0; y < 40; ++y)
            for (std::uint32_t x = 0; x < 320; ++x)
                sum += single.pixel(x, y).a;
        ink->push_back(sum);
        ++line;
    }
    return picture;
}

TEST(Font, HeavierWeightsCoverMoreAndMatchTheGolden) {
    system_fonts();
    std::vector<double> ink;
    auto picture = weights_picture(&ink);
    ASSERT_EQ(ink.size(), 3u);
    // Each heavier weight must cover more than 10% more area than the one before it.
    EXPECT_LT(ink[0] * 1.1, ink[1]);
    EXPECT_LT(ink[1] * 1.1, ink[2]);
    // The golden is drawn with Inter; another font in use cannot match it.
    ASSERT_NE(Font::at_weight(400)->file().find("Inter"), std::string::npos)
        << "golden drawn with Inter, font in use: " << Font::at_weight(400)->file();
    orvelle_render::testing::expect_golden("text_weights.png",
                                           {picture.width(), picture.height(), picture.to_rgba()});
}

TEST(FillTextPath, OutlineShowsOutsideTheGlyph) {
    system_fonts();
    auto font = Font::at_weight(400);
    ASSERT_TRUE(font);
    auto path = font->path("I", 20, 60, 50);
    ASSERT_TRUE(path);
    auto plain = *Pixmap::create(80, 80);
    auto outlined = *Pixmap::create(80, 80);
    fill_text_path(plain, *path, {1, 1, 1, 1}, std::nullopt);
    fill_text_path(outlined, *path, {1, 1, 1, 1}, Outline{{1, 0, 0, 1}, 8});
    const auto b = path->bounds();
    // Two pixels left of the glyph's bounds, at half its height: outside the fill, but near enough
    // to be reached by the outline of width 8.
    const auto x = static_cast<std::uint32_t>(b.left) - 2;
    const auto y = static_cast<std::uint32_t>((b.top + b.bottom) / 2);
    EXPECT_EQ(plain.pixel(x, y).a, 0);
    // The outline colour is expected there exactly, fully opaque.
    EXPECT_EQ(outlined.pixel(x, y), (orvelle_render::skia::Rgba8{255, 0, 0, 255}));
    // Inside, the fill covers the outline.
    EXPECT_EQ(outlined.pixel(static_cast<std::uint32_t>((b.left + b.right) / 2), y),
              (orvelle_render::skia::Rgba8{255, 255, 255, 255}));
}

}  // namespace
