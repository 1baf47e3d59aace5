#pragma once
// The soundtrack mixer: a project's output audio as 48 kHz interleaved stereo
// f32 on the output timeline (after cuts, speed changes and freeze frames).
// Lanes of recorded audio are read through the timeline's clips; music plays
// are placed on the output timeline and ducked under speech; built-in sound
// hits are added; a soft limiter ends every block.
//
// A soundtrack is built once, then rendered block by block by one thread at
// a time (rendering advances the lanes' readers). Music and hit samples are
// shared read-only with the process-wide caches.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "orvelle_core/project/project.hpp"
#include "orvelle_core/project/slice.hpp"
#include "orvelle_engine/pcm_source.hpp"
#include "orvelle_engine/sfx.hpp"

namespace orvelle_engine::audio_mix {

using sfx::SharedPcm;

struct Lane {
    std::unique_ptr<PcmSource> source;
    float gain = 1.0f;  // linear; a lane at 0 is never read
};

// One placed music clip.
struct MusicPlay {
    SharedPcm pcm;            // decoded music, 48 kHz interleaved stereo
    double at_ms = 0.0;       // output time where the play begins
    double in_ms = 0.0;       // position in the music where it begins
    double dur_ms = 0.0;      // length
    double fade_in_ms = 0.0;  // 0 or less: no fade
    double fade_out_ms = 0.0;
};

// Output ranges (start ms, end ms), sorted by start, not overlapping.
using Ranges = std::vector<std::pair<double, double>>;

struct Extras {
    std::vector<MusicPlay> music{};
    Ranges speech{};  // only ducks the music
    std::vector<sfx::Hit> hits{};
    float music_gain = 0.0f;
    float duck_level = 0.0f;  // music level under speech, used within [0.02, 1]
};

class Soundtrack {
  public:
    // The project's clips (pass the exported form, without disabled clips)
    // with the given lanes; no music, speech or hits.
    static Soundtrack new_(const orvelle_core::project::Project& project, std::vector<Lane> lanes);

    // Replaces music, speech, hits, music gain and duck level; keeps the clips
    // and lanes.
    Soundtrack with_extras(Extras extras) &&;

    // Exactly 2 x frames values for output frames start .. start + frames.
    // Depends only on the arguments: blocks continue one another and any
    // block can be rendered again.
    std::vector<float> render(std::uint64_t start, std::size_t frames);

    const std::vector<orvelle_core::project::Slice>& slices() const noexcept { return slices_; }
    const std::vector<double>& slice_starts() const noexcept { return slice_starts_; }
    const std::vector<Lane>& lanes() const noexcept { return lanes_; }
    const Extras& extras() const noexcept { return extras_; }

  private:
    void mix_lanes(std::uint64_t start, std::size_t frames, std::vector<float>& out);
    void mix_music(std::uint64_t start, std::size_t frames, std::vector<float>& out) const;
    void mix_hits(std::uint64_t start, std::size_t frames, std::vector<float>& out) const;

    std::vector<orvelle_core::project::Slice> slices_;
    std::vector<double> slice_starts_;  // output ms where each clip starts
    std::vector<Lane> lanes_;
    Extras extras_;
};

// The soft limiter applied to every output sample: unchanged up to 0.9 in
// magnitude, then bent so that nothing reaches 1 (1.0 becomes about 0.9762).
float soft_limit(float x) noexcept;

// The ducking gain at tm for speech ranges sorted by start, with the duck
// level already clamped: 150 ms fall before a range, d within it, 450 ms rise
// after it; at most the 8 most recent ranges count.
double duck_gain(const Ranges& speech, double tm, double d) noexcept;

// Chunk reads longer than this (60 s of source at 48 kHz) are silent: a
// hand-edited speed would otherwise ask for a huge read per block.
inline constexpr std::uint64_t kMaxLaneReadFrames = 60 * 48000;

}  // namespace orvelle_engine::audio_mix
