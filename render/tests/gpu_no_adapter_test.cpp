// Run with EGL pointed at no driver (see render/CMakeLists.txt): the
// compositor is not made and says why.
#include <gtest/gtest.h>

#include "orvelle_render/gpu.hpp"

namespace {

TEST(GpuNoAdapter, HeadlessFailsWithAMessage) {
    auto made = orvelle_render::gpu::Compositor::headless();
    ASSERT_FALSE(made.has_value());
    EXPECT_TRUE(made.error().starts_with("no GPU adapter: ")) << made.error();
}

}  // namespace
