// The main of every test program. It runs the tests as GoogleTest's own main
// does, and ends with the code CTest counts as "skipped" (77, the
// SKIP_RETURN_CODE of our tests) when every test that ran was skipped: a test
// that cannot run where it is run (no camera, no way to mount a small disk)
// then shows as not run in CTest's summary instead of as passed.
//
// A case that runs far longer than any should is most likely stuck, and CTest
// ends the program at its timeout without saying where. So once a case has
// run ORVELLE_TEST_STUCK_S seconds (120 unless set; 0 switches it off) an
// alarm names it on stderr with every thread's stack, through gdb, and the
// case goes on: the output of the run that kills it shows where it stood. An
// alarm rather than a watching thread: a thread would make every test program
// multi-threaded, which changes what a forked child may do.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace {

// What the alarm's handler uses, made before the alarm can ring: a handler
// may only call async-signal-safe functions.
char stuck_line[512];
std::size_t stuck_length = 0;
char pid_text[24];
// execve reads the arguments and writes none of them.
char* const gdb_argv[] = {const_cast<char*>("gdb"),
                          const_cast<char*>("-nx"),
                          const_cast<char*>("-batch"),
                          const_cast<char*>("-p"),
                          pid_text,
                          const_cast<char*>("-ex"),
                          const_cast<char*>("thread apply all bt"),
                          nullptr};
constexpr char gdb_path[] = "/usr/bin/gdb";
constexpr char no_gdb[] = "(no stacks: /usr/bin/gdb could not run)\n";

// Names the case and prints every thread's stack (gdb attaches to this
// process for the moment it takes).
void on_alarm(int) {
    const int saved = errno;
    (void)!::write(STDERR_FILENO, stuck_line, stuck_length);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        ::execve(gdb_path, gdb_argv, environ);
        (void)!::write(STDERR_FILENO, no_gdb, sizeof no_gdb - 1);
        ::_exit(127);
    }
    if (child > 0) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    errno = saved;
}

class StuckWatch final : public testing::EmptyTestEventListener {
  public:
    explicit StuckWatch(unsigned seconds) : seconds_(seconds) {}

    void OnTestStart(const testing::TestInfo& info) override {
        const int n = std::snprintf(stuck_line, sizeof stuck_line,
                                    "\n%s.%s has run for %u s: it may be stuck; every thread's "
                                    "stack:\n",
                                    info.test_suite_name(), info.name(), seconds_);
        stuck_length = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof stuck_line - 1);
        ::alarm(seconds_);
    }
    void OnTestEnd(const testing::TestInfo&) override { ::alarm(0); }

  private:
    const unsigned seconds_;
};

unsigned stuck_seconds() {
    const char* value = std::getenv("ORVELLE_TEST_STUCK_S");
    return value ? static_cast<unsigned>(std::max(std::atoi(value), 0)) : 120;
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (const unsigned seconds = stuck_seconds(); seconds > 0) {
        std::snprintf(pid_text, sizeof pid_text, "%d", static_cast<int>(::getpid()));
        struct sigaction action {};
        action.sa_handler = on_alarm;
        action.sa_flags = SA_RESTART;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(SIGALRM, &action, nullptr);
        testing::UnitTest::GetInstance()->listeners().Append(new StuckWatch(seconds));
    }
    const int failed = RUN_ALL_TESTS();
    const testing::UnitTest& run = *testing::UnitTest::GetInstance();
    if (failed == 0 && run.test_to_run_count() > 0 &&
        run.skipped_test_count() == run.test_to_run_count()) {
        std::fprintf(stderr, "every test of this run was skipped (reasons above)\n");
        return 77;
    }
    return failed;
}
