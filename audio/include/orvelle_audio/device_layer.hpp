#pragma once
// The layer under audio capture: lists input devices, reads a device's
// default input configuration and opens input streams that call back with
// raw sample buffers. `pulse_layer` is the real one; tests use a fake.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvelle_audio::device_layer {

// Sample formats a device may offer. Capture accepts F32, I32, I16 and U16.
enum class SampleFormat : std::uint8_t { F32, I32, I16, U16, I8, U8, I24, F64, Alaw, Ulaw };

// The short name: "F32", "I32", "I16", "U16", "I8", "U8", "I24", "F64", "ALAW", "ULAW".
std::string_view to_string(SampleFormat format) noexcept;

struct StreamConfig {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    SampleFormat format = SampleFormat::F32;
    // How much sound each delivered buffer holds, about.
    std::uint32_t block_us = 10'000;
};

// A failure reported by the layer; capture turns it into its texts.
struct DeviceError {
    enum class Kind : std::uint8_t {
        DeviceNotAvailable,      // the device went away
        StreamTypeNotSupported,  // no usable default configuration
        ConfigNotSupported,      // the stream configuration is refused
        InvalidArgument,         // the device lacks a capability
        IdOverflow,              // no stream id left
        Backend,                 // anything else; `text` holds the server's words
    };
    Kind kind = Kind::Backend;
    std::string text;
};

struct Device {
    std::string id;    // "pulse:" + source name
    std::string name;  // description
};

// Called on the layer's thread with one buffer in the stream's format.
// `discontinuity` is set when samples were lost or the stream restarted
// before this buffer (an overrun, a hole, a move to another device, a
// suspension): it does not continue the previous buffer.
using DataCallback = std::function<void(std::span<const std::byte> bytes, bool discontinuity)>;
// Called on the layer's thread when the stream fails after it was built.
using ErrorCallback = std::function<void(std::string_view text)>;

class InputStream {
  public:
    virtual ~InputStream() = default;  // stops the stream; no callback runs afterwards
    virtual std::expected<void, DeviceError> play() = 0;
};

class DeviceLayer {
  public:
    virtual ~DeviceLayer() = default;
    // Input devices in the system's order. Empty when the system is unreachable.
    virtual std::vector<Device> input_devices() = 0;
    // The default input's id, absent when none or unreadable.
    virtual std::optional<std::string> default_input() = 0;
    // The monitor of the default output, absent when none or unreadable.
    virtual std::optional<std::string> default_output_monitor() = 0;
    // False when there is no sound system to ask (no server answers).
    virtual bool reachable() { return true; }
    virtual std::expected<StreamConfig, DeviceError> default_config(const std::string& id) = 0;
    virtual std::expected<std::unique_ptr<InputStream>, DeviceError> build_stream(
        const std::string& id, const StreamConfig& config, DataCallback on_data,
        ErrorCallback on_error) = 0;
};

// The PulseAudio layer on `server` (empty: the environment's server, as
// PULSE_SERVER or the default). One connection on a threaded main loop,
// thread "orvelle-pulse", made on first use.
std::shared_ptr<DeviceLayer> pulse_layer(std::string server = {});

// Converts raw samples of an accepted format to f32 (F32 unchanged, I32 / 2^31,
// I16 / 32768, U16 (s - 32768) / 32768), native byte order. Trailing bytes of
// an incomplete sample are ignored; other formats give an empty result.
std::vector<float> to_f32(std::span<const std::byte> bytes, SampleFormat format);

}  // namespace orvelle_audio::device_layer
