#pragma once
// The sample reader behind one lane of a soundtrack: 48 kHz interleaved
// stereo f32 from any time of its source.

#include <cstddef>
#include <vector>

namespace orvelle_engine::audio_mix {

class PcmSource {
  public:
    virtual ~PcmSource() = default;
    // Exactly 2 x `frames` values beginning at `source_ms` (the source's own
    // time). Never fails: what cannot be read is silence.
    virtual std::vector<float> read(double source_ms, std::size_t frames) = 0;
};

}  // namespace orvelle_engine::audio_mix
