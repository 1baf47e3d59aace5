#pragma once
// The engine's pools of reused I420 pictures (the encode component's
// PicturePool) and the colour conversion's thread count.

#include <cstddef>

#include "orvelle_encode/picture_pool.hpp"

namespace orvelle_engine::detail {

using orvelle_encode::types::PicturePool;

// The colour conversion's thread count: the usable processors, at most 8,
// or 4 when they cannot be counted.
std::size_t conversion_threads() noexcept;

}  // namespace orvelle_engine::detail
