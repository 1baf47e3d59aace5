#include "orvelle_support/libav_log.hpp"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <mutex>
#include <string>

#include "orvelle_support/log.hpp"

namespace orvelle_support {

namespace {

LogLevel level_of(int av_level) {
    if (av_level <= AV_LOG_ERROR)
        return LogLevel::Error;
    if (av_level <= AV_LOG_WARNING)
        return LogLevel::Warning;
    if (av_level <= AV_LOG_INFO)
        return LogLevel::Info;
    return LogLevel::Debug;
}

// libav may hand over one line in pieces; each thread collects its pieces
// until the line end. Repeats are counted by the part of libav that speaks
// ("libav h264: "): a damaged stream makes the decoder complain in dozens of
// different words, one or more lines per sample.
struct PartLine {
    std::string text;
    std::string key;
    LogLevel level = LogLevel::Debug;
};

void forward(void* avcl, int av_level, const char* format, va_list args) {
    const LogLevel level = level_of(av_level);
    thread_local PartLine part;
    if (level < log_level() && part.text.empty())
        return;  // hidden: not even formatted
    char piece[1024];
    int print_prefix = 0;
    av_log_format_line2(avcl, av_level, format, args, piece, sizeof piece, &print_prefix);
    if (part.text.empty()) {
        const AVClass* avc = avcl ? *static_cast<AVClass**>(avcl) : nullptr;
        const char* item = avc && avc->item_name ? avc->item_name(avcl) : nullptr;
        part.text = item ? std::string("libav ") + item + ": " : std::string("libav: ");
        part.key = part.text;
        part.level = level;
    }
    part.text += piece;
    // A piece cut short by the buffer has lost its line end: a line that long
    // goes out as it is.
    if (part.text.back() != '\n' && part.text.size() < 2 * sizeof piece)
        return;
    while (!part.text.empty() && (part.text.back() == '\n' || part.text.back() == '\r'))
        part.text.pop_back();
    log_line_at(part.level, part.text, part.key);
    part.text.clear();
}

}  // namespace

void install_libav_log() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(forward); });
}

}  // namespace orvelle_support
