// Row kernels for processors without a vector implementation of their own:
// the scalar kernels only.

#include <array>

#include "color_rows.hpp"

namespace orvelle_encode::color::rows {

namespace {
constexpr std::array<Kernels, 1> all_kernels{{{"scalar", luma_scalar, pair_scalar}}};
}  // namespace

std::span<const Kernels> available() noexcept {
    return all_kernels;
}

}  // namespace orvelle_encode::color::rows
