#pragma once
// Problems that do not stop an operation are reported as one line on standard
// error that starts with "[orvelle] ". Every component reports through here.

#include <fmt/format.h>

#include <string_view>

namespace orvelle_support {

// Writes "[orvelle] " + message + "\n" to stderr in a single write, so lines
// from several threads never interleave.
void log_line(std::string_view message);

template <typename... Args>
void log(fmt::format_string<Args...> format, Args&&... args) {
    log_line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace orvelle_support
