/*
 * Names threads, counts the processors this process may run on, and reports an exception that
 * ended a thread.
 */
#include "orvelle_support/thread.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "orvelle_support/log.hpp"

namespace orvelle_support {

std::string_view os_thread_name(std::string_view name) noexcept {
    // Linux accepts thread names of at most 15 bytes plus the terminating null, so longer names
    // are cut.
    return name.substr(0, 15);
}

std::size_t usable_cpus() noexcept {
    // The mask grows until it holds every processor the kernel knows of.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) {
            break;
        }
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const int status = sched_getaffinity(0, size, set);
        const int count = status == 0 ? CPU_COUNT_S(size, set) : 0;
        const bool too_small = status != 0 && errno == EINVAL;
        CPU_FREE(set);
        if (count > 0) {
            return static_cast<std::size_t>(count);
        }
        if (!too_small) {
            break;
        }
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    // 0 means the count is unknown.
    return online > 0 ? static_cast<std::size_t>(online) : 0;
}

void log_thread_exception(std::string_view name) noexcept {
    try {
        std::string what = "an exception of unknown type";
        try {
            // Rethrows the exception being handled, so this works only when called from inside a
            // catch block.
            throw;
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        log("{} stopped by an exception: {}", name, what);
    } catch (...) {
        // Nothing is left to report with (no memory for the line).
    }
}

void set_current_thread_name(std::string_view name) {
    std::string os_name(os_thread_name(name));
    pthread_setname_np(pthread_self(), os_name.c_str());
}

}  // namespace orvelle_support
