#pragma once
// The failure of a JSON read: a message and, when it came from bytes, the
// line and column at which reading stopped. Line and column are 1-based and
// the column counts bytes; at the end of the input the position is just past
// the last byte. Reads from an in-memory value carry no position.

#include <cstddef>
#include <expected>
#include <string>

namespace orvelle_core::json {

struct Error {
    std::string message;
    std::size_t line = 0;  // 0 when no position is known
    std::size_t column = 0;

    // "{message} at line {line} column {column}", or the message alone when
    // no position is known.
    std::string to_string() const;

    bool operator==(const Error&) const = default;
};

template <typename T>
using Result = std::expected<T, Error>;

}  // namespace orvelle_core::json
