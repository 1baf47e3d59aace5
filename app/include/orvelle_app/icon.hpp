#pragma once
// The program's window icon: a 512 x 512 RGBA PNG built into the program.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "orvelle_ui/image.hpp"

namespace orvelle::shell {

// Decodes PNG bytes (palettes and low bit depths expanded) into RGBA: colour
// pictures keep their alpha or get 255; grey pictures, with or without
// alpha, give a fully transparent picture of the same size.
std::expected<orvelle_ui::Image, std::string> decode_icon(std::span<const std::uint8_t> png);

// The built-in icon's PNG bytes and its decoded picture (empty on failure).
std::span<const std::uint8_t> icon_png();
orvelle_ui::Image icon();

}  // namespace orvelle::shell
