#pragma once
// The program's jobs that may outlive the object that started them (file
// exports, music waveforms, finding pauses) as one owned set of threads, so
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
#include <string_view>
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

    // The jobs that have not ended yet; with a name, only those of that name.
    std::size_t running() const;
    std::size_t running(std::string_view name) const;
    // Threads started and not joined yet (ended ones are joined at the next
    // start).
    std::size_t size() const;

    // Asks every job to stop and waits for all of them; a wait longer than
    // `patience` is logged once.
    void stop_and_join(std::chrono::milliseconds patience = std::chrono::seconds(10));
    // Waits for every job without asking it to stop, and for those they
    // start meanwhile.
    void join_all();

  private:
    struct Entry {
        std::string name;
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void reap_locked();

    mutable std::mutex mutex_;
    std::list<Entry> entries_;
};

// The program's one set (never destroyed before `main` returns: it is a
// function-local static, whose destructor joins what is left).
Workers& app_workers();

}  // namespace orvelle_support
