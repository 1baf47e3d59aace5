#pragma once
// The program's long jobs (file exports) as one owned set of threads, so
// that none is detached: the program ends only after each has been asked to
// stop and has ended, and no job runs while static objects are destroyed.
//
// A job gets a std::stop_token; a stop request is how the set asks it to
// end (jobs hook their own cancel flag to it with a std::stop_callback).
// Finished threads are joined and dropped at the next start or wait.
//
// Threads: `start`, `running` and `stop_and_join` may be called from any
// thread; `stop_and_join` must not be called from a job of the same set.

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace orvelle_support {

class Workers {
  public:
    Workers() = default;
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    // Stops and joins what still runs.
    ~Workers();

    // Starts `work` on a thread named `name`. Throws std::system_error when
    // no thread can be started. An exception leaving `work` is logged.
    void start(std::string name, std::function<void(std::stop_token)> work);

    // The jobs that have not ended yet.
    std::size_t running() const;

    // Asks every job to stop and waits for all of them; a wait longer than
    // `patience` is logged once.
    void stop_and_join(std::chrono::milliseconds patience = std::chrono::seconds(10));
    // Waits for every job without asking it to stop.
    void join();

  private:
    struct Entry {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void reap_locked();

    mutable std::mutex mutex_;
    std::list<Entry> entries_;
};

// The program's one set (never destroyed before `main` returns: it is a
// function-local static, whose destructor joins what is left).
Workers& workers();

}  // namespace orvelle_support
