#pragma once
// Worker threads that may outlive the object that started them but never
// the program: a job that cannot be interrupted (decoding a file) keeps
// running after its owner closed, and its result is dropped; the program
// joins every such thread before it ends.
//
//   orvelle_support::app_workers().spawn("orvelle-peaks", [rx] { ... });
//   ...
//   orvelle_support::app_workers().join_all();  // at the end of main
//
// A worker must end on its own once its owner is gone (its queue closed, a
// flag set): `join_all` waits for it. Threads that have ended are joined at
// the next `spawn`, so the set holds only running threads and a few
// finished ones.
//
// Locks: one mutex guards the list; it is never held while joining a thread
// that may still run, so a worker may itself spawn.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvelle_support {

class Workers {
  public:
    Workers() = default;
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    // Joins every thread.
    ~Workers();

    // Starts `work` on a thread named `name` (see spawn_named), kept here
    // until joined.
    void spawn(std::string name, std::function<void()> work);
    // Waits for every thread started so far, and for those they start.
    void join_all();
    // Threads started and not joined yet.
    std::size_t size() const;

  private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;  // set by the thread as its last act
    };
    void reap_locked();  // joins the ended threads; mutex_ held

    mutable std::mutex mutex_;
    std::vector<Entry> entries_;  // guarded by mutex_
};

// The program's set: joined at `join_all` (the program calls it before
// leaving main) and, at the latest, when static objects are destroyed.
Workers& app_workers();

}  // namespace orvelle_support
