// The worker set: every thread joined, ended ones reaped as new ones start,
// and workers that start workers.

#include "orvelle_support/workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

using orvelle_support::Workers;

TEST(Workers, JoinAllWaitsForRunningThreadsAndThoseTheyStart) {
    Workers workers;
    std::atomic<int> ran{0};
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    for (int i = 0; i < 4; ++i)
        workers.start("test-worker", [&](std::stop_token) {
            std::unique_lock l(m);
            cv.wait(l, [&] { return go; });
            ++ran;
            workers.start("test-nested", [&](std::stop_token) { ++ran; });
        });
    EXPECT_EQ(workers.size(), 4u);
    {
        std::lock_guard l(m);
        go = true;
    }
    cv.notify_all();
    workers.join_all();
    EXPECT_EQ(ran.load(), 8);
    EXPECT_EQ(workers.size(), 0u);
}

TEST(Workers, EndedThreadsAreJoinedAtTheNextStart) {
    // Threads that end at once: before long a start finds every earlier one
    // ended and joins it, leaving only the new one.
    Workers workers;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    workers.start("test-quick", [](std::stop_token) {});
    bool reaped = false;
    while (!reaped && std::chrono::steady_clock::now() < deadline) {
        workers.start("test-quick", [](std::stop_token) {});
        reaped = workers.size() == 1;
    }
    EXPECT_TRUE(reaped);
    workers.join_all();
}

TEST(Workers, TheDestructorJoins) {
    std::atomic<bool> ran{false};
    {
        Workers workers;
        workers.start("test-late", [&](std::stop_token) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ran = true;
        });
    }
    EXPECT_TRUE(ran.load());
}

}  // namespace
