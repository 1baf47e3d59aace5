#pragma once
// Asking the GUI thread for a frame from any thread.
//
// A `RepaintHandle` holds the earliest deadline asked for (an atomic, so any
// number of threads may call it at once) and wakes the GUI loop when a call
// makes that deadline earlier. The loop runs one frame at the deadline and
// takes the request; what a screen still needs later it asks for again
// while drawing. A call after the GUI has ended does nothing: the waker is
// switched off under a lock before the window system goes away.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <shared_mutex>

namespace orvelle_ui {

using RepaintClock = std::chrono::steady_clock;

class RepaintHandle {
  public:
    // A handle whose requests wake nobody (for code that runs without a GUI).
    RepaintHandle();

    void request() const { request_at(RepaintClock::now()); }
    void request_after(std::chrono::nanoseconds delay) const {
        request_at(RepaintClock::now() + delay);
    }
    void request_at(RepaintClock::time_point when) const;

    // The shared state between the handles and the loop.
    struct State {
        static constexpr std::int64_t none = std::numeric_limits<std::int64_t>::max();
        std::atomic<std::int64_t> deadline_ns{none};  // steady-clock ns since its epoch
        std::shared_mutex waker_lock;                 // held shared while waking
        std::function<void()> wake;                   // guarded by waker_lock; empty once ended
    };

    // For the loop: a handle on `state`.
    explicit RepaintHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  private:
    std::shared_ptr<State> state_;
};

}  // namespace orvelle_ui
