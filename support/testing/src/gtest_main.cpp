// The main of every test program. It runs the tests as GoogleTest's own main
// does, and ends with the code CTest counts as "skipped" (77, the
// SKIP_RETURN_CODE of our tests) when every test that ran was skipped: a test
// that cannot run where it is run (no camera, no way to mount a small disk)
// then shows as not run in CTest's summary instead of as passed.
//
// A case that runs far longer than any should is most likely stuck, and CTest
// ends the program at its timeout without saying where. So a watch thread
// prints, once a case has run ORVELLE_TEST_STUCK_S seconds (120 unless set;
// 0 switches it off), the case's name and every thread's stack through gdb,
// then lets the case go on: the output of the run that kills it shows where
// it stood.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Every thread's stack of this process, printed on stderr by gdb.
void print_stacks() {
    const std::string pid = std::to_string(::getpid());
    const char* argv[] = {"gdb",  "-nx", "-batch", "-p", pid.c_str(), "-ex", "thread apply all bt",
                          nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    pid_t child = 0;
    // posix_spawn takes the arguments as char* const[]: it does not write them.
    if (posix_spawnp(&child, "gdb", &actions, nullptr, const_cast<char* const*>(argv), environ) !=
        0) {
        std::fprintf(stderr, "(no stacks: gdb could not be started)\n");
    } else {
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
}

class StuckWatch final : public testing::EmptyTestEventListener {
  public:
    explicit StuckWatch(std::chrono::seconds limit)
        : limit_(limit), thread_([this](std::stop_token stop) { watch(stop); }) {}

    void OnTestStart(const testing::TestInfo& info) override {
        std::lock_guard lock(mutex_);
        running_ = std::string(info.test_suite_name()) + "." + info.name();
        started_ = Clock::now();
        changed_.notify_all();
    }
    void OnTestEnd(const testing::TestInfo&) override {
        std::lock_guard lock(mutex_);
        running_.reset();
        changed_.notify_all();
    }

  private:
    void watch(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        while (!stop.stop_requested()) {
            if (!running_) {
                changed_.wait(lock, stop, [&] { return running_.has_value(); });
                continue;
            }
            const std::string name = *running_;
            const auto due = started_ + limit_;
            if (changed_.wait_until(lock, stop, due, [&] { return running_ != name; }))
                continue;
            if (stop.stop_requested())
                break;
            std::fprintf(stderr,
                         "\n%s has run for %lld s: it may be stuck; every thread's stack:\n",
                         name.c_str(), static_cast<long long>(limit_.count()));
            lock.unlock();
            print_stacks();
            lock.lock();
            // Once per case.
            changed_.wait(lock, stop, [&] { return running_ != name; });
        }
    }

    const std::chrono::seconds limit_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::optional<std::string> running_;  // under mutex_
    Clock::time_point started_;           // under mutex_
    std::jthread thread_;                 // last: started once the rest is made
};

std::chrono::seconds stuck_limit() {
    const char* value = std::getenv("ORVELLE_TEST_STUCK_S");
    return std::chrono::seconds(value ? std::atoi(value) : 120);
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (const auto limit = stuck_limit(); limit.count() > 0)
        testing::UnitTest::GetInstance()->listeners().Append(new StuckWatch(limit));
    const int failed = RUN_ALL_TESTS();
    const testing::UnitTest& run = *testing::UnitTest::GetInstance();
    if (failed == 0 && run.test_to_run_count() > 0 &&
        run.skipped_test_count() == run.test_to_run_count()) {
        std::fprintf(stderr, "every test of this run was skipped (reasons above)\n");
        return 77;
    }
    return failed;
}
