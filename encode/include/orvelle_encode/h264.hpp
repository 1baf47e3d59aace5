#pragma once
// H.264 helpers shared by the encoder and the MP4 reader.

#include <cstdint>
#include <span>

#include "orvelle_encode/types.hpp"

namespace orvelle_encode::h264 {

// The AVC decoder configuration record (the body of an 'avcC' box) for one
// SPS and one PPS, given as raw NAL units without start codes or length
// prefixes: version 1, profile, compatibility and level from SPS bytes 1..3,
// 0xFF (4-byte NAL lengths), 0xE1 (one SPS), the SPS with its 16-bit length,
// one PPS with its 16-bit length. No profile-specific extension follows, also
// for the High profile. The SPS must be at least 4 bytes long.
types::Bytes build_avcc(std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps);

}  // namespace orvelle_encode::h264
