#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <string>

#include "orvelle_support/log.hpp"
#include "orvelle_support/thread.hpp"

namespace {

using orvelle_support::os_thread_name;
using orvelle_support::spawn_named;

TEST(Thread, OsGetsFirstFifteenBytes) {
    EXPECT_EQ(os_thread_name("orvelle-record"), "orvelle-record");
    EXPECT_EQ(os_thread_name("orvelle-audio-bridge"), "orvelle-audio-b");
    EXPECT_EQ(os_thread_name(""), "");

    std::string seen;
    int result = 0;
    spawn_named(
        "orvelle-export-decode",
        [&](int x) {
            char buf[32] = {};
            pthread_getname_np(pthread_self(), buf, sizeof buf);
            seen = buf;
            result = x;
        },
        7)
        .join();
    EXPECT_EQ(seen, "orvelle-export-");
    EXPECT_EQ(result, 7);
}

TEST(Thread, UsableCpusFollowTheAffinityMask) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    ASSERT_EQ(orvelle_support::usable_cpus(), static_cast<std::size_t>(CPU_COUNT(&all)));
    // A thread pinned to one processor counts one; the mask is per thread,
    // so the test's other threads keep theirs.
    std::size_t pinned = 0;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        if (sched_setaffinity(0, sizeof one, &one) == 0) {
            pinned = orvelle_support::usable_cpus();
        }
    }).join();
    EXPECT_EQ(pinned, 1u);
}

TEST(Log, OneLineWithPrefix) {
    testing::internal::CaptureStderr();
    orvelle_support::log("camera not recorded: {}", "no device");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[orvelle] camera not recorded: no device\n");
}

}  // namespace
