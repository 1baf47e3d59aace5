#pragma once
// Assembling a project's soundtrack for export and playback: the sample
// readers of the microphone lane, the process-wide cache of decoded music and
// microphone files, and the mapping of speech ranges onto the output timeline.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <vector>

#include "orvelle_engine/audio_mix.hpp"

namespace orvelle_engine::export_ {

using audio_mix::PcmSource;
using audio_mix::SharedPcm;

// Decoded file samples read at a time shifted by `offset_ms`, both channels
// carrying the average of left and right; outside the samples is silence.
class PcmFile final : public PcmSource {
  public:
    PcmFile(SharedPcm pcm, double offset_ms) : pcm_(std::move(pcm)), offset_ms_(offset_ms) {}
    std::vector<float> read(double source_ms, std::size_t frames) override;

  private:
    SharedPcm pcm_;
    double offset_ms_;
};

// Another source (the microphone track) with each frame's left and right
// replaced by their average.
class MonoAvg final : public PcmSource {
  public:
    explicit MonoAvg(std::unique_ptr<PcmSource> source) : source_(std::move(source)) {}
    std::vector<float> read(double source_ms, std::size_t frames) override;

  private:
    std::unique_ptr<PcmSource> source_;
};

}  // namespace orvelle_engine::export_
