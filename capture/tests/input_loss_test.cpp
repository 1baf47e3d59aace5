// The input tracker on an X server of the test's own that is killed while it
// records: each of its threads learns that its connection is lost and ends
// by itself, and what was recorded before stays.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "orvelle_capture/input.hpp"
#include "private_x.hpp"
#include "tracker_waits.hpp"

namespace {

using capture_test::threads_named_soon;
using orvelle_capture::input::InputTracker;

TEST(InputTrackerLoss, BothThreadsEndByThemselvesWhenTheXServerGoes) {
    orvelle_engine_test::PrivateX x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    // Before any thread of the tracker reads it.
    ::setenv("DISPLAY", x.display().c_str(), 1);
    const auto origin = std::chrono::steady_clock::now();
    InputTracker tracker = InputTracker::start();
    ASSERT_TRUE(capture_test::reading_soon(tracker));
    ASSERT_TRUE(threads_named_soon("orvelle-input", 1));
    ASSERT_TRUE(threads_named_soon("orvelle-keys", 1));

    x.kill();
    // No finish yet: each thread sees the loss on its own connection.
    EXPECT_TRUE(threads_named_soon("orvelle-input", 0));
    EXPECT_TRUE(threads_named_soon("orvelle-keys", 0));
    const auto log = std::move(tracker).finish(origin, {0, 0, 640, 480});
    EXPECT_FALSE(log.moves.empty());  // the pointer's place, read before the loss
}

}  // namespace
