#include "orvelle_support/memory.hpp"

#include <malloc.h>

#include <system_error>
#include <thread>

#include "orvelle_support/thread.hpp"

namespace orvelle_support {

void release_free_memory() {
    // Walking hundreds of megabytes of free chunks takes some milliseconds;
    // the thread touches only glibc's own state, so it may outlive main.
    try {
        spawn_named("orvelle-trim", [] { ::malloc_trim(0); }).detach();
    } catch (const std::system_error&) {
        ::malloc_trim(0);
    }
}

}  // namespace orvelle_support
