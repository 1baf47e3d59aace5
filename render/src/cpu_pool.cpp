/*
 * Runs one job per round on the caller and on helper threads. `run` publishes the job under
 * `mutex_`, bumps `round_` and opens the round, does its own share as worker 0, then closes the
 * round and waits until `working_` is zero. `serve` lets each helper join a round at most once, by
 * remembering the round number it last saw.
 */
#include "cpu_pool.hpp"

#include "orvelle_support/thread.hpp"

namespace orvelle_render::gpu {

CpuPool::CpuPool(std::size_t threads, const std::string& name) {
    // Worker 0 is the caller, so the helpers take indexes 1 .. threads - 1, and 0 or 1 threads
    // start no helper.
    for (std::size_t i = 1; i < threads; ++i)
        helpers_.push_back(orvelle_support::spawn_named(name, [this, i] { serve(i); }));
}

CpuPool::~CpuPool() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : helpers_)
        t.join();
}

void CpuPool::serve(std::size_t index) {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || round_ != seen; });
        if (stopping_)
            return;
        seen = round_;
        // A closed round is still recorded in `seen`, so a helper that wakes late never runs that
        // round's job.
        if (!open_)
            continue;
        const auto* current = job_;
        ++working_;
        lock.unlock();
        std::exception_ptr error;
        try {
            (*current)(index);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        if (error && !failure_)
            failure_ = error;
        if (--working_ == 0)
            finished_.notify_one();
    }
}

void CpuPool::run(const std::function<void(std::size_t)>& job) {
    {
        const std::lock_guard lock(mutex_);
        job_ = &job;
        ++round_;
        open_ = true;
        failure_ = nullptr;
    }
    wake_.notify_all();
    std::exception_ptr error;
    try {
        job(0);
    } catch (...) {
        error = std::current_exception();
    }
    std::unique_lock lock(mutex_);
    open_ = false;
    // The round is closed first, so no helper can raise `working_` during this wait, and `job_`
    // outlives every call made through it.
    finished_.wait(lock, [&] { return working_ == 0; });
    job_ = nullptr;
    if (!error)
        error = failure_;
    lock.unlock();
    if (error)
        std::rethrow_exception(error);
}

}  // namespace orvelle_render::gpu
