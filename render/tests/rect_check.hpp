#pragma once
// Comparing a rectangle of output pixels with values worked out by hand.

#include <gtest/gtest.h>

#include <string_view>

#include "orvelle_render/annotations.hpp"

namespace orvelle_render::testing {

inline void expect_rect(const overlay::RectF& r, float x, float y, float w, float h,
                        std::string_view what, float tolerance = 2e-3f) {
    EXPECT_NEAR(r.x, x, tolerance) << what;
    EXPECT_NEAR(r.y, y, tolerance) << what;
    EXPECT_NEAR(r.w, w, tolerance) << what;
    EXPECT_NEAR(r.h, h, tolerance) << what;
}

}  // namespace orvelle_render::testing
