#include "orvelle_support/memory.hpp"

#include <malloc.h>

#include <stop_token>
#include <system_error>

#include "orvelle_support/workers.hpp"

namespace orvelle_support {

void release_free_memory() {
    // Walking hundreds of megabytes of free chunks takes some milliseconds:
    // it runs as one of the program's owned jobs, joined before it ends.
    try {
        app_workers().start("orvelle-trim", [](std::stop_token) { ::malloc_trim(0); });
    } catch (const std::system_error&) {
        ::malloc_trim(0);
    }
}

}  // namespace orvelle_support
