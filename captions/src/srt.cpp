#include "orvelle_captions/srt.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "orvelle_support/saturate.hpp"
#include "orvelle_support/utf8.hpp"

namespace orvelle_captions::srt {

namespace {

namespace utf8 = orvelle_support::utf8;

// [SECTION] reading

bool is_blank(std::string_view line) {
    return utf8::trim_white_space(line).empty();
}

// The text before the first white space (after any at the start).
std::string_view first_run(std::string_view text) {
    text = utf8::trim_white_space(text);
    std::size_t i = 0;
    while (i < text.size()) {
        const auto d = utf8::decode_one(text.substr(i));
        if (d.valid && utf8::is_white_space(d.scalar))
            break;
        i += d.length;
    }
    return text.substr(0, i);
}

// The value of a piece made of ASCII digits only, held below 10^13 (a time
// that large is refused anyway); nothing for any other piece.
std::optional<double> digits_value(std::string_view piece) {
    if (piece.empty())
        return std::nullopt;
    double value = 0.0;
    for (const char c : piece) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = std::min(value * 10.0 + (c - '0'), 1e13);
    }
    return value;
}

constexpr std::string_view bom = "\xEF\xBB\xBF";
// U+200D ZERO WIDTH JOINER: the writer puts one at the start of a text line
// that holds an arrow or starts with a joiner, and one inside each arrow ("--" U+200D ">"), so that
// no reader takes the line for a timing line; neither joins anything there.
constexpr std::string_view zwj = "\xE2\x80\x8D";

// The references WebVTT text may hold for characters that are markup.
struct Reference {
    std::string_view name;  // "&amp;"
    std::string_view text;  // "&"
};
constexpr std::array<Reference, 8> references{{
    {"&amp;", "&"},
    {"&lt;", "<"},
    {"&gt;", ">"},
    {"&quot;", "\""},
    {"&apos;", "'"},
    {"&nbsp;", "\u00A0"},
    {"&lrm;", "\u200E"},
    {"&rlm;", "\u200F"},
}};

// The cue text of the lines after a timing line: markup removed
// (a tag may span lines, and the line feeds inside it go with it), the
// writer's joiners removed, in WebVTT the character references decoded,
// lines left empty or blank dropped, the ends trimmed, invalid UTF-8
// replaced.
std::string cue_text(std::string_view lines, bool webvtt) {
    std::string out;
    out.reserve(lines.size());
    std::size_t line_start = 0;
    // The joiner the writer put at the start of a line is skipped; one
    // more is the text's own.
    const auto skip_joiners = [&](std::size_t i) {
        return lines.substr(i).starts_with(zwj) ? i + zwj.size() : i;
    };
    const auto end_line = [&] {
        if (is_blank(std::string_view(out).substr(line_start))) {
            out.resize(line_start);
        } else {
            out += '\n';
            line_start = out.size();
        }
    };
    bool in_tag = false;
    for (std::size_t i = skip_joiners(0); i < lines.size();) {
        if (in_tag) {
            const std::size_t close = lines.find('>', i);
            if (close == std::string_view::npos)
                break;  // the rest is inside the tag
            in_tag = false;
            i = close + 1;
            continue;
        }
        // A run of plain text, copied at once, up to the next mark.
        std::size_t j = i;
        while (j < lines.size() && lines[j] != '<' && lines[j] != '>' && lines[j] != '\n' &&
               (lines[j] != '&' || !webvtt))
            ++j;
        out.append(lines.substr(i, j - i));
        if (j == lines.size())
            break;
        i = j + 1;
        switch (lines[j]) {
            case '<':
                in_tag = true;
                break;
            case '>':
                // A lone ">" is dropped, and with it the joiner the writer
                // put into an arrow.
                if (std::string_view(out).ends_with("--\xE2\x80\x8D"))
                    out.resize(out.size() - zwj.size());
                break;
            case '\n':
                end_line();
                i = skip_joiners(i);
                break;
            default: {  // '&' in WebVTT
                const std::string_view rest = lines.substr(j);
                const auto ref = std::ranges::find_if(
                    references, [&](const Reference& r) { return rest.starts_with(r.name); });
                if (ref == references.end()) {
                    out += '&';
                } else {
                    out += ref->text;
                    i = j + ref->name.size();
                }
                break;
            }
        }
    }
    if (is_blank(std::string_view(out).substr(line_start)))
        out.resize(line_start);
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    const std::string_view kept = utf8::trim_white_space(out);
    if (utf8::find_invalid(kept))
        return utf8::to_valid(kept);
    if (kept.size() != out.size())
        return std::string(kept);
    return out;
}

struct Timing {
    double start_ms;
    double end_ms;
};

// Reads a timing line (a line holding "-->"): the start is the text before
// the first arrow, the end the first run of non-white-space after it. `None`
// for a line without an arrow, `Bad` when a time does not read.
enum class TimingKind { None, Bad, Good };
TimingKind read_timing(std::string_view line, Timing& out) {
    const std::size_t arrow = line.find("-->");
    if (arrow == std::string_view::npos)
        return TimingKind::None;
    const auto start = ts(line.substr(0, arrow));
    const auto end = ts(first_run(line.substr(arrow + 3)));
    if (!start || !end)
        return TimingKind::Bad;
    out = {*start, *end};
    return TimingKind::Good;
}

// A cue number: ASCII digits alone, with white space around them.
bool is_counter(std::string_view line) {
    line = utf8::trim_white_space(line);
    return !line.empty() && std::ranges::all_of(line, [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `text` is WebVTT: it starts with "WEBVTT" alone or followed by
// white space.
bool is_webvtt(std::string_view text) {
    if (!text.starts_with("WEBVTT"))
        return false;
    return text.size() == 6 || text[6] == ' ' || text[6] == '\t' || text[6] == '\n';
}

// The text with every line ending (CR LF, a lone CR, LF) as one LF; copied
// into `copy` only when it holds a carriage return.
std::string_view with_line_feeds(std::string_view text, std::string& copy) {
    if (text.find('\r') == std::string_view::npos)
        return text;
    copy.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t cr = std::min(text.find('\r', pos), text.size());
        copy.append(text.substr(pos, cr - pos));
        if (cr == text.size())
            break;
        copy += '\n';
        pos = cr + 1;
        if (pos < text.size() && text[pos] == '\n')
            ++pos;
    }
    return copy;
}

// [SECTION] writing

// Appends "HH:MM:SS,mmm" for a whole number of milliseconds from 0 to
// `max_written_ms`.
void append_time(std::string& out, std::int64_t ms) {
    std::array<char, 12> buffer;
    char* p = buffer.data() + buffer.size();
    const auto put = [&p](std::int64_t value, int digits) {
        for (int i = 0; i < digits; ++i) {
            *--p = static_cast<char>('0' + value % 10);
            value /= 10;
        }
    };
    put(ms % 1000, 3);
    *--p = ',';
    put(ms / 1000 % 60, 2);
    *--p = ':';
    put(ms / 60000 % 60, 2);
    *--p = ':';
    put(ms / 3600000, 2);
    out.append(p, buffer.data() + buffer.size());
}

// A time as written: whole milliseconds, held between 0 and the largest
// time two hour digits hold (NaN is 0).
std::int64_t written_ms(double ms) {
    return std::clamp<std::int64_t>(orvelle_support::saturate_round<std::int64_t>(ms), 0,
                                    static_cast<std::int64_t>(max_written_ms));
}

// Appends one text line. A line holding an arrow would be a timing line to
// some reader (ours after a cue number, FFmpeg's anywhere, python-srt's
// after a number line): it gets a joiner at its start and one inside each
// arrow, which no reader shows and none takes for part of a time. A line
// that starts with a joiner of its own gets one more, since the reader
// takes the first joiner of a line for the writer's.
void append_line(std::string& out, std::string_view line) {
    const bool has_arrow = line.find("-->") != std::string_view::npos;
    if (has_arrow || line.starts_with(zwj))
        out += zwj;
    if (!has_arrow) {
        out += line;
        return;
    }
    for (std::size_t pos = 0;;) {
        const std::size_t arrow = line.find("-->", pos);
        if (arrow == std::string_view::npos) {
            out += line.substr(pos);
            return;
        }
        out += line.substr(pos, arrow + 2 - pos);
        out += zwj;
        pos = arrow + 2;  // the ">" is copied with the rest
    }
}

// Appends the lines of `text` that hold more than white space, without
// carriage returns, joined with "\n": an empty line would end the cue.
void append_text(std::string& out, std::string_view text) {
    bool first = true;
    std::string without_cr;
    for (std::size_t pos = 0; pos <= text.size();) {
        const std::size_t line_end = std::min(text.find('\n', pos), text.size());
        std::string_view line = text.substr(pos, line_end - pos);
        pos = line_end + 1;
        if (line.find('\r') != std::string_view::npos) {
            without_cr.assign(line);
            std::erase(without_cr, '\r');
            line = without_cr;
        }
        if (is_blank(line))
            continue;
        if (!first)
            out += '\n';
        append_line(out, line);
        first = false;
    }
}

}  // namespace

std::optional<double> ts(std::string_view text) {
    text = utf8::trim_white_space(text);
    const std::size_t separator = text.find_first_of(",.");
    if (separator == std::string_view::npos)
        return std::nullopt;

    std::array<double, 3> numbers{};
    std::size_t count = 0;
    const std::string_view head = text.substr(0, separator);
    for (std::size_t pos = 0;;) {
        const std::size_t colon = std::min(head.find(':', pos), head.size());
        if (const auto value =
                digits_value(utf8::trim_white_space(head.substr(pos, colon - pos)))) {
            if (count == numbers.size())
                return std::nullopt;  // four numbers or more
            numbers[count++] = *value;
        }
        if (colon == head.size())
            break;
        pos = colon + 1;
    }
    if (count < 2)
        return std::nullopt;
    const double hours = count == 3 ? numbers[0] : 0.0;
    const double minutes = numbers[count - 2];
    const double seconds = numbers[count - 1];

    // Up to three digits right after the separator, padded to three.
    double fraction = 0.0;
    const std::string_view tail = text.substr(separator + 1);
    for (std::size_t i = 0; i < 3; ++i) {
        const bool digit = i < tail.size() && tail[i] >= '0' && tail[i] <= '9';
        if (!digit) {
            for (; i < 3; ++i)
                fraction *= 10.0;
            break;
        }
        fraction = fraction * 10.0 + (tail[i] - '0');
    }

    const double ms = ((hours * 60.0 + minutes) * 60.0 + seconds) * 1000.0 + fraction;
    if (!(ms <= max_ms))
        return std::nullopt;
    return ms;
}

std::vector<Item> parse(std::string_view input) {
    if (input.starts_with(bom))
        input.remove_prefix(bom.size());
    std::string copy;
    const std::string_view text = with_line_feeds(input, copy);
    const bool webvtt = is_webvtt(text);

    // Walks the lines. Outside a cue, lines are skipped up to a timing line
    // (cue numbers, identifiers, headers, notes). Inside one, its text runs
    // up to a blank line, or up to a cue number whose next line is a timing
    // line. A cue whose timing line is unreadable is skipped the same way.
    std::vector<Item> items;
    bool in_cue = false;
    bool readable = false;      // the current cue's times were read
    Timing times{};             // the current cue's
    std::size_t text_from = 0;  // where the current cue's text begins
    const auto end_cue = [&](std::size_t text_end) {
        if (in_cue && readable && text_end > text_from) {
            std::string cue = cue_text(text.substr(text_from, text_end - 1 - text_from), webvtt);
            if (!cue.empty())
                items.push_back(Item{std::move(cue), times.start_ms, times.end_ms});
        }
        in_cue = false;
    };
    const auto line_at = [&](std::size_t pos) {
        const std::size_t end = std::min(text.find('\n', pos), text.size());
        return text.substr(pos, end - pos);
    };
    for (std::size_t pos = 0; pos < text.size();) {
        const std::string_view line = line_at(pos);
        const std::size_t next = pos + line.size() + 1;
        if (!in_cue) {
            const TimingKind kind = read_timing(line, times);
            if (kind != TimingKind::None) {
                in_cue = true;
                readable = kind == TimingKind::Good;
                text_from = next;
            }
        } else if (is_blank(line)) {
            end_cue(pos);
        } else if (is_counter(line) && next < text.size()) {
            // Only a timing line that reads: a number and an arrow in a
            // text may be the text's own.
            Timing after{};
            if (read_timing(line_at(next), after) == TimingKind::Good) {
                end_cue(pos);
                in_cue = true;
                readable = true;
                times = after;
                text_from = next + line_at(next).size() + 1;
                pos = text_from;
                continue;
            }
        }
        pos = next;
    }
    end_cue(text.ends_with('\n') ? text.size() : text.size() + 1);
    return items;
}

std::string write(std::span<const Item> items) {
    std::size_t size = 0;
    for (const Item& item : items)
        size += item.text.size() + 64;
    std::string out;
    out.reserve(size);
    std::array<char, 24> number;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += '\n';
        const auto printed = std::to_chars(number.data(), number.data() + number.size(), i + 1);
        out.append(number.data(), printed.ptr);
        out += '\n';
        const std::int64_t start = written_ms(items[i].start_ms);
        append_time(out, start);
        out += " --> ";
        append_time(out, std::max(written_ms(items[i].end_ms), start));
        out += '\n';
        append_text(out, items[i].text);
        out += '\n';
    }
    return out;
}

}  // namespace orvelle_captions::srt
