#pragma once
// The AV1 encoder, on SVT-AV1 in its low-delay mode: every picture sent in
// comes out as one packet, in the same order. Packets lose their temporal
// delimiters before they reach a container; the configuration record (av1C)
// is built from the library's sequence header when the encoder is made.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "orvelle_encode/codec.hpp"
#include "orvelle_encode/error.hpp"
#include "orvelle_encode/types.hpp"

namespace orvelle_encode::av1 {

inline constexpr std::string_view name = "svt-av1";

// The library takes no picture narrower or lower than this.
inline constexpr std::uint32_t min_side = 64;

// Builds the encoder for a configuration the factory has checked. Pictures
// under 64 x 64 fail with a Codec error.
error::Result<std::unique_ptr<codec::VideoEncoder>> create(const types::VideoConfig& config);

// The library's speed preset for an encoding effort: 10 - 2 x effort.
int speed_preset(std::uint8_t effort) noexcept;

// The target rate in bits per second: kbps x 1000, at most 2^31 - 1.
std::uint32_t target_bits_per_second(std::uint32_t kbps) noexcept;

// The same OBUs without temporal delimiters. An OBU that claims more bytes
// than remain ends the copy there; an OBU without a size field runs to the
// end of the packet.
types::Bytes strip_temporal_delimiters(std::span<const std::uint8_t> packet);

// The AV1 codec configuration record (the body of an 'av1C' box): 4 bytes
// describing the stream, then the sequence header OBU, taken from OBUs that
// hold one. Nothing when there is no readable sequence header.
std::optional<types::Bytes> build_av1c(std::span<const std::uint8_t> obus);

}  // namespace orvelle_encode::av1
