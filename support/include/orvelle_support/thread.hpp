#pragma once
// Threads carry names ("orvelle-record", ...). Linux keeps at most 15 bytes of
// a thread name; the OS gets the first 15 bytes, while logs use the full name.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace orvelle_support {

// The part of `name` the OS keeps: its first 15 bytes.
std::string_view os_thread_name(std::string_view name) noexcept;

// The number of processors this process may run on: its CPU affinity mask
// (a process pinned with taskset to 2 cores gets 2), or the online processors
// when the mask cannot be read; 0 when neither can be read. Every thread count
// chosen automatically starts from this.
std::size_t usable_cpus() noexcept;

// Names the calling thread.
void set_current_thread_name(std::string_view name);

// Logs the exception being handled as the end of thread `name`:
// "{name} stopped by an exception: {what}". Called from a catch block.
void log_thread_exception(std::string_view name) noexcept;

// Starts `fn(args...)` on a new thread named `name`. No exception leaves the
// thread: one that escapes `fn` is logged and ends the thread (owners that
// need its text catch it in `fn` themselves and hand it on).
template <typename Fn, typename... Args>
std::thread spawn_named(std::string name, Fn&& fn, Args&&... args) {
    return std::thread(
        [name = std::move(name)](auto&& f, auto&&... a) {
            set_current_thread_name(name);
            try {
                std::invoke(std::forward<decltype(f)>(f), std::forward<decltype(a)>(a)...);
            } catch (...) {
                log_thread_exception(name);
            }
        },
        std::forward<Fn>(fn), std::forward<Args>(args)...);
}

}  // namespace orvelle_support
