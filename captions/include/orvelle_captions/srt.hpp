#pragma once
// SRT subtitle text: the reader and the writer. No file access; callers
// hand in and take out whole texts.
//
// The reader is lenient. It takes any bytes and also reads WebVTT-like text
// (a header block, "." before the milliseconds, hours left out, cue settings
// after the end time, markup tags, character references), skipping whatever
// it cannot read instead of failing. Its cost is linear in the text's length.
//
// A cue text never holds an empty or blank line, whichever way it goes: such
// a line ends a cue, so the writer drops it, and the reader drops the ones
// that markup removal leaves behind. Neither does a written text line ever
// read as a timing line. Writing what was read and reading it again gives the
// same cues.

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
// A leading byte order mark is dropped; lines end at CR LF, CR or LF. A
// timing line is a line holding "-->": the start is the text before the
// arrow, the end the first run of non-white-space characters after it (cue
// settings further on are ignored); both must read with `ts`. Lines before a
// timing line (cue numbers, identifiers, headers, notes) are ignored. A cue's
// text is the lines after its timing line up to a blank line (empty, or white
// space only), or up to a cue number (digits alone) whose next line is a
// timing line that reads, which then starts the next cue. A cue with an
// unreadable time is skipped the same way.
//
// The text lines are joined with "\n", without markup (from each "<" to the
// next ">", and any lone ">"), without the joiners the writer adds, without
// lines left empty or blank, trimmed, with each invalid UTF-8 sequence
// replaced by U+FFFD. In WebVTT (text that starts with "WEBVTT") the
// references &amp; &lt; &gt; &quot; &apos; &nbsp; &lrm; &rlm; become their
// characters. A cue whose text ends up empty is skipped.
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

// Largest time `write` writes, in ms: 99:59:59,999, the most two hour
// digits hold.
inline constexpr double max_written_ms = 359'999'999;

// SRT text of `items` in the given order, numbered from 1:
// "{n}\n{start} --> {end}\n{text}\n" per cue, cues separated by one empty
// line, line feeds only; no items give "". Times are whole milliseconds
// (halves away from zero) as "HH:MM:SS,mmm", held between 0 and
// `max_written_ms` (NaN is 0); an end before its start is written as the
// start. Texts lose their carriage returns and their empty and blank lines.
// A text line holding "-->" starts with U+200D ZERO WIDTH JOINER and has
// one before the ">" of each arrow, so no reader takes it for a timing line.
std::string write(std::span<const Item> items);

}  // namespace orvelle_captions::srt
