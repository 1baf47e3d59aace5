#pragma once
// The VP9 encoder, on libvpx, tuned for screen content: one pass, no
// look-ahead, so each picture comes out as one packet in input order. Its
// configuration record is the 12-byte VP codec configuration record.

#include <cstdint>
#include <memory>
#include <string_view>

#include "orvelle_encode/codec.hpp"
#include "orvelle_encode/error.hpp"
#include "orvelle_encode/types.hpp"

namespace orvelle_encode::vp9 {

inline constexpr std::string_view name = "libvpx";

// Builds the encoder for a configuration the factory has checked.
error::Result<std::unique_ptr<codec::VideoEncoder>> create(const types::VideoConfig& config);

// The level the record states for a picture size: 41 up to 1920 x 1088
// pixels, 51 up to 4096 x 2176, 62 above.
std::uint8_t level_for(std::uint32_t width, std::uint32_t height) noexcept;

// The body of a 'vpcC' box (version 1): profile 0, the level, 8 bits, 4:2:0
// co-located, limited range, BT.709 primaries, transfer and matrix, no
// initialisation data.
types::Bytes vpcc_record(std::uint32_t width, std::uint32_t height);

// The speed setting for an encoding effort: 8, 5, 2 for efforts 0, 1, 2.
int cpu_used(std::uint8_t effort) noexcept;

// The duration of one frame in microseconds, at least 1.
std::uint64_t frame_duration_us(std::uint32_t fps_num, std::uint32_t fps_den) noexcept;

}  // namespace orvelle_encode::vp9
