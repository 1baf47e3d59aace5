#pragma once
// Opus, the program's only compressed audio format: every audio track is
// Opus at 48 kHz, encoded in frames of 960 samples per channel (20 ms). The
// encoder's look-ahead (`pre_skip`) goes into the container's Opus header.
// An encoder or decoder belongs to one thread at a time.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "orvelle_encode/error.hpp"
#include "orvelle_encode/types.hpp"

// The library's state types (declared by <opus/opus.h>).
struct OpusEncoder;
struct OpusDecoder;

namespace orvelle_encode::opus {

class OpusEncoder {
  public:
    // An encoder for 48 kHz mono or stereo at `config.kbps`; every other
    // setting stays at the library's defaults.
    static error::Result<OpusEncoder> new_(const types::AudioConfig& config);

    // Encodes one frame of interleaved samples (the frame size is the sample
    // count divided by the channel count) into one packet of at most 4000
    // bytes.
    error::Result<types::Bytes> encode(std::span<const float> samples);

    // The encoder's look-ahead in samples at 48 kHz.
    std::uint16_t pre_skip() const noexcept { return pre_skip_; }
    std::uint8_t channels() const noexcept { return channels_; }

  private:
    struct Release {
        void operator()(::OpusEncoder* state) const noexcept;
    };
    OpusEncoder(::OpusEncoder* state, std::uint8_t channels, std::uint16_t pre_skip)
        : state_(state), channels_(channels), pre_skip_(pre_skip) {}

    std::unique_ptr<::OpusEncoder, Release> state_;
    std::uint8_t channels_;
    std::uint16_t pre_skip_;
};

class OpusDecoder {
  public:
    // A decoder for 48 kHz with `channels` (1 or 2) output channels.
    static error::Result<OpusDecoder> new_(std::uint8_t channels);

    // Decodes one packet to interleaved samples, without forward error
    // correction.
    error::Result<std::vector<float>> decode(std::span<const std::uint8_t> packet);

    std::uint8_t channels() const noexcept { return channels_; }

  private:
    struct Release {
        void operator()(::OpusDecoder* state) const noexcept;
    };
    OpusDecoder(::OpusDecoder* state, std::uint8_t channels) : state_(state), channels_(channels) {}

    std::unique_ptr<::OpusDecoder, Release> state_;
    std::uint8_t channels_;
};

}  // namespace orvelle_encode::opus
