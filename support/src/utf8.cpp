/*
 * Decodes, checks, repairs, measures and trims UTF-8 text. Everything rests on decode_one, which
 * reads one character from the front and reports its scalar, how many bytes it took and whether it
 * was valid. On invalid input it returns replacement with a length that skips just the bad part.
 * Callers therefore advance by length and never stall on non-empty text.
 */
#include "orvelle_support/utf8.hpp"

namespace orvelle_support::utf8 {

namespace {

constexpr bool is_continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

}  // namespace

Decoded decode_one(std::string_view text) noexcept {
    if (text.empty())
        return {replacement, 0, false};
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    const unsigned char b0 = s[0];
    if (b0 < 0x80)
        return {b0, 1, true};

    // Length and the allowed range of the second byte (this range is what
    // rules out overlong forms, surrogates and values past U+10FFFF).
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t c;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        // Example: for C3 A9, c starts as 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        c = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        c = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        return {replacement, 1, false};
    }

    for (size_t i = 1; i < len; ++i) {
        // A cut-off or bad byte at position i ends the sequence there with length i, so the next
        // decode starts at that byte: E2 82 41 gives length 2, and 0x41 is decoded next.
        if (i >= n)
            return {replacement, i, false};
        const unsigned char b = s[i];
        const bool ok = i == 1 ? (b >= lo && b <= hi) : is_continuation(b);
        if (!ok)
            return {replacement, i, false};
        c = (c << 6) | (b & 0x3F);
    }
    return {c, len, true};
}

std::optional<size_t> find_invalid(std::string_view text) noexcept {
    size_t i = 0;
    while (i < text.size()) {
        // ASCII runs are the common case.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        Decoded d = decode_one(text.substr(i));
        if (!d.valid)
            return i;
        i += d.length;
    }
    return std::nullopt;
}

void append(std::string& out, char32_t c) {
    // Surrogates and values past U+10FFFF cannot be encoded, so they become replacement; the rest
    // take 1 to 4 bytes by size, so 0xE9 gives C3 A9.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
        c = replacement;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string to_valid(std::string_view text) {
    auto first_bad = find_invalid(text);
    if (!first_bad)
        return std::string(text);
    // The valid prefix is copied as it is; after it, each invalid stretch that decode_one reports
    // becomes one replacement character.
    std::string out(text.substr(0, *first_bad));
    out.reserve(text.size() + 8);
    size_t i = *first_bad;
    while (i < text.size()) {
        Decoded d = decode_one(text.substr(i));
        if (d.valid) {
            out.append(text.substr(i, d.length));
        } else {
            append(out, replacement);
        }
        i += d.length;
    }
    return out;
}

size_t count_scalars(std::string_view text) noexcept {
    size_t count = 0;
    // Each invalid stretch counts as one.
    for (size_t i = 0; i < text.size(); ++count)
        i += decode_one(text.substr(i)).length;
    return count;
}

std::string_view cut_bytes(std::string_view text, size_t max_bytes) noexcept {
    if (text.size() <= max_bytes)
        return text;
    size_t end = 0;
    // Stops on a character boundary, so the result can be shorter than max_bytes: "aé" (61 C3 A9)
    // cut to 2 bytes gives "a".
    while (end < max_bytes) {
        size_t len = decode_one(text.substr(end)).length;
        if (end + len > max_bytes)
            break;
        end += len;
    }
    return text.substr(0, end);
}

std::string_view cut_scalars(std::string_view text, size_t max_scalars) noexcept {
    size_t end = 0;
    // As in count_scalars, each invalid stretch counts as one.
    for (size_t k = 0; k < max_scalars && end < text.size(); ++k)
        end += decode_one(text.substr(end)).length;
    return text.substr(0, end);
}

bool is_white_space(char32_t c) noexcept {
    switch (c) {
        case 0x0009:
        case 0x000A:
        case 0x000B:
        case 0x000C:
        case 0x000D:
        case 0x0020:
        case 0x0085:
        case 0x00A0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            // Also U+2000 to U+200A.
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_white_space(std::string_view text) noexcept {
    while (!text.empty()) {
        const Decoded d = decode_one(text);
        // An invalid sequence stops the trim, as any non-space character does.
        if (!d.valid || !is_white_space(d.scalar))
            break;
        text.remove_prefix(d.length);
    }
    // From the end: back over up to three continuation bytes to the start of
    // the last character.
    while (!text.empty()) {
        size_t start = text.size() - 1;
        // At most three continuation bytes can follow a lead byte, so the back step stops after
        // three.
        while (start > 0 && text.size() - start < 4 &&
               is_continuation(static_cast<unsigned char>(text[start])))
            --start;
        const Decoded d = decode_one(text.substr(start));
        // The decoded character must reach exactly the end of the text; otherwise the tail is a
        // broken sequence and is left alone.
        if (!d.valid || d.length != text.size() - start || !is_white_space(d.scalar))
            break;
        text.remove_suffix(d.length);
    }
    return text;
}

std::string ascii_lower(std::string_view text) {
    // Only A to Z change; bytes of 0x80 and up are untouched, so valid UTF-8 stays valid.
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace orvelle_support::utf8
