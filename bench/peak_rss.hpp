#pragma once
// Peak resident memory of the benchmark process.

#include <fstream>
#include <string>

// Peak resident memory of this process (VmHWM) in MiB; `reset` starts a new
// peak from the current use.
inline double peak_rss_mib(bool reset) {
    if (reset) {
        std::ofstream("/proc/self/clear_refs") << "5";
        return 0;
    }
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}
