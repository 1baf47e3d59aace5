#pragma once
// The H.264 encoder, on libx264: High profile, no frame reordering, average
// bit rate, 4-byte NAL length prefixes, BT.709 limited range signalled. Its
// configuration record is built from the parameter sets of the first key
// frame, so `extradata` is empty until that frame has been returned.

#include <memory>
#include <string_view>

#include "orvelle_encode/codec.hpp"
#include "orvelle_encode/error.hpp"
#include "orvelle_encode/types.hpp"

namespace orvelle_encode::x264 {

inline constexpr std::string_view name = "x264";

// The speed preset and tuning: a 2560 x 1440 recording at 30 fps encodes in
// real time on two cores with these. "zerolatency" also drops the look-ahead
// and uses slice threads, so each picture comes back as a packet at once.
inline constexpr const char* preset = "veryfast";
inline constexpr const char* tune = "zerolatency";

// Builds the encoder for a configuration the factory has checked. A demand
// for a hardware encoder (`hardware` 2) is refused: there is none here.
error::Result<std::unique_ptr<codec::VideoEncoder>> create(const types::VideoConfig& config);

}  // namespace orvelle_encode::x264
