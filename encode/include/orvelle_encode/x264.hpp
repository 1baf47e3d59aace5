#pragma once
// The H.264 encoder, on libx264: High profile, no frame reordering, an
// average bit rate or a capped rate factor, 4-byte NAL length prefixes,
// BT.709 limited range signalled. Its
// configuration record is built from the parameter sets of the first key
// frame, so `extradata` is empty until that frame has been returned.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "orvelle_encode/codec.hpp"
#include "orvelle_encode/error.hpp"
#include "orvelle_encode/types.hpp"

namespace orvelle_encode::x264 {

inline constexpr std::string_view name = "x264";

// How libx264 is set up: a speed preset and tuning (none when null), and
// either an average bit rate (the configuration's `kbps`) or a constant rate
// factor held under that bit rate (a rate cap over one second).
struct Settings {
    const char* preset = "veryfast";
    const char* tune = "zerolatency";
    std::optional<float> crf;  // none: average bit rate
    // Further libx264 options over the preset ("cabac=1:deblock=1"), or none.
    const char* options = nullptr;
};

// Exports and compression: "veryfast" with "zerolatency" at the average bit
// rate asked for (a 2560 x 1440 picture at 30 fps encodes in real time on two
// cores). "zerolatency" also drops the look-ahead and uses slice threads,
// so each picture comes back as a packet at once.
inline constexpr Settings file_settings{"veryfast", "zerolatency", std::nullopt, nullptr};

// Recordings (`VideoConfig::live`): the most picture per processor time on
// screen content at no more than today's file size, chosen with
// bench/recording_settings_bench against the lightest recorder's settings:
// "ultrafast" with CABAC back on (a sixth fewer bytes for a few per cent of
// processor time) at rate factor 18 held under the recording's bit rate, on
// frame threads (no tuning: pictures come out a few frames late, and far
// less processor time goes to waking slice threads for each picture), as
// few as keep up (`live_threads`), since each holds pictures of its own.
inline constexpr Settings live_settings{"ultrafast", nullptr, 18.0f, "cabac=1:sync-lookahead=0"};

// The frame threads of a live configuration: two keep up with 2560 x 1440
// at 30 fps with room (bench/recording_bench), and more pixels a second get
// as many more, within the configuration's own thread count.
std::size_t live_threads(const types::VideoConfig& config);

// Builds the encoder for a configuration the factory has checked, with
// `live_settings` for a live configuration and `file_settings` otherwise. A
// demand for a hardware encoder (`hardware` 2) is refused: there is none here.
error::Result<std::unique_ptr<codec::VideoEncoder>> create(const types::VideoConfig& config);

// The same with other settings.
error::Result<std::unique_ptr<codec::VideoEncoder>> create(const types::VideoConfig& config,
                                                           const Settings& settings);

}  // namespace orvelle_encode::x264
