#pragma once
// What the benchmarks that measure whole processes share: their private X
// server (started as scripts/test starts its own, here at 2560 x 1440 unless
// ORVELLE_BENCH_SCREEN says otherwise) and
// the children they run and measure by rusage.

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace bench_child {

// The private X server's screen size: ORVELLE_BENCH_SCREEN when it reads as
// WIDTHxHEIGHT (for example 1920x1080), 2560x1440 otherwise.
inline std::pair<int, int> screen_size() {
    int width = 0, height = 0;
    char rest = 0;
    if (const char* text = std::getenv("ORVELLE_BENCH_SCREEN");
        text && std::sscanf(text, "%dx%d%c", &width, &height, &rest) == 2 && width >= 64 &&
        height >= 64 && width <= 8192 && height <= 8192 && width % 2 == 0 && height % 2 == 0)
        return {width, height};
    return {2560, 1440};
}

// The private X server, started on first use and stopped at exit; DISPLAY
// names it from then on.
class Xvfb {
  public:
    Xvfb() {
        const auto [width, height] = screen_size();
        const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
        int fds[2];
        if (pipe(fds) != 0)
            std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
                   "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        char buf[32] = {};
        const ssize_t n = read(fds[0], buf, sizeof buf - 1);
        // The reading end stays open while the server runs: a server that
        // writes its number again must not die of a closed pipe.
        number_fd_ = fds[0];
        // Only a number written by a server that is still running names
        // ours: anything else would send the benchmark to another display.
        char* end = nullptr;
        const long number = n > 0 ? std::strtol(buf, &end, 10) : -1;
        if (n <= 0 || end == buf || (*end != '\n' && *end != '\0') || number < 0 ||
            waitpid(pid_, nullptr, WNOHANG) != 0) {
            std::fprintf(stderr, "Xvfb did not start\n");
            std::exit(1);
        }
        char name[32];
        std::snprintf(name, sizeof name, ":%ld", number);
        display_ = name;
        setenv("DISPLAY", display_.c_str(), 1);
    }
    ~Xvfb() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        close(number_fd_);
    }
    const std::string& display() const { return display_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int number_fd_ = -1;
    std::string display_;
};

inline Xvfb& xvfb() {
    static Xvfb server;
    return server;
}

// Starts a program found on PATH with these arguments (no shell); -1 when
// it cannot be started.
inline pid_t spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    return pid;
}

// A program started with its standard output on a pipe, read from `fd`;
// pid -1 when it cannot be started.
struct Reading {
    pid_t pid = -1;
    int fd = -1;
};

inline Reading spawn_reading(std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (failed != 0) {
        close(fds[0]);
        return {};
    }
    return {pid, fds[0]};
}

struct Usage {
    double cpu_s = -1.0;    // user + system CPU seconds; negative when the child failed
    double peak_mib = 0.0;  // peak resident memory
};

// Waits for the child and reads what it used.
inline Usage reap(pid_t pid) {
    int status = 0;
    rusage u{};
    if (pid <= 0 || wait4(pid, &status, 0, &u) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return {};
    const double cpu = double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6 +
                       double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) / 1e6;
    return {cpu, double(u.ru_maxrss) / 1024.0};
}

// The CPU seconds a running process has used so far (user + system, from
// /proc), or a negative value when they cannot be read.
inline double cpu_so_far(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return -1.0;
    char buf[1024] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    // After the name in parentheses: fields 3 on; utime and stime are 14 and 15.
    const char* p = nullptr;
    for (std::size_t i = n; i-- > 0;)
        if (buf[i] == ')') {
            p = buf + i + 2;
            break;
        }
    unsigned long utime = 0, stime = 0;
    if (!p ||
        std::sscanf(p, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1.0;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

}  // namespace bench_child
