// Number and string forms of the writer, and the bit-for-bit round trip of
// floats.

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "orvelle_core/json/reader.hpp"
#include "orvelle_core/json/writer.hpp"

namespace {

using orvelle_core::json::format_f64;
using orvelle_core::json::max_f64_chars;
using orvelle_core::json::Reader;
using orvelle_core::json::Writer;

// The buffer is sized by max_f64_chars, and the string takes the part of it that format_f64's
// result marks as written.
std::string formatted(double value) {
    char buffer[max_f64_chars];
    return std::string(buffer, format_f64(value, buffer));
}

// Whole values keep ".0"; plain decimals are used from 1e-5 up to below 1e16 and the exponent form
// outside that, with no "+" or leading zeros in the exponent; NaN writes 0.0 and infinities write
// the largest finite double with their sign.
TEST(JsonWriter, FloatForms) {
    struct Case {
        double value;
        std::string_view text;
    };
    const Case cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1920.0, "1920.0"},
        {0.5, "0.5"},
        {7.0, "7.0"},
        {-384.25, "-384.25"},
        {0.0005, "0.0005"},
        {0.30000000000000004, "0.30000000000000004"},
        {0.1, "0.1"},
        {1e-5, "0.00001"},
        {1.5e-5, "0.000015"},
        {1e-6, "1e-6"},
        {1.25e-7, "1.25e-7"},
        {1e15, "1000000000000000.0"},
        {1234567890123456.0, "1234567890123456.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {123456789.125, "123456789.125"},
        {1e300, "1e300"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {std::numeric_limits<double>::quiet_NaN(), "0.0"},
        {std::numeric_limits<double>::infinity(), "1.7976931348623157e308"},
        {-std::numeric_limits<double>::infinity(), "-1.7976931348623157e308"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatted(c.value), c.text) << c.text;
}

// finish() must also succeed, so text left after the number makes the read fail.
bool read_back(const std::string& text, double& out) {
    Reader reader(text);
    return reader.read_f64(out) && reader.finish();
}

// The significant digits of a decimal text: no sign, point, exponent, or
// leading and trailing zeros.
std::string significant_digits(std::string_view text) {
    // Only digits before any exponent are kept: for "-0.00150e3" they are "000150", trimming zeros
    // at both ends gives "15", and an all-zero text gives "".
    std::string digits;
    for (const char c : text.substr(0, text.find_first_of("eE"))) {
        if (c >= '0' && c <= '9')
            digits += c;
    }
    const auto first = digits.find_first_not_of('0');
    if (first == std::string::npos)
        return "";
    return digits.substr(first, digits.find_last_not_of('0') - first + 1);
}

// Each value must read back to the same bits and use exactly the significant digits of the
// shortest form; the loop stops after 10 failures to keep the output short.
TEST(JsonWriter, RandomFiniteDoublesRoundTripBitForBitInTheShortestForm) {
    std::mt19937_64 random(20260101);
    std::uniform_real_distribution<double> ordinary(-5000.0, 5000.0);
    int failures = 0;
    for (int i = 0; i < 100'000 && failures < 10; ++i) {
        double value = 0;
        switch (i % 3) {
            case 0:  // any finite bit pattern, subnormals included
                // Bit patterns of NaN or infinity are drawn again.
                do {
                    value = std::bit_cast<double>(random());
                } while (!std::isfinite(value));
                break;
            case 1:
                value = ordinary(random);
                break;
            default: {  // few decimals, as coordinates and times have
                static constexpr double scale[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7};
                // The random right shift spreads the integers over many magnitudes before a
                // power-of-ten division leaves at most seven decimals.
                const auto units = static_cast<double>(random() >> (random() % 64));
                value = units / scale[random() % 8] * ((random() & 1) ? 1 : -1);
            }
        }
        const std::string text = formatted(value);
        double back = 0;
        char shortest[64];
        // Without a precision, to_chars gives the shortest text that reads back to the same value;
        // the scientific form keeps its digits easy to compare.
        const auto end = std::to_chars(shortest, shortest + sizeof shortest, value,
                                       std::chars_format::scientific)
                             .ptr;
        if (!read_back(text, back) ||
            std::bit_cast<std::uint64_t>(back) != std::bit_cast<std::uint64_t>(value) ||
            significant_digits(text) != significant_digits(std::string_view(shortest, end))) {
            ADD_FAILURE() << text << " vs " << std::string_view(shortest, end);
            ++failures;
        }
    }
}

TEST(JsonWriter, Strings) {
    struct Case {
        std::string_view text;
        std::string_view written;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"\"\\/", R"("\"\\/")"},
        {"\b\f\n\r\t\x01\x1f\x7f", "\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\""},
        {"\xc3\xa9\xe2\x9c\x93", "\"\xc3\xa9\xe2\x9c\x93\""},
        // Invalid UTF-8 is written as U+FFFD, one per maximal invalid part.
        {"a\xff"
         "b\xe2\x82",
         "\"a\xef\xbf\xbd"
         "b\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) {
        std::string out;
        // false selects the compact form, as the indented output with true below shows.
        Writer writer(out, false);
        writer.string(c.text);
        EXPECT_EQ(out, c.written);
    }
}

TEST(JsonWriter, IntegersAndNesting) {
    std::string out;
    Writer writer(out, true);
    writer.begin_object();
    writer.key("n");
    writer.number(std::uint64_t{4294967295u});
    // key_text escapes the quotes inside the key.
    writer.key_text("key \"q\"");
    writer.begin_array();
    // element() precedes each array item; an empty object is written as {} on one line even in the
    // indented form.
    writer.element();
    writer.number(std::int64_t{-3});
    writer.element();
    writer.begin_object();
    writer.end_object();
    writer.end_array();
    writer.end_object();
    EXPECT_EQ(out, "{\n  \"n\": 4294967295,\n  \"key \\\"q\\\"\": [\n    -3,\n    {}\n  ]\n}");
}

}  // namespace
