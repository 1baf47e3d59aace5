#pragma once
// The one dark look of every window: the colour-text parser, the toolkit
// style, the fonts and the text styles. The palette and the size table are in
// look.hpp, which this header includes.
//
// `install` applies the look to one ImGui context (the host calls it for each
// window's context). What Dear ImGui 1.86 cannot express is drawn by us:
// hovered and pressed borders (`item_state_border`), window and pop-up
// shadows (`paint_shadow` in painter.hpp) and the 1.5-point text cursor
// (`text_cursor`).

#include <imgui.h>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "orvelle_ui/imgui_color.hpp"
#include "orvelle_ui/look.hpp"

namespace orvelle_ui::theme {

// [SECTION] Colour texts
// "#RGB", "#RRGGBB" or "#RRGGBBAA" (straight alpha; stored premultiplied).
// Blanks (Unicode white space) around the text and any number of leading '#'
// are ignored. Never fails: another length gives opaque black, a digit or
// pair that is not hexadecimal gives 0 in its channel ("+" followed by one
// digit reads as that digit).
Color32 parse_hex(std::string_view text);

// [SECTION] Metrics of the toolkit's style (points; the other sizes are in look.hpp)
inline const ImVec2 item_spacing{8, 6};
inline const ImVec2 button_padding{11, 6};
inline const ImVec2 interact_size{40, 28};  // minimum small control; start height of a row

struct Shadow {
    ImVec2 offset;
    float blur;
    float spread;
    Color32 color;
};
inline const Shadow window_shadow{{0, 24}, 70, 0, SHADOW};
inline const Shadow popup_shadow{{0, 14}, 44, 0, SHADOW};

// [SECTION] Text styles and fonts
enum class TextStyle { Heading, Body, Button, Small, Monospace };
inline constexpr int text_style_count = 5;
constexpr float text_size(TextStyle s) noexcept {
    constexpr float sizes[text_style_count] = {16, 13, 13, 11.5f, 12.5f};
    return sizes[static_cast<int>(s)];
}

// The code points every proportional font is baked with (zero-terminated
// pairs, as ImGui takes them): Latin with its Extended-A and -B blocks,
// Greek and Cyrillic (for texts users write), the typographic marks the interface
// writes (degree, middle dot, times, em dash, quotes, bullet, ellipsis,
// arrows, almost equal to, check mark, the small left triangle, the
// half-filled circle, the eighth note) and the replacement character. DejaVu
// Sans is merged behind another "ui" font for the last three, which Inter lacks.
std::span<const ImWchar> glyph_ranges();

// The bytes of the interface font, read once and shared by every atlas.
struct FontFile {
    std::filesystem::path path;
    std::vector<unsigned char> bytes;
};

// Inter variable, then DejaVu Sans, at their Debian paths.
std::span<const std::filesystem::path> default_font_candidates();

// The first candidate that can be read whole (face 0 is used); nothing when
// none can, and the toolkit's built-in font is then used alone.
std::shared_ptr<const FontFile> read_ui_font(std::span<const std::filesystem::path> candidates);

// One ImFont per text style, baked at size x pixel ratio into one atlas with
// the FreeType builder. The proportional styles have "ui" first and the
// toolkit's built-in font merged behind it for what "ui" lacks; monospace is
// the built-in font alone. Fonts are scaled by 1 / pixel ratio so that sizes
// stay in points. The set keeps the font bytes alive for the atlas.
class FontSet {
  public:
    FontSet() = default;
    // Adds the fonts to `atlas` (which must be empty) and builds it.
    FontSet(ImFontAtlas& atlas, std::shared_ptr<const FontFile> ui, float pixel_ratio);

    ImFont* font(TextStyle s) const { return fonts_[static_cast<int>(s)]; }
    float pixel_ratio() const { return pixel_ratio_; }

  private:
    std::shared_ptr<const FontFile> ui_;
    std::shared_ptr<const FontFile> symbols_;  // DejaVu Sans behind another "ui" font
    std::array<ImFont*, text_style_count> fonts_{};
    float pixel_ratio_ = 1;
};

// [SECTION] Installing the look
// The toolkit style with every value of the look: start from ImGui's dark
// style, then fills, borders, radii, spacing and scroll bars.
void apply_style(ImGuiStyle& style);

// Applies the style to the current context, builds its fonts into its atlas
// (which must be empty) and makes body the default font. The context follows
// no system light or dark setting: the look is always dark.
FontSet install(std::shared_ptr<const FontFile> ui, float pixel_ratio = 1);

// [SECTION] What 1.86 does not draw
// The border of the last submitted toolkit item in its state: `LINE` when
// hovered, `ACCENT` while held; nothing at rest (the style's border shows).
void item_state_border(float rounding = control_radius);

// Over the last submitted single-line text field while it is being edited:
// the cursor drawn 1.5 points wide in `ACCENT`.
void text_cursor();

}  // namespace orvelle_ui::theme
