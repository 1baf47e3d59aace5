#pragma once
// The in-memory JSON value: null, boolean, unsigned integer, negative
// integer, float, string, array or object. An object keeps its keys sorted by
// their bytes, so a value written out as text lists them in that order.
//
// Text reads into a value under the same syntax rules and messages as the
// record reader. A number without fraction or exponent is an unsigned
// integer when it fits 64 bits, a signed one when negative and it fits, and a
// float otherwise. A key given twice in one object keeps its last value.

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "orvelle_core/json/error.hpp"

namespace orvelle_core::json {

class Value {
  public:
    using Array = std::vector<Value>;
    using Object = std::map<std::string, Value, std::less<>>;
    using Data = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double,
                              std::string, Array, Object>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool value) : data_(value) {}
    // Any integer, held as the reader holds an integer literal: a negative
    // one as std::int64_t, every other as std::uint64_t, so Value(5) equals
    // the value read from "5". Characters are not numbers here.
    template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char> && !std::same_as<I, wchar_t> &&
             !std::same_as<I, char8_t> && !std::same_as<I, char16_t> && !std::same_as<I, char32_t>)
        Value(I value) {
        if constexpr (std::is_signed_v<I>) {
            if (value < 0) {
                data_ = static_cast<std::int64_t>(value);
                return;
            }
        }
        data_ = static_cast<std::uint64_t>(value);
    }
    Value(double value) : data_(value) {}
    Value(std::string value) : data_(std::move(value)) {}
    Value(const char* value) : data_(std::string(value)) {}
    Value(Array value) : data_(std::move(value)) {}
    Value(Object value) : data_(std::move(value)) {}

    const Data& data() const noexcept { return data_; }
    Data& data() noexcept { return data_; }

    bool is_null() const noexcept { return std::holds_alternative<std::nullptr_t>(data_); }
    // The alternative held, or nullptr when the value holds another kind.
    template <typename T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&data_);
    }
    template <typename T>
    T* get_if() noexcept {
        return std::get_if<T>(&data_);
    }

    // Member of an object value, or nullptr when absent or not an object.
    const Value* find(std::string_view key) const;

    bool operator==(const Value&) const = default;

  private:
    Data data_;
};

// Reads one JSON document into a value.
Result<Value> read_value(std::string_view text);

// Appends the value as text; object keys come out in their sorted order.
void write_pretty(std::string& out, const Value& value);
void write_compact(std::string& out, const Value& value);

}  // namespace orvelle_core::json
