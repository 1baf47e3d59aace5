/*
 * Filters log lines by a process-wide level, holds back repeats of the same key, and hands what is
 * left to the installed sink or to stderr. log_line_at checks the level without a lock.
 * Logger::admit then takes the one mutex, reads the sink and decides which lines go out. Delivery
 * happens after the lock is released, so a sink that logs again cannot deadlock on it. A key's
 * first message passes; later ones within log_repeat_window are only counted, and a line with the
 * count goes out with the next message after the window, on eviction, or from flush_log_repeats.
 */
#include "orvelle_support/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvelle_support {

namespace {

using Clock = std::chrono::steady_clock;

// At most this many keys are counted at once; the oldest makes room.
constexpr std::size_t max_keys = 64;

// Writes with raw write calls, looping over partial writes and retrying after EINTR; any other
// error drops the rest of the line. The reserve of 11 is the 10-byte prefix plus the newline.
void write_stderr(LogLevel, std::string_view message) {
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
            if (errno == EINTR)
                continue;
            return;  // nowhere left to report to
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
}

// One key whose repeats are being counted.
struct Repeat {
    std::string key;
    std::string last_text;  // the latest message left out
    LogLevel level = LogLevel::Warning;
    // Start of the current counting window; also the age used to pick which key to evict.
    Clock::time_point window_start;
    std::size_t left_out = 0;
};

struct Line {
    LogLevel level;
    std::string text;
};

// Adds the number of similar lines held back: text "disk full" with more 2 gives "disk full (and 2
// more like it)", and 0 leaves the text as it is.
std::string with_count(std::string_view text, std::size_t more) {
    return more == 0 ? std::string(text) : fmt::format("{} (and {} more like it)", text, more);
}

// The logger's process-wide state, never destroyed: threads that outlive
// main may still log.
struct Logger {
    std::atomic<int> level{static_cast<int>(LogLevel::Warning)};
    std::mutex mutex;  // guards everything below
    std::shared_ptr<const LogSink> sink;
    std::vector<Repeat> repeats;

    static Logger& get() {
        static Logger* logger = new Logger;
        return *logger;
    }

    static void deliver(const std::shared_ptr<const LogSink>& to, const Line& line) {
        if (to)
            (*to)(line.level, line.text);
        else
            write_stderr(line.level, line.text);
    }

    // What to pass on for one message, after the rate limit.
    std::vector<Line> admit(LogLevel at, std::string_view message, std::string_view key,
                            std::shared_ptr<const LogSink>& to) {
        std::vector<Line> out;
        const auto now = Clock::now();
        std::lock_guard lock(mutex);
        // The sink is read under the same lock as the repeat table, and the caller delivers to it
        // only after the lock is released.
        to = sink;
        auto found = std::find_if(repeats.begin(), repeats.end(),
                                  [&](const Repeat& r) { return r.key == key; });
        if (found != repeats.end()) {
            // Within the window the message is only counted, keeping its text and the highest
            // level seen, and nothing is returned.
            if (now - found->window_start < log_repeat_window) {
                ++found->left_out;
                found->last_text = message;
                found->level = std::max(found->level, at);
                return out;
            }
            // The window is over: this message goes out with the count of those held back, so 4
            // left out gives "msg (and 4 more like it)", and a new window starts with it.
            out.push_back({std::max(found->level, at), with_count(message, found->left_out)});
            found->window_start = now;
            found->left_out = 0;
            found->level = at;
            return out;
        }
        if (repeats.size() >= max_keys) {
            auto oldest = std::min_element(
                repeats.begin(), repeats.end(),
                [](const Repeat& a, const Repeat& b) { return a.window_start < b.window_start; });
            // The evicted key's last held-back text is printed itself, so the count shown is one
            // less: 3 left out prints that text with "(and 2 more like it)".
            if (oldest->left_out > 0)
                out.push_back({oldest->level, with_count(oldest->last_text, oldest->left_out - 1)});
            repeats.erase(oldest);
        }
        repeats.push_back(Repeat{std::string(key), {}, at, now, 0});
        out.push_back({at, std::string(message)});
        return out;
    }
};

}  // namespace

void set_log_sink(LogSink sink) {
    auto& logger = Logger::get();
    std::shared_ptr<const LogSink> next;
    // An empty sink is stored as null, which sends lines back to stderr; the shared_ptr is built
    // before the lock is taken.
    if (sink)
        next = std::make_shared<const LogSink>(std::move(sink));
    std::lock_guard lock(logger.mutex);
    logger.sink = std::move(next);
}

void set_log_level(LogLevel level) {
    Logger::get().level.store(static_cast<int>(level), std::memory_order_relaxed);
}

LogLevel log_level() {
    return static_cast<LogLevel>(Logger::get().level.load(std::memory_order_relaxed));
}

void log_line_at(LogLevel level, std::string_view message, std::string_view repeat_key) {
    if (level < log_level())
        return;
    auto& logger = Logger::get();
    std::shared_ptr<const LogSink> to;
    for (const Line& line : logger.admit(level, message, repeat_key, to))
        Logger::deliver(to, line);
}

void log_line_at(LogLevel level, std::string_view message) {
    // The text is its own key, so only identical messages are grouped.
    log_line_at(level, message, message);
}

void log_line(std::string_view message) {
    log_line_at(LogLevel::Warning, message);
}

void flush_log_repeats() {
    auto& logger = Logger::get();
    std::vector<Line> out;
    std::shared_ptr<const LogSink> to;
    {
        std::lock_guard lock(logger.mutex);
        to = logger.sink;
        for (const Repeat& r : logger.repeats) {
            if (r.left_out > 0)
                out.push_back({r.level, with_count(r.last_text, r.left_out - 1)});
        }
        // Once the table is cleared, the next message of every key goes out at once.
        logger.repeats.clear();
    }
    for (const Line& line : out)
        Logger::deliver(to, line);
}

}  // namespace orvelle_support
