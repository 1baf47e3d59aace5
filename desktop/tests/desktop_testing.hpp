#pragma once
// Helpers shared by the tests of the shell's components: files read whole,
// lines logged, and waits on a condition with a deadline.

#include <chrono>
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

// Checks `ready` until it holds, for at most `limit`; whether it held.
template <typename F>
bool eventually(F ready, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace orvelle_desktop_testing
