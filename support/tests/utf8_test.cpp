/*
 * Tests the UTF-8 helpers: validation, repair with U+FFFD, counting scalars, encoding and decoding
 * one scalar, cutting text only at character boundaries, and trimming Unicode white space. The
 * main table checks that `find_invalid`, `is_valid`, `to_valid` and `count_scalars` agree on each
 * input. Each replacement character that repair emits counts as one scalar, and repaired text must
 * always validate.
 */
#include "orvelle_support/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace utf8 = orvelle_support::utf8;

// `first_invalid` is the byte offset of the first bad byte, or nullopt for valid text. `scalars`
// counts each replacement as one.
struct Case {
    const char* name;
    std::string in;
    std::optional<size_t> first_invalid;
    std::string repaired;  // to_valid
    size_t scalars;
};

// The three-byte encoding of the replacement character.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, ValidateRepairAndCount) {
    // Overlongs, surrogates and sequences past U+10FFFF are replaced byte by byte, so E0 80 AF
    // gives three replacements. A well-begun but truncated sequence gives one: E2 82 before "z"
    // yields R then "z".
    const Case cases[] = {
        {"empty", "", std::nullopt, "", 0},
        {"ascii", "abc", std::nullopt, "abc", 3},
        {"two three four", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt,
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 3},
        {"lone continuation",
         "a\x80"
         "b",
         1, "a" + R + "b", 3},
        {"invalid lead bytes", "\xC0\xC1\xF5\xFF", 0, R + R + R + R, 4},
        {"overlong two bytes", "\xC0\xAF", 0, R + R, 2},
        {"overlong three bytes", "\xE0\x80\xAF", 0, R + R + R, 3},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0, R + R + R + R, 4},
        {"surrogate high", "x\xED\xA0\x80", 1, "x" + R + R + R, 4},
        {"surrogate low", "\xED\xBF\xBF", 0, R + R + R, 3},
        {"past U+10FFFF", "\xF4\x90\x80\x80", 0, R + R + R + R, 4},
        {"largest scalar", "\xF4\x8F\xBF\xBF", std::nullopt, "\xF4\x8F\xBF\xBF", 1},
        {"truncated three-byte is one subpart",
         "\xE2\x82"
         "z",
         0, R + "z", 2},
        {"truncated at end", "ok\xF0\x9F\x98", 2, "ok" + R, 3},
        {"NUL is valid", std::string("a\0b", 3), std::nullopt, std::string("a\0b", 3), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8::find_invalid(c.in), c.first_invalid);
        EXPECT_EQ(utf8::is_valid(c.in), !c.first_invalid.has_value());
        EXPECT_EQ(utf8::to_valid(c.in), c.repaired);
        EXPECT_EQ(utf8::count_scalars(c.in), c.scalars);
        // Repair output must pass validation for every row.
        EXPECT_TRUE(utf8::is_valid(utf8::to_valid(c.in)));
    }
}

// The chosen scalars sit at the edges of each encoded length: U+07FF and U+0800 at the
// two/three-byte edge, U+FFFF and U+10000 at the three/four-byte edge. `length` must equal the
// bytes written.
TEST(Utf8, DecodeAndAppendRoundTrip) {
    for (char32_t c :
         {U'\0', U'A', U'\u00E9', U'\u07FF', U'\u0800', U'\uFFFF', U'\U00010000', U'\U0010FFFF'}) {
        std::string s;
        utf8::append(s, c);
        auto d = utf8::decode_one(s);
        EXPECT_TRUE(d.valid);
        EXPECT_EQ(d.scalar, c);
        EXPECT_EQ(d.length, s.size());
    }
    std::string s;
    // A surrogate and a value past U+10FFFF are each appended as one replacement.
    utf8::append(s, 0xD800);
    utf8::append(s, 0x110000);
    EXPECT_EQ(s, R + R);
}

TEST(Utf8, CutNeverSplitsACharacter) {
    // Character boundaries fall at bytes 1, 3, 6 and 10. A cut keeps the longest prefix ending on
    // a boundary within `max`, so max 5 keeps 3 because the euro sign ends at 6.
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // 1+2+3+4 bytes
    struct {
        size_t max;
        size_t kept;
    } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 3},   {4, 3},
                 {5, 3}, {6, 6}, {9, 6}, {10, 10}, {99, 10}};
    for (auto c : cases)
        EXPECT_EQ(utf8::cut_bytes(text, c.max).size(), c.kept) << c.max;

    // `cut_scalars` keeps the first n scalars; 2 keeps "a" and the e with acute accent, and any n
    // of 4 or more keeps everything.
    EXPECT_EQ(utf8::cut_scalars(text, 0), "");
    EXPECT_EQ(utf8::cut_scalars(text, 2), "a\xC3\xA9");
    EXPECT_EQ(utf8::cut_scalars(text, 4), text);
    EXPECT_EQ(utf8::cut_scalars(text, 9), text);
    // Invalid bytes count as one character each and are cut between.
    EXPECT_EQ(utf8::cut_bytes("ab\xFF\xFF", 3), "ab\xFF");
}

// Covers next line, no-break space and the wide spaces. Zero-width space, U+180E, the byte order
// mark, the soft hyphen and the word joiner must not count as white space.
TEST(Utf8, WhiteSpaceProperty) {
    for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680',
                       U'\u2000', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'})
        EXPECT_TRUE(utf8::is_white_space(c)) << static_cast<uint32_t>(c);
    for (char32_t c : {U'a', U'\0', U'\u200B', U'\u180E', U'\uFEFF', U'\u00AD', U'\u2060'})
        EXPECT_FALSE(utf8::is_white_space(c)) << static_cast<uint32_t>(c);
}

// Only whole white-space scalars are removed from either end. Invalid bytes and NUL are not white
// space, so they stop the trim and are kept.
TEST(Utf8, TrimWhiteSpaceKeepsInvalidBytes) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {" \t\n ", ""},
        {"\u00A0\u3000 a b \u2029", "a b"},
        {" \xE2\x80 ", "\xE2\x80"},  // a truncated character is not white space
        {"a \x80", "a \x80"},        // nor is a lone continuation byte
        {"\xF0\x9F\x98\x80\u2003", "\xF0\x9F\x98\x80"},
        {std::string(" \0 ", 3), std::string("\0", 1)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8::trim_white_space(c.in), c.out) << c.in;
}

}  // namespace
