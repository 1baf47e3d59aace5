#pragma once
// Timing ours next to an anchor in the same run: both alternate round by
// round (ours first in even rounds, second in odd ones), so both see the same
// machine load, and the load average is reported beside the figures.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <vector>

// The one-minute load average.
inline double load_average() {
    std::ifstream in("/proc/loadavg");
    double one = 0;
    in >> one;
    return one;
}

// Wall time of one call, in seconds.
inline double seconds_of(const std::function<void()>& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs both in the order of the round.
inline void alternate(int round, const std::function<void()>& ours,
                      const std::function<void()>& anchor) {
    if (round % 2 == 0) {
        ours();
        anchor();
    } else {
        anchor();
        ours();
    }
}

// The times of one side, in seconds.
struct Times {
    std::vector<double> s;
    double min() const { return *std::min_element(s.begin(), s.end()); }
    double median() const {
        auto v = s;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
};
