// A headless compositor handed from the thread that made it to a worker
// and back, as an export hands its compositor to its render thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "orvelle_render/gpu.hpp"

namespace {

using orvelle_encode::types::I420;
using orvelle_render::gpu::Compositor;
using orvelle_render::scene::Scene;

Scene white_frame() {
    Scene s;
    s.out_w = s.src_w = 4;
    s.out_h = s.src_h = 4;
    s.screen = {0.0f, 0.0f, 4.0f, 4.0f};
    s.crop = {0.0f, 0.0f, 1.0f, 1.0f};
    return s;
}

TEST(GpuThreads, ACompositorMovesBetweenThreads) {
    auto made = Compositor::headless();
    ASSERT_TRUE(made.has_value()) << made.error();
    Compositor& gpu = *made;
    I420 white = I420::new_(4, 4);
    std::fill(white.y.begin(), white.y.end(), std::uint8_t{235});
    gpu.release_current();

    std::vector<std::uint8_t> seen;
    std::thread worker([&] {
        if (!gpu.make_current()) {
            return;
        }
        gpu.upload_slot(0, white);
        gpu.render(white_frame());
        auto rgba = gpu.read_rgba();
        if (rgba) {
            seen = std::move(*rgba);
        }
        gpu.release_current();
    });
    worker.join();
    ASSERT_EQ(seen.size(), 64u);
    EXPECT_EQ(seen[0], 255);

    // Back on this thread the compositor takes its context again by itself.
    gpu.empty_slot(0);
    gpu.render(white_frame());
    auto rgba = gpu.read_rgba();
    ASSERT_TRUE(rgba.has_value()) << rgba.error();
    EXPECT_EQ((*rgba)[0], 0);
}

std::size_t threads_of_this_process() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// Waits (up to a deadline) for the process to be down to `count` threads: a
// joined thread leaves the task list a moment after its join returns.
bool threads_come_down_to(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (threads_of_this_process() > count) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

std::uint8_t first_red(Compositor& gpu) {
    I420 white = I420::new_(4, 4);
    std::fill(white.y.begin(), white.y.end(), std::uint8_t{235});
    gpu.upload_slot(0, white);
    gpu.render(white_frame());
    auto rgba = gpu.read_rgba();
    return rgba ? (*rgba)[0] : 0;
}

TEST(GpuThreads, TheDriversThreadsEndWithTheLastCompositor) {
    const std::size_t before = threads_of_this_process();
    std::optional<Compositor> first, second;
    for (auto* gpu : {&first, &second}) {
        auto made = Compositor::headless();
        ASSERT_TRUE(made.has_value()) << made.error();
        gpu->emplace(std::move(*made));
    }
    EXPECT_EQ(first_red(*first), 255);

    // One compositor ending leaves the other's context whole.
    first.reset();
    EXPECT_EQ(first_red(*second), 255);

    second.reset();
    EXPECT_TRUE(threads_come_down_to(before))
        << threads_of_this_process() << " threads, " << before << " before the first compositor";

    // The display starts again for the next one.
    auto again = Compositor::headless();
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(first_red(*again), 255);
}

}  // namespace
