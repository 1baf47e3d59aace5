// libFuzzer target for the SRT reader: reads arbitrary bytes as subtitle
// text, writes what it read and reads that again, which must give the same
// cues with their times held to what SRT can say (each time a whole number
// of milliseconds within the reader's bound, each text valid UTF-8, not
// empty, without an empty or blank line). The same cues then go through
// caption grouping as words. Any crash, sanitizer report, leak or broken
// round trip is a finding.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "orvelle_captions/speech.hpp"
#include "orvelle_captions/srt.hpp"
#include "orvelle_support/utf8.hpp"

namespace {

namespace srt = orvelle_captions::srt;
namespace speech = orvelle_captions::speech;
namespace utf8 = orvelle_support::utf8;

void check(bool ok) {
    if (!ok)
        std::abort();
}

bool whole_ms(double t) {
    return t >= 0.0 && t <= srt::max_ms && std::floor(t) == t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto items = srt::parse(text);
    for (const auto& item : items) {
        check(whole_ms(item.start_ms) && whole_ms(item.end_ms));
        check(!item.text.empty() && utf8::is_valid(item.text));
        const std::string_view t = item.text;
        for (std::size_t pos = 0; pos <= t.size();) {
            const std::size_t end = std::min(t.find('\n', pos), t.size());
            check(!utf8::trim_white_space(t.substr(pos, end - pos)).empty());
            pos = end + 1;
        }
    }
    // Written back, the cues read the same, with times held to what SRT can
    // say (0 to 99:59:59,999, an end not before its start). Texts holding
    // "<" or ">" (WebVTT's &lt; and &gt;) are markup to any SRT reader and
    // are not compared.
    std::vector<srt::Item> expected = items;
    bool markup = false;
    for (auto& item : expected) {
        item.start_ms = std::min(item.start_ms, srt::max_written_ms);
        item.end_ms = std::max(std::min(item.end_ms, srt::max_written_ms), item.start_ms);
        markup = markup || item.text.find_first_of("<>") != std::string::npos;
    }
    const std::string written = srt::write(items);
    check(markup || srt::parse(written) == expected);

    std::vector<speech::Word> words;
    for (const auto& item : items)
        words.push_back({item.text, item.start_ms, item.end_ms});
    const auto captions = speech::chunk(speech::clean(std::move(words)));
    std::size_t grouped = 0;
    for (const auto& c : captions)
        grouped += c.word_starts.size();
    check(grouped == items.size());
    return 0;
}
