#pragma once
// Comparing a drawn picture with a golden PNG under tests/golden/, within a
// small tolerance so a patch release of a drawing library does not break the
// suite. ORVELLE_UPDATE_GOLDEN=1 rewrites the golden pictures instead.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "orvelle_render/skia.hpp"
#include "picture_writers.hpp"

namespace orvelle_render::testing {

// A premultiplied layer over mid-grey, as a viewable opaque picture.
inline RgbaPicture over_grey(const skia::Pixmap& layer) {
    auto rgba = layer.to_rgba();
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        const int a = rgba[i + 3];
        for (int c = 0; c < 3; ++c)
            rgba[i + c] = static_cast<std::uint8_t>(rgba[i + c] + 128 * (255 - a) / 255);
        rgba[i + 3] = 255;
    }
    return {layer.width(), layer.height(), rgba};
}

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
