// The program's worker threads.

#include "orvelle_support/workers.hpp"

#include <utility>

#include "orvelle_support/thread.hpp"

namespace orvelle_support {

Workers::~Workers() {
    join_all();
}

void Workers::spawn(std::string name, std::function<void()> work) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread = spawn_named(std::move(name), [done, work = std::move(work)]() mutable {
        struct Mark {
            std::atomic<bool>& done;
            ~Mark() { done.store(true, std::memory_order_release); }
        } mark{*done};
        work();
        work = nullptr;  // what the work holds goes before the thread counts as ended
    });
    std::lock_guard lock(mutex_);
    reap_locked();
    entries_.push_back({std::move(thread), std::move(done)});
}

void Workers::reap_locked() {
    std::erase_if(entries_, [](Entry& e) {
        if (!e.done->load(std::memory_order_acquire))
            return false;
        e.thread.join();  // it has ended its work: this waits only for its exit
        return true;
    });
}

void Workers::join_all() {
    for (;;) {
        std::vector<Entry> taken;
        {
            std::lock_guard lock(mutex_);
            taken.swap(entries_);
        }
        if (taken.empty())
            return;
        for (auto& e : taken)
            e.thread.join();
    }
}

std::size_t Workers::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

Workers& app_workers() {
    static Workers workers;
    return workers;
}

}  // namespace orvelle_support
