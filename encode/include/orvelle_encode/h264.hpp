#pragma once
// The AVC decoder configuration record (the body of an 'avcC' box), built and
// parsed in this one place: the H.264 encoder builds it from its first key
// frame's parameter sets, the MP4 reader splits a file's record into its
// parameter sets, and the H.264 decoder builds one for libavcodec from them.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "orvelle_encode/error.hpp"
#include "orvelle_encode/types.hpp"

namespace orvelle_encode::h264 {

// The record for one SPS and one PPS, given as raw NAL units without start
// codes or length prefixes: version 1, profile, compatibility and level from
// SPS bytes 1..3, 0xFF (4-byte NAL lengths), 0xE1 (one SPS), the SPS with its
// 16-bit length, one PPS with its 16-bit length. No profile-specific
// extension follows, also for the High profile. The SPS must be at least 4
// bytes long.
types::Bytes build_avcc(std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps);

// The record for any number of parameter sets (each a raw NAL unit: its
// type, 7 or 8, sorts it) and NAL length prefixes of `nal_length_size`
// bytes, or why it cannot be made: a set that is neither kind or longer than
// 65,535 bytes, no set of one kind, more than 31 sequence or 255 picture
// parameter sets, a first SPS under 4 bytes, a length size outside 1 to 4.
std::expected<types::Bytes, std::string> build_avcc(std::span<const types::Bytes> parameter_sets,
                                                    std::uint8_t nal_length_size);

// A record split into its parts.
struct AvcConfig {
    std::uint8_t nal_length_size = 4;          // bytes of each NAL unit's length prefix, 1 to 4
    std::vector<types::Bytes> parameter_sets;  // the sequence parameter sets, then the picture ones
};

// Splits a record; one that ends early is a Container error ("truncated MP4
// box"), as the record comes from a file.
error::Result<AvcConfig> parse_avcc(std::span<const std::uint8_t> record);

}  // namespace orvelle_encode::h264
