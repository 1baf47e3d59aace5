#pragma once
// The JSON writer: appends to a growable byte buffer in the compact form (no
// whitespace at all) or the pretty form (two spaces per level, one key or
// element per line, "{}" and "[]" for empty containers, no final line feed).
// It never fails.
//
// Numbers:
// - A float is written in the shortest decimal form that reads back to the
//   same value, laid out as follows, with d the shortest digits (k of them)
//   and the value equal to 0.d × 10^n:
//     k <= n <= 16       digits, zeros, ".0"         1920.0, 1e15 -> 1000000000000000.0
//     0 < n <= 16        digits with a point inside   0.5 -> 0.5, 1.25, 123.456
//     -5 < n <= 0        "0.", zeros, digits          0.0005, 0.30000000000000004
//     otherwise          d[.ddd]e{n-1}                1e16, 1.5e-7, 1.7976931348623157e308
//   Zero is 0.0 (or -0.0). NaN is written 0.0 and an infinity as the largest
//   finite double with its sign, so every text written reads back.
// - Unsigned and signed integers in plain decimal.
//
// Strings are written with escapes for the quotation mark, the reverse
// solidus and control characters (\b \f \n \r \t, others as \u00XX); every
// other character as its UTF-8 bytes. Invalid UTF-8 in a string is written as
// U+FFFD, so the reader accepts everything the writer emits.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvelle_core::json {

inline constexpr std::size_t max_f64_chars = 32;

// Writes `value` into `buffer` (at least max_f64_chars bytes) in the form
// above and returns the number of bytes written.
std::size_t format_f64(double value, char* buffer) noexcept;

class Writer {
  public:
    Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Containers. Inside an object, every value is preceded by key();
    // inside an array, by element().
    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    // A key known to need no escaping (the record tables' ASCII names).
    void key(std::string_view name) {
        item();
        out_ += '"';
        out_.append(name);
        out_.append(pretty_ ? "\": " : "\":");
    }
    // Any key, escaped as a string.
    void key_text(std::string_view name);
    void element() { item(); }

    void null() { out_.append("null"); }
    void boolean(bool value) { out_.append(value ? "true" : "false"); }
    void number(double value) {
        char buffer[max_f64_chars];
        out_.append(buffer, format_f64(value, buffer));
    }
    void number(std::uint64_t value);
    void number(std::int64_t value);
    void string(std::string_view text);

  private:
    void open(char bracket) {
        out_ += bracket;
        stack_.push_back(first_);
        first_ = true;
    }
    void close(char bracket) {
        const bool empty = first_;
        first_ = stack_.back();
        stack_.pop_back();
        if (pretty_ && !empty)
            newline();
        out_ += bracket;
    }
    void item() {
        if (!first_)
            out_ += ',';
        first_ = false;
        if (pretty_)
            newline();
    }
    void newline();

    std::string& out_;
    bool pretty_;
    bool first_ = true;
    std::vector<bool> stack_;
};

}  // namespace orvelle_core::json
