/*
 * Tests thread naming and CPU counting, then the logger's prefix, level threshold, folding of
 * repeated messages and a sink that logs from inside itself. The logger's sink, level and pending
 * repeat counts outlive each test. Each logging test therefore calls `flush_log_repeats` first, or
 * uses `CapturedLog`, so that messages held back by an earlier test cannot appear in its capture.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <string>
#include <utility>
#include <vector>

#include "orvelle_support/log.hpp"
#include "orvelle_support/thread.hpp"

namespace {

using orvelle_support::LogLevel;
using orvelle_support::os_thread_name;
using orvelle_support::spawn_named;

// Names are cut to 15 bytes: "orvelle-audio-bridge" (20 bytes) becomes "orvelle-audio-b".
TEST(Thread, OsGetsFirstFifteenBytes) {
    EXPECT_EQ(os_thread_name("orvelle-record"), "orvelle-record");
    EXPECT_EQ(os_thread_name("orvelle-audio-bridge"), "orvelle-audio-b");
    EXPECT_EQ(os_thread_name(""), "");

    std::string seen;
    int result = 0;
    // The name is read back from inside the spawned thread, so the check sees what the OS stored.
    // The trailing 7 is forwarded to the callable as `x`. Joining before the checks ensures `seen`
    // and `result` are written.
    spawn_named(
        "orvelle-export-decode",
        [&](int x) {
            // 32 bytes leaves room beyond the 16 bytes a Linux thread name can hold, terminator
            // included.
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
    // The count must equal the CPUs in the calling thread's affinity mask, not the machine's
    // total.
    ASSERT_EQ(orvelle_support::usable_cpus(), static_cast<std::size_t>(CPU_COUNT(&all)));
    // A thread pinned to one processor counts one; the mask is per thread,
    // so the test's other threads keep theirs.
    std::size_t pinned = 0;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        // Picks the lowest CPU already in the mask, so the one-CPU mask is one the process may
        // use.
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        // If pinning fails, `pinned` stays 0 and the expectation below fails rather than passing
        // by chance.
        if (sched_setaffinity(0, sizeof one, &one) == 0) {
            pinned = orvelle_support::usable_cpus();
        }
    }).join();
    EXPECT_EQ(pinned, 1u);
}

// With no sink set, a message goes to stderr with the "[orvelle] " prefix and a trailing newline.
TEST(Log, OneLineWithPrefix) {
    orvelle_support::flush_log_repeats();
    testing::internal::CaptureStderr();
    orvelle_support::log("camera not recorded: {}", "no device");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[orvelle] camera not recorded: no device\n");
}

// Collects what reaches the sink while it lives; restores the default sink,
// level and repeat counts afterwards.
struct CapturedLog {
    // Level and text of each message that reaches the sink, in order of arrival.
    std::vector<std::pair<LogLevel, std::string>> lines;

    CapturedLog() {
        orvelle_support::flush_log_repeats();
        orvelle_support::set_log_sink(
            [this](LogLevel level, std::string_view text) { lines.emplace_back(level, text); });
    }
    // Tests change the level, so it is reset to Warning, the level the next test expects to start
    // from. The final flush drops pending counts so they do not carry into later tests.
    ~CapturedLog() {
        orvelle_support::set_log_sink({});
        orvelle_support::set_log_level(LogLevel::Warning);
        orvelle_support::flush_log_repeats();
    }
};

// Plain `log` sends at Warning. At the default threshold Debug and Info are dropped. After raising
// the threshold to Error, the warning "6" is dropped too.
TEST(Log, LevelsBelowTheThresholdAreDropped) {
    CapturedLog log;
    EXPECT_EQ(orvelle_support::log_level(), LogLevel::Warning);
    orvelle_support::log_at(LogLevel::Debug, "debug {}", 1);
    orvelle_support::log_at(LogLevel::Info, "info {}", 2);
    orvelle_support::log("warning {}", 3);
    orvelle_support::log_at(LogLevel::Error, "error {}", 4);
    orvelle_support::set_log_level(LogLevel::Debug);
    orvelle_support::log_at(LogLevel::Debug, "debug {}", 5);
    orvelle_support::set_log_level(LogLevel::Error);
    orvelle_support::log("warning {}", 6);
    const std::vector<std::pair<LogLevel, std::string>> expected = {
        {LogLevel::Warning, "warning 3"},
        {LogLevel::Error, "error 4"},
        {LogLevel::Debug, "debug 5"},
    };
    EXPECT_EQ(log.lines, expected);
}

// Repeats are folded by key even when other messages come in between. Of 100 "disk slow" messages
// the first passes at once and 99 are held. The flush emits the last held text plus "98 more", so
// the count line stands for all 99.
TEST(Log, RepeatsBecomeOneLineWithACount) {
    CapturedLog log;
    for (int i = 0; i < 100; ++i)
        orvelle_support::log("disk slow");
    // Texts that differ in detail but share a key count together.
    for (int i = 0; i < 50; ++i)
        orvelle_support::log_line_at(LogLevel::Warning, fmt::format("bad block {}", i), "block");
    orvelle_support::log("another problem");
    orvelle_support::log_line_at(LogLevel::Error, "bad block 99", "block");
    // Before the flush only the first message of each key has reached the sink.
    ASSERT_EQ(log.lines.size(), 3u);
    orvelle_support::flush_log_repeats();
    const std::vector<std::pair<LogLevel, std::string>> expected = {
        {LogLevel::Warning, "disk slow"},
        {LogLevel::Warning, "bad block 0"},
        {LogLevel::Warning, "another problem"},
        {LogLevel::Warning, "disk slow (and 98 more like it)"},
        // The count line carries the most severe level it stands for.
        {LogLevel::Error, "bad block 99 (and 49 more like it)"},
    };
    EXPECT_EQ(log.lines, expected);
    // After a flush the next message is passed on at once.
    orvelle_support::log("disk slow");
    EXPECT_EQ(log.lines.back().second, "disk slow");
}

// The sink logs "inner" while handling "outer"; the nested message must still reach the sink,
// after the outer one.
TEST(Log, ASinkMayLogItself) {
    std::vector<std::string> seen;
    orvelle_support::flush_log_repeats();
    orvelle_support::set_log_sink([&](LogLevel, std::string_view text) {
        seen.emplace_back(text);
        if (text == "outer")
            orvelle_support::log("inner");
    });
    orvelle_support::log("outer");
    // The sink captures the local `seen` by reference, so it is removed before that vector goes
    // out of scope.
    orvelle_support::set_log_sink({});
    orvelle_support::flush_log_repeats();
    EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner"}));
}

}  // namespace
