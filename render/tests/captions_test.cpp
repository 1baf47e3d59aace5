/*
 * Checks caption timing and rendering. caption_state picks the showing subtitle and its fade, pop
 * scale and spoken word at a given time, and to_upper and words_of handle full Unicode. The
 * overlay's top layer is then inspected for outline width, highlight colour and golden pictures.
 * sub and style build the inputs, and captioned, geo_of and top_of render one caption over a
 * screen that fills the output.
 */
#include "orvelle_render/captions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "golden_check.hpp"
#include "orvelle_render/overlay.hpp"
#include "orvelle_render/text.hpp"

namespace {

using orvelle_core::project::Project;
using orvelle_core::project::Subtitle;
using orvelle_core::project::SubtitleStyle;
using namespace orvelle_render::overlay;

Subtitle sub(std::string id, double start, double end, std::string text,
             std::vector<double> word_starts = {}) {
    return Subtitle{std::move(id), start, end, std::move(text), std::move(word_starts)};
}

SubtitleStyle style(bool pop, bool uppercase = false) {
    SubtitleStyle s;
    s.pop = pop;
    s.uppercase = uppercase;
    return s;
}

TEST(Captions, StateAtTime) {
    const std::vector<Subtitle> overlapping{sub("a", 0, 2000, "first"),
                                            sub("b", 500, 2500, "second")};
    const std::vector<Subtitle> blank_first{sub("a", 0, 2000, " \t\n"), sub("b", 0, 2000, "word")};
    const std::vector<Subtitle> close{sub("a", 0, 1000, "one"), sub("b", 1100, 2000, "two")};
    const std::vector<Subtitle> apart{sub("a", 0, 1000, "one"), sub("b", 1500, 3000, "two")};
    const std::vector<Subtitle> tight{sub("a", 0, 1000, "one"), sub("b", 1050, 2000, "two")};
    const std::vector<Subtitle> shares{sub("a", 0, 1000, "abc defgh")};
    const std::vector<Subtitle> timed{sub("a", 0, 1000, "one two three", {100, 300, 600})};
    const std::vector<Subtitle> mistimed{sub("a", 0, 1000, "abc defgh", {0, 100, 200})};
    const std::vector<Subtitle> sharp{sub("a", 0, 1000, "ß a")};
    // From these cases: after a 500 ms gap a caption fades in over 140 ms and grows from 0.92, so
    // 1570 gives alpha 70/140 = 0.5, while after a 100 ms gap it shows at once. It fades over its
    // last 110 ms unless the next one starts 50 ms later, so 945 gives 55/110 = 0.5. Without
    // usable word starts, each word's share of the time is its character count plus one, so "abc
    // defgh" splits 4/10 and 6/10 and the second word starts at 400 ms.
    const struct {
        const char* name;
        const std::vector<Subtitle>& list;
        SubtitleStyle style;
        double now;
        std::optional<std::size_t> index;
        float alpha, scale;
        std::optional<std::size_t> word;
    } cases[] = {
        {"overlap: the first wins", overlapping, style(true), 1000, 0, 1, 1, 0},
        {"blank text passed over", blank_first, style(true), 10, 1, 1 / 14.0f, 0.9359475f, 0},
        {"before every caption", close, style(true), -1, {}, 0, 0, {}},
        {"end is exclusive", apart, style(true), 1000, {}, 0, 0, {}},
        {"100 ms gap: no pop", close, style(true), 1100, 1, 1, 1, 0},
        {"500 ms gap: pops from 0.92", apart, style(true), 1500, 1, 0, 0.92f, 0},
        {"500 ms gap: half way", apart, style(true), 1570, 1, 0.5f, 0.99f, 0},
        {"500 ms gap: in place", apart, style(true), 1640, 1, 1, 1, 0},
        {"500 ms gap without pop", apart, style(false), 1500, 1, 1, 1, 0},
        {"fades before a gap", apart, style(true), 945, 0, 0.5f, 1, 0},
        {"the last caption fades", apart, style(true), 2945, 1, 0.5f, 1, 0},
        {"the last caption before its fade", apart, style(true), 2890, 1, 1, 1, 0},
        {"followed 50 ms later: no fade", tight, style(false), 995, 0, 1, 1, 0},
        {"share: first word", shares, style(false), 399, 0, 1, 1, 0},
        {"share: second word from 400 ms", shares, style(false), 400, 0, 1, 1, 1},
        {"share: last word at the end", shares, style(false), 999, 0, 1 / 110.0f, 1, 1},
        {"word starts: none reached", timed, style(false), 50, 0, 1, 1, {}},
        {"word starts: second", timed, style(false), 300, 0, 1, 1, 1},
        {"word starts: third", timed, style(false), 700, 0, 1, 1, 2},
        {"word starts of another count: shares", mistimed, style(false), 300, 0, 1, 1, 0},
        // "ß a": shares 2/4 and 2/4, so the second word from the middle on;
        // upper case "SS A" has shares 3/5 and 2/5.
        {"shares of the text as written", sharp, style(false), 500, 0, 1, 1, 1},
        {"shares of the upper-cased text", sharp, style(false, true), 500, 0, 1, 1, 0},
    };
    for (const auto& c : cases) {
        const auto state = caption_state(c.list, c.style, c.now);
        ASSERT_EQ(state.has_value(), c.index.has_value()) << c.name;
        if (!state)
            continue;
        EXPECT_EQ(state->index, *c.index) << c.name;
        EXPECT_NEAR(state->alpha, c.alpha, 1e-5) << c.name;
        EXPECT_NEAR(state->scale, c.scale, 1e-5) << c.name;
        EXPECT_EQ(state->active_word, c.word) << c.name;
    }
}

// Upper-casing goes beyond one-to-one mapping: ß becomes SS, the ﬁ ligature becomes FI, and an
// invalid byte becomes U+FFFD.
TEST(Captions, UpperCaseIsFullUnicode) {
    EXPECT_EQ(to_upper("straße"), "STRASSE");
    EXPECT_EQ(to_upper("ǆemal ﬁx ǉ"), "ǄEMAL FIX Ǉ");
    EXPECT_EQ(to_upper("i ı"), "I I");  // root locale: no Turkish dotted capital
    EXPECT_EQ(to_upper("ok\xff"), "OK\xEF\xBF\xBD");
    const std::vector<Subtitle> list{sub("a", 0, 1000, "Straße")};
    // caption_state returns the upper-cased text only when the style asks for it.
    EXPECT_EQ(caption_state(list, style(false, true), 0)->text, "STRASSE");
    EXPECT_EQ(caption_state(list, style(false, false), 0)->text, "Straße");
}

TEST(Captions, WordsSplitAtAnyWhiteSpace) {
    // Tabs, newlines, the no-break space and the em space all count as white space. Text made only
    // of white space has no words.
    EXPECT_EQ(words_of("  one\ttwo\u00a0three\n"),
              (std::vector<std::string_view>{"one", "two", "three"}));
    EXPECT_TRUE(words_of(" \u2003 ").empty());
}

// A project showing one caption at source time 500 on a 1920 x 1080 output.
Project captioned(const SubtitleStyle& look, std::string text) {
    Project p;
    p.scene.subtitles = {sub("a", 0, 1000, std::move(text))};
    p.config.subtitles = look;
    return p;
}

OverlayGeo geo_of(float w, float h, double t) {
    OverlayGeo g;
    // Screen and frame cover the whole output with the whole recording in view, and source and
    // output time coincide.
    g.screen = g.frame = {0, 0, w, h};
    g.view = {0, 0, 1, 1};
    g.source_ms = g.output_ms = t;
    g.out_w = w;
    g.out_h = h;
    return g;
}

std::shared_ptr<const orvelle_render::skia::Pixmap> top_of(const Project& p, float w, float h,
                                                           double t) {
    const OverlayGeo g = geo_of(w, h, t);
    return build(p, g, {}, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), g.screen,
                 0)
        .top;
}

// The summed coverage of the caption's row through its vertical centre, and
// whether any pixel there is reddish (the outline's colour).
struct Row {
    double covered = 0;
    bool red = false;
};
// Only the middle row is sampled. Coverage sums alpha/255 across it, and a pixel counts as red
// when it has any ink and its red exceeds its green by more than 40.
Row centre_row(const orvelle_render::skia::Pixmap& picture) {
    Row row;
    const std::uint32_t y = picture.height() / 2;
    for (std::uint32_t x = 0; x < picture.width(); ++x) {
        const auto px = picture.pixel(x, y);
        row.covered += px.a / 255.0;
        row.red = row.red || (px.a > 0 && px.r > px.g + 40);
    }
    return row;
}

TEST(Captions, OutlineWidth) {
    ASSERT_TRUE(orvelle_render::text::Font::at_weight(800)) << "no font";
    SubtitleStyle look = style(false);
    // y = 0.5 puts the caption on the middle row so that centre_row crosses the "I". An empty
    // highlight keeps the glyph white, so red can only come from the outline.
    look.y = 0.5;
    look.size = 56;
    look.color = "#ffffff";
    look.outline_color = "#ff0000";
    look.highlight = "";
    look.outline_width = 0;
    const auto plain = top_of(captioned(look, "I"), 1920, 1080, 500);
    look.outline_width = 2;
    const auto outlined = top_of(captioned(look, "I"), 1920, 1080, 500);
    ASSERT_TRUE(plain && outlined);
    const Row a = centre_row(*plain), b = centre_row(*outlined);
    // Without an outline the row still crosses more than 4 pixels of ink, and none of it is red.
    EXPECT_GT(a.covered, 4);
    EXPECT_FALSE(a.red);
    EXPECT_TRUE(b.red);
    // A stroke 4 pixels wide centred on the outline: 2 pixels show each side.
    EXPECT_NEAR(b.covered - a.covered, 4.0, 0.5);
}

TEST(Captions, EmptyHighlightDrawsEveryWordInTheTextColour) {
    ASSERT_TRUE(orvelle_render::text::Font::at_weight(800)) << "no font";
    SubtitleStyle look = style(false);
    look.outline_width = 0;
    look.color = "#ffffff";
    look.highlight = "";
    // With an empty highlight and no outline, white premultiplied ink has r = g = b = a at every
    // pixel; any tinted word would break that.
    const auto picture = top_of(captioned(look, "one two"), 480, 270, 500);
    ASSERT_TRUE(picture);
    for (std::uint32_t y = 0; y < picture->height(); ++y)
        for (std::uint32_t x = 0; x < picture->width(); ++x) {
            const auto px = picture->pixel(x, y);
            ASSERT_TRUE(px.r == px.a && px.g == px.a && px.b == px.a) << x << "," << y;
        }
}

TEST(Captions, GoldenPictureOfTwoStyles) {
    const auto bold = orvelle_render::text::Font::at_weight(800);
    ASSERT_TRUE(bold && bold->file().find("Inter") != std::string::npos)
        << "the golden is drawn with Inter (fonts-inter-variable)";
    SubtitleStyle bold_look;  // upper case, thick outline, the spoken word in yellow
    bold_look.y = 0.7;
    SubtitleStyle boxed = style(false);  // on a box, no outline, wrapped
    boxed.outline_width = 0;
    boxed.background = "#000000b0";
    boxed.highlight = "#4cc2ff";
    boxed.size = 48;
    boxed.y = 0.5;
    boxed.width = 0.3;
    // The bold picture's text includes ß, so its golden shows the upper-case SS. The boxed style's
    // width of 0.3 makes its longer text wrap.
    const std::pair<const char*, Project> pictures[] = {
        {"caption_bold.png", captioned(bold_look, "Hello, straße world")},
        {"caption_boxed.png", captioned(boxed, "A caption that wraps over lines")},
    };
    // Each project is rendered at 480 x 270 at 500 ms and compared after over_grey.
    for (const auto& [name, project] : pictures) {
        const auto picture = top_of(project, 480, 270, 500);
        ASSERT_TRUE(picture) << name;
        orvelle_render::testing::expect_golden(name, orvelle_render::testing::over_grey(*picture));
    }
}

}  // namespace
