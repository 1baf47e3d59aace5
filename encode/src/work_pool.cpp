#include "work_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "orvelle_support/log.hpp"
#include "orvelle_support/thread.hpp"

namespace orvelle_encode::work_pool {

namespace {

// Enough workers for every band the colour conversion makes (at most 32),
// never more than the processors the process may run on (when the pool is
// made) minus the calling thread.
constexpr std::size_t max_workers = 31;

// One job, on the stack of the thread that runs it. The fields below `parts`
// belong to the pool's mutex. The caller returns only after `done` reached
// `parts` under that mutex, and a worker touches the job only while holding
// the mutex or while running a part it claimed, so no worker ever sees a job
// after its caller has returned.
struct Job {
    Job(PartFn f, void* c, std::size_t n) : fn(f), context(c), parts(n) {}

    PartFn fn;
    void* context;
    std::size_t parts;
    std::size_t next = 0;              // [pool mutex] next part to hand out
    std::size_t done = 0;              // [pool mutex] parts finished
    std::condition_variable finished;  // signalled under the pool mutex when done == parts
};

class Pool {
  public:
    explicit Pool(std::size_t wanted) {
        for (std::size_t i = 0; i < wanted; ++i) {
            try {
                orvelle_support::spawn_named("orvelle-color", [this] { work(); }).detach();
            } catch (const std::system_error& e) {
                // The calling thread runs every part that no worker takes, so
                // fewer workers only make the conversion slower.
                orvelle_support::log("colour conversion runs with {} of {} worker threads: {}", i,
                                     wanted, e.what());
                break;
            }
            ++workers_;
        }
    }

    std::size_t workers() const noexcept { return workers_; }

    void run(Job& job, std::size_t wanted) {
        std::unique_lock lock(mutex_);
        queue_.push_back(&job);
        const std::size_t helpers = std::min({job.parts - 1, workers_, wanted});
        lock.unlock();
        for (std::size_t i = 0; i < helpers; ++i) {
            wake_.notify_one();
        }
        lock.lock();
        while (job.next < job.parts) {
            const std::size_t part = job.next++;
            if (job.next == job.parts) {
                std::erase(queue_, &job);
            }
            lock.unlock();
            job.fn(job.context, part);
            lock.lock();
            ++job.done;
        }
        job.finished.wait(lock, [&job] { return job.done == job.parts; });
    }

  private:
    [[noreturn]] void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !queue_.empty(); });
            Job& job = *queue_.front();
            const std::size_t part = job.next++;
            if (job.next == job.parts) {
                queue_.pop_front();
            }
            lock.unlock();
            job.fn(job.context, part);
            lock.lock();
            if (++job.done == job.parts) {
                job.finished.notify_one();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;  // signalled when a job is queued
    // [mutex_] Jobs with parts not yet handed out, in arrival order. A job is
    // here exactly while next < parts.
    std::deque<Job*> queue_;
    // Set by the constructor before any job exists; read-only afterwards.
    std::size_t workers_ = 0;
};

Pool& pool() {
    // Created on first use and never destroyed (see the header).
    static Pool* const instance = [] {
        const std::size_t processors = std::max<std::size_t>(1, orvelle_support::usable_cpus());
        return new Pool(std::min(processors - 1, max_workers));
    }();
    return *instance;
}

}  // namespace

void run(std::size_t parts, PartFn fn, void* context, std::size_t helpers) noexcept {
    if (parts == 0) {
        return;
    }
    if (parts == 1 || helpers == 0) {
        for (std::size_t part = 0; part < parts; ++part) {
            fn(context, part);
        }
        return;
    }
    Job job(fn, context, parts);
    pool().run(job, helpers);
}

std::size_t worker_count() noexcept {
    return pool().workers();
}

}  // namespace orvelle_encode::work_pool
