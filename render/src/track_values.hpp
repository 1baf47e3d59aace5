#pragma once
// Reading one frame of a render track's lists: a list shorter than the
// frame gives the value's default for that frame.

#include <cstdint>
#include <vector>

namespace orvelle_render {

template <typename T>
T value_at(const std::vector<T>& list, std::uint64_t frame, T fallback) noexcept {
    return frame < list.size() ? list[frame] : fallback;
}

}  // namespace orvelle_render
