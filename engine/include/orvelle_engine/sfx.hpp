#pragma once
// The built-in click and key sounds: decoding WAVE bytes into the
// soundtrack's sample form, a process-wide cache of the decoded sounds,
// sound sets by style, and the placing of timed click and key events as hits
// for the mixer. The same event always gets the same variant, pitch and level,
// so export, playback and the sound preview sound alike.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace orvelle_engine::sfx {

// Decoded audio shared read-only by reference count: 48 kHz interleaved
// stereo f32 (left, right, left, ...).
using SharedPcm = std::shared_ptr<const std::vector<float>>;

// One placed sound effect, read by the mixer.
struct Hit {
    SharedPcm sound;
    std::int64_t start = 0;  // output frame (48 kHz) where the sound begins
    double rate = 1.0;       // playback rate; above 1 plays faster and shorter
    float gain = 1.0f;       // linear
};

// One loaded style. `space` and `enter` fall back to the first variant in a
// key set without sounds of their own; a click set has neither.
struct SoundSet {
    std::vector<SharedPcm> variants;  // in variant order, only those found
    SharedPcm space;                  // null when absent
    SharedPcm enter;                  // null when absent
};

// A timed event: output ms and key kind (0 plain, 1 space bar, 2 return;
// clicks use 0; other kinds play a plain variant).
using Event = std::pair<double, std::uint8_t>;

// The bytes of a WAVE file (16-bit PCM, any channel count and rate) as 48 kHz
// interleaved stereo, resampled linearly when the rate differs. Nothing for
// bytes that do not start with "RIFF", for other sample sizes, for no
// channels or a sample rate below 8000 Hz. Chunks other than "fmt " and "data" are
// skipped; a later "data" chunk replaces an earlier one.
std::optional<std::vector<float>> decode_wav(std::span<const std::uint8_t> bytes);

// The built-in sound of that name, decoded once per process (a process-wide
// cache that also remembers names that are unknown or fail to decode). Null
// when there is no such sound. Safe from any thread.
SharedPcm load(std::string_view name);

// The sounds of one style: for kind "click" the three "click-{style}-N"
// variants; for any other kind the five "key-{style}-N" variants with the
// style's space and return sounds. A style without sounds gives an empty set.
SoundSet load_set(std::string_view kind, std::string_view style);

// One hit per event, in event order (none when the set is empty): the variant
// chosen by a hash of the event time to 0.1 ms, started at its 48 kHz frame,
// at a rate of 0.96 to 1.04 and a gain of 0.82 to 1.0 from the same hash.
// An event time that is not finite gives a hit without a sound, which plays
// nothing.
std::vector<Hit> place(const SoundSet& set, std::span<const Event> events);

}  // namespace orvelle_engine::sfx
