#pragma once
// UTF-8 helpers for text that comes from outside (files, the clipboard, the
// speech recogniser) and for cutting text to fit.
//
// Validity follows the Unicode standard: no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF. Decoding with replacement turns
// each maximal invalid subpart into one U+FFFD, the practice the standard
// recommends, so "\xE2\x82" (a truncated three-byte form) is one replacement.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvelle_support::utf8 {

inline constexpr char32_t replacement = U'\uFFFD';

struct Decoded {
    char32_t scalar;  // the scalar value, or U+FFFD when invalid
    size_t length;    // bytes consumed, at least 1 when the input is not empty
    bool valid;
};

// Decodes the character at the start of `text`. Empty input gives length 0.
Decoded decode_one(std::string_view text) noexcept;

// Byte offset of the first invalid sequence, or nothing when `text` is valid.
std::optional<size_t> find_invalid(std::string_view text) noexcept;
inline bool is_valid(std::string_view text) noexcept {
    return !find_invalid(text);
}

// The text with every invalid subpart replaced by U+FFFD.
std::string to_valid(std::string_view text);

// Appends the UTF-8 form of `scalar` (surrogates and values past U+10FFFF
// append U+FFFD).
void append(std::string& out, char32_t scalar);

// Number of scalar values; each invalid subpart counts as one.
size_t count_scalars(std::string_view text) noexcept;

// The longest prefix of at most `max_bytes` bytes that does not end inside a
// character.
std::string_view cut_bytes(std::string_view text, size_t max_bytes) noexcept;

// The prefix holding the first `max_scalars` scalar values.
std::string_view cut_scalars(std::string_view text, size_t max_scalars) noexcept;

// The Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;

// `text` without white space (the property above) at either end. Invalid
// bytes are kept and never count as white space.
std::string_view trim_white_space(std::string_view text) noexcept;

// `text` with the letters A to Z as a to z; every other byte as it is (so
// a name compares without regard to ASCII case and stays valid UTF-8).
std::string ascii_lower(std::string_view text);

}  // namespace orvelle_support::utf8
