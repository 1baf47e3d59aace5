#pragma once
// Comparing a drawn picture with a golden PNG under tests/golden/, within a
// small tolerance so a patch release of a drawing library does not break the
// suite. ORVELLE_UPDATE_GOLDEN=1 rewrites the golden pictures instead.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "picture_writers.hpp"

namespace orvelle_render::testing {

inline void expect_golden(const std::string& name, const RgbaPicture& drawn, int tolerance = 2) {
    const std::string path = std::string(ORVELLE_TEST_DATA) + "/tests/golden/" + name;
    if (std::getenv("ORVELLE_UPDATE_GOLDEN")) {
        ASSERT_TRUE(write_png_file(path, drawn)) << path;
    }
    auto golden = read_png_file(path);
    ASSERT_TRUE(golden) << "missing " << path << " (ORVELLE_UPDATE_GOLDEN=1 writes it)";
    auto diff = max_difference(*golden, drawn);
    ASSERT_TRUE(diff) << name << ": size differs";
    EXPECT_LE(*diff, tolerance) << name;
}

}  // namespace orvelle_render::testing
