/*
 * Tests the theme's hex colour parsing, its palette, the installed ImGui style and font loading.
 * parse_hex turns hex text into premultiplied Color32 values, and to_imgui turns them back into
 * straight ImU32 colours. For faint colours that round trip may be off by one per channel. The
 * font tests check that read_ui_font picks the first usable file from a list, and that FontSet
 * bakes every text style at the given ratio with a fixed set of extra glyphs. Tests that need
 * ImGui either run inside a Harness frame or create and destroy their own context.
 */
#include "orvelle_ui/theme.hpp"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <fstream>

#include "orvelle_testing/temp_dir.hpp"
#include "orvelle_ui_testing/harness.hpp"

namespace {

using orvelle_ui::Color32;
namespace theme = orvelle_ui::theme;

// Each case's text is parsed and compared with its expected colour. Lengths other than 3, 6 or 8
// digits give opaque black, and a zero alpha gives all zero bytes. A pair whose digits cannot be
// read gives whatever the table lists for that channel.
TEST(ParseHex, EveryCase) {
    struct Case {
        const char* text;
        Color32 want;
    };
    const Case cases[] = {
        {"#fff", {255, 255, 255, 255}},
        {"fff", {255, 255, 255, 255}},
        {" \t##fff\u00a0 ", {255, 255, 255, 255}},  // blanks (Unicode too) and two '#'
        {"#1e3A5f", {0x1E, 0x3A, 0x5F, 255}},
        {"#ff000080", Color32::straight(255, 0, 0, 128)},
        {"#abcdef00", {0, 0, 0, 0}},
        {"#abcdefff", {0xAB, 0xCD, 0xEF, 255}},
        {"#12345", {0, 0, 0, 255}},
        {"", {0, 0, 0, 255}},
        {"#", {0, 0, 0, 255}},
        {"#1234567", {0, 0, 0, 255}},
        {"#zz8000", {0, 0x80, 0}},
        {"#f0z", {0xFF, 0, 0, 255}},
        {"#+f+f+f", {0x0F, 0x0F, 0x0F, 255}},
        {"#-f-f-f", {0, 0, 0, 255}},
        {"#+++", {0, 0, 0, 255}},
        {"#0x0x0x", {0, 0, 0, 255}},              // no "0x" prefix
        {"# f f f", {0, 0, 0, 255}},              // no blanks inside a pair
        {"#\u00e9f", {0, 0, 0xFF, 255}},          // a two-byte character, then f
        {"#\u00e9\u00e9\u00e9", {0, 0, 0, 255}},  // six bytes of two-byte characters
    };
    for (const Case& c : cases) {
        Color32 want = c.want;
        // This case spells out only three channels in its expected value, so its alpha is set to
        // 255 here before the comparison.
        if (std::string_view(c.text) == "#zz8000")
            want.a = 255;
        const Color32 got = theme::parse_hex(c.text);
        // The channels are cast to int so the failure message prints them as numbers.
        EXPECT_EQ(got, want) << '"' << c.text << "\" gave " << int(got.r) << ',' << int(got.g)
                             << ',' << int(got.b) << ',' << int(got.a);
    }
}

TEST(ParseHex, PremultipliesWithRounding) {
    // 0x12 * 0x78 / 255 = 8.47 -> 8; 0x34 * 0x78 / 255 = 24.47 -> 24; 0x56 -> 40.47 -> 40
    EXPECT_EQ(theme::parse_hex("#12345678"), (Color32{8, 24, 40, 0x78}));
}

// Premultiplied bytes lose a little of a faint colour: the straight form the
// painter hands ImGui is within 1 of the palette's text.
void expect_straight(Color32 c, ImU32 want) {
    const ImU32 got = orvelle_ui::to_imgui(c);
    // Shifts of 0, 8, 16 and 24 pick out each of the four packed bytes, so every channel, alpha
    // included, may differ by at most 1.
    for (int shift = 0; shift < 32; shift += 8)
        EXPECT_NEAR(static_cast<int>((got >> shift) & 0xFF),
                    static_cast<int>((want >> shift) & 0xFF), 1)
            << std::hex << got << " vs " << want;
}

// PRIMARY, SHADOW and PRIMARY_EDGE must convert exactly. The other three entries are checked only
// within 1 per channel, through expect_straight.
TEST(Palette, StraightFormsRoundTrip) {
    EXPECT_EQ(orvelle_ui::to_imgui(theme::PRIMARY), IM_COL32(0x3B, 0x82, 0xC4, 0xFF));
    EXPECT_EQ(orvelle_ui::to_imgui(theme::SHADOW), IM_COL32(0, 0, 0, 0x8C));
    expect_straight(theme::PRIMARY_SOFT, IM_COL32(0x3B, 0x82, 0xC4, 0x40));
    expect_straight(theme::SELECTION, IM_COL32(0x3B, 0x82, 0xC4, 0x80));
    expect_straight(theme::ICON_DISABLED, IM_COL32(0xA9, 0xB4, 0xC9, 0x66));
    EXPECT_EQ(orvelle_ui::to_imgui(theme::PRIMARY_EDGE), IM_COL32(0xFF, 0xFF, 0xFF, 0x29));
}

TEST(Install, SetsTheStyle) {
    // The checks run inside a harness frame and read the style that the current context holds at
    // that point.
    orvelle_ui_testing::Harness h;
    h.frame([] {
        const ImGuiStyle& s = ImGui::GetStyle();
        EXPECT_EQ(s.FrameRounding, 7);
        EXPECT_EQ(s.WindowRounding, 12);
        EXPECT_EQ(s.PopupRounding, 10);
        EXPECT_EQ(s.ScrollbarSize, 8);
        EXPECT_EQ(s.ItemSpacing.x, 8);
        EXPECT_EQ(s.ItemSpacing.y, 6);
        EXPECT_EQ(s.FramePadding.x, 11);
        EXPECT_EQ(s.FramePadding.y, 6);
        EXPECT_EQ(s.WindowPadding.x, 14);
        EXPECT_EQ(s.WindowPadding.y, 14);
        EXPECT_EQ(s.FrameBorderSize, 1);
        EXPECT_EQ(s.WindowBorderSize, 1);
        auto col = [&](ImGuiCol c) { return ImGui::ColorConvertFloat4ToU32(s.Colors[c]); };
        EXPECT_EQ(col(ImGuiCol_Text), IM_COL32(0xE5, 0xEA, 0xF4, 255));
        EXPECT_EQ(col(ImGuiCol_WindowBg), IM_COL32(0x0F, 0x15, 0x20, 255));
        EXPECT_EQ(col(ImGuiCol_FrameBg), IM_COL32(0x14, 0x1C, 0x2A, 255));
        EXPECT_EQ(col(ImGuiCol_FrameBgHovered), IM_COL32(0x18, 0x21, 0x32, 255));
        EXPECT_EQ(col(ImGuiCol_Border), IM_COL32(0x1D, 0x27, 0x38, 255));
        expect_straight(theme::SELECTION, col(ImGuiCol_TextSelectedBg));
        EXPECT_EQ(ImGui::GetFontSize(), 13);  // body
    });
}

// The list holds a missing path, then an empty file, then DejaVu, and both earlier entries must be
// passed over. The size check shows that the whole chosen file was read into bytes.
TEST(Fonts, FirstReadableCandidateIsChosen) {
    const std::filesystem::path dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    const orvelle_testing::TempDir dir("fonts");
    const std::filesystem::path empty = dir.path() / "empty.ttf";
    // Opening and closing the stream leaves a file of zero bytes.
    std::ofstream(empty).close();
    const std::filesystem::path list[] = {"/no/such/SFNSRounded.ttf", empty, dejavu};
    const auto chosen = theme::read_ui_font(list);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->path, dejavu);
    EXPECT_GT(chosen->bytes.size(), 100'000u);

    // When no entry can be read, read_ui_font returns an empty result.
    const std::filesystem::path none[] = {"/no/such/a.ttf", "/no/such/b.ttf"};
    EXPECT_FALSE(theme::read_ui_font(none));
}

TEST(Fonts, WithoutAFileTheBuiltInFontDraws) {
    // The test makes its own context and makes it current before install, then destroys it at the
    // end.
    ImGuiContext* ctx = ImGui::CreateContext();
    ImGui::SetCurrentContext(ctx);
    // With a null font file at ratio 1, install must still yield a font for every style, each with
    // a glyph for 'A'.
    const theme::FontSet fonts = theme::install(nullptr, 1);
    for (int i = 0; i < theme::text_style_count; ++i) {
        ImFont* f = fonts.font(static_cast<theme::TextStyle>(i));
        ASSERT_NE(f, nullptr);
        EXPECT_NE(f->FindGlyphNoFallback('A'), nullptr);
    }
    ImGui::DestroyContext(ctx);
}

TEST(Fonts, SpecialGlyphsAtEveryBakedSize) {
    const char32_t specials[] = {0xB0, 0xB7, 0xD7, 0x2014, 0x2019, 0x2022, 0x2026, 0x2190, 0x2191,
                                 0x2192, 0x2193, 0x2194, 0x2195, 0x2196, 0x2197, 0x2198, 0x2199,
                                 0x2713, 0x201C, 0x201D, 0x25C2, 0x25D0, 0x266A,
                                 // Latin Extended-A and -B, Greek, Cyrillic: texts people write.
                                 0x0101, 0x0153, 0x01B7, 0x0391, 0x03C9, 0x0416, 0x044F};
    // For each ratio, both the test DejaVu file and the first readable default candidate are baked
    // into a fresh atlas.
    for (float ratio : {1.0f, 2.0f}) {
        for (const auto& file : {orvelle_ui_testing::dejavu(),
                                 theme::read_ui_font(theme::default_font_candidates())}) {
            ImFontAtlas atlas;
            const theme::FontSet fonts(atlas, file, ratio);
            for (auto style : {theme::TextStyle::Heading, theme::TextStyle::Body,
                               theme::TextStyle::Button, theme::TextStyle::Small}) {
                ImFont* f = fonts.font(style);
                // Font sizes scale with the ratio, so a 13 px style bakes at 26 px at ratio 2.
                EXPECT_FLOAT_EQ(f->FontSize, theme::text_size(style) * ratio);
                for (char32_t c : specials)
                    EXPECT_NE(f->FindGlyphNoFallback(static_cast<ImWchar>(c)), nullptr)
                        << file->path << " size " << f->FontSize << " lacks U+" << std::hex
                        << static_cast<unsigned>(c);
                // Other scripts are not baked: they draw as the missing-glyph box.
                EXPECT_EQ(f->FindGlyphNoFallback(0x4E2D), nullptr);
            }
        }
    }
}

}  // namespace
