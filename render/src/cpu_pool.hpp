#pragma once
// Helper threads that share the rounds of a CPU pass with the thread that
// runs it: `run` hands the job to the helpers and runs it on the caller as
// worker 0, then waits for the helpers still at work on it. The job hands
// out its work itself (bands of rows) to whoever asks, so a round needs no
// helper: the caller does what the helpers do not take. A helper that wakes
// after that (the processor busy with other threads) finds the round closed
// and leaves it alone.
//
// Threads: `run` is called by one thread at a time.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvelle_render::gpu {

class CpuPool {
  public:
    // `threads` workers in all (at least 1), the caller's included; the
    // helpers are named `name`.
    CpuPool(std::size_t threads, const std::string& name);
    ~CpuPool();
    CpuPool(const CpuPool&) = delete;
    CpuPool& operator=(const CpuPool&) = delete;

    std::size_t size() const { return helpers_.size() + 1; }

    // Runs `job(worker)` on the caller (worker 0) and on each helper that
    // joins in time (1 .. size() - 1), and returns when every one that
    // joined has finished. The first exception a worker throws is thrown
    // here.
    void run(const std::function<void(std::size_t)>& job);

  private:
    void serve(std::size_t index);

    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    // Guarded by `mutex_`: the job of the current round and the round's
    // number, whether helpers may still join it, the helpers at work on it,
    // its first exception, and whether the helpers are to end.
    const std::function<void(std::size_t)>* job_ = nullptr;
    std::uint64_t round_ = 0;
    bool open_ = false;
    std::size_t working_ = 0;
    std::exception_ptr failure_;
    bool stopping_ = false;
    std::vector<std::thread> helpers_;
};

}  // namespace orvelle_render::gpu
