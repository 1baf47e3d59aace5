#pragma once
// Audio input streams: a microphone and/or the system's sound (the monitor
// source of the default output), each buffer turned into an `AudioBlock` of
// interleaved 32-bit float samples stamped with the time of its first sample
// on the recording's start clock.
//
// How a block's time is formed: from the stream's own timing, not from when
// the block happened to arrive. The first block of a stream, and the first
// after a discontinuity the device layer reports (an overrun, a hole, a
// restart), is stamped with its arrival minus its length; every later block
// continues the one before it exactly, by the stream's sample count. Over
// windows of a few seconds the continued times are checked against the
// arrivals (the promptest block of a window shows how far ahead of or behind
// the clock the stream delivers; the first half second sets that as the
// stream's own, after moving a run that began with a late block to where it
// belongs): when that moves by more than a few milliseconds the run is
// moved by as much, and the aligner turns the move into a drift correction,
// or into silence or a skip when it is beyond its tolerance. So blocks
// handed over in bursts, or late on a loaded machine, keep their places.
//
//   auto [tx, rx] = orvelle_support::channel::unbounded<AudioBlock>();
//   auto capture = AudioCapture::start({.microphone = true}, clock, tx);
//   // blocks arrive on rx until `capture` is destroyed
//
// Streams run on the audio layer's own thread; their callbacks share nothing
// but the channel and the read-only clock. Failures after start are reported
// as one "[orvelle] audio stream error (...)" line.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvelle_support/channel.hpp"
#include "orvelle_support/start_clock.hpp"

namespace orvelle_audio::device_layer {
class DeviceLayer;
class InputStream;
}  // namespace orvelle_audio::device_layer

namespace orvelle_audio::capture {

// Where a block comes from.
enum class Source : std::uint8_t { Microphone = 0, System = 1 };

// "Microphone" or "System".
std::string_view to_string(Source source) noexcept;

// One buffer of one stream, in the device's own rate and channel count.
struct AudioBlock {
    std::vector<float> samples;     // interleaved, nominally -1..1, `channels` per frame
    std::uint64_t time_ns = 0;      // first sample, ns since the start clock
    std::uint32_t sample_rate = 0;  // Hz, the device's own rate
    std::uint16_t channels = 0;     // per frame, the device's own count
    Source source = Source::Microphone;
};

using BlockSender = orvelle_support::channel::Sender<AudioBlock>;

// What to open.
struct CaptureConfig {
    std::optional<std::string> mic_device;     // a `DeviceInfo::id`; absent = default input
    std::optional<std::string> system_device;  // a `DeviceInfo::id`; absent = first monitor
    bool microphone = false;                   // open a microphone stream
    bool system_audio = false;                 // open a system-sound stream
    // How much sound each block holds, about: a recording's 10 ms, as an
    // audio device delivers them; a level meter needs no more than one block
    // per drawn frame, and each block wakes the sound server and two threads.
    std::uint32_t block_us = 10'000;
    // A source that cannot be opened or started is left out (`left_out` says
    // why) instead of failing the whole start: a recording goes on without it.
    bool go_without = false;
};

// The running capture. Destroying it stops and closes the streams; there is
// no other stop.
class AudioCapture {
  public:
    // Opens and starts the streams the config asks for on the PulseAudio
    // server of the environment. Errors are plain sentences; with no server
    // to reach, "no sound server found".
    static std::expected<AudioCapture, std::string> start(const CaptureConfig& config,
                                                          orvelle_support::SharedStartClock clock,
                                                          BlockSender sender);
    // The same on a given device layer (tests pass a fake or another server).
    static std::expected<AudioCapture, std::string> start(
        const CaptureConfig& config, orvelle_support::SharedStartClock clock, BlockSender sender,
        std::shared_ptr<device_layer::DeviceLayer> layer);

    AudioCapture(AudioCapture&&) noexcept;
    AudioCapture& operator=(AudioCapture&&) noexcept;
    AudioCapture(const AudioCapture&) = delete;
    AudioCapture& operator=(const AudioCapture&) = delete;
    ~AudioCapture();

    struct Format {
        std::uint32_t sample_rate = 0;
        std::uint16_t channels = 0;
    };
    // Rate and channel count of each opened stream (absent when not opened).
    std::optional<Format> microphone_format() const noexcept { return mic_format_; }
    std::optional<Format> system_format() const noexcept { return system_format_; }
    // Number of open streams (0 with both switches off).
    std::size_t stream_count() const noexcept { return streams_.size(); }
    // Why a source the config asked for was left out (`go_without`); absent
    // when it runs or was not asked for.
    const std::optional<std::string>& left_out(Source source) const noexcept {
        return source == Source::Microphone ? mic_left_out_ : system_left_out_;
    }

  private:
    AudioCapture() = default;

    // Streams close before the layer that made them.
    std::shared_ptr<device_layer::DeviceLayer> layer_;
    std::vector<std::unique_ptr<device_layer::InputStream>> streams_;  // microphone first
    std::optional<Format> mic_format_;
    std::optional<Format> system_format_;
    std::optional<std::string> mic_left_out_;
    std::optional<std::string> system_left_out_;
};

}  // namespace orvelle_audio::capture
