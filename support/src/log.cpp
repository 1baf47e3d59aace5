#include "orvelle_support/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace orvelle_support {

void log_line(std::string_view message) {
    std::string line;
    line.reserve(message.size() + 11);
    line += "[orvelle] ";
    line += message;
    line += '\n';
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report to
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace orvelle_support
