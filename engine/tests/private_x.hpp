#pragma once
// An X server of a test's own (Xvfb on a display it picks), for tests that
// kill it: the suite's server and every other test's stay untouched.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace orvelle_engine_test {

// Started by the constructor; `display` is empty when it did not start.
class PrivateX {
  public:
    explicit PrivateX(const std::string& screen = "640x480x24") {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 3);
            execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten",
                   "tcp", "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        // The number, and a line end, once it accepts clients.
        std::string number;
        char c = 0;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        if (!number.empty() && c == '\n')
            display_ = ":" + number;
    }
    ~PrivateX() { kill(); }
    const std::string& display() const { return display_; }
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace orvelle_engine_test
