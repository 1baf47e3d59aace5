// The syntax rules of the reader: malformed documents with their messages
// and positions, numbers, strings, nesting.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "orvelle_core/json/value.hpp"

namespace {

using orvelle_core::json::read_value;
using orvelle_core::json::Value;

// A wrongly accepted text turns into a message that no expected message matches.
std::string failure(std::string_view text) {
    const auto result = read_value(text);
    if (result)
        return "read succeeded";
    return result.error().to_string();
}

TEST(JsonReader, MalformedDocuments) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 1"},
        {"   \n  ", "EOF while parsing a value at line 2 column 3"},
        {"{", "EOF while parsing an object at line 1 column 2"},
        {"[1,2", "EOF while parsing a list at line 1 column 5"},
        {"[1,", "EOF while parsing a value at line 1 column 4"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 6"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 5"},
        {"\"abc", "EOF while parsing a string at line 1 column 5"},
        {"nul", "EOF while parsing a value at line 1 column 4"},
        {"nulx", "expected ident at line 1 column 4"},
        {"tru", "EOF while parsing a value at line 1 column 4"},
        {"[true false]", "expected `,` or `]` at line 1 column 7"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{\"a\":1,2}", "key must be a string at line 1 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[,1]", "expected value at line 1 column 2"},
        {"{\"a\":}", "expected value at line 1 column 6"},
        {"+1", "expected value at line 1 column 1"},
        {".5", "expected value at line 1 column 1"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 2"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 3"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 3"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1e400", "number out of range at line 1 column 6"},
        {"NaN", "expected value at line 1 column 1"},
        {"Infinity", "expected value at line 1 column 1"},
        {"\"a\\x\"", "invalid escape at line 1 column 4"},
        {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
        {"\"a\tb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
         "column 3"},
        {"\"\xff\"", "invalid UTF-8 in string at line 1 column 2"},
        {"\"ok \xc3\x28\"", "invalid UTF-8 in string at line 1 column 5"},
        {"\"\xed\xa0\x80\"", "invalid UTF-8 in string at line 1 column 2"},
        {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800", "EOF while parsing a string at line 1 column 8"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"[1]\n\n  ]", "trailing characters at line 3 column 3"},
        {"{\n  \"a\": [1,\n  2,,]\n}", "expected value at line 3 column 5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure(c.text), c.message) << c.text;
}

TEST(JsonReader, WhitespaceAroundEveryToken) {
    // Space, tab, CR and LF may appear before and after every token. The integer 1 reads as an
    // unsigned 64-bit value.
    const auto v = read_value(" \t\r\n{ \"a\" : [ 1 , true , null ] } \n");
    ASSERT_TRUE(v) << v.error().to_string();
    Value::Object expected;
    expected["a"] = Value(Value::Array{Value(std::uint64_t{1}), Value(true), Value(nullptr)});
    EXPECT_EQ(*v, Value(expected));
}

TEST(JsonReader, NestingLimitIs128) {
    const auto nested = [](int depth, char open, char close) {
        return std::string(static_cast<std::size_t>(depth), open) +
               std::string(static_cast<std::size_t>(depth), close);
    };
    // Depth 128 is accepted. At depth 129 the error points at the 129th opening bracket. For
    // objects each level takes 5 characters, so the 129th "{" sits at column 128 * 5 + 1 = 641.
    EXPECT_TRUE(read_value(nested(128, '[', ']')));
    EXPECT_EQ(failure(nested(129, '[', ']')), "recursion limit exceeded at line 1 column 129");
    std::string objects;
    for (int i = 0; i < 129; ++i)
        objects += "{\"a\":";
    objects += "1" + std::string(129, '}');
    EXPECT_EQ(failure(objects), "recursion limit exceeded at line 1 column 641");
    // A very deep document stops at the limit instead of exhausting the stack.
    EXPECT_EQ(failure(std::string(1'000'000, '[')),
              "recursion limit exceeded at line 1 column 129");
}

TEST(JsonReader, Numbers) {
    struct Case {
        std::string_view text;
        Value value;
    };
    // Non-negative integers read as uint64 up to 2^64 - 1, and one more becomes a double. Negative
    // integers read as int64, "-0" is the double -0.0, and an underflow gives a signed zero
    // instead of the out-of-range error that an overflow gives.
    const Case cases[] = {
        {"0", Value(std::uint64_t{0})},
        {"18446744073709551615", Value(std::uint64_t{18446744073709551615u})},
        {"18446744073709551616", Value(18446744073709551616.0)},
        {"-9223372036854775808", Value(std::int64_t{INT64_MIN})},
        {"-5", Value(std::int64_t{-5})},
        {"-0", Value(-0.0)},
        {"1.5", Value(1.5)},
        {"1E2", Value(100.0)},
        {"1e-400", Value(0.0)},
        {"-1e-400", Value(-0.0)},
        {"0.000000000000000000000000000001e-380", Value(0.0)},
        {"4.9e-324", Value(4.9e-324)},
        {"1.7976931348623157e308", Value(1.7976931348623157e308)},
        {"0.30000000000000004", Value(0.30000000000000004)},
    };
    for (const auto& c : cases) {
        const auto v = read_value(c.text);
        ASSERT_TRUE(v) << c.text << ": " << v.error().to_string();
        EXPECT_EQ(*v, c.value) << c.text;
        // -0.0 and 0.0 compare equal, so the sign of a double result is checked on its own.
        if (const double* d = v->get_if<double>()) {
            EXPECT_EQ(std::signbit(*d), std::signbit(*c.value.get_if<double>())) << c.text;
        }
    }
}

// A value built from any integer holds what reading its literal gives, so
// values built in code compare equal to values read from text.
TEST(JsonReader, IntegerValuesMatchReadIntegers) {
    const auto read = [](std::string_view text) { return *read_value(text); };
    // Values built from any integer type match what the reader produces, for example Value(5)
    // equals the read "5" and Value(short{-1}) equals the read "-1".
    EXPECT_EQ(Value(0), read("0"));
    EXPECT_EQ(Value(5), read("5"));
    EXPECT_EQ(Value(-5), read("-5"));
    EXPECT_EQ(Value(5u), read("5"));
    EXPECT_EQ(Value(std::int64_t{7}), read("7"));
    EXPECT_EQ(Value(std::uint8_t{255}), read("255"));
    EXPECT_EQ(Value(short{-1}), read("-1"));
    EXPECT_EQ(Value(INT64_MIN), read("-9223372036854775808"));
    EXPECT_EQ(Value(UINT64_MAX), read("18446744073709551615"));
    // The check confirms that the literal 0 builds an integer value and not a null.
    const Value zero = 0;  // an integer, not a null pointer
    EXPECT_NE(zero.get_if<std::uint64_t>(), nullptr);
    EXPECT_FALSE(zero.is_null());
    Value::Object object;
    // An int stored in an object is written as a plain integer without ".0".
    object["width"] = 1920;
    std::string text;
    orvelle_core::json::write_compact(text, Value(object));
    EXPECT_EQ(text, R"({"width":1920})");
}

TEST(JsonReader, StringsDecode) {
    struct Case {
        std::string_view text;
        std::string_view decoded;
    };
    const Case cases[] = {
        {R"("plain")", "plain"},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u00e9\u00E9")", "\xc3\xa9\xc3\xa9"},
        {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
        {"\"\xf0\x9f\x98\x80 \xe2\x9c\x93\"", "\xf0\x9f\x98\x80 \xe2\x9c\x93"},
        {R"("\u0000")", std::string_view("\0", 1)},
    };
    for (const auto& c : cases) {
        const auto v = read_value(c.text);
        ASSERT_TRUE(v) << c.text << ": " << v.error().to_string();
        EXPECT_EQ(*v, Value(std::string(c.decoded))) << c.text;
    }
}

TEST(JsonReader, ValueObjectsSortKeysByBytes) {
    // Keys are written in byte order, so "Z" comes before lowercase keys, "border" before
    // "borderColor", and the two-byte "é" last.
    const auto v = read_value(R"({"border":1,"aspectRatio":2,"borderColor":3,"Z":4,"é":5})");
    ASSERT_TRUE(v);
    std::string text;
    orvelle_core::json::write_compact(text, *v);
    EXPECT_EQ(text, "{\"Z\":4,\"aspectRatio\":2,\"border\":1,\"borderColor\":3,\"\xc3\xa9\":5}");
    std::string indented;
    // The pretty form indents by two spaces and keeps empty arrays and objects on one line.
    orvelle_core::json::write_pretty(indented, *read_value(R"({"a":[],"b":{},"c":[1]})"));
    EXPECT_EQ(indented, "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1\n  ]\n}");
}

}  // namespace
