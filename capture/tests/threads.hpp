#pragma once
// Counting this process's threads by name, for tests that check which of a
// tracker's threads run.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace capture_test {

// The threads of this process with the given name.
inline int threads_named(const std::string& name) {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            ++n;
    }
    return n;
}

// Whether `n` threads of this process are named `name` within 10 s: a
// thread names itself once it runs, which a busy machine can delay.
inline bool threads_named_soon(const std::string& name, int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (threads_named(name) != n && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return threads_named(name) == n;
}

}  // namespace capture_test
