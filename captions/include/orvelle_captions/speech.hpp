#pragma once
// Word timing and caption grouping: the passes that turn a recogniser's
// words, whose times can be a few hundred milliseconds off and overlap their
// neighbours, into short captions that appear when the words are spoken.
// The caption worker runs refine, then shifts the words by the audio's
// offset, then clean and chunk. All three are pure functions.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace orvelle_captions::speech {

// One recognised word: its text (already trimmed) and its times in ms. A
// list of words is in spoken order.
struct Word {
    std::string text;
    double start_ms = 0.0;
    double end_ms = 0.0;
    friend bool operator==(const Word&, const Word&) = default;
};

// One caption: its words joined with single spaces, the start of each word,
// the start of the first word and the end of the last one, lengthened so
// the caption lingers after it.
struct Caption {
    std::string text;
    std::vector<double> word_starts;
    double start_ms = 0.0;
    double end_ms = 0.0;
    friend bool operator==(const Caption&, const Caption&) = default;
};

// 16 kHz samples per energy frame (10 ms).
inline constexpr std::size_t frame_samples = 160;

// Moves each word's start to the nearest rise of speech energy within
// -220..+260 ms of it (to one frame before the rise, when that moves it by
// at most 240 ms) and its end to the nearest fall within +-240 ms (to two
// frames after the fall, when that moves it by at most 260 ms and leaves the
// word longer than 40 ms; otherwise the end becomes at least start + 40).
// Energy is the single-precision RMS of each whole 10 ms frame of the 16 kHz
// mono `samples`; a rise passes max(3 x noise floor, 0.22 x the loudest
// frame of the word's start window), the noise floor being the frame energy
// a fifth of the way up the sorted energies, at least 1e-5. Each word is
// refined from its own incoming times alone; with under 0.1 s of samples
// the words come back unchanged. Times stay on the samples' own time line.
// A sample that is not finite (NaN, an infinity) counts as 0, so a broken
// decoder output cannot upset the noise floor.
std::vector<Word> refine(std::vector<Word> words, std::span<const float> samples);

// Removes overlaps in spoken order: a word that starts at least 40 ms after
// the previous one cuts the previous one's end to its start, otherwise it
// starts where the previous one ends; then every word lasts at least 40 ms.
// No word is dropped, starts never decrease and no word starts before the
// previous one ends.
std::vector<Word> clean(std::vector<Word> words);

// Groups words into captions of at most 3 words and 24 code points (each
// word counts its code points plus one for a joining space; a single longer
// word stands alone), starting a new caption after a pause of over 450 ms,
// after a word ending in ".", "?" or "!", and after a word ending in ",",
// ";", ":" or an em dash once the caption holds two words or more (closing
// quotes and parentheses after the mark are looked through). Each caption
// then lingers up to 320 ms after its last word, but never past the next
// caption's start. No words give no captions.
std::vector<Caption> chunk(std::vector<Word> words);

}  // namespace orvelle_captions::speech
