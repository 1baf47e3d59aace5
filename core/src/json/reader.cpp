/*
 * Parses JSON text through a cursor, cur_, that moves from begin_ toward end_, with typed readers
 * for booleans, nulls, numbers and strings, a skipper for whole values, and helpers that turn the
 * value at the cursor into an "invalid type" message. Every reader returns false on failure after
 * recording one Error through fail_at, which keeps only the first failure and turns a byte pointer
 * into a line and column. Numbers are first scanned into a Number holding the digit span and
 * flags, then converted by number_to_f64 or from_chars depending on the target. Strings without
 * escapes or non-ASCII bytes come back as views of the input; others are built in scratch_.
 */
#include "orvelle_core/json/reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "orvelle_core/json/writer.hpp"
#include "orvelle_support/hex.hpp"
#include "orvelle_support/utf8.hpp"

namespace orvelle_core::json {

std::string Error::to_string() const {
    if (line == 0)
        return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

namespace {

bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// The found value of an "invalid type" message for a string: the text in
// quotation marks, with quotation marks, reverse solidus and control
// characters escaped.
std::string describe_string(std::string_view text) {
    std::string out = "string \"";
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

bool Reader::fail_at(const char* where, std::string message) {
    if (failed_)
        return false;
    failed_ = true;
    // Line: 1 + line feeds before `where`; column: bytes since the last line
    // feed, counting the byte at `where` as 1.
    std::size_t line = 1;
    const char* line_start = begin_;
    for (const char* p = begin_; p < where; ++p) {
        if (*p == '\n') {
            ++line;
            line_start = p + 1;
        }
    }
    error_ = Error{std::move(message), line, static_cast<std::size_t>(where - line_start) + 1};
    return false;
}

bool Reader::fail_here(std::string message) {
    return fail_at(cur_, std::move(message));
}

// Points at the last consumed byte rather than the next one, so errors found after reading a whole
// token name its final byte; at the very start it stays on cur_ so the position remains inside the
// input.
bool Reader::fail_last(std::string message) {
    return fail_at(cur_ == begin_ ? cur_ : cur_ - 1, std::move(message));
}

// Succeeds only when nothing follows the parsed value; any further byte reported by peek is an
// error at that byte, and an earlier failure is passed on unchanged.
bool Reader::finish() {
    if (failed_)
        return false;
    if (peek() >= 0)
        return fail_here("trailing characters");
    return true;
}

// ---- literals ---------------------------------------------------------------

bool Reader::parse_ident(std::string_view rest) {
    // Matches the rest of a literal byte by byte, so "nul" at the end of input reports EOF while
    // "nux" reports "expected ident" at the 'x'.
    for (const char expected : rest) {
        if (cur_ == end_)
            return fail_here("EOF while parsing a value");
        if (*cur_ != expected)
            return fail_here("expected ident");
        ++cur_;
    }
    return true;
}

// Expects cur_ at the first letter, which callers pass as n, t or f; any first letter other than n
// or t is checked as "false".
bool Reader::parse_word(int first) {
    ++cur_;
    return parse_ident(first == 'n' ? "ull" : first == 't' ? "rue" : "alse");
}

// out is set before the remaining letters are checked, so it is written even when false is
// returned.
bool Reader::read_bool(bool& out) {
    const int c = peek();
    if (c == 't') {
        ++cur_;
        out = true;
        return parse_ident("rue");
    }
    if (c == 'f') {
        ++cur_;
        out = false;
        return parse_ident("alse");
    }
    return invalid_type("a boolean");
}

// A non-null value leaves the cursor where it was and returns true, so the caller can read it as
// something else.
bool Reader::read_null_if_present(bool& was_null) {
    was_null = peek() == 'n';
    if (!was_null)
        return true;
    ++cur_;
    return parse_ident("ull");
}

// ---- numbers ----------------------------------------------------------------

bool Reader::scan_number(Number& out) {
    // digits holds all decimal digits as one integer without the point; once it would reach 2^53,
    // exact drops to false and digits sticks at the limit, so it cannot overflow and the
    // from_chars path is taken. Example: "-12.50" gives negative, digits 1250, fraction_digits 2,
    // integer false.
    constexpr std::uint64_t exact_limit = std::uint64_t{1} << 53;
    out.begin = cur_;
    out.negative = false;
    out.integer = true;
    out.exact = true;
    out.digits = 0;
    out.fraction_digits = 0;
    const auto take_digits = [&](int& count) {
        while (cur_ != end_ && is_digit(*cur_)) {
            out.digits = out.digits * 10 + static_cast<std::uint64_t>(*cur_ - '0');
            out.exact = out.exact && out.digits < exact_limit;
            if (!out.exact)
                out.digits = exact_limit;  // stays beyond the limit
            ++count;
            ++cur_;
        }
    };
    int integer_digits = 0;
    if (*cur_ == '-') {
        out.negative = true;
        ++cur_;
    }
    if (cur_ == end_)
        return fail_here("EOF while parsing a value");
    // A leading 0 may not be followed by another digit, so "012" fails at the '1'.
    if (*cur_ == '0') {
        ++cur_;
        if (cur_ != end_ && is_digit(*cur_))
            return fail_here("invalid number");
    } else if (is_digit(*cur_)) {
        take_digits(integer_digits);
    } else {
        return fail_here("invalid number");
    }
    if (cur_ != end_ && *cur_ == '.') {
        out.integer = false;
        ++cur_;
        if (cur_ == end_)
            return fail_here("EOF while parsing a value");
        if (!is_digit(*cur_))
            return fail_here("invalid number");
        take_digits(out.fraction_digits);
    }
    // Any exponent clears exact, so "1e2" always goes through from_chars; the exponent digits are
    // only skipped here, not accumulated.
    if (cur_ != end_ && (*cur_ == 'e' || *cur_ == 'E')) {
        out.integer = false;
        out.exact = false;
        ++cur_;
        if (cur_ != end_ && (*cur_ == '+' || *cur_ == '-'))
            ++cur_;
        if (cur_ == end_)
            return fail_here("EOF while parsing a value");
        if (!is_digit(*cur_))
            return fail_here("invalid number");
        while (cur_ != end_ && is_digit(*cur_))
            ++cur_;
    }
    out.end = cur_;
    return true;
}

bool Reader::number_to_f64(const Number& number, double& out) {
    // Digits below 2^53 and at most 22 decimals: both the integer and the
    // power of ten are exact doubles, so one division rounds correctly.
    static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    // Example: digits 1250 with fraction_digits 2 gives 1250 / 1e2 = 12.5.
    if (number.exact && number.fraction_digits <= 22) {
        const double magnitude =
            static_cast<double>(number.digits) / powers[number.fraction_digits];
        out = number.negative ? -magnitude : magnitude;
        return true;
    }
    // from_chars must consume exactly the scanned span; any error other than out-of-range is
    // reported as an invalid number at the last byte.
    const auto [ptr, ec] = std::from_chars(number.begin, number.end, out);
    if (ec == std::errc{} && ptr == number.end)
        return true;
    if (ec != std::errc::result_out_of_range)
        return fail_last("invalid number");
    // Out of range: a value too small for a double reads as zero, one too
    // large fails. The decimal magnitude decides: the position of the first
    // non-zero digit relative to the decimal point, plus the exponent.
    const char* p = number.begin + (number.negative ? 1 : 0);
    // magnitude counts integer digits from the first non-zero one, minus the zeros after the point
    // when no non-zero digit came before, then adds the exponent. Examples: "1e400" gives 1 + 400
    // = 401 and fails; "0.0001e-400" gives -3 - 400 = -403 and reads as zero with its sign kept.
    long magnitude = 0;
    bool seen_nonzero = false;
    for (; p != number.end && is_digit(*p); ++p) {
        seen_nonzero = seen_nonzero || *p != '0';
        if (seen_nonzero)
            ++magnitude;
    }
    if (p != number.end && *p == '.') {
        for (++p; p != number.end && is_digit(*p); ++p) {
            if (seen_nonzero)
                continue;
            if (*p != '0') {
                seen_nonzero = true;
            } else {
                --magnitude;
            }
        }
    }
    if (p != number.end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool negative_exponent = false;
        if (*p == '+' || *p == '-')
            negative_exponent = *p++ == '-';
        long exponent = 0;
        for (; p != number.end; ++p) {
            // Accumulation stops once the exponent reaches 100,000,000, so a very long exponent
            // cannot overflow long yet still decides the sign of magnitude.
            if (exponent < 100'000'000)
                exponent = exponent * 10 + (*p - '0');
        }
        magnitude += negative_exponent ? -exponent : exponent;
    }
    if (magnitude < 0) {
        out = number.negative ? -0.0 : 0.0;
        return true;
    }
    return fail_last("number out of range");
}

// Integers are quoted as written, e.g. "integer `-7`"; "-0" is excluded because it only exists as
// a float, and it, fractions and exponents are parsed and printed through format_f64.
std::string Reader::describe_number(const Number& number) {
    if (number.integer &&
        !(number.negative && number.end - number.begin == 2 && number.begin[1] == '0')) {
        return fmt::format("integer `{}`", std::string_view(number.begin, number.end));
    }
    // A fraction, an exponent or minus zero: the value as a float.
    double value = 0;
    std::from_chars(number.begin, number.end, value);
    char buffer[max_f64_chars];
    return fmt::format("floating point `{}`", std::string_view(buffer, format_f64(value, buffer)));
}

bool Reader::read_f64(double& out) {
    const int c = peek();
    if (c != '-' && (c < '0' || c > '9'))
        return invalid_type("f64");
    // The first-byte check makes sure scan_number starts on a minus sign or a digit.
    Number number;
    return scan_number(number) && number_to_f64(number, out);
}

bool Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
    const int c = peek();
    if (c != '-' && (c < '0' || c > '9'))
        return invalid_type(expected);
    Number number;
    if (!scan_number(number))
        return false;
    // Fractions, exponents and "-0" are the wrong type for an unsigned field; they are converted
    // first so an out-of-range float reports "number out of range" rather than a type error.
    const bool minus_zero =
        number.negative && number.end - number.begin == 2 && number.begin[1] == '0';
    if (!number.integer || minus_zero) {
        double value = 0;
        if (!number_to_f64(number, value))
            return false;
        return fail_last(
            fmt::format("invalid type: {}, expected {}", describe_number(number), expected));
    }
    // Negative integers, values beyond uint64 and values above max are all "invalid value"; e.g.
    // with max 255, "300" gives "invalid value: integer `300`, expected " followed by `expected`.
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(number.begin, number.end, value);
    if (number.negative || ec != std::errc{} || ptr != number.end || value > max) {
        return fail_last(
            fmt::format("invalid value: {}, expected {}", describe_number(number), expected));
    }
    out = value;
    return true;
}

bool Reader::read_any_number(AnyNumber& out) {
    const int c = peek();
    if (c != '-' && (c < '0' || c > '9'))
        return invalid_type("a number");
    Number number;
    if (!scan_number(number))
        return false;
    const bool minus_zero =
        number.negative && number.end - number.begin == 2 && number.begin[1] == '0';
    // Integers are kept exactly when they fit: negative ones in negative_integer, others in
    // unsigned_integer. Anything that does not fit, such as "18446744073709551616" (2^64), falls
    // through to Floating along with fractions, exponents and "-0".
    if (number.integer && !minus_zero) {
        if (number.negative) {
            const auto [ptr, ec] = std::from_chars(number.begin, number.end, out.negative_integer);
            if (ec == std::errc{} && ptr == number.end) {
                out.kind = AnyNumber::Kind::NegativeInteger;
                return true;
            }
        } else {
            const auto [ptr, ec] = std::from_chars(number.begin, number.end, out.unsigned_integer);
            if (ec == std::errc{} && ptr == number.end) {
                out.kind = AnyNumber::Kind::UnsignedInteger;
                return true;
            }
        }
    }
    out.kind = AnyNumber::Kind::Floating;
    return number_to_f64(number, out.floating);
}

// ---- strings ------------------------------------------------------------------

bool Reader::read_hex4(unsigned& out) {
    // The four hex digits are combined most significant first, e.g. "00e9" gives 0xE9; a short or
    // non-hex run fails where it stops.
    out = 0;
    for (int i = 0; i < 4; ++i) {
        if (cur_ == end_)
            return fail_here("EOF while parsing a string");
        const int digit = orvelle_support::hex_digit(*cur_);
        if (digit < 0)
            return fail_here("invalid escape");
        out = out * 16 + static_cast<unsigned>(digit);
        ++cur_;
    }
    return true;
}

// At the reverse solidus of an escape.
bool Reader::parse_escape(std::string& out) {
    ++cur_;
    if (cur_ == end_)
        return fail_here("EOF while parsing a string");
    const char c = *cur_;
    switch (c) {
        case '"':
            out += '"';
            break;
        case '\\':
            out += '\\';
            break;
        case '/':
            out += '/';
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u': {
            // This case returns on its own because read_hex4 has already moved past the digits, so
            // the shared ++cur_ below must not run.
            ++cur_;
            unsigned unit = 0;
            if (!read_hex4(unit))
                return false;
            // A trailing surrogate with no leading one before it is rejected.
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                return fail_last("lone trailing surrogate in hex escape");
            }
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                // A leading surrogate must be followed by the escape of a
                // trailing one.
                if (cur_ == end_ || (cur_[0] == '\\' && end_ - cur_ == 1)) {
                    cur_ = end_;
                    return fail_here("EOF while parsing a string");
                }
                if (cur_[0] != '\\' || cur_[1] != 'u') {
                    return fail_last("lone leading surrogate in hex escape");
                }
                cur_ += 2;
                unsigned low = 0;
                if (!read_hex4(low))
                    return false;
                if (low < 0xDC00 || low > 0xDFFF) {
                    return fail_last("lone leading surrogate in hex escape");
                }
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            }
            orvelle_support::utf8::append(out, static_cast<char32_t>(unit));
            return true;
        }
        default:
            return fail_here("invalid escape");
    }
    ++cur_;
    return true;
}

// After the opening quotation mark; consumes the closing one.
bool Reader::parse_string_body(std::string& out) {
    // Each pass copies a run of plain printable ASCII in one append, then handles the byte that
    // stopped it: a closing quote ends the string, a backslash decodes an escape, a control byte
    // fails, and a non-ASCII byte must start a valid UTF-8 sequence, which is copied unchanged.
    for (;;) {
        const char* start = cur_;
        while (cur_ != end_) {
            const auto b = static_cast<unsigned char>(*cur_);
            if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80)
                break;
            ++cur_;
        }
        out.append(start, cur_);
        if (cur_ == end_)
            return fail_here("EOF while parsing a string");
        const auto b = static_cast<unsigned char>(*cur_);
        if (b == '"') {
            ++cur_;
            return true;
        }
        if (b == '\\') {
            if (!parse_escape(out))
                return false;
        } else if (b < 0x20) {
            return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
        } else {
            const auto decoded = orvelle_support::utf8::decode_one(
                std::string_view(cur_, static_cast<std::size_t>(end_ - cur_)));
            if (!decoded.valid)
                return fail_here("invalid UTF-8 in string");
            out.append(cur_, decoded.length);
            cur_ += decoded.length;
        }
    }
}

// When the string has escapes or non-ASCII bytes, the part already scanned is copied into scratch_
// and decoding continues there; out then views scratch_, which the next such call overwrites, so
// callers that keep the text must copy it first.
bool Reader::read_string_view(std::string_view& out) {
    // At the opening quotation mark. The common case, plain ASCII without
    // escapes, is a view of the input.
    ++cur_;
    const char* start = cur_;
    while (cur_ != end_) {
        const auto b = static_cast<unsigned char>(*cur_);
        if (b == '"') {
            out = std::string_view(start, static_cast<std::size_t>(cur_ - start));
            ++cur_;
            return true;
        }
        if (b == '\\' || b < 0x20 || b >= 0x80)
            break;
        ++cur_;
    }
    scratch_.assign(start, cur_);
    if (!parse_string_body(scratch_))
        return false;
    out = scratch_;
    return true;
}

// Unlike read_string_view, always builds an owned copy, clearing out first so nothing from a
// previous value remains.
bool Reader::read_string(std::string& out) {
    if (peek() != '"')
        return invalid_type("a string");
    ++cur_;
    out.clear();
    return parse_string_body(out);
}

// ---- skipping and describing ---------------------------------------------------------

bool Reader::skip_value() {
    // Checks and consumes one whole value without keeping it; numbers are still converted, so
    // out-of-range ones fail here too, and object keys go through object_first and object_next as
    // in typed reads.
    const int c = peek();
    switch (c) {
        case -1:
            return fail_here("EOF while parsing a value");
        case 'n':
        case 't':
        case 'f':
            return parse_word(c);
        case '"': {
            std::string_view ignored;
            return read_string_view(ignored);
        }
        case '[': {
            // leave is reached only after the loop ends at Step::End; any failure returns at once.
            if (!enter())
                return false;
            for (Step step = array_first(); step != Step::End; step = array_next()) {
                if (step == Step::Fail || !skip_value())
                    return false;
            }
            leave();
            return true;
        }
        case '{': {
            if (!enter())
                return false;
            std::string_view key;
            for (Step step = object_first(key); step != Step::End; step = object_next(key)) {
                if (step == Step::Fail || !colon() || !skip_value())
                    return false;
            }
            leave();
            return true;
        }
        default:
            if (c == '-' || (c >= '0' && c <= '9')) {
                Number number;
                double ignored = 0;
                return scan_number(number) && number_to_f64(number, ignored);
            }
            return fail_here("expected value");
    }
}

// Consumes the offending token (a whole scalar, or only the opening bracket of an array or object)
// so fail_last points at its last byte, then reports e.g. "invalid type: boolean `true`, expected
// a string". A syntax error inside the token is reported instead of the type error.
bool Reader::invalid_type(std::string_view expected) {
    const int c = peek();
    std::string found;
    switch (c) {
        case -1:
            return fail_here("EOF while parsing a value");
        case 'n':
        case 't':
        case 'f':
            if (!parse_word(c))
                return false;
            found = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
            break;
        case '"': {
            std::string_view text;
            if (!read_string_view(text))
                return false;
            found = describe_string(text);
            break;
        }
        case '[':
            ++cur_;
            found = "sequence";
            break;
        case '{':
            ++cur_;
            found = "map";
            break;
        default: {
            if (c != '-' && (c < '0' || c > '9'))
                return fail_here("expected value");
            Number number;
            double ignored = 0;
            if (!scan_number(number) || !number_to_f64(number, ignored))
                return false;
            found = describe_number(number);
        }
    }
    return fail_last(fmt::format("invalid type: {}, expected {}", found, expected));
}

}  // namespace orvelle_core::json
