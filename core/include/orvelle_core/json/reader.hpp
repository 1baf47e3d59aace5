#pragma once
// A strict pull reader over one JSON document held in memory. It builds no
// tree: the record layer (record.hpp) asks it for the value it expects next
// and it reads that value straight from the bytes.
//
// Every call returns false on failure and keeps the first failure, with its
// position, in error(). The messages follow one fixed wording:
//   syntax       "EOF while parsing a value" / "an object" / "a list" /
//                "a string", "expected value", "expected ident",
//                "expected `:`", "expected `,` or `}`", "expected `,` or `]`",
//                "key must be a string", "trailing comma",
//                "trailing characters", "invalid number",
//                "number out of range", "invalid escape",
//                "control character (\\u0000-\\u001F) found while parsing a
//                string", "invalid UTF-8 in string",
//                "lone leading surrogate in hex escape",
//                "lone trailing surrogate in hex escape",
//                "recursion limit exceeded"
//   types        "invalid type: {found}, expected {expected}" where found is
//                "null", "boolean `true`", "integer `5`",
//                "floating point `1.5`", "string \"abc\"", "sequence" or
//                "map", and expected names the wanted type ("f64", "u32",
//                "u8", "a boolean", "a string", "a sequence",
//                "struct Rect", "enum CursorKind", "unit variant")
//   ranges       "invalid value: integer `-1`, expected u32"
// Syntax errors point at the offending byte (just past the end for "EOF
// ..."); type and range errors point at the last byte of the value read.
//
// Objects and arrays may nest at most 128 levels, counted from the
// document's top, values that are skipped included.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvelle_core/json/error.hpp"

namespace orvelle_core::json {

inline constexpr int max_depth = 128;

class Reader {
  public:
    explicit Reader(std::string_view text) noexcept
        : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()) {}

    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Skips whitespace and returns the next byte without consuming it, or -1
    // at the end of the input.
    int peek() noexcept {
        while (cur_ != end_ && is_space(*cur_))
            ++cur_;
        return cur_ != end_ ? static_cast<unsigned char>(*cur_) : -1;
    }

    // After the document's value: only whitespace may follow.
    bool finish();

    // ---- scalars: each skips leading whitespace and reads one value of the
    // named kind, or fails with "invalid type" describing what stands there.
    bool read_f64(double& out);
    // An integer literal from 0 to max; `expected` names the type ("u32").
    bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
    bool read_bool(bool& out);
    bool read_string(std::string& out);
    // Reads a null if one stands next and sets `was_null`; otherwise reads
    // nothing.
    bool read_null_if_present(bool& was_null);
    // Any number: an integer literal that fits 64 bits as an integer, every
    // other number as a float.
    struct AnyNumber {
        enum class Kind : std::uint8_t { UnsignedInteger, NegativeInteger, Floating } kind;
        std::uint64_t unsigned_integer = 0;
        std::int64_t negative_integer = 0;
        double floating = 0;
    };
    bool read_any_number(AnyNumber& out);
    // Reads and discards one well-formed value.
    bool skip_value();

    // ---- containers. After peek() gave '{' or '[', enter() consumes the
    // bracket and counts the nesting level; leave() undoes the count once
    // the container is closed.
    bool enter();
    void leave() noexcept { --depth_; }

    enum class Step : std::uint8_t { Item, End, Fail };
    // Objects: object_first() right after enter(), object_next() after each
    // value. On Step::Item, `key` holds the decoded key (valid until the next
    // call) and colon() must follow.
    Step object_first(std::string_view& key);
    Step object_next(std::string_view& key);
    bool colon();
    // Consumes the '}' that must stand next and leaves the object ("expected
    // `}`" otherwise).
    bool close_object();
    // Arrays: array_first() right after enter(), array_next() after each
    // element. On Step::Item a value follows.
    Step array_first();
    Step array_next();

    // ---- reading strings into a view: the string's bytes when it holds no
    // escape, else a decoded copy kept until the next call.
    bool read_string_view(std::string_view& out);

    // ---- failures
    // Fails with "invalid type: {what stands next}, expected {expected}",
    // consuming the offending value's first token.
    bool invalid_type(std::string_view expected);
    // A failure at the next unread byte (or just past the end).
    bool fail_here(std::string message);
    // A failure at the last byte consumed.
    bool fail_last(std::string message);

    bool failed() const noexcept { return failed_; }
    // Bytes consumed so far.
    std::size_t offset() const noexcept { return static_cast<std::size_t>(cur_ - begin_); }
    const Error& error() const noexcept { return error_; }
    Error take_error() noexcept { return std::move(error_); }

  private:
    static bool is_space(char c) noexcept {
        return c == ' ' || c == '\n' || c == '\r' || c == '\t';
    }
    bool fail_at(const char* where, std::string message);

    struct Number {
        const char* begin;
        const char* end;
        bool negative;
        bool integer;  // no fraction and no exponent
        // For the exact fast path: the digits as an integer while they fit
        // 2^53 (`exact` false otherwise or with an exponent), and the count
        // of digits after the point.
        bool exact;
        std::uint64_t digits;
        int fraction_digits;
    };
    bool scan_number(Number& out);
    bool number_to_f64(const Number& number, double& out);
    bool parse_ident(std::string_view rest);
    // null, true or false, at its first letter.
    bool parse_word(int first);
    bool parse_string_body(std::string& out);
    bool parse_escape(std::string& out);
    bool read_hex4(unsigned& out);
    std::string describe_number(const Number& number);

    const char* begin_;
    const char* cur_;
    const char* end_;
    int depth_ = 0;
    bool failed_ = false;
    Error error_;
    std::string scratch_;
};

// ---- inline hot paths ------------------------------------------------------

inline bool Reader::enter() {
    if (++depth_ > max_depth)
        return fail_here("recursion limit exceeded");
    ++cur_;
    return true;
}

inline Reader::Step Reader::object_first(std::string_view& key) {
    const int c = peek();
    if (c == '}') {
        ++cur_;
        return Step::End;
    }
    if (c == '"')
        return read_string_view(key) ? Step::Item : Step::Fail;
    fail_here(c < 0 ? "EOF while parsing an object" : "key must be a string");
    return Step::Fail;
}

inline Reader::Step Reader::object_next(std::string_view& key) {
    int c = peek();
    if (c == ',') {
        ++cur_;
        c = peek();
        if (c == '"')
            return read_string_view(key) ? Step::Item : Step::Fail;
        fail_here(c == '}' ? "trailing comma"
                  : c < 0  ? "EOF while parsing a value"
                           : "key must be a string");
        return Step::Fail;
    }
    if (c == '}') {
        ++cur_;
        return Step::End;
    }
    fail_here(c < 0 ? "EOF while parsing an object" : "expected `,` or `}`");
    return Step::Fail;
}

inline bool Reader::colon() {
    const int c = peek();
    if (c == ':') {
        ++cur_;
        return true;
    }
    return fail_here(c < 0 ? "EOF while parsing an object" : "expected `:`");
}

inline bool Reader::close_object() {
    const int c = peek();
    if (c == '}') {
        ++cur_;
        leave();
        return true;
    }
    return fail_here(c < 0 ? "EOF while parsing an object" : "expected `}`");
}

inline Reader::Step Reader::array_first() {
    const int c = peek();
    if (c == ']') {
        ++cur_;
        return Step::End;
    }
    if (c < 0) {
        fail_here("EOF while parsing a list");
        return Step::Fail;
    }
    return Step::Item;
}

inline Reader::Step Reader::array_next() {
    int c = peek();
    if (c == ',') {
        ++cur_;
        c = peek();
        if (c == ']') {
            fail_here("trailing comma");
            return Step::Fail;
        }
        if (c < 0) {
            fail_here("EOF while parsing a value");
            return Step::Fail;
        }
        return Step::Item;
    }
    if (c == ']') {
        ++cur_;
        return Step::End;
    }
    fail_here(c < 0 ? "EOF while parsing a list" : "expected `,` or `]`");
    return Step::Fail;
}

}  // namespace orvelle_core::json
