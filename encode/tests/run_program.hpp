#pragma once
// Runs an independent reader (ffprobe, ffmpeg) as a child process with an
// argument vector and collects what it prints.

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace orvelle_encode_test {

struct Ran {
    int status = -1;  // exit status, -1 when it could not run or was killed
    std::string out;  // standard output
    std::string err;  // standard error
};

inline std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

inline Ran run_program(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (pipe(out) != 0)
        return {};
    if (pipe(err) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        close(out[1]);
        close(err[1]);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    Ran ran;
    // Standard error of these readers stays small, so reading the two pipes
    // one after the other cannot stall the child.
    ran.out = drain(out[0]);
    ran.err = drain(err[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
        ran.status = WEXITSTATUS(status);
    }
    return ran;
}

}  // namespace orvelle_encode_test
