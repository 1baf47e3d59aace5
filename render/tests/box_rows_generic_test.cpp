// The portable horizontal box pass (the one built where no vector version
// exists) against plain window sums, so it stays right on machines that
// never build it by default.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "box_rows.hpp"

namespace {

TEST(BoxRowsGeneric, MatchesPlainSums) {
    const std::uint32_t w = 29, h = 5;
    std::vector<std::uint8_t> in(w * h * 4), out(in.size());
    std::uint32_t state = 99;
    for (auto& b : in) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(state >> 24);
    }
    for (std::uint64_t n : {1u, 2u, 5u, 28u, 40u, 8191u}) {
        orvelle_render::detail::box_fast_horizontal(in.data(), out.data(), w, h, n);
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x)
                for (std::uint32_t c = 0; c < 4; ++c) {
                    std::uint64_t sum = 0;
                    for (std::int64_t k = -static_cast<std::int64_t>(n);
                         k <= static_cast<std::int64_t>(n); ++k) {
                        const std::int64_t i = std::clamp<std::int64_t>(x + k, 0, w - 1);
                        sum += in[(y * w + static_cast<std::uint32_t>(i)) * 4 + c];
                    }
                    ASSERT_EQ(out[(y * w + x) * 4 + c], sum / (2 * n + 1))
                        << "n " << n << " at " << x << "," << y;
                }
    }
}

}  // namespace
