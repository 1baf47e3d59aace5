/*
 * Tests the caption timing steps: refine moves word times onto onsets and falls found in synthetic
 * 16 kHz audio, clean removes overlaps and gives each word a minimum length, and chunk groups
 * words into captions with their own start and end times. Table cases pin exact numbers. A seeded
 * random run then checks that clean keeps every word in order and never overlaps, and that chunk
 * keeps every cleaned word and each start in order while holding captions to the size limits.
 */
#include "orvelle_captions/speech.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "orvelle_support/utf8.hpp"

namespace orvelle_captions::speech {

// Googletest finds this overload by argument-dependent lookup, so a failed comparison shows a word
// as its text and times rather than raw bytes.
void PrintTo(const Word& w, std::ostream* os) {
    *os << '"' << w.text << "\" " << w.start_ms << ".." << w.end_ms;
}

}  // namespace orvelle_captions::speech

namespace {

using namespace orvelle_captions::speech;

// [SECTION] refine

struct Burst {
    std::size_t first_frame;
    // A burst of frames 40 to 80 therefore covers 400 ms up to 810 ms, not 800 ms.
    std::size_t last_frame;  // inclusive
    // 0.5 stands for speech. The noise-floor test passes 0.2 for a hum.
    float amplitude = 0.5f;
};

// `frames` 10 ms frames of 16 kHz silence with a 440 Hz sine over the
// frames of each burst.
std::vector<float> audio(std::size_t frames, std::vector<Burst> bursts) {
    // The cases address frame k at sample k * 160, which is 10 ms at 16 kHz.
    std::vector<float> samples(frames * frame_samples, 0.0f);
    for (const Burst& b : bursts) {
        // The bound stops at the buffer's end, so a burst reaching past the last frame is cut off.
        // The sine's phase comes from the absolute sample index.
        for (std::size_t i = b.first_frame * frame_samples;
             i < (b.last_frame + 1) * frame_samples && i < samples.size(); ++i)
            samples[i] =
                b.amplitude *
                static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * double(i) / 16000.0));
    }
    return samples;
}

TEST(Refine, Table) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Returns a copy of `s` with the listed sample indices overwritten, used to plant NaN and
    // infinities inside and around a burst.
    const auto with = [](std::vector<float> s, std::vector<std::pair<std::size_t, float>> set) {
        for (const auto& [i, v] : set)
            s[i] = v;
        return s;
    };
    auto short_audio = audio(10, {{2, 9}});
    // Ten frames would be exactly 1600 samples. Dropping one sample leaves 1599, just under the
    // length at which refine stops returning the word unchanged.
    short_audio.pop_back();
    const struct {
        const char* name;
        std::vector<float> samples;
        Word in;
        Word out;
    } cases[] = {
        {"under 1600 samples: unchanged", short_audio, {"w", 50, 60}, {"w", 50, 60}},
        {"rise 100 ms before the start used, fall 30 ms after the end",
         audio(200, {{40, 80}}),
         {"w", 500, 800},
         {"w", 390, 830}},
        {"rise 300 ms before the start is outside the window",
         audio(200, {{20, 100}}),
         {"w", 500, 900},
         {"w", 500, 1030}},
        {"rise 255 ms after the start lies in the window but is too far",
         audio(200, {{36, 60}}),
         {"w", 105, 300},
         {"w", 105, 300}},
        {"equal distance: the earlier onset wins",
         audio(100, {{10, 10}, {12, 12}}),
         {"w", 110, 300},
         {"w", 90, 150}},
        {"constant silence", audio(100, {}), {"w", 500, 510}, {"w", 500, 540}},
        {"fall at s + 40 ignored", audio(100, {{50, 50}}), {"w", 510, 700}, {"w", 490, 700}},
        {"NaN and infinite samples count as silence",
         with(audio(200, {{40, 80}}), {{35 * 160, nan}, {38 * 160 + 5, inf}, {90 * 160, -inf}}),
         {"w", 500, 800},
         {"w", 390, 830}},
        {"window past the end held to the last frame",
         audio(100, {{95, 99}}),
         {"w", 960, 1200},
         {"w", 940, 1200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // refine takes the whole word list but is given one word here. The size check guards the
        // indexing on the next line.
        const auto out = refine({c.in}, c.samples);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], c.out);
    }
}

// Each word is refined from its own incoming times alone.
TEST(Refine, WordsIndependent) {
    const auto samples = audio(300, {{40, 80}, {150, 200}});
    // The words are out of time order, and "c" starts inside "b". The burst over 1500–2010 ms
    // gives both the start 1490, so neither word's result depends on the other's refined times.
    const std::vector<Word> words = {{"a", 500, 800}, {"b", 1600, 1990}, {"c", 1550, 1700}};
    const auto out = refine(words, samples);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], (Word{"a", 390, 830}));
    EXPECT_EQ(out[1], (Word{"b", 1490, 2030}));
    EXPECT_EQ(out[2], (Word{"c", 1490, 1700}));  // the same rise, though the word before moved
}

// The noise floor is the frame energy a fifth of the way up: speech amid a
// hum is found while more than a fifth of the frames are silent, and not
// once the hum (at more than a third of the speech) fills four fifths.
TEST(Refine, NoiseFloorFromTheQuietestFifth) {
    const Word word{"w", 1050, 1400};
    // 70 silent frames of 300.
    const auto some_silence = audio(300, {{0, 89, 0.2f}, {100, 150}, {161, 249, 0.2f}});
    // Frames 90–99, 151–160 and 250–299 are silent: 70 frames, more than the 60 that make a fifth.
    // The floor therefore sits at silence and the 100–150 burst stands out.
    EXPECT_EQ(refine({word}, some_silence)[0], (Word{"w", 990, 1530}));
    // 20 silent frames.
    const auto hum = audio(300, {{0, 89, 0.2f}, {100, 150}, {161, 299, 0.2f}});
    // Only frames 90–99 and 151–160 are silent here: 20 frames, fewer than 60. The fifth-way-up
    // energy is the hum, and the word comes back untouched.
    EXPECT_EQ(refine({word}, hum)[0], word);
}

// [SECTION] clean

TEST(Clean, Table) {
    // Cases give whole input and output lists, because clean's result for a word depends on the
    // words before it.
    const struct {
        const char* name;
        std::vector<Word> in;
        std::vector<Word> out;
    } cases[] = {
        {"overlap by a later start cuts the previous word",
         {{"a", 0, 500}, {"b", 300, 800}},
         {{"a", 0, 300}, {"b", 300, 800}}},
        {"overlap within 40 ms moves the word",
         {{"a", 0, 500}, {"b", 20, 800}},
         {{"a", 0, 500}, {"b", 500, 800}}},
        {"no overlap, lengthened to 40 ms",
         {{"a", 0, 500}, {"b", 520, 530}},
         {{"a", 0, 500}, {"b", 520, 560}}},
        {"every word overlaps the previous one",
         {{"a", 100, 1000}, {"b", 90, 1000}, {"c", 120, 130}, {"d", 200, 150}},
         {{"a", 100, 1000}, {"b", 1000, 1040}, {"c", 1040, 1080}, {"d", 1080, 1120}}},
        {"no words", {}, {}},
    };
    // The empty list must come back empty rather than fail.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clean(c.in), c.out);
    }
}

// [SECTION] chunk

std::vector<Word> spoken(std::vector<std::string> texts) {
    // Builds words 200 ms long, starting every 250 ms. The 50 ms gaps never reach the 450 ms pause
    // that closes a caption, so only text and punctuation decide the grouping.
    std::vector<Word> words;
    double t = 0;
    for (auto& text : texts) {
        words.push_back({std::move(text), t, t + 200});
        t += 250;
    }
    return words;
}

std::vector<std::string> texts(const std::vector<Caption>& captions) {
    std::vector<std::string> out;
    for (const auto& c : captions)
        out.push_back(c.text);
    return out;
}

// "abcdefghijk" plus a space plus 11 é is 23 code points but 34 bytes. It fits in one caption only
// when the 24 limit counts code points. Likewise 24 é (48 bytes) fills a caption exactly.
TEST(Chunk, Grouping) {
    const std::string long_word(30, 'x');
    std::string two_byte_24;
    std::string two_byte_11;
    for (int i = 0; i < 24; ++i)
        two_byte_24 += "\u00E9";
    for (int i = 0; i < 11; ++i)
        two_byte_11 += "\u00E9";
    const struct {
        const char* name;
        std::vector<std::string> words;
        std::vector<std::string> captions;
    } cases[] = {
        {"three words at most",
         {"Hello,", "world", "this", "is", "great."},
         {"Hello, world this", "is great."}},
        {"a long word stands alone", {"a", "b", long_word, "c"}, {"a b", long_word, "c"}},
        {"full stops close at once, pauses from two words on",
         {"Wait!", "Yes,", "sir,", "ok", "Really?", "now;", "then:", "so\u2014", "yes"},
         {"Wait!", "Yes, sir,", "ok Really?", "now; then:", "so\u2014 yes"}},
        {"closing quotes and parentheses looked through",
         {"a", "end.)", "b", "end.\u201D", "c", "end\u2019?\"'", "d", "end.]", "e"},
         {"a end.)", "b end.\u201D", "c end\u2019?\"'", "d end.] e"}},
        {"24 two-byte letters fill a caption", {"a", two_byte_24, "b"}, {"a", two_byte_24, "b"}},
        {"code points, not bytes",
         {"abcdefghijk", two_byte_11, "z"},
         {"abcdefghijk " + two_byte_11, "z"}},
        {"no words", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(texts(chunk(spoken(c.words))), c.captions);
    }
}

TEST(Chunk, PausesTimesAndLinger) {
    // A pause of over 450 ms closes the caption; exactly 450 ms does not.
    auto captions = chunk({{"a", 0, 100}, {"b", 551, 600}, {"c", 1050, 1100}});
    ASSERT_EQ(captions.size(), 2u);
    // The end of 420 is a's end of 100 plus the 320 ms linger. The next start at 551 is too far
    // away to cap it.
    EXPECT_EQ(captions[0], (Caption{"a", {0}, 0, 420}));
    EXPECT_EQ(captions[1], (Caption{"b c", {551, 1050}, 551, 1420}));

    // Linger: up to the next start when it is under 320 ms away.
    captions = chunk({{"One.", 500, 1000}, {"Two.", 1200, 5000}});
    // One ends at 1000, and 1000 + 320 would pass Two's start at 1200, so the caption ends at
    // 1200. At 1400 it gets the full 1320.
    EXPECT_EQ(captions[0].end_ms, 1200);
    EXPECT_EQ(captions[1].end_ms, 5320);
    captions = chunk({{"One.", 500, 1000}, {"Two.", 1400, 5000}});
    EXPECT_EQ(captions[0].end_ms, 1320);
    EXPECT_EQ(captions[1].end_ms, 5320);
}

// [SECTION] properties over random word lists

std::vector<Word> random_words(std::mt19937& rng) {
    // The pool mixes punctuation that closes captions, two-, three- and four-byte UTF-8, a quoted
    // word, and a 26-letter word over the 24 limit. No entry contains a space, which the check
    // below relies on to split caption text back into words.
    static const std::vector<std::string> pool = {"a",
                                                  "the",
                                                  "word,",
                                                  "end.",
                                                  "why?",
                                                  "\u00E9t\u00E9",
                                                  "\u65E5\u672C",
                                                  "\xF0\x9F\x98\x80",
                                                  "so\u2014",
                                                  "(aside)",
                                                  "\"quote.\"",
                                                  "x:",
                                                  std::string(26, 'y'),
                                                  "and;",
                                                  "ok!"};
    std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
    // Negative steps make a word start before the previous one, and negative lengths make a word
    // end before it starts. Both give clean overlaps to repair. Starts are held at 0 and above.
    std::uniform_real_distribution<double> step(-300.0, 700.0);
    std::uniform_real_distribution<double> length(-50.0, 600.0);
    // Lists run from 0 to 40 words, so the empty list is part of the run.
    std::vector<Word> words(std::uniform_int_distribution<std::size_t>(0, 40)(rng));
    double t = 0;
    for (auto& w : words) {
        t = std::max(0.0, t + step(rng));
        w = {pool[pick(rng)], t, t + length(rng)};
    }
    return words;
}

TEST(CleanAndChunk, PropertiesOverRandomWords) {
    // A fixed seed makes any failure reproducible.
    std::mt19937 rng(36);
    for (int round = 0; round < 500; ++round) {
        const auto words = random_words(rng);
        const auto cleaned = clean(words);
        ASSERT_EQ(cleaned.size(), words.size());
        for (std::size_t i = 0; i < cleaned.size(); ++i) {
            EXPECT_EQ(cleaned[i].text, words[i].text);
            // Every cleaned word lasts at least 40 ms and starts no earlier than the previous
            // word's start or end, whatever the random input.
            EXPECT_GE(cleaned[i].end_ms, cleaned[i].start_ms + 40.0);
            if (i > 0) {
                EXPECT_GE(cleaned[i].start_ms, cleaned[i - 1].start_ms);
                EXPECT_GE(cleaned[i].start_ms, cleaned[i - 1].end_ms);
            }
        }

        const auto captions = chunk(cleaned);
        std::vector<std::string> seen;
        std::vector<double> starts;
        for (const auto& c : captions) {
            const std::size_t n = c.word_starts.size();
            EXPECT_GE(n, 1u);
            EXPECT_LE(n, 3u);
            // The 24 code point limit is checked only on captions of several words, since a single
            // long word is allowed to stand alone.
            if (n > 1) {
                EXPECT_LE(orvelle_support::utf8::count_scalars(c.text), 24u) << c.text;
            }
            EXPECT_EQ(c.start_ms, c.word_starts.front());
            // Splitting each caption's text on spaces must give back the cleaned words in order,
            // along with their start times. This proves chunk neither drops, repeats nor reorders
            // a word.
            for (std::size_t pos = 0; pos <= c.text.size();) {
                const std::size_t end = std::min(c.text.find(' ', pos), c.text.size());
                seen.push_back(c.text.substr(pos, end - pos));
                pos = end + 1;
            }
            starts.insert(starts.end(), c.word_starts.begin(), c.word_starts.end());
        }
        ASSERT_EQ(seen.size(), cleaned.size());
        for (std::size_t i = 0; i < cleaned.size(); ++i) {
            EXPECT_EQ(seen[i], cleaned[i].text);
            EXPECT_EQ(starts[i], cleaned[i].start_ms);
        }
    }
}

}  // namespace
