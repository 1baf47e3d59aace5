#pragma once
// A small pool of worker threads that runs the parts of one job in parallel,
// kept for the whole life of the process. Starting threads for every picture
// costs more than converting a band; the pool's threads wait on a condition
// variable between jobs. The pool is created on first use and never
// destroyed: its detached workers may outlive main and must never meet a
// destroyed object.

#include <cstddef>

namespace orvelle_encode::work_pool {

// One part of a job: `context` is the job's data, `part` runs from 0 to the
// job's part count. A part must not throw.
using PartFn = void (*)(void* context, std::size_t part) noexcept;

// Runs parts 0 to `parts` - 1 of a job and returns when every part has
// finished, with the help of at most `helpers` workers. The calling thread
// runs parts too, so the job completes even when no worker could be started
// (and runs them all when `helpers` is 0). Several threads may run jobs at
// once; the parts of each job are handed out in job order.
void run(std::size_t parts, PartFn fn, void* context, std::size_t helpers) noexcept;

// The number of worker threads of the pool (besides the calling thread).
std::size_t worker_count() noexcept;

}  // namespace orvelle_encode::work_pool
