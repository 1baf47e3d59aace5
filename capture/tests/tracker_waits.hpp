#pragma once
// Waits of the input tracker's tests: for its threads to read from the X
// server, and for this process's threads of a name to number so many.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "orvelle_capture/input.hpp"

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

// Whether both of `tracker`'s threads read from their X connections within
// 10 s: they connect before they record anything.
inline bool reading_soon(const orvelle_capture::input::InputTracker& tracker) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((!tracker.keys_listening() || tracker.pointer_reads() == 0) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return tracker.keys_listening() && tracker.pointer_reads() > 0;
}

}  // namespace capture_test
