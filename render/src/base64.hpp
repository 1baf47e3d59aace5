#pragma once
// Strict Base64 decoding of embedded pictures: the standard alphabet ("+",
// "/"), "=" padding to a multiple of four characters, the unused low bits of
// the last character zero, and nothing else (no white space, no line breaks).

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace orvelle_render::base64 {

// The decoded bytes, or nothing when `text` breaks any rule above.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace orvelle_render::base64
