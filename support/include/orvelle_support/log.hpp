#pragma once
// Problems that do not stop an operation are reported as one line that
// starts with "[orvelle] ". Every component reports through here.
//
// Each message has a level. Messages below the current level (Warning unless
// set otherwise) are dropped; the others go to the sink, by default one line
// on standard error. The editor replaces the sink to show messages itself.
//
// Repeats are rate-limited: after a message has been passed on, further
// messages with the same key (the text itself, or the key a library bridge
// gives, such as the library's format string) are counted for
// `log_repeat_window`, not passed on. The next message of that key after
// the window, or `flush_log_repeats`, passes on one line with the count.
//
// Thread safety: every function may be called from any thread. The sink is
// called without any lock of the logger held, so it may log itself.

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <string_view>

namespace orvelle_support {

enum class LogLevel { Debug, Info, Warning, Error };

// Receives each message that passes the level and the rate limit: the level
// and the text without the "[orvelle] " prefix or a line end.
using LogSink = std::function<void(LogLevel level, std::string_view message)>;

// How long repeats of one key are counted before one line reports them.
inline constexpr std::chrono::seconds log_repeat_window{10};

// Replaces the sink; an empty function restores the default, which writes
// "[orvelle] " + message + "\n" to standard error in a single write, so lines
// from several threads never interleave.
void set_log_sink(LogSink sink);

// Messages below `level` are dropped from now on.
void set_log_level(LogLevel level);
LogLevel log_level();

// Logs one message at `level`; repeats are counted by the text.
void log_line_at(LogLevel level, std::string_view message);
// The same, with repeats counted by `repeat_key` (messages that differ in
// detail but come from one source, such as a library's format string).
void log_line_at(LogLevel level, std::string_view message, std::string_view repeat_key);

// Passes on one line for every key whose repeats are still being counted.
void flush_log_repeats();

// Logs at Warning.
void log_line(std::string_view message);

template <typename... Args>
void log_at(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
    if (level < log_level())
        return;
    log_line_at(level, fmt::format(format, std::forward<Args>(args)...));
}

// Logs at Warning.
template <typename... Args>
void log(fmt::format_string<Args...> format, Args&&... args) {
    log_at(LogLevel::Warning, format, std::forward<Args>(args)...);
}

}  // namespace orvelle_support
