#pragma once
// The appearance panel: the background behind the recording (wallpaper,
// gradient, colour or picture, with blur and motion), the device frame, the
// padding, corners and shadow of the screen picture, and the watermark.
//
// Wallpaper previews are textures kept in the panels' state (`swatches`), made
// the first time the wallpaper grid shows and freed with the editor window. Pictures
// come from the editor's picture chooser, which answers in a later frame;
// what it answers is stored by `store_background` / `store_watermark`.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "orvelle_panels/panels.hpp"
#include "orvelle_panels/state.hpp"
#include "orvelle_ui/textures.hpp"

namespace orvelle::editor::panels::appearance {

inline constexpr Range angle_range{0, 360, 1};
inline constexpr Range blur_range{0, 40, 1};
inline constexpr Range padding_range{0, 0.3, 0.005};
inline constexpr Range corners_range{0, 60, 1};
inline constexpr Range shadow_range{0, 1, 0.01};
inline constexpr Range distance_range{0, 80, 1};
inline constexpr Range shadow_blur_range{0, 60, 1};
inline constexpr Range wm_size_range{0.03, 0.6, 0.01};
inline constexpr Range wm_opacity_range{0.05, 1, 0.01};

// The widest picture the chooser keeps for each use, in pixels.
inline constexpr std::uint32_t background_width = 2560;
inline constexpr std::uint32_t watermark_width = 1024;

// Wallpaper previews are this size (pixels).
inline constexpr std::uint32_t swatch_width = 120, swatch_height = 90;

// The preview texture of wallpaper `id`, from `swatches` or made now by
// `maker` and kept there; none without a maker.
ImTextureID swatch_texture(Swatches& swatches,
                           const std::shared_ptr<orvelle_ui::TextureMaker>& maker,
                           std::string_view id);

// Whether a chosen picture (a "data:image/png;base64," URL) may be stored:
// its size, read from its PNG header, within the limits every embedded
// picture is decoded under; else the text for the error window ("Could not
// open that image: too large (w x h)").
std::expected<void, std::string> check_picture(std::string_view data_url);

// What follows a pick: the picture checked, then written in one plain edit
// as the background picture (the kind unchanged), or as the watermark
// picture with the watermark switched on. A refused picture changes nothing
// and its text goes to the editor's error message.
void store_background(EditorState& state, std::string data_url);
void store_watermark(EditorState& state, std::string data_url);

void show(EditorState& state, Swatches& swatches, Painter& p);

}  // namespace orvelle::editor::panels::appearance
