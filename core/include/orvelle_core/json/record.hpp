#pragma once
// Records and their JSON forms, declared as tables.
//
// A record is a plain struct; its JSON form is declared once by
// specialising json::Record<T> (and json::Enum<T> for an enumeration). Every
// reader and writer below follows from that table.
//
//   // geometry.hpp
//   struct Point {
//       double x = 0.0;
//       double y = 0.0;
//   };
//   // in the same header, outside the record's namespace:
//   template <>
//   struct orvelle_core::json::Record<orvelle_core::project::Point> {
//       using T = orvelle_core::project::Point;
//       static constexpr std::string_view name = "Point";  // "struct Point"
//       static constexpr Missing missing = Missing::Required;
//       static constexpr auto fields = std::tuple{
//           field("x", &T::x),
//           field("y", &T::y),
//       };
//   };
//
//   // zoom.hpp
//   enum class ZoomKind { FollowCursor, Manual };
//   template <>
//   struct orvelle_core::json::Enum<orvelle_core::project::ZoomKind> {
//       using E = orvelle_core::project::ZoomKind;
//       static constexpr std::string_view name = "ZoomKind";  // "enum ZoomKind"
//       static constexpr std::array<Variant<E>, 2> variants{{
//           {E::FollowCursor, "follow-cursor"},
//           {E::Manual, "manual"},
//       }};
//   };
//
// Then json::read<Point>(bytes), json::write_pretty(out, point),
// json::write_compact(out, point), json::to_value(point) and
// json::from_value<Point>(value) work.
//
// Entry points. A record that others read or write gets members named after
// the operation they stand for, defined in a .cpp so the templates are
// instantiated once: `static Result<T> read(std::string_view)`,
// `void write_pretty(std::string&) const` and `write_compact` (appending),
// `json::Value to_value() const` and `static Result<T> from_value(const
// Value&)`. The names `serialize` / `deserialize` mean the whole bytes of a
// file the record is stored in alone: `std::string serialize() const` gives
// them, `static Result<T> deserialize(std::string_view)` reads them
// (InputLog and "input.json"). A text holding a JSON value of any shape
// reads with json::read_value.
//
// Field types: double ("f64"), std::uint32_t ("u32"), std::uint8_t ("u8"),
// bool, std::string, std::optional<X> (null when empty), std::vector<X>,
// another declared record, a declared enumeration. Another type can take part
// by specialising json::Codec<T> (see the primitive codecs below).
//
// Missing keys, per record:
// - Missing::Required: every key must be present ("missing field `x`"),
//   except fields marked .defaulted(), which keep the start value's.
// - Missing::RecordDefault: the read starts from Record<T>::default_value()
//   (or T{} when the table has none) and each present key replaces its field.
// - Missing::FieldDefault: the read starts from T{} (or default_value()),
//   so an absent key keeps the member's initialiser.
// Unknown keys are skipped (their values must still be well-formed), a known
// key given twice fails with "duplicate field `x`", null is accepted only for
// std::optional fields.
//
// A record also reads from an array of its field values in declaration order;
// trailing values whose key may be absent may be left off; too few fail with
// "invalid length {n}, expected struct Rect with 4 elements" (n the number
// given), a value beyond the last field with "trailing characters".
//
// Enumerations read from the variant's name as a string, or from an object
// whose only key is the name and whose value is null; anything else fails
// ("unknown variant `Auto`, expected `follow-cursor` or `manual`", "...
// expected one of `a`, `b`, `c`", "invalid type: map, expected enum
// ZoomKind"); a value that is neither a string nor an object fails with
// "expected value".
//
// Writing: every field in declaration order; a field marked
// .omitted_when_empty() is left out when its value is empty().
//
// A read gives the whole record or an Error; nothing throws.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "orvelle_core/json/error.hpp"
#include "orvelle_core/json/reader.hpp"
#include "orvelle_core/json/value.hpp"
#include "orvelle_core/json/writer.hpp"

namespace orvelle_core::json {

enum class Missing { Required, RecordDefault, FieldDefault };

// One row of a record table.
template <typename T, typename M>
struct Field {
    using Record = T;
    using Member = M;
    std::string_view key;
    M T::*member;
    bool has_default = false;  // under Missing::Required: the key may be absent
    bool omit_if_empty = false;

    // Under Missing::Required, the key may be absent and the field then
    // keeps its start value (the member's initialiser).
    constexpr Field defaulted() const {
        Field f = *this;
        f.has_default = true;
        return f;
    }
    // The writer leaves the key out when the value is empty(); the reader
    // then gives the start value.
    constexpr Field omitted_when_empty() const {
        Field f = *this;
        f.omit_if_empty = true;
        f.has_default = true;
        return f;
    }
};

template <typename T, typename M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
    return Field<T, M>{key, member};
}

// Specialise for each record: name, missing, fields, optionally
// `static T default_value()`.
template <typename T>
struct Record;

template <typename E>
struct Variant {
    E value;
    std::string_view name;
};

// Specialise for each enumeration: name, variants.
template <typename E>
struct Enum;

template <typename T>
concept DeclaredRecord = requires {
    Record<T>::name;
    Record<T>::missing;
    Record<T>::fields;
};

template <typename E>
concept DeclaredEnum = requires {
    Enum<E>::name;
    Enum<E>::variants;
};

// Reading and writing of one field type:
//   static bool read(Reader&, T& out);  // false with the reader's error set
//   static void write(Writer&, const T&);
template <typename T>
struct Codec;

// ---- primitive codecs ---------------------------------------------------------

template <>
struct Codec<double> {
    static bool read(Reader& r, double& out) { return r.read_f64(out); }
    static void write(Writer& w, double v) { w.number(v); }
};

template <typename T>
requires(std::is_unsigned_v<T> && !std::is_same_v<T, bool>) struct Codec<T> {
    static constexpr std::string_view expected() {
        if constexpr (sizeof(T) == 1)
            return "u8";
        if constexpr (sizeof(T) == 2)
            return "u16";
        if constexpr (sizeof(T) == 4)
            return "u32";
        if constexpr (sizeof(T) == 8)
            return "u64";
    }
    static bool read(Reader& r, T& out) {
        std::uint64_t v = 0;
        if (!r.read_unsigned(v, std::numeric_limits<T>::max(), expected()))
            return false;
        out = static_cast<T>(v);
        return true;
    }
    static void write(Writer& w, T v) { w.number(static_cast<std::uint64_t>(v)); }
};

template <>
struct Codec<bool> {
    static bool read(Reader& r, bool& out) { return r.read_bool(out); }
    static void write(Writer& w, bool v) { w.boolean(v); }
};

template <>
struct Codec<std::string> {
    static bool read(Reader& r, std::string& out) { return r.read_string(out); }
    static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <typename X>
struct Codec<std::optional<X>> {
    static bool read(Reader& r, std::optional<X>& out) {
        bool was_null = false;
        if (!r.read_null_if_present(was_null))
            return false;
        if (was_null) {
            out.reset();
            return true;
        }
        if (!out)
            out.emplace();
        return Codec<X>::read(r, *out);
    }
    static void write(Writer& w, const std::optional<X>& v) {
        if (v) {
            Codec<X>::write(w, *v);
        } else {
            w.null();
        }
    }
};

template <typename X>
struct Codec<std::vector<X>> {
    static bool read(Reader& r, std::vector<X>& out) {
        if (r.peek() != '[')
            return r.invalid_type("a sequence");
        if (!r.enter())
            return false;
        out.clear();
        for (auto step = r.array_first(); step != Reader::Step::End; step = r.array_next()) {
            if (step == Reader::Step::Fail || !Codec<X>::read(r, out.emplace_back())) {
                return false;
            }
        }
        r.leave();
        return true;
    }
    static void write(Writer& w, const std::vector<X>& v) {
        w.begin_array();
        for (const auto& element : v) {
            w.element();
            Codec<X>::write(w, element);
        }
        w.end_array();
    }
};

// ---- enumerations ---------------------------------------------------------------

namespace detail {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_variants(const std::string_view* names, std::size_t count);
bool unknown_variant(Reader& r, std::string_view found, const std::string_view* names,
                     std::size_t count);
std::string struct_expected(std::string_view name);
std::string length_expected(std::string_view name, std::size_t count);
bool invalid_length(Reader& r, std::size_t given, std::string_view name, std::size_t count);
bool missing_field(Reader& r, std::string_view key);
bool duplicate_field(Reader& r, std::string_view key);
// The `{"Variant": null}` form, after enter(): enum_object_key() reads the
// key into `name` ("invalid type: map, expected {expected}" for `{}`);
// enum_object_end() reads the colon, the null and the closing brace.
bool enum_object_key(Reader& r, std::string_view& name, std::string_view expected);
bool enum_object_end(Reader& r);

}  // namespace detail

template <DeclaredEnum E>
struct Codec<E> {
    static constexpr auto names = [] {
        std::array<std::string_view, Enum<E>::variants.size()> out{};
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = Enum<E>::variants[i].name;
        return out;
    }();

    static bool pick(Reader& r, std::string_view name, E& out) {
        for (const auto& v : Enum<E>::variants) {
            if (v.name == name) {
                out = v.value;
                return true;
            }
        }
        return detail::unknown_variant(r, name, names.data(), names.size());
    }

    static bool read(Reader& r, E& out) {
        static const std::string expected = "enum " + std::string(Enum<E>::name);
        const int c = r.peek();
        std::string_view name;
        if (c == '"')
            return r.read_string_view(name) && pick(r, name, out);
        if (c == '{') {
            return r.enter() && detail::enum_object_key(r, name, expected) && pick(r, name, out) &&
                   detail::enum_object_end(r);
        }
        // A number, a boolean or null names no variant at all.
        return r.fail_here(c < 0 ? "EOF while parsing a value" : "expected value");
    }

    static void write(Writer& w, E v) {
        for (const auto& variant : Enum<E>::variants) {
            if (variant.value == v) {
                w.string(variant.name);
                return;
            }
        }
        w.string(Enum<E>::variants[0].name);  // a value outside the table
    }
};

// ---- records ------------------------------------------------------------------------

template <DeclaredRecord T>
struct Codec<T> {
    using Table = Record<T>;
    static constexpr std::size_t count =
        std::tuple_size_v<std::remove_cvref_t<decltype(Table::fields)>>;
    static_assert(count <= 64, "a record holds at most 64 fields");

    static constexpr auto keys =
        std::apply([](const auto&... f) { return std::array<std::string_view, count>{f.key...}; },
                   Table::fields);

    // Bit i set: key i may be absent.
    static constexpr std::uint64_t may_be_absent = std::apply(
        [](const auto&... f) {
            std::uint64_t bits = 0;
            std::size_t i = 0;
            ((bits |=
              (Table::missing != Missing::Required || f.has_default) ? std::uint64_t{1} << i : 0,
              ++i),
             ...);
            return bits;
        },
        Table::fields);

    static T start_value() {
        if constexpr (requires { Table::default_value(); }) {
            return Table::default_value();
        } else {
            return T{};
        }
    }

    template <std::size_t... I>
    static bool read_field(Reader& r, T& out, std::size_t index, std::index_sequence<I...>) {
        bool ok = false;
        (void)((index == I ? (ok = Codec<typename std::tuple_element_t<
                                  I, std::remove_cvref_t<decltype(Table::fields)>>::Member>::
                                  read(r, out.*(std::get<I>(Table::fields).member)),
                              true)
                           : false) ||
               ...);
        return ok;
    }

    static std::size_t find(std::string_view key, std::size_t hint) {
        if (hint < count && keys[hint] == key)
            return hint;
        for (std::size_t i = 0; i < count; ++i) {
            if (keys[i] == key)
                return i;
        }
        return count;
    }

    static bool read_object(Reader& r, T& out) {
        if (!r.enter())
            return false;
        out = start_value();
        std::uint64_t seen = 0;
        std::size_t hint = 0;
        std::string_view key;
        for (auto step = r.object_first(key); step != Reader::Step::End;
             step = r.object_next(key)) {
            if (step == Reader::Step::Fail)
                return false;
            const std::size_t index = find(key, hint);
            if (index == count) {
                if (!r.colon() || !r.skip_value())
                    return false;
                continue;
            }
            const std::uint64_t bit = std::uint64_t{1} << index;
            if (seen & bit)
                return detail::duplicate_field(r, keys[index]);
            seen |= bit;
            hint = index + 1;
            if (!r.colon() || !read_field(r, out, index, std::make_index_sequence<count>{})) {
                return false;
            }
        }
        r.leave();
        const std::uint64_t absent =
            ~seen & ~may_be_absent &
            (count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1);
        if (absent != 0) {
            return detail::missing_field(r,
                                         keys[static_cast<std::size_t>(__builtin_ctzll(absent))]);
        }
        return true;
    }

    static bool read_array(Reader& r, T& out) {
        if (!r.enter())
            return false;
        out = start_value();
        std::size_t given = 0;
        for (auto step = r.array_first(); step != Reader::Step::End; step = r.array_next()) {
            if (step == Reader::Step::Fail)
                return false;
            if (given == count)  // a value beyond the last field
                return r.fail_here("trailing characters");
            if (!read_field(r, out, given, std::make_index_sequence<count>{}))
                return false;
            ++given;
        }
        r.leave();
        if (given < count &&
            ((~may_be_absent >> given) &
             (count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << (count - given)) - 1)) != 0) {
            return detail::invalid_length(r, given, Table::name, count);
        }
        return true;
    }

    static bool read(Reader& r, T& out) {
        const int c = r.peek();
        if (c == '{')
            return read_object(r, out);
        if (c == '[')
            return read_array(r, out);
        static const std::string expected = detail::struct_expected(Table::name);
        return r.invalid_type(expected);
    }

    template <typename F>
    static void write_field(Writer& w, const T& v, const F& f) {
        const auto& member = v.*(f.member);
        if constexpr (requires { member.empty(); }) {
            if (f.omit_if_empty && member.empty())
                return;
        }
        w.key(f.key);
        Codec<typename F::Member>::write(w, member);
    }

    static void write(Writer& w, const T& v) {
        w.begin_object();
        std::apply([&](const auto&... f) { (write_field(w, v, f), ...); }, Table::fields);
        w.end_object();
    }
};

// ---- entry points -----------------------------------------------------------------------

// Reads one document holding a T; only whitespace may follow it.
template <typename T>
Result<T> read(std::string_view text) {
    Reader reader(text);
    T value{};
    if (!Codec<T>::read(reader, value) || !reader.finish()) {
        return std::unexpected(reader.take_error());
    }
    return value;
}

template <typename T>
void write_pretty(std::string& out, const T& value) {
    Writer writer(out, true);
    Codec<T>::write(writer, value);
}

template <typename T>
void write_compact(std::string& out, const T& value) {
    Writer writer(out, false);
    Codec<T>::write(writer, value);
}

// The value form: the same keys and value forms as the compact text, with
// object keys sorted.
template <typename T>
Value to_value(const T& value) {
    std::string text;
    write_compact(text, value);
    auto parsed = read_value(text);
    return parsed ? std::move(*parsed) : Value{};
}

// Reads a T back from a value under the same rules and messages as from
// bytes; the failure carries no position.
template <typename T>
Result<T> from_value(const Value& value) {
    std::string text;
    json::write_compact(text, value);
    auto result = read<T>(text);
    if (!result) {
        result.error().line = 0;
        result.error().column = 0;
    }
    return result;
}

}  // namespace orvelle_core::json
