#pragma once
// Pictures embedded in a project as Base64 data URLs ("data:image/png;base64,
// ..."): decoding them (PNG, JPEG, WebP, the first frame of a GIF, TIFF) and
// the key the picture caches find them by.
//
// A project file can come from anyone, so a picture's size is read from its
// header first and a picture wider or taller than `max_side` or larger than
// `max_pixels` is refused before anything is allocated for it; each decoding
// library also gets limits of its own. A refused or broken picture is simply
// absent: whatever draws it leaves it out.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace orvelle_render::overlay {

inline constexpr std::uint32_t max_side = 16384;
inline constexpr std::uint64_t max_pixels = std::uint64_t{64} << 20;  // 64 Mi pixels

// A decoded picture: straight (not premultiplied) R, G, B, A bytes, rows top
// to bottom without padding.
struct DecodedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// The picture after the first "base64," in `text` (the ends trimmed, the body
// strict Base64), in whichever of the five formats its first bytes show.
std::optional<DecodedImage> decode_image(std::string_view text);

// The same for the picture file's bytes themselves.
std::optional<DecodedImage> decode_picture_bytes(std::span<const std::uint8_t> bytes);

// A quick 64-bit key of an image text: SipHash-1-3 (both keys zero) of its
// length and its first and last 4096 bytes. Different texts can share a key
// (a change in the middle keeps it), so a cache must also compare the texts.
std::uint64_t content_key(std::string_view text);

}  // namespace orvelle_render::overlay
