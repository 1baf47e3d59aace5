/*
 * Builds the appearance page. It edits the background as a colour, a gradient, a wallpaper or an
 * image; then the device frame, padding, corners and shadow; then an optional watermark picture.
 * Wallpaper previews are made once per id and cached in the swatches map that the caller keeps
 * between frames. A chosen picture arrives as a PNG data URL. check_picture reads only its header:
 * it decodes the first 24 bytes of Base64, checks the PNG signature and the IHDR chunk, and tests
 * the width and height against the overlay limits. Only then is the picture stored.
 */
#include "orvelle_panels/appearance.hpp"

#include <fmt/format.h>
#include <imgui.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <vector>

#include "orvelle_editor/imports.hpp"
#include "orvelle_render/images.hpp"
#include "orvelle_render/wallpapers.hpp"
#include "orvelle_support/saturate.hpp"
#include "orvelle_ui/context.hpp"
#include "orvelle_ui/probe.hpp"

namespace orvelle::editor::panels::appearance {

namespace kit = orvelle_ui::kit;
namespace theme = orvelle_ui::theme;
namespace wallpapers = orvelle_render::wallpapers;
using orvelle_core::project::Background;
using orvelle_core::project::Styles;
using orvelle_ui::Rect;

// [SECTION] Wallpaper previews

ImTextureID swatch_texture(Swatches& swatches,
                           const std::shared_ptr<orvelle_ui::TextureMaker>& maker,
                           std::string_view id) {
    // The map's transparent comparator lets the lookup take the string_view without building a
    // string.
    if (const auto it = swatches.find(id); it != swatches.end())
        return it->second.id();
    // Without a texture maker, nothing is cached, so a later frame that has a maker still builds
    // the preview.
    if (!maker)
        return ImTextureID{};
    orvelle_ui::Image image{static_cast<int>(swatch_width), static_cast<int>(swatch_height),
                            wallpapers::thumbnail(id, swatch_width, swatch_height)};
    // The previews are opaque: straight and premultiplied pixels are the same.
    orvelle_ui::Texture texture(maker, image);
    // The id is read before the texture is moved into the map.
    const ImTextureID made = texture.id();
    // insert_or_assign stores the new texture under this id, replacing any that is already there.
    swatches.insert_or_assign(std::string(id), std::move(texture));
    return made;
}

// [SECTION] Chosen pictures

namespace {

constexpr std::string_view png_url = "data:image/png;base64,";

// The first bytes of standard Base64 `text` (whole groups of four), or
// nothing when a character is not of the alphabet.
std::optional<std::vector<std::uint8_t>> base64_prefix(std::string_view text, std::size_t bytes) {
    // Maps a character to its six-bit value: A-Z to 0-25, a-z to 26-51, 0-9 to 52-61, '+' to 62
    // and '/' to 63. Any other character, including the '=' padding, gives -1.
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        return c == '+' ? 62 : c == '/' ? 63 : -1;
    };
    std::vector<std::uint8_t> out;
    // Each group of four characters gives three bytes. For 24 bytes this takes eight groups, or 32
    // characters. A shorter text returns nothing rather than reading past its end.
    for (std::size_t at = 0; out.size() < bytes; at += 4) {
        if (at + 4 > text.size())
            return std::nullopt;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const int v = value(text[at + k]);
            if (v < 0)
                return std::nullopt;
            // The four six-bit values build 24 bits. These are then split into three bytes, high
            // byte first.
            group = group << 6 | static_cast<std::uint32_t>(v);
        }
        out.insert(out.end(),
                   {static_cast<std::uint8_t>(group >> 16), static_cast<std::uint8_t>(group >> 8),
                    static_cast<std::uint8_t>(group)});
    }
    return out;
}

std::uint32_t big_endian(const std::uint8_t* b) {
    // Reads four bytes as one number, high byte first, which is the byte order PNG uses for its
    // numbers.
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

}  // namespace

std::expected<void, std::string> check_picture(std::string_view data_url) {
    // Signature (8 bytes), the IHDR chunk's length and type (8), width and height (8).
    static constexpr std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // Any other prefix, such as a JPEG data URL, fails here as "not a PNG picture".
    const auto head = data_url.starts_with(png_url)
                          ? base64_prefix(data_url.substr(png_url.size()), 24)
                          : std::nullopt;
    // Bytes 8 to 11 hold the chunk length, which is not checked. Bytes 12 to 15 must read "IHDR".
    if (!head || !std::equal(std::begin(signature), std::end(signature), head->begin()) ||
        std::string_view(reinterpret_cast<const char*>(head->data() + 12), 4) != "IHDR")
        return std::unexpected("Could not open that image: not a PNG picture");
    const std::uint32_t w = big_endian(head->data() + 16), h = big_endian(head->data() + 20);
    namespace limits = orvelle_render::overlay;
    if (w == 0 || h == 0)
        return std::unexpected("Could not open that image: no pixels");
    // The product is formed in 64 bits, so two large 32-bit sides cannot overflow before the pixel
    // limit is compared.
    if (w > limits::max_side || h > limits::max_side || std::uint64_t{w} * h > limits::max_pixels)
        return std::unexpected(fmt::format("Could not open that image: too large ({} x {})", w, h));
    return {};
}

void store_background(EditorState& state, std::string data_url) {
    // A rejected picture only sets the error message, and the project is left unchanged.
    if (auto ok = check_picture(data_url); !ok) {
        state.error_message = std::move(ok.error());
        return;
    }
    state.edit([&](Project& pr) { pr.config.styles.background.image = std::move(data_url); });
}

void store_watermark(EditorState& state, std::string data_url) {
    if (auto ok = check_picture(data_url); !ok) {
        state.error_message = std::move(ok.error());
        return;
    }
    state.edit([&](Project& pr) {
        // Storing a watermark picture also turns the watermark on, so the new picture shows at
        // once.
        pr.config.watermark.image = std::move(data_url);
        pr.config.watermark.enabled = true;
    });
}

// [SECTION] The panel

namespace {

using Choice = std::pair<std::string_view, std::string_view>;
// Each pair holds the stored value, then the label shown in the segmented choice.
constexpr Choice kinds[] = {
    {"wallpaper", "Wallpaper"},
    {"gradient", "Gradient"},
    {"color", "Color"},
    {"image", "Image"},
};
constexpr Choice motions[] = {
    {"none", "Still"}, {"drift", "Drift"}, {"bokeh", "Bokeh"}, {"waves", "Waves"}, {"dust", "Dust"},
};
constexpr Choice devices[] = {
    {"none", "None"},     {"laptop", "Laptop"}, {"monitor", "Monitor"},
    {"tablet", "Tablet"}, {"phone", "Phone"},   {"browser", "Browser"},
};
constexpr std::pair<bool, std::string_view> shadow_styles[] = {
    {false, "Classic"},
    {true, "Directional"},
};

// "16": the whole number nearest to the value, halves away from zero.
std::string whole(double value) {
    // Saturating rounding keeps values beyond the range of int64 from overflowing.
    return fmt::format("{}", orvelle_support::saturate_round<std::int64_t>(value));
}

// An empty stored text shows as "none".
std::string_view or_none(std::string_view value) {
    // An empty motion or device selects the "none" cell.
    return value.empty() ? std::string_view("none") : value;
}

Background& bg(Project& pr) {
    return pr.config.styles.background;
}

// Two rows of six previews filling the width with 7-point gaps; a click
// stores the preset's id.
void wallpaper_grid(EditorState& state, Swatches& swatches, Painter& p, std::string_view chosen) {
    // Draws the wallpaper presets as two rows of six previews and stores the clicked preset's id
    // as the wallpaper. All textures are fetched before the layout. A missing texture, when there
    // is no maker, is drawn as a plain tile.
    kit::space(6);
    const orvelle_ui::ContextSlots* slots = orvelle_ui::context_slots();
    const auto presets = wallpapers::presets();
    std::vector<ImTextureID> textures;
    textures.reserve(presets.size());
    for (const wallpapers::Wallpaper& w : presets)
        textures.push_back(swatch_texture(swatches, slots ? slots->textures : nullptr, w.name));

    const float width = kit::available_width();
    // There are six columns and five gaps of 7 points, hence the 35. For example, a width of 305
    // gives tiles of 45 by 37.5 and a block 82 points tall.
    const float w = (width - 35) / 6, h = w / 1.2f;
    const Rect block = kit::allocate({width, 2 * h + 7});
    std::optional<std::string_view> clicked;
    for (std::size_t i = 0; i < presets.size(); ++i) {
        const float x = block.min.x + (w + 7) * static_cast<float>(i % 6);
        const float y = block.min.y + (h + 7) * static_cast<float>(i / 6);
        const Rect cell{{x, y}, {x + w, y + h}};
        // Each cell gets its own id, "wp" plus its index.
        const kit::Response res = kit::cell_response(cell, "wp" + std::to_string(i));
        const std::string_view id = presets[i].name;
        if (slots && slots->probe)
            slots->probe->record(orvelle_ui::ProbeKind::Tile, id, cell, res.id,
                                 id == chosen ? "selected" : "");
        if (textures[i])
            p.image(textures[i], cell);
        else
            p.rect_filled(cell, theme::CONTROL);  // no texture maker: a plain tile
        // The window's background over the picture's square corners.
        p.rect_stroke(cell.expanded(1), 7, {3, theme::BG_DEEP});
        // The chosen preset gets a white outline drawn inside its rounded frame.
        if (id == chosen)
            p.rect_stroke(cell, 6, {2, theme::WHITE});
        if (res.clicked)
            clicked = id;
    }
    // The edit comes after the loop. Clicking the preset that is already chosen makes no
    // transaction.
    if (clicked && *clicked != chosen)
        state.edit([&](Project& pr) { bg(pr).wallpaper = std::string(*clicked); });
}

void background(EditorState& state, Swatches& swatches, Painter& p, const Background& b) {
    kit::h3(p, "Background", true);
    // The Type choice writes the kind, and the branches below use this frame's kind, so new rows
    // appear from the next frame.
    seg<std::string_view>(state, p, "Type", kinds, b.kind,
                          [](Project& pr, std::string_view v) { bg(pr).kind = std::string(v); });
    if (b.kind == "color") {
        color(state, p, "bg-color", "Color", b.color,
              [](Project& pr, std::string v) { bg(pr).color = std::move(v); });
    } else if (b.kind == "gradient") {
        color(state, p, "bg-from", "From", b.gradient_from,
              [](Project& pr, std::string v) { bg(pr).gradient_from = std::move(v); });
        color(state, p, "bg-to", "To", b.gradient_to,
              [](Project& pr, std::string v) { bg(pr).gradient_to = std::move(v); });
        slider(state, p, "bg-angle", "Angle", angle_range, b.gradient_angle, deg,
               [](Project& pr, double v) { bg(pr).gradient_angle = v; });
    } else if (b.kind == "wallpaper") {
        wallpaper_grid(state, swatches, p, b.wallpaper);
        seg<std::string_view>(
            state, p, "Motion", motions, or_none(b.motion),
            [](Project& pr, std::string_view v) { bg(pr).motion = std::string(v); });
    } else if (kit::btn_line_w(p, "Choose image\u2026", false, kit::available_width()).clicked) {
        orvelle_editor::imgdata::pick_image_data_url(state, background_width, store_background);
    }
}

void frame_and_shadow(EditorState& state, Painter& p, const Styles& s) {
    auto styles = [](Project& pr) -> Styles& { return pr.config.styles; };
    kit::h3(p, "Device frame", false);
    seg<std::string_view>(
        state, p, "Frame", devices, or_none(s.device),
        [&](Project& pr, std::string_view v) { styles(pr).device = std::string(v); });
    // Background blur is hidden for plain colour backgrounds.
    if (s.background.kind != "color")
        slider(state, p, "bg-blur", "Background blur", blur_range, s.background.blur, whole,
               [](Project& pr, double v) { bg(pr).blur = v; });
    slider(state, p, "padding", "Padding", padding_range, s.padding_ratio, pct,
           [&](Project& pr, double v) { styles(pr).padding_ratio = v; });
    slider(state, p, "corners", "Screen Corners", corners_range, s.corner_radius, whole,
           [&](Project& pr, double v) { styles(pr).corner_radius = v; });
    slider(state, p, "shadow", "Shadow", shadow_range, s.shadow.intensity, pct,
           [&](Project& pr, double v) { styles(pr).shadow.intensity = v; });
    seg<bool>(state, p, "Shadow style", shadow_styles, s.shadow.directional,
              [&](Project& pr, bool v) { styles(pr).shadow.directional = v; });
    slider(state, p, "sh-dist", "Shadow distance", distance_range, s.shadow.distance, whole,
           [&](Project& pr, double v) { styles(pr).shadow.distance = v; });
    slider(state, p, "sh-blur", "Shadow blur", shadow_blur_range, s.shadow.blur, whole,
           [&](Project& pr, double v) { styles(pr).shadow.blur = v; });
    slider(state, p, "sh-angle", "Shadow angle", angle_range, s.shadow.angle, deg,
           [&](Project& pr, double v) { styles(pr).shadow.angle = v; });
}

void watermark(EditorState& state, Painter& p) {
    kit::h3(p, "Watermark", false);
    // A copy of the watermark, read here rather than from show's styles copy, because the
    // watermark is part of the config and not of the styles.
    const orvelle_core::project::Watermark wm = state.project.config.watermark;
    auto mark = [](Project& pr) -> orvelle_core::project::Watermark& {
        return pr.config.watermark;
    };
    // Apart from the background's chooser button of the same text.
    ImGui::PushID("watermark");
    const float width = kit::available_width();
    if (kit::btn_line_w(p, wm.image.empty() ? "Choose image\u2026" : "Change image\u2026", false,
                        width)
            .clicked)
        orvelle_editor::imgdata::pick_image_data_url(state, watermark_width, store_watermark);
    if (!wm.image.empty()) {
        toggle(state, p, "Show watermark", std::nullopt, wm.enabled,
               [&](Project& pr, bool v) { mark(pr).enabled = v; });
        // pos_grid returns the picked x and y together, and both are written in one transaction.
        if (const auto at = kit::pos_grid(p, "Position", wm.x, wm.y))
            state.edit([&](Project& pr) {
                mark(pr).x = at->first;
                mark(pr).y = at->second;
            });
        slider(state, p, "wm-size", "Size", wm_size_range, wm.size, pct,
               [&](Project& pr, double v) { mark(pr).size = v; });
        slider(state, p, "wm-op", "Opacity", wm_opacity_range, wm.opacity, pct,
               [&](Project& pr, double v) { mark(pr).opacity = v; });
        // Removing the watermark clears the picture only; the enabled flag keeps its value.
        if (kit::btn_line_w(p, "Remove watermark", true, width).clicked)
            state.edit([&](Project& pr) { mark(pr).image = {}; });
    }
    ImGui::PopID();
}

}  // namespace

void show(EditorState& state, Swatches& swatches, Painter& p) {
    // This frame's copy: every branch and shown value of the framing rows
    // comes from it, so a change shows from the next frame on.
    const Styles styles = state.project.config.styles;
    background(state, swatches, p, styles.background);
    frame_and_shadow(state, p, styles);
    watermark(state, p);
}

}  // namespace orvelle::editor::panels::appearance
