/*
 * Lets any thread ask for a frame by a given time: request_at keeps the earliest requested
 * deadline in an atomic held in State, and calls the wake callback only when it moved that
 * deadline earlier.
 */
#include "orvelle_ui/repaint.hpp"

#include <mutex>

namespace orvelle_ui {

RepaintHandle::RepaintHandle() : state_(std::make_shared<State>()) {}

void RepaintHandle::request_at(RepaintClock::time_point when) const {
    const std::int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    std::int64_t current = state_->deadline_ns.load(std::memory_order_relaxed);
    // A failed exchange reloads current, so the loop ends once ns is stored or an equal or earlier
    // deadline is found.
    do {
        if (current <= ns)
            return;  // an earlier frame is already asked for; its wake is under way
    } while (!state_->deadline_ns.compare_exchange_weak(current, ns, std::memory_order_release,
                                                        std::memory_order_relaxed));
    std::shared_lock lock(state_->waker_lock);
    if (state_->wake)
        state_->wake();
}

}  // namespace orvelle_ui
