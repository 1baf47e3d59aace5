#include <gtest/gtest.h>
#include <pthread.h>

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

TEST(Log, OneLineWithPrefix) {
    testing::internal::CaptureStderr();
    orvelle_support::log("camera not recorded: {}", "no device");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[orvelle] camera not recorded: no device\n");
}

}  // namespace
