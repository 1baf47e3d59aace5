#pragma once
// An ordering of doubles for sorts that stays a strict weak order when NaN
// turns up: every NaN sorts after every number and NaNs are equivalent to one
// another. A plain `<` is no strict weak order on NaN, and std::sort may then
// read out of bounds.

#include <cmath>

namespace orvelle_core::detail {

inline bool nan_last_less(double a, double b) noexcept {
    if (std::isnan(a))
        return false;
    if (std::isnan(b))
        return true;
    return a < b;
}

}  // namespace orvelle_core::detail
