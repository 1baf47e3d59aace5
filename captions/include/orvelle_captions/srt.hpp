#pragma once
// SRT subtitle text: the reader and the writer. No file access; callers
// hand in and take out whole texts.
//
// The reader is lenient. It takes any bytes and also reads WebVTT-like text
// (a header block, "." before the milliseconds, hours left out, cue settings
// after the end time, markup tags), skipping whatever it cannot read instead
// of failing. Its cost is linear in the text's length.
//
// A cue text never holds an empty or blank line, whichever way it goes: a
// block of SRT text ends at its first empty line, so the writer drops such
// lines, and the reader drops the ones that markup removal leaves behind.
// Writing what was read and reading it again gives the same cues.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvelle_captions::srt {

// One cue. Times are what the text says: nothing checks that the end
// follows the start or that cues are in order.
struct Item {
    std::string text;  // lines joined with "\n"
    double start_ms = 0.0;
    double end_ms = 0.0;
    friend bool operator==(const Item&, const Item&) = default;
};

// The cues of `text` in text order; an empty list when nothing is readable.
//
// Carriage returns are removed, then the text splits into blocks at each
// "\n\n". A block's timing line is its first line holding "-->" (lines
// before it, such as cue numbers and identifiers, are ignored; a block
// without one is skipped); the start is the text before the arrow, the end
// the first run of non-white-space characters after it (cue settings
// further on are ignored). Both must read with `ts`. The cue text is the
// lines after the timing line, joined with "\n", without markup (from each
// "<" to the next ">", and any lone ">"), without lines left empty or blank,
// trimmed, with each invalid UTF-8 sequence replaced by U+FFFD. A block
// whose text ends up empty is skipped.
std::vector<Item> parse(std::string_view text);

// Milliseconds of one time stamp: "[hours:]minutes:seconds" then "," or "."
// and up to three digits of milliseconds ("00:01:02,5" is 62500 ms, further
// digits are ignored). Pieces between colons are trimmed; a piece that is
// not all ASCII digits is left out before counting (so "x:01:02,000" is
// 62000 ms), and two or three pieces must remain. Nothing for text that is
// not a time stamp or lies above 10^9 ms (about 277 hours), so a time read
// here is always a whole, finite number of milliseconds.
std::optional<double> ts(std::string_view text);

// Largest time `ts` reads, in ms.
inline constexpr double max_ms = 1e9;

// SRT text of `items` in the given order, numbered from 1:
// "{n}\n{start} --> {end}\n{text}\n" per cue, cues separated by one empty
// line, line feeds only; no items give "". Times are whole milliseconds
// (halves away from zero; negative and NaN times are 0, huge ones the
// largest whole millisecond) as "HH:MM:SS,mmm", with more hour digits when
// needed. Texts lose their carriage returns and their empty and blank
// lines; an item whose end is before its start is written as it is.
std::string write(std::span<const Item> items);

}  // namespace orvelle_captions::srt
