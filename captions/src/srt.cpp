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

// The cue text of the lines after a timing line: markup removed
// (a tag may span lines, and the line feeds inside it go with it), lines
// left empty or blank dropped, the ends trimmed, invalid UTF-8 replaced.
std::string cue_text(std::string_view lines) {
    std::string out;
    out.reserve(lines.size());
    std::size_t line_start = 0;
    const auto end_line = [&] {
        if (is_blank(std::string_view(out).substr(line_start))) {
            out.resize(line_start);
        } else {
            out += '\n';
            line_start = out.size();
        }
    };
    bool in_tag = false;
    for (std::size_t i = 0; i < lines.size();) {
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
        while (j < lines.size() && lines[j] != '<' && lines[j] != '>' && lines[j] != '\n')
            ++j;
        out.append(lines.substr(i, j - i));
        if (j == lines.size())
            break;
        if (lines[j] == '<')
            in_tag = true;
        else if (lines[j] == '\n')
            end_line();
        i = j + 1;  // a lone ">" is dropped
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

// Reads one block (no "\n\n" inside) and appends its cue when it has one.
void read_block(std::string_view block, std::vector<Item>& items) {
    std::size_t pos = 0;
    while (pos < block.size()) {
        const std::size_t line_end = std::min(block.find('\n', pos), block.size());
        const std::string_view line = block.substr(pos, line_end - pos);
        const std::size_t next = std::min(line_end + 1, block.size());
        const std::size_t arrow = line.find("-->");
        if (arrow == std::string_view::npos) {
            pos = next;
            continue;
        }
        const auto start = ts(line.substr(0, arrow));
        const auto end = ts(first_run(line.substr(arrow + 3)));
        if (!start || !end)
            return;
        std::string text = cue_text(block.substr(next));
        if (!text.empty())
            items.push_back(Item{std::move(text), *start, *end});
        return;
    }
}

// [SECTION] writing

// Appends "HH:MM:SS,mmm" for a whole number of milliseconds (hours with
// more digits when needed).
void append_time(std::string& out, std::int64_t ms) {
    std::array<char, 32> buffer;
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
    std::int64_t hours = ms / 3600000;
    put(hours % 100, 2);
    for (hours /= 100; hours > 0; hours /= 10)
        *--p = static_cast<char>('0' + hours % 10);
    out.append(p, buffer.data() + buffer.size());
}

void append_ms(std::string& out, double ms) {
    append_time(out, std::max<std::int64_t>(orvelle_support::saturate_round<std::int64_t>(ms), 0));
}

// Appends the lines of `text` that hold more than white space, without
// carriage returns, joined with "\n".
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
        out += line;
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
    // Without carriage returns; copied only when it holds one.
    std::string copy;
    std::string_view text = input;
    if (text.find('\r') != std::string_view::npos) {
        copy.reserve(input.size());
        for (std::size_t pos = 0; pos < input.size();) {
            const std::size_t cr = std::min(input.find('\r', pos), input.size());
            copy.append(input.substr(pos, cr - pos));
            pos = cr + 1;
        }
        text = copy;
    }

    std::vector<Item> items;
    for (std::size_t pos = 0; pos <= text.size();) {
        const std::size_t end = std::min(text.find("\n\n", pos), text.size());
        read_block(text.substr(pos, end - pos), items);
        pos = end + 2;
    }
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
        append_ms(out, items[i].start_ms);
        out += " --> ";
        append_ms(out, items[i].end_ms);
        out += '\n';
        append_text(out, items[i].text);
        out += '\n';
    }
    return out;
}

}  // namespace orvelle_captions::srt
