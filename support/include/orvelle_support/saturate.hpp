#pragma once
// Float-to-integer conversions that are defined for every input. A plain cast
// of a NaN or out-of-range double is undefined behaviour; these give 0 for NaN
// and the target type's bounds for values beyond them (infinities included).
// The fraction is dropped (rounding toward zero), as a cast would.

#include <cmath>
#include <concepts>
#include <limits>

namespace orvelle_support {

template <std::integral To, std::floating_point From>
constexpr To saturate_cast(From value) noexcept {
    using Limits = std::numeric_limits<To>;
    if (value != value)
        return To{0};  // NaN
    // The bounds as From. The upper bound 2^N is exactly representable, while
    // Limits::max() (2^N - 1) may round up to it, so compare against 2^N.
    constexpr From lowest = static_cast<From>(Limits::lowest());
    constexpr From past_max = static_cast<From>(Limits::max() / 2 + 1) * From{2};
    if (value <= lowest)
        return Limits::lowest();
    if (value >= past_max)
        return Limits::max();
    return static_cast<To>(value);
}

// Rounds half away from zero, then saturates.
template <std::integral To, std::floating_point From>
To saturate_round(From value) noexcept {
    return saturate_cast<To>(std::round(value));
}

}  // namespace orvelle_support
