#include "orvelle_support/thread.hpp"

#include <pthread.h>

namespace orvelle_support {

std::string_view os_thread_name(std::string_view name) noexcept { return name.substr(0, 15); }

void set_current_thread_name(std::string_view name) {
    std::string os_name(os_thread_name(name));
    pthread_setname_np(pthread_self(), os_name.c_str());
}

}  // namespace orvelle_support
