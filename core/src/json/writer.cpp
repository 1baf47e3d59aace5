/*
 * Turns doubles into JSON number text and writes escaped strings, integers and keys into the
 * writer's output string. format_f64 maps NaN and infinities onto finite values and writes the
 * sign. It then tries format_decimal's short path for values with few decimals, and otherwise
 * rebuilds to_chars' shortest scientific digits in plain or exponent form. Every double it writes
 * carries a point or an exponent, never a bare integer.
 */
#include "orvelle_core/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "orvelle_support/saturate.hpp"
#include "orvelle_support/utf8.hpp"

namespace orvelle_core::json {

namespace {

// Values with at most six decimals and fewer than 2^49 units of the last
// decimal, the common case of coordinates and times, are found without the
// general shortest-digits search: the fewest decimals d for which
// round(value × 10^d) / 10^d gives the value back. Below 2^49 units only one
// integer can do so, and it is the one the general search finds. Gives 0
// when the value is outside that range.
std::size_t format_decimal(double value, char* out) noexcept {
    static constexpr double scale[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};
    static constexpr std::uint64_t unit_of[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
    static constexpr double limit = 562949953421312.0;  // 2^49
    if (!(value >= 1e-5))
        return 0;
    for (int d = 0; d <= 6; ++d) {
        const double scaled = value * scale[d];
        if (scaled >= limit)
            return 0;
        const auto units = orvelle_support::saturate_cast<std::uint64_t>(scaled + 0.5);
        // Example: 12.5 fails at d = 0 (units 13) and matches at d = 1 with units 125, written as
        // whole part 12, a point and fraction 5, giving "12.5".
        if (static_cast<double>(units) / scale[d] != value)
            continue;
        const std::uint64_t unit = unit_of[d];
        char* p = std::to_chars(out, out + 20, units / unit).ptr;
        *p++ = '.';
        if (d == 0) {
            *p++ = '0';
        } else {
            std::uint64_t fraction = units % unit;
            // Fraction digits are filled from the right so leading zeros stay: 3.05 at d = 2 has
            // units 305 and fraction 5, written "05".
            for (int i = d - 1; i >= 0; --i) {
                p[i] = static_cast<char>('0' + fraction % 10);
                fraction /= 10;
            }
            p += d;
        }
        return static_cast<std::size_t>(p - out);
    }
    return 0;
}

}  // namespace

std::size_t format_f64(double value, char* buffer) noexcept {
    // NaN becomes 0.0 and each infinity the largest finite double of its sign, since JSON has no
    // text for either.
    if (std::isnan(value))
        value = 0.0;
    if (std::isinf(value)) {
        value = std::copysign(std::numeric_limits<double>::max(), value);
    }
    char* out = buffer;
    // signbit is true for -0.0 too, so negative zero comes out as "-0.0".
    if (std::signbit(value)) {
        *out++ = '-';
        value = -value;
    }
    if (value == 0.0) {
        std::memcpy(out, "0.0", 3);
        return static_cast<std::size_t>(out + 3 - buffer);
    }
    if (const std::size_t length = format_decimal(value, out)) {
        return static_cast<std::size_t>(out - buffer) + length;
    }
    // The shortest round-trip digits in scientific form: d[.ddd]e±XX.
    char sci[max_f64_chars];
    const auto result = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    char digits[20];
    int k = 0;
    const char* p = sci;
    for (; p != result.ptr && *p != 'e'; ++p) {
        if (*p != '.')
            digits[k++] = *p;
    }
    int exponent = 0;
    // Skips the 'e' and any '+', since from_chars takes no plus sign before the exponent.
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), result.ptr, exponent);
    const int n = exponent + 1;  // value = 0.d × 10^n

    // Whole numbers of up to 16 digits are padded with zeros: 1e15 has digits "1" and n = 16,
    // giving "1", 15 zeros and ".0".
    if (k <= n && n <= 16) {
        std::memcpy(out, digits, static_cast<std::size_t>(k));
        out += k;
        std::memset(out, '0', static_cast<std::size_t>(n - k));
        out += n - k;
        std::memcpy(out, ".0", 2);
        out += 2;
    } else if (0 < n && n <= 16) {
        std::memcpy(out, digits, static_cast<std::size_t>(n));
        out += n;
        *out++ = '.';
        std::memcpy(out, digits + n, static_cast<std::size_t>(k - n));
        out += k - n;
    } else if (-5 < n && n <= 0) {
        *out++ = '0';
        *out++ = '.';
        // Small values keep plain form: 1.2345678e-05 gives n = -4, so four zeros follow "0."
        // before the digits, giving "0.000012345678".
        std::memset(out, '0', static_cast<std::size_t>(-n));
        out += -n;
        std::memcpy(out, digits, static_cast<std::size_t>(k));
        out += k;
    } else {
        *out++ = digits[0];
        // Everything else takes exponent form with no plus sign or padding, so 1e20 is written
        // "1e20".
        if (k > 1) {
            *out++ = '.';
            std::memcpy(out, digits + 1, static_cast<std::size_t>(k - 1));
            out += k - 1;
        }
        *out++ = 'e';
        out = std::to_chars(out, buffer + max_f64_chars, n - 1).ptr;
    }
    return static_cast<std::size_t>(out - buffer);
}

void Writer::newline() {
    out_ += '\n';
    out_.append(2 * stack_.size(), ' ');
}

void Writer::key_text(std::string_view name) {
    item();
    string(name);
    out_.append(pretty_ ? ": " : ":");
}

void Writer::number(std::uint64_t value) {
    // 24 bytes hold the 20 digits of the largest uint64_t or the 20 characters of the smallest
    // int64_t.
    char buffer[24];
    out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

void Writer::number(std::int64_t value) {
    char buffer[24];
    out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

void Writer::string(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out_ += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        // Runs of bytes that need nothing are copied at once.
        std::size_t run = i;
        while (run < text.size()) {
            const auto b = static_cast<unsigned char>(text[run]);
            // Stops at quotes, backslashes, control bytes and any non-ASCII byte; DEL (0x7f) is
            // copied unchanged.
            if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80)
                break;
            ++run;
        }
        out_.append(text.data() + i, run - i);
        i = run;
        if (i == text.size())
            break;
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x80) {
            // A valid UTF-8 sequence is copied unchanged; an invalid one becomes the replacement
            // character, and as many bytes as the decoder reports are skipped.
            const auto decoded = orvelle_support::utf8::decode_one(text.substr(i));
            if (decoded.valid) {
                out_.append(text.data() + i, decoded.length);
            } else {
                orvelle_support::utf8::append(out_, orvelle_support::utf8::replacement);
            }
            i += decoded.length;
            continue;
        }
        switch (b) {
            case '"':
                out_.append("\\\"");
                break;
            case '\\':
                out_.append("\\\\");
                break;
            case '\b':
                out_.append("\\b");
                break;
            case '\f':
                out_.append("\\f");
                break;
            case '\n':
                out_.append("\\n");
                break;
            case '\r':
                out_.append("\\r");
                break;
            case '\t':
                out_.append("\\t");
                break;
            default: {
                const char escape[] = {'\\', 'u', '0', '0', hex[b >> 4], hex[b & 15]};
                out_.append(escape, sizeof escape);
            }
        }
        ++i;
    }
    out_ += '"';
}

}  // namespace orvelle_core::json
