#pragma once
// The start clock of a recording: one monotonic instant, taken once and shared
// read-only by every source of that recording (screen, camera, audio, input).
// Capture times are unsigned nanoseconds from it.

#include <chrono>
#include <cstdint>
#include <memory>

namespace orvelle_support {

struct StartClock {
    std::chrono::steady_clock::time_point start;

    // Nanoseconds from `start` to `now`; 0 when `now` lies before `start`.
    std::uint64_t elapsed_ns(std::chrono::steady_clock::time_point now) const noexcept {
        if (now <= start)
            return 0;
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count());
    }
    // Nanoseconds from `start` to the present instant.
    std::uint64_t elapsed_ns() const noexcept {
        return elapsed_ns(std::chrono::steady_clock::now());
    }
};

// Shared by reference count: a source keeps its reference while it delivers.
using SharedStartClock = std::shared_ptr<const StartClock>;

// A clock that starts now.
inline SharedStartClock start_clock_now() {
    return std::make_shared<const StartClock>(StartClock{std::chrono::steady_clock::now()});
}

}  // namespace orvelle_support
