/*
 * Owns a set of named jthreads. start reaps finished jobs, then launches a thread that names
 * itself, runs its work, logs any exception that escapes and raises a shared done flag. The flag
 * is stored with release and read with acquire; reaping and the running counts tell finished jobs
 * apart by it. stop_and_join and join_all take the whole list under the mutex and join outside it,
 * so a job that calls start meanwhile does not block.
 */
#include "orvelle_support/workers.hpp"

#include <atomic>

#include "orvelle_support/log.hpp"
#include "orvelle_support/thread.hpp"

namespace orvelle_support {

Workers::~Workers() {
    stop_and_join();
}

void Workers::reap_locked() {
    for (auto it = entries_.begin(); it != entries_.end();) {
        // A set done flag means the work has returned, so this join waits only for the thread to
        // exit.
        if (it->done->load(std::memory_order_acquire)) {
            it->thread.join();
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

void Workers::start(std::string name, std::function<void(std::stop_token)> work) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    reap_locked();
    // name is copied into the thread here, before it is moved into the entry.
    std::jthread thread([name, work = std::move(work), done](std::stop_token stop) {
        set_current_thread_name(name);
        try {
            work(std::move(stop));
        } catch (...) {
            log_thread_exception(name);
        }
        done->store(true, std::memory_order_release);
    });
    entries_.push_back({std::move(name), std::move(thread), std::move(done)});
}

std::size_t Workers::running() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const Entry& e : entries_)
        n += e.done->load(std::memory_order_acquire) ? 0 : 1;
    return n;
}

// Unlike running, this includes finished jobs not yet reaped.
std::size_t Workers::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::size_t Workers::running(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const Entry& e : entries_)
        n += e.name == name && !e.done->load(std::memory_order_acquire) ? 1 : 0;
    return n;
}

void Workers::stop_and_join(std::chrono::milliseconds patience) {
    std::list<Entry> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(entries_);
    }
    for (Entry& e : taken)
        e.thread.request_stop();
    const auto start = std::chrono::steady_clock::now();
    // Stop is requested of every job before the first join, so the jobs wind down together rather
    // than one after another.
    for (Entry& e : taken)
        e.thread.join();
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited > patience)
        log("waited {} ms for {} job(s) to stop",
            std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), taken.size());
}

void Workers::join_all() {
    // Jobs started while joining land in the emptied list, so this repeats until a pass finds the
    // list empty; no stop is requested.
    for (;;) {
        std::list<Entry> taken;
        {
            std::lock_guard lock(mutex_);
            taken.swap(entries_);
        }
        if (taken.empty())
            return;
        for (Entry& e : taken)
            e.thread.join();
    }
}

Workers& app_workers() {
    static Workers set;
    return set;
}

}  // namespace orvelle_support
