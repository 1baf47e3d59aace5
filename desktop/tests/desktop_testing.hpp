#pragma once
// Helpers shared by the tests of the shell's components: files read whole,
// lines logged, and waits on a condition with a deadline.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orvelle_support/log.hpp"

namespace orvelle_desktop_testing {

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Collects the lines logged while it lives.
class LogCapture {
  public:
    LogCapture() {
        orvelle_support::set_log_sink([this](orvelle_support::LogLevel, std::string_view m) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(m);
        });
    }
    ~LogCapture() { orvelle_support::set_log_sink({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;  // guarded by mutex_
};

// How many times longer than on a machine at rest a wait may take: what a
// test waits for (the program, its X server, its sound server) shares the
// processors with all else the machine runs, so it is slower by about the
// load per processor (read afresh; at least 1, at most 10).
inline double load_factor() {
    double load = 0;
    if (getloadavg(&load, 1) != 1)
        return 1;
    const double cores = std::max(1U, std::thread::hardware_concurrency());
    return std::clamp(load / cores, 1.0, 10.0);
}

// Checks `ready` until it holds, for at most `limit` on a machine at rest
// (longer by load_factor on a loaded one); whether it held.
template <typename F>
bool eventually(F ready, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto start = std::chrono::steady_clock::now();
    while (!ready()) {
        const auto waited = std::chrono::steady_clock::now() - start;
        if (waited > limit && waited > limit * load_factor())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace orvelle_desktop_testing
