#include "orvelle_captions/speech.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "orvelle_support/saturate.hpp"
#include "orvelle_support/utf8.hpp"

namespace orvelle_captions::speech {

namespace {

// [SECTION] refine

constexpr double frame_ms = 10.0;

// Four floats through the compiler's vector extension (an SSE register on
// x86-64, NEON on ARM, plain code elsewhere), and their bits.
using Floats = float __attribute__((vector_size(16)));
using Bits = std::uint32_t __attribute__((vector_size(16)));
constexpr std::size_t lanes = sizeof(Floats) / sizeof(float);
static_assert(frame_samples % (2 * lanes) == 0);

// Four samples from `x`, those that are NaN or infinite (all exponent bits
// set) as 0.
inline Floats finite_or_zero(const float* x) {
    constexpr std::uint32_t exponent = 0x7F800000u;
    Bits bits;
    std::memcpy(&bits, x, sizeof bits);
    Bits finite;
    const auto mask = (bits & exponent) != exponent;  // all ones where finite
    std::memcpy(&finite, &mask, sizeof finite);
    bits &= finite;
    Floats v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Root mean square of one frame in single precision. Eight running sums in
// two registers, added pairwise at the end: a single running sum would make
// every addition wait for the one before it.
float frame_energy(const float* x) {
    Floats a = {};
    Floats b = {};
    for (std::size_t i = 0; i < frame_samples; i += 2 * lanes) {
        const Floats u = finite_or_zero(x + i);
        const Floats v = finite_or_zero(x + i + lanes);
        a += u * u;
        b += v * v;
    }
    const float total = ((a[0] + a[1]) + (a[2] + a[3])) + ((b[0] + b[1]) + (b[2] + b[3]));
    return std::sqrt(total / static_cast<float>(frame_samples));
}

// The frame index nearest to `ms / 10` (halves away from zero), held to
// 0 ... last.
std::size_t frame_at(double ms, std::size_t last) {
    const auto k = orvelle_support::saturate_round<std::int64_t>(ms / frame_ms);
    return std::min(static_cast<std::size_t>(std::max<std::int64_t>(k, 0)), last);
}

enum class Crossing { Rise, Fall };

// Among the frames k of lo ... hi (k >= 1) where the energy crosses the
// threshold (a rise: E[k] > T after E[k - 1] <= T; a fall the reverse), the
// one whose start is nearest to `ms`; the earlier one on a tie.
std::optional<std::size_t> nearest_crossing(std::span<const float> energy, std::size_t lo,
                                            std::size_t hi, float threshold, Crossing kind,
                                            double ms) {
    std::optional<std::size_t> best;
    double best_distance = 0.0;
    for (std::size_t k = std::max<std::size_t>(lo, 1); k <= hi; ++k) {
        const bool above = energy[k] > threshold;
        const bool was_above = energy[k - 1] > threshold;
        if (kind == Crossing::Rise ? (above && !was_above) : (!above && was_above)) {
            const double distance = std::abs(static_cast<double>(k) * frame_ms - ms);
            if (!best || distance < best_distance) {
                best = k;
                best_distance = distance;
            }
        }
    }
    return best;
}

Word refine_word(Word word, std::span<const float> energy, float noise_floor) {
    const std::size_t last = energy.size() - 1;
    const double t0 = word.start_ms;
    const double t1 = word.end_ms;

    const std::size_t a = frame_at(t0 - 220.0, last);
    const std::size_t b = frame_at(t0 + 260.0, last);
    float peak = 0.0f;
    for (std::size_t k = a; k <= b; ++k)
        peak = std::max(peak, energy[k]);
    const float threshold = std::max(3.0f * noise_floor, 0.22f * peak);

    double s = t0;
    if (const auto onset = nearest_crossing(energy, a, b, threshold, Crossing::Rise, t0)) {
        const double before = std::max(static_cast<double>(*onset) * frame_ms - frame_ms, 0.0);
        if (std::abs(before - t0) <= 240.0)
            s = before;
    }

    const std::size_t c = frame_at(t1 - 240.0, last);
    const std::size_t d = frame_at(t1 + 240.0, last);
    double e = std::max(t1, s + 40.0);
    if (const auto offset = nearest_crossing(energy, c, d, threshold, Crossing::Fall, t1)) {
        const double after = static_cast<double>(*offset) * frame_ms + 2.0 * frame_ms;
        if (after > s + 40.0 && std::abs(after - t1) <= 260.0)
            e = after;
    }
    word.start_ms = s;
    word.end_ms = e;
    return word;
}

// [SECTION] chunk

// The marks below are compared byte for byte with the end of a word: a UTF-8
// lead byte always starts a character, so a match is exactly a last
// character equal to the mark, whatever bytes come before it.

// `text` without the run of closing quotes and parentheses at its end.
std::string_view strip_closing(std::string_view text) {
    constexpr std::string_view closing[] = {"\"", "'", ")", "\u2019", "\u201D"};
    for (bool stripped = true; stripped;) {
        stripped = false;
        for (const std::string_view c : closing) {
            if (text.ends_with(c)) {
                text.remove_suffix(c.size());
                stripped = true;
            }
        }
    }
    return text;
}

enum class Mark { None, Full, Pause };

// The punctuation a word ends with: a full stop ends its caption, a pause
// ends it once it holds two words.
Mark end_mark(std::string_view text) {
    text = strip_closing(text);
    for (const std::string_view m : {".", "?", "!"}) {
        if (text.ends_with(m))
            return Mark::Full;
    }
    for (const std::string_view m : {",", ";", ":", "\u2014"}) {
        if (text.ends_with(m))
            return Mark::Pause;
    }
    return Mark::None;
}

constexpr std::size_t max_words = 3;
constexpr std::size_t max_code_points = 24;
constexpr double max_pause_ms = 450.0;
constexpr double linger_ms = 320.0;

}  // namespace

std::vector<Word> refine(std::vector<Word> words, std::span<const float> samples) {
    if (samples.size() < 10 * frame_samples)
        return words;
    const std::size_t frames = samples.size() / frame_samples;
    std::vector<float> energy(frames);
    for (std::size_t k = 0; k < frames; ++k)
        energy[k] = frame_energy(samples.data() + k * frame_samples);

    // The value at index floor(S / 800) of the sorted energies; selecting it
    // gives the value a full sort would put there.
    std::vector<float> sorted = energy;
    const auto fifth = sorted.begin() + static_cast<std::ptrdiff_t>(samples.size() / 800);
    std::nth_element(sorted.begin(), fifth, sorted.end());
    const float noise_floor = std::max(*fifth, 0.00001f);
    sorted = {};

    for (Word& w : words)
        w = refine_word(std::move(w), energy, noise_floor);
    return words;
}

std::vector<Word> clean(std::vector<Word> words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        Word& w = words[i];
        double start = w.start_ms;
        if (i > 0) {
            Word& previous = words[i - 1];
            start = std::max(start, previous.start_ms);
            if (start < previous.end_ms) {
                if (start >= previous.start_ms + 40.0)
                    previous.end_ms = start;
                else
                    start = previous.end_ms;
            }
        }
        w.start_ms = start;
        w.end_ms = std::max(w.end_ms, start + 40.0);
    }
    return words;
}

std::vector<Caption> chunk(std::vector<Word> words) {
    std::vector<Caption> captions;
    Caption group;
    std::size_t group_words = 0;
    std::size_t code_points = 0;
    std::optional<double> previous_end;

    const auto close = [&] {
        if (group_words == 0)
            return;
        captions.push_back(std::move(group));
        group = {};
        group_words = 0;
        code_points = 0;
    };

    for (Word& w : words) {
        const std::size_t n = orvelle_support::utf8::count_scalars(w.text);
        if (group_words > 0 && (group_words >= max_words ||
                                (previous_end && w.start_ms - *previous_end > max_pause_ms) ||
                                code_points + n > max_code_points))
            close();

        code_points += n + 1;
        if (group_words == 0) {
            group.start_ms = w.start_ms;
        } else {
            group.text += ' ';
        }
        group.text += w.text;
        group.word_starts.push_back(w.start_ms);
        group.end_ms = w.end_ms;
        ++group_words;

        const Mark mark = end_mark(w.text);
        if (mark == Mark::Full || (mark == Mark::Pause && group_words >= 2))
            close();
        previous_end = w.end_ms;
    }
    close();

    // Linger: each caption stays up to 320 ms after its last word, and at
    // most until the next one starts (gaps measured from its own end).
    for (std::size_t i = 0; i < captions.size(); ++i) {
        Caption& c = captions[i];
        if (i + 1 < captions.size() && captions[i + 1].start_ms - c.end_ms < linger_ms)
            c.end_ms = captions[i + 1].start_ms;
        else
            c.end_ms += linger_ms;
    }
    return captions;
}

}  // namespace orvelle_captions::speech
