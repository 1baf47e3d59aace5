#pragma once
// Pieces of the Opus wrapper that tests reach directly.

#include <cstdint>
#include <string>

namespace orvelle_encode::opus::detail {

// The description of a libopus error code.
std::string describe(int code);

// The pre-skip for the result of the look-ahead query and the look-ahead it
// reported: the look-ahead, or 312 when the query failed.
std::uint16_t pre_skip_from(int query_result, std::int32_t lookahead) noexcept;

}  // namespace orvelle_encode::opus::detail
