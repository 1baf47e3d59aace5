#pragma once
// The output-size pictures the overlay's layers are drawn on, recycled.
//
// Every frame needs up to two fresh transparent output-size pictures (8 MB
// each at 1920 x 1080). Asking the allocator for them each time lets it hand
// the memory back to the system between frames and fault it in again, which
// at times costs more than drawing the whole overlay. A picture whose last
// user lets go returns here instead, up to a budget, and is cleared when it
// is handed out again.

#include <cstdint>
#include <memory>

#include "orvelle_render/skia.hpp"

namespace orvelle_render::overlay {

inline constexpr std::size_t layer_pool_budget_bytes = std::size_t{64} << 20;

// A transparent picture of this size, or null when it cannot be made. The
// pool keeps only pictures of the size last returned to it.
std::shared_ptr<skia::Pixmap> layer_picture(std::uint32_t width, std::uint32_t height);

}  // namespace orvelle_render::overlay
