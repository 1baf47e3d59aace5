/*
 * Blocking selection over channels. A Select polls its arms round-robin, starting after the arm
 * that fired last. When no arm is ready it registers one Waiter with every arm's channel, then
 * sleeps on that Waiter until a channel wakes it or the deadline passes. The Waiter's flag stays
 * set from a wake until the next wait, so a wake that comes before the sleep is not lost.
 */
#include "orvelle_support/channel.hpp"

#include <algorithm>

namespace orvelle_support::channel {

namespace detail {

void Waiter::wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    cv_.notify_one();
}

void Waiter::wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    if (deadline) {
        cv_.wait_until(lock, *deadline, [&] { return woken_; });
    } else {
        cv_.wait(lock, [&] { return woken_; });
    }
    // Clearing the flag lets the same Waiter wait again, and a timed-out wait returns with the
    // flag already false.
    woken_ = false;
}

void ChannelBase::add_waiter(Waiter* waiter) {
    std::lock_guard lock(mutex_);
    waiters_.push_back(waiter);
}

void ChannelBase::remove_waiter(Waiter* waiter) {
    std::lock_guard lock(mutex_);
    std::erase(waiters_, waiter);
}

void ChannelBase::wake_waiters_locked() {
    for (Waiter* waiter : waiters_)
        waiter->wake();
}

}  // namespace detail

std::optional<size_t> Select::poll() {
    const size_t n = arms_.size();
    for (size_t i = 0; i < n; ++i) {
        // Starting at next_ rotates which arm is tried first, so an arm that is always ready
        // cannot starve the arms after it.
        const size_t index = (next_ + i) % n;
        if (arms_[index]->fire()) {
            next_ = (index + 1) % n;
            return index;
        }
    }
    return std::nullopt;
}

std::optional<size_t> Select::wait_until(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (arms_.empty())
        return std::nullopt;
    if (auto fired = poll())
        return fired;
    // Register before polling again, so a value that arrives between the
    // poll and the wait still wakes us.
    detail::Waiter waiter;
    for (auto& arm : arms_)
        arm->channel().add_waiter(&waiter);
    std::optional<size_t> fired;
    while (!(fired = poll())) {
        // Checked only after a failed poll, so an arm that is ready at the deadline still fires. A
        // wake that finds nothing ready, such as a value another reader took first, loops back to
        // wait.
        if (deadline && std::chrono::steady_clock::now() >= *deadline)
            break;
        waiter.wait(deadline);
    }
    // Every channel must drop the pointer before waiter leaves scope, or a later wake would reach
    // a destroyed object.
    for (auto& arm : arms_)
        arm->channel().remove_waiter(&waiter);
    return fired;
}

}  // namespace orvelle_support::channel
