/*
 * Turns picture bytes into a decoded image by their leading signature, or text into one by
 * base64-decoding what follows a "base64," marker, and gives text a cheap content key.
 * `decode_image` trims the payload, decodes it and hands the bytes to `decode_picture_bytes`.
 * `content_key` hashes only the length and the two ends of the text, so its cost stays bounded.
 */
#include "orvelle_render/images.hpp"

#include <algorithm>
#include <cstring>

#include "base64.hpp"
#include "decoders.hpp"
#include "orvelle_support/utf8.hpp"
#include "siphash.hpp"

namespace orvelle_render::overlay {

namespace {

// A span shorter than the prefix is rejected before `memcmp`, so nothing is read past its end.
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() &&
           std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

// The text's piece cut at `at` when that is not inside a UTF-8 character.
bool is_char_boundary(std::string_view text, std::size_t at) {
    // A byte whose top two bits are 10 continues a character. Position 0 and any position at or
    // past the end count as cuts.
    return at == 0 || at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

}  // namespace

// The first matching signature wins. Bytes that match none, an empty span included, give no image.
std::optional<DecodedImage> decode_picture_bytes(std::span<const std::uint8_t> bytes) {
    if (starts_with(bytes, "\x89PNG\r\n\x1a\n"))
        return decoders::decode_png(bytes);
    if (starts_with(bytes, "\xFF\xD8\xFF"))
        return decoders::decode_jpeg(bytes);
    if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a"))
        return decoders::decode_gif(bytes);
    // A WebP file is "RIFF" at offset 0, a size field, then "WEBP" at offset 8, so it needs 12
    // bytes.
    if (bytes.size() >= 12 && starts_with(bytes, "RIFF") &&
        std::memcmp(bytes.data() + 8, "WEBP", 4) == 0)
        return decoders::decode_webp(bytes);
    // These signatures contain NUL bytes, so the length 4 is given explicitly. Built from the bare
    // literal, the view would stop at the NUL.
    if (starts_with(bytes, std::string_view("II*\0", 4)) ||
        starts_with(bytes, std::string_view("MM\0*", 4)))
        return decoders::decode_tiff(bytes);
    return std::nullopt;
}

std::optional<DecodedImage> decode_image(std::string_view text) {
    // Only the first marker counts; anything before it is ignored, and 7 skips the marker itself.
    const std::size_t marker = text.find("base64,");
    if (marker == std::string_view::npos)
        return std::nullopt;
    auto bytes = base64::decode(orvelle_support::utf8::trim_white_space(text.substr(marker + 7)));
    if (!bytes)
        return std::nullopt;
    return decode_picture_bytes(*bytes);
}

// Texts with the same length and the same first and last 4096 bytes get the same key. A 10000-byte
// text hashes bytes 0..4096 and 5904..10000. A text shorter than 4096 bytes hashes whole as both
// head and tail. An end cut inside a character is hashed as empty, and the 0xFF bytes cannot occur
// in UTF-8, so they keep head and tail apart.
std::uint64_t content_key(std::string_view text) {
    constexpr std::size_t piece = 4096;
    const std::size_t n = std::min(text.size(), piece);
    const std::string_view head =
        is_char_boundary(text, n) ? text.substr(0, n) : std::string_view();
    const std::string_view tail =
        is_char_boundary(text, text.size() - n) ? text.substr(text.size() - n) : std::string_view();
    detail::SipHasher<1, 3> hasher(0, 0);
    hasher.write_u64_le(text.size());
    hasher.write(head);
    hasher.write_u8(0xFF);
    hasher.write(tail);
    hasher.write_u8(0xFF);
    return hasher.finish();
}

}  // namespace orvelle_render::overlay
