/*
 * Sets up the Dear ImGui look of the interface: colour texts become Color32, the interface font is
 * read from the first readable path, and a FontSet adds one font per text style to an atlas,
 * merging in DejaVu symbols and ImGui's built-in font. install clears the current atlas, builds a
 * FontSet, makes the body font the default and applies the colours and spacing of apply_style, so
 * it needs a current ImGui context. item_state_border and text_cursor draw over the last submitted
 * item and so belong right after it.
 */
#include "orvelle_ui/theme.hpp"

#include <imgui_freetype.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "orvelle_support/hex.hpp"
#include "orvelle_support/utf8.hpp"

namespace orvelle_ui::theme {

namespace utf8 = orvelle_support::utf8;

// [SECTION] Colour texts

namespace {

int hex_digit(unsigned char c) {
    return orvelle_support::hex_digit(static_cast<char>(c));
}

// One digit as its own number: the digit, or 0.
std::uint8_t read_digit(unsigned char c) {
    // A byte that is not a hex digit reads as 0, so "#g00" still parses.
    const int d = hex_digit(c);
    return static_cast<std::uint8_t>(d < 0 ? 0 : d);
}

// A pair as its own unsigned number: two digits, or "+" and one digit; else 0.
std::uint8_t read_pair(unsigned char a, unsigned char b) {
    // Example: "+f" reads as 15 and "ff" as 255, while "f+" and "zz" read as 0.
    const int hi = hex_digit(a), lo = hex_digit(b);
    if (hi >= 0 && lo >= 0)
        return static_cast<std::uint8_t>(hi * 16 + lo);
    if (a == '+' && lo >= 0)
        return static_cast<std::uint8_t>(lo);
    return 0;
}

// `text` without Unicode white space at either end.
std::string_view trim(std::string_view text) {
    // first and end bound the non-white scalars seen so far; bytes that do not decode count as
    // text, not as space, and are kept.
    size_t first = text.size(), end = 0;
    for (size_t at = 0; at < text.size();) {
        const utf8::Decoded d = utf8::decode_one(text.substr(at));
        if (!(d.valid && utf8::is_white_space(d.scalar))) {
            first = std::min(first, at);
            end = at + d.length;
        }
        at += d.length;
    }
    // Empty or all-white text gives an empty view.
    return first < end ? text.substr(first, end - first) : std::string_view{};
}

}  // namespace

// Any number of leading '#' is dropped after trimming. Three digits scale by 17 each, so "a" gives
// 170; six or eight digits read in pairs, the eight-digit form passing its fourth pair last to
// Color32::straight. Other lengths give {0, 0, 0, 255}.
Color32 parse_hex(std::string_view text) {
    std::string_view s = trim(text);
    while (!s.empty() && s.front() == '#')
        s.remove_prefix(1);
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    switch (s.size()) {
        case 3:
            return {static_cast<std::uint8_t>(17 * read_digit(byte(0))),
                    static_cast<std::uint8_t>(17 * read_digit(byte(1))),
                    static_cast<std::uint8_t>(17 * read_digit(byte(2))), 255};
        case 6:
            return {read_pair(byte(0), byte(1)), read_pair(byte(2), byte(3)),
                    read_pair(byte(4), byte(5)), 255};
        case 8:
            return Color32::straight(read_pair(byte(0), byte(1)), read_pair(byte(2), byte(3)),
                                     read_pair(byte(4), byte(5)), read_pair(byte(6), byte(7)));
        default:
            return {0, 0, 0, 255};
    }
}

// [SECTION] Fonts

std::span<const ImWchar> glyph_ranges() {
    // Inclusive first and last pairs ended by 0, as ImGui reads them; static so the array outlives
    // the atlas build that reads it.
    static constexpr ImWchar ranges[] = {
        0x0020, 0x024F,  // Basic Latin to Latin Extended-B (with ° · ×)
        0x0370, 0x04FF,  // Greek and Cyrillic (captions and notes in any of these scripts)
        0x2010, 0x2027,  // dashes, quotes, bullet, ellipsis (— ’ • …)
        0x2190, 0x2199,  // arrows
        0x2248, 0x2248,  // almost equal to (≈), before estimates
        0x25C2, 0x25C2,  // small left triangle (a layout's label)
        0x25D0, 0x25D0,  // half-filled circle (a cut with a transition)
        0x266A, 0x266A,  // eighth note (music)
        0x2713, 0x2713,  // check mark
        0xFFFD, 0xFFFD,  // replacement character
        0,
    };
    return ranges;
}

std::span<const std::filesystem::path> default_font_candidates() {
    // Tried in this order by read_ui_font, and the first readable, non-empty file wins.
    static const std::filesystem::path paths[] = {
        "/usr/share/fonts/truetype/inter-vf/Inter-roman.var.ttf",
        "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    };
    return paths;
}

std::shared_ptr<const FontFile> read_ui_font(std::span<const std::filesystem::path> candidates) {
    for (const auto& path : candidates) {
        // Opened at the end so tellg gives the size; a file that fails to open, is empty or reads
        // short is skipped for the next path.
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        if (!in)
            continue;
        const std::streamoff size = in.tellg();
        if (size <= 0)
            continue;
        auto file = std::make_shared<FontFile>();
        file->path = path;
        file->bytes.resize(static_cast<size_t>(size));
        in.seekg(0);
        if (!in.read(reinterpret_cast<char*>(file->bytes.data()), size))
            continue;
        return file;
    }
    // nullptr when no candidate could be read; FontSet then uses ImGui's built-in font for every
    // style.
    return nullptr;
}

namespace {

// The symbols Inter lacks (geometric shapes, the eighth note), taken from
// DejaVu Sans when the interface font is another one.
constexpr ImWchar symbol_ranges[] = {0x25C2, 0x25C2, 0x25D0, 0x25D0, 0x266A, 0x266A, 0};

std::shared_ptr<const FontFile> symbol_font() {
    static const std::filesystem::path dejavu[] = {
        "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"};
    // Read on the first call and kept for the process, a failed read included, so a missing DejaVu
    // Sans is not retried.
    static const std::shared_ptr<const FontFile> file = read_ui_font(dejavu);
    return file;
}

}  // namespace

FontSet::FontSet(ImFontAtlas& atlas, std::shared_ptr<const FontFile> ui, float pixel_ratio)
    : ui_(std::move(ui)), pixel_ratio_(pixel_ratio > 0 ? pixel_ratio : 1) {
    atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    atlas.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
    const ImWchar* ranges = glyph_ranges().data();
    // Symbols are merged only when the interface font is not DejaVu Sans itself, judged by file
    // name.
    if (ui_ && ui_->path.filename() != "DejaVuSans.ttf")
        symbols_ = symbol_font();
    for (int i = 0; i < text_style_count; ++i) {
        const auto style = static_cast<TextStyle>(i);
        // Size in device pixels, rounded to half a pixel: 13 at ratio 1.25 gives 16.25, doubled
        // 32.5, rounded 33, so 16.5.
        const float px = std::round(text_size(style) * pixel_ratio_ * 2) / 2;
        ImFontConfig builtin;
        builtin.SizePixels = px;
        // Monospace text, and every style when no interface font was read, use ImGui's built-in
        // font alone at that size.
        if (style == TextStyle::Monospace || !ui_) {
            fonts_[i] = atlas.AddFontDefault(&builtin);
            continue;
        }
        ImFontConfig cfg;
        cfg.FontDataOwnedByAtlas = false;  // the bytes stay ours, shared by every atlas
        cfg.FontNo = 0;
        // Names the font by its size, e.g. "ui 16.5".
        ImFormatString(cfg.Name, IM_ARRAYSIZE(cfg.Name), "ui %.1f", static_cast<double>(px));
        // ImGui's signature takes non-const data it never writes when it does not own it.
        void* data = const_cast<unsigned char*>(ui_->bytes.data());
        fonts_[i] =
            atlas.AddFontFromMemoryTTF(data, static_cast<int>(ui_->bytes.size()), px, &cfg, ranges);
        // The symbols and then the built-in font are merged into the same ImFont as the interface
        // font, each from its own bytes.
        if (symbols_) {
            ImFontConfig merged;
            merged.FontDataOwnedByAtlas = false;
            merged.MergeMode = true;
            void* symbol_data = const_cast<unsigned char*>(symbols_->bytes.data());
            atlas.AddFontFromMemoryTTF(symbol_data, static_cast<int>(symbols_->bytes.size()), px,
                                       &merged, symbol_ranges);
        }
        builtin.MergeMode = true;
        atlas.AddFontDefault(&builtin);
    }
    atlas.Build();
    // Glyphs are rasterised at device size and drawn scaled back by 1 / ratio, so layout stays in
    // logical units.
    for (ImFont* f : fonts_)
        f->Scale = 1 / pixel_ratio_;
}

// [SECTION] Style

void apply_style(ImGuiStyle& style) {
    // Starting from ImGui's defaults and dark colours means no earlier setting survives before the
    // overrides below.
    style = ImGuiStyle();
    ImGui::StyleColorsDark(&style);

    style.WindowPadding = {window_margin, window_margin};
    style.FramePadding = button_padding;
    style.ItemSpacing = item_spacing;
    // Half the item spacing plus a little: item spacing of 8, 4 would give 6, 3.
    style.ItemInnerSpacing = {item_spacing.x / 2 + 2, item_spacing.y / 2 + 1};
    style.ScrollbarSize = scrollbar_width;

    style.WindowRounding = window_radius;
    style.ChildRounding = control_radius;
    style.FrameRounding = control_radius;
    style.PopupRounding = popup_radius;
    style.GrabRounding = control_radius;
    style.TabRounding = control_radius;
    style.WindowBorderSize = 1;
    style.ChildBorderSize = 1;
    style.PopupBorderSize = 1;
    style.FrameBorderSize = 1;

    ImVec4* c = style.Colors;
    auto set = [&](ImGuiCol i, Color32 v) { c[i] = to_imgui_vec4(v); };
    set(ImGuiCol_Text, TEXT);
    set(ImGuiCol_WindowBg, PANEL);
    set(ImGuiCol_ChildBg, Color32{});
    set(ImGuiCol_PopupBg, PANEL);
    // One border colour in 1.86: the resting border of controls. Hovered and
    // pressed borders are drawn by `item_state_border`, window borders in
    // `LINE` by whoever draws the window frame.
    set(ImGuiCol_Border, LINE_FAINT);
    set(ImGuiCol_BorderShadow, Color32{});
    set(ImGuiCol_FrameBg, CONTROL);
    set(ImGuiCol_FrameBgHovered, CONTROL_HOVER);
    set(ImGuiCol_FrameBgActive, CONTROL_HOVER);
    set(ImGuiCol_TitleBg, PANEL);
    set(ImGuiCol_TitleBgActive, PANEL);
    set(ImGuiCol_TitleBgCollapsed, PANEL);
    set(ImGuiCol_MenuBarBg, PANEL);
    set(ImGuiCol_ScrollbarBg, Color32{});
    set(ImGuiCol_ScrollbarGrab, CONTROL);
    set(ImGuiCol_ScrollbarGrabHovered, CONTROL_HOVER);
    set(ImGuiCol_ScrollbarGrabActive, CONTROL_HOVER);
    set(ImGuiCol_CheckMark, TEXT);
    set(ImGuiCol_SliderGrab, TEXT);
    set(ImGuiCol_SliderGrabActive, TEXT);
    set(ImGuiCol_Button, CONTROL);
    set(ImGuiCol_ButtonHovered, CONTROL_HOVER);
    set(ImGuiCol_ButtonActive, CONTROL_HOVER);
    set(ImGuiCol_Header, SELECTION);
    set(ImGuiCol_HeaderHovered, CONTROL_HOVER);
    set(ImGuiCol_HeaderActive, CONTROL_HOVER);
    set(ImGuiCol_Separator, LINE_FAINT);
    set(ImGuiCol_SeparatorHovered, LINE);
    set(ImGuiCol_SeparatorActive, ACCENT);
    set(ImGuiCol_ResizeGrip, CONTROL);
    set(ImGuiCol_ResizeGripHovered, CONTROL_HOVER);
    set(ImGuiCol_ResizeGripActive, ACCENT);
    set(ImGuiCol_TextSelectedBg, SELECTION);
    set(ImGuiCol_NavHighlight, ACCENT);
}

// Clears the atlas first so a second install replaces the fonts instead of adding to them; the
// returned FontSet holds the font bytes the atlas points at and must be kept while the atlas uses
// them.
FontSet install(std::shared_ptr<const FontFile> ui, float pixel_ratio) {
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts->Clear();
    FontSet fonts(*io.Fonts, std::move(ui), pixel_ratio);
    io.FontDefault = fonts.font(TextStyle::Body);
    apply_style(ImGui::GetStyle());
    return fonts;
}

// [SECTION] What 1.86 does not draw

void item_state_border(float rounding) {
    // Draws only for an active or hovered item; a resting item keeps ImGui's own border.
    Color32 color;
    if (ImGui::IsItemActive())
        color = ACCENT;
    else if (ImGui::IsItemHovered())
        color = LINE;
    else
        return;
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    // Inset by half a pixel so the 1-pixel line falls on pixel centres inside the item's
    // rectangle.
    ImGui::GetWindowDrawList()->AddRect({a.x + 0.5f, a.y + 0.5f}, {b.x - 0.5f, b.y - 0.5f},
                                        to_imgui(color), rounding, 0, 1);
}

void text_cursor() {
    ImGuiContext& g = *ImGui::GetCurrentContext();
    const ImGuiID id = g.LastItemData.ID;
    ImGuiInputTextState* state = ImGui::GetInputTextState(id);
    // Only for an input text that is both the last item and the active one.
    if (!state || g.ActiveId != id)
        return;
    // Shown when blinking is off, while CursorAnim is 0 or below, or in the first 0.8 of each 1.2
    // seconds: CursorAnim 1.3 gives 0.1 and shows, 1.0 hides.
    const bool blink_on = !g.IO.ConfigInputTextCursorBlink || state->CursorAnim <= 0 ||
                          std::fmod(state->CursorAnim, 1.2f) <= 0.8f;
    if (!blink_on)
        return;
    // The cursor index is clamped to the text length before the text in front of it is measured.
    const int cursor = std::clamp(state->Stb.cursor, 0, state->CurLenW);
    char prefix[1024];
    ImTextStrToUtf8(prefix, IM_ARRAYSIZE(prefix), state->TextW.Data, state->TextW.Data + cursor);
    const ImRect frame = g.LastItemData.Rect;
    // x is where that text ends on screen: the frame's left edge, the padding and the text's
    // width, less the horizontal scroll.
    const float x =
        frame.Min.x + g.Style.FramePadding.x + ImGui::CalcTextSize(prefix).x - state->ScrollX;
    const float y = frame.Min.y + g.Style.FramePadding.y;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Clipped to the frame so a cursor scrolled out of the field is not drawn.
    dl->PushClipRect(frame.Min, frame.Max, true);
    dl->AddRectFilled({x - text_cursor_width / 2, y}, {x + text_cursor_width / 2, y + g.FontSize},
                      to_imgui(ACCENT));
    dl->PopClipRect();
}

}  // namespace orvelle_ui::theme
