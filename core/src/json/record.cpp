/*
 * Builds the error messages used when reading structs and enums; each helper formats its text and
 * records it through Reader::fail_last, so the position is the last consumed byte. enum_object_key
 * and enum_object_end bracket the reading of an enum written as a one-key object whose value is
 * null.
 */
#include "orvelle_core/json/record.hpp"

#include <fmt/format.h>

namespace orvelle_core::json::detail {

// Names are put in backticks: three names "a", "b", "c" give "one of `a`, `b`, `c`", and two give
// "`a` or `b`".
std::string expected_variants(const std::string_view* names, std::size_t count) {
    if (count == 0)
        return "there are no variants";
    if (count == 1)
        return fmt::format("`{}`", names[0]);
    if (count == 2)
        return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

bool unknown_variant(Reader& r, std::string_view found, const std::string_view* names,
                     std::size_t count) {
    return r.fail_last(
        fmt::format("unknown variant `{}`, expected {}", found, expected_variants(names, count)));
}

std::string struct_expected(std::string_view name) {
    return fmt::format("struct {}", name);
}

// A count of 1 takes the singular, e.g. "struct S with 1 element"; every other count, 0 included,
// adds "s".
std::string length_expected(std::string_view name, std::size_t count) {
    return fmt::format("struct {} with {} element{}", name, count, count == 1 ? "" : "s");
}

bool invalid_length(Reader& r, std::size_t given, std::string_view name, std::size_t count) {
    return r.fail_last(
        fmt::format("invalid length {}, expected {}", given, length_expected(name, count)));
}

bool missing_field(Reader& r, std::string_view key) {
    return r.fail_last(fmt::format("missing field `{}`", key));
}

bool duplicate_field(Reader& r, std::string_view key) {
    return r.fail_last(fmt::format("duplicate field `{}`", key));
}

// Returns true only when a key was read into name; an empty object is an "invalid type: map"
// error, and a Fail step has already recorded its own error.
bool enum_object_key(Reader& r, std::string_view& name, std::string_view expected) {
    const auto step = r.object_first(name);
    if (step == Reader::Step::End) {
        return r.fail_last(fmt::format("invalid type: map, expected {}", expected));
    }
    return step == Reader::Step::Item;
}

// After the key, expects a colon, a null and the closing brace; any other value is reported as an
// invalid type against "unit variant".
bool enum_object_end(Reader& r) {
    bool was_null = false;
    if (!r.colon() || !r.read_null_if_present(was_null))
        return false;
    if (!was_null)
        return r.invalid_type("unit variant");
    return r.close_object();
}

}  // namespace orvelle_core::json::detail
