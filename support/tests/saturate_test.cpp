/*
 * Checks that converting floating values to integer types clamps instead of overflowing: NaN gives
 * zero, values beyond a type's range give its nearest limit, and values in range truncate toward
 * zero. `saturate_round` is expected to round halves away from zero under the same clamping rules.
 * Each table row pairs an input with the expected result, and the input is streamed on failure so
 * the message names the row.
 */
#include "orvelle_support/saturate.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using orvelle_support::saturate_cast;
using orvelle_support::saturate_round;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// One table row: a double input and the result expected in the target type T.
template <typename T>
struct Case {
    double in;
    T out;
};

TEST(SaturateCast, Int32) {
    using L = std::numeric_limits<int32_t>;
    // Values just inside the range truncate. For example, 2147483647.9 gives max, and
    // -2147483648.9 stays at min rather than wrapping.
    const Case<int32_t> cases[] = {
        {nan, 0},
        {-nan, 0},
        {inf, L::max()},
        {-inf, L::min()},
        {0.0, 0},
        {-0.0, 0},
        {1.9, 1},
        {-1.9, -1},
        {2147483647.0, L::max()},
        {2147483647.9, L::max()},
        {2147483648.0, L::max()},
        {-2147483648.0, L::min()},
        {-2147483648.9, L::min()},
        {-2147483649.0, L::min()},
        {1e300, L::max()},
        {-1e300, L::min()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(saturate_cast<int32_t>(c.in), c.out) << c.in;
}

TEST(SaturateCast, Int64AndUnsigned) {
    using I = std::numeric_limits<int64_t>;
    using U = std::numeric_limits<uint64_t>;
    // The literal 9223372036854775807.0 is stored as the double 2^63, one past the int64 maximum,
    // so it must clamp. 9223372036854774784 is exactly representable and passes through unchanged.
    const Case<int64_t> signed_cases[] = {
        {nan, 0},
        {inf, I::max()},
        {-inf, I::min()},
        {9223372036854775807.0, I::max()},  // rounds to 2^63
        {-9223372036854775808.0, I::min()},
        {9223372036854774784.0, 9223372036854774784},  // largest double below 2^63
    };
    for (const auto& c : signed_cases)
        EXPECT_EQ(saturate_cast<int64_t>(c.in), c.out) << c.in;

    // Every negative input clamps to 0, from -1.0 and -0.5 through -inf. 18446744073709551615.0 is
    // stored as 2^64 and clamps to the maximum.
    const Case<uint64_t> unsigned_cases[] = {
        {nan, 0},
        {inf, U::max()},
        {-inf, 0},
        {-1.0, 0},
        {-0.5, 0},
        {18446744073709551615.0, U::max()},  // rounds to 2^64
        {18446744073709549568.0, 18446744073709549568u},
        {255.99, 255},
    };
    for (const auto& c : unsigned_cases)
        EXPECT_EQ(saturate_cast<uint64_t>(c.in), c.out) << c.in;

    // Narrow targets and float inputs go through the same template: 300.0 clamps to 255 and -3.0
    // clamps to 0 for uint8_t.
    EXPECT_EQ(saturate_cast<uint8_t>(300.0), 255);
    EXPECT_EQ(saturate_cast<uint8_t>(-3.0), 0);
    EXPECT_EQ(saturate_cast<int16_t>(-1e9f), std::numeric_limits<int16_t>::min());
    EXPECT_EQ(saturate_cast<int32_t>(std::numeric_limits<float>::quiet_NaN()), 0);
}

TEST(SaturateRound, HalvesAwayFromZero) {
    const Case<int32_t> cases[] = {
        {0.5, 1},   {-0.5, -1},  {1.5, 2}, {2.5, 3},
        {-2.5, -3}, {2.4999, 2}, {nan, 0}, {inf, INT32_MAX},
    };
    for (const auto& c : cases)
        EXPECT_EQ(saturate_round<int32_t>(c.in), c.out) << c.in;
}

}  // namespace
