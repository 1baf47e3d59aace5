#pragma once
// Resident and heap memory of the benchmark process.

#include <malloc.h>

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

// Resident memory of this process (VmRSS) in MiB.
inline double rss_mib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// Heap bytes in use (small blocks; large ones are mapped and count in RSS) in MiB.
inline double heap_mib() {
    return static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0);
}
