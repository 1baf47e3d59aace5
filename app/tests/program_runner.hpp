#pragma once
// The `orvelle` program (ORVELLE_PROGRAM, a development build) started by a
// test with a home folder of its own, extra variables and arguments, its
// standard error kept in a file, killed at the end of the test if it still runs.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop_testing.hpp"

extern char** environ;

// The program reads the development variables (ORVELLE_OPEN, ORVELLE_SHOT,
// ORVELLE_AUTORECORD, ...) only when built with them; these tests open,
// record and photograph through them, so a program built without them skips
// them rather than wait for what never comes.
#define ORVELLE_NEEDS_DEV_HOOKS()                                                  \
    do {                                                                           \
        if (!ORVELLE_PROGRAM_DEV_HOOKS)                                            \
            GTEST_SKIP() << "the program was built without the development hooks"; \
    } while (false)

namespace orvelle_desktop_testing {

// The program running with extra variables, its standard error in a file.
class Program {
  public:
    Program(const std::filesystem::path& home, std::map<std::string, std::string> vars,
            std::vector<std::string> args = {}) {
        vars.emplace("HOME", home.native());
        vars.emplace("ORVELLE_NO_LIVE", "1");
        vars.emplace("XDG_DATA_HOME", (home / "data").native());
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            if (!vars.contains(entry.substr(0, entry.find('='))))
                env.push_back(entry);
        }
        for (const auto& [k, v] : vars)
            env.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = ORVELLE_PROGRAM;
        std::vector<char*> argv{program.data()};
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // Each start has a file of its own (a test may start several).
        static int starts = 0;
        stderr_file_ = home / ("stderr-" + std::to_string(++starts) + ".txt");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, stderr_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Program() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void signal(int sig) { ::kill(pid_, sig); }
    // The exit status once it ended within `limit` (-1: ended by a signal).
    std::optional<int> wait(std::chrono::milliseconds limit) {
        eventually(
            [&] {
                int st = 0;
                if (::waitpid(pid_, &st, WNOHANG) == pid_)
                    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                return status_.has_value();
            },
            limit);
        return status_;
    }
    std::string errors() const { return read_file(stderr_file_); }

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path stderr_file_;
};

}  // namespace orvelle_desktop_testing
