// Opening the microphone and system-sound streams on a device layer, and the
// data and error callbacks that turn buffers into stamped blocks.

#include "orvelle_audio/capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "block_clock.hpp"
#include "orvelle_audio/device_layer.hpp"
#include "orvelle_audio/devices.hpp"
#include "orvelle_support/log.hpp"

namespace orvelle_audio::capture {

namespace dl = device_layer;

// Any value other than `Source::Microphone` is named "System".
std::string_view to_string(Source source) noexcept {
    return source == Source::Microphone ? "Microphone" : "System";
}

namespace {

using Kind = dl::DeviceError::Kind;

// The description of a failed default-configuration read.
std::string config_error_text(const dl::DeviceError& e) {
    // All four kinds that mean the device cannot give a usable configuration share one text;
    // `Backend` leaves the switch and gets the layer's own words, as does any value outside the
    // enumeration.
    switch (e.kind) {
        case Kind::DeviceNotAvailable:
            return "The requested device is no longer available. For example, it has been "
                   "unplugged.";
        case Kind::StreamTypeNotSupported:
        case Kind::ConfigNotSupported:
        case Kind::InvalidArgument:
        case Kind::IdOverflow:
            return "The requested stream type is not supported by the device.";
        case Kind::Backend:
            break;
    }
    return fmt::format("A backend-specific error has occurred: {}", e.text);
}

// The description of a failed stream build.
std::string build_error_text(const dl::DeviceError& e) {
    // Unlike the configuration text, an invalid argument and an id overflow each get their own
    // text here, while the two unsupported kinds still share one.
    switch (e.kind) {
        case Kind::DeviceNotAvailable:
            return "The requested device is no longer available. For example, it has been "
                   "unplugged.";
        case Kind::StreamTypeNotSupported:
        case Kind::ConfigNotSupported:
            return "The requested stream configuration is not supported by the device.";
        case Kind::InvalidArgument:
            return "The requested device does not support this capability (invalid argument)";
        case Kind::IdOverflow:
            return "Adding a new stream ID would cause an overflow";
        case Kind::Backend:
            break;
    }
    return fmt::format("A backend-specific error has occurred: {}", e.text);
}

// The description of a failed stream start.
std::string play_error_text(const dl::DeviceError& e) {
    // Only a vanished device has its own text; every other kind, even a configuration kind, is
    // reported as a backend error with the layer's text.
    if (e.kind == Kind::DeviceNotAvailable)
        return "the device associated with the stream is no longer available";
    return fmt::format("A backend-specific error has occurred: {}", e.text);
}

// These are the four formats `to_f32` converts; any other would give an empty sample vector, so
// `open_stream` refuses it before a stream is built.
bool accepted(dl::SampleFormat f) {
    return f == dl::SampleFormat::F32 || f == dl::SampleFormat::I32 || f == dl::SampleFormat::I16 ||
           f == dl::SampleFormat::U16;
}

// True when `id` names one of `devices`.
bool present(const std::vector<devices::DeviceInfo>& list, const std::string& id) {
    // An exact id match: a configured device missing from the listing is passed over, and the
    // caller falls back to its own default choice.
    return std::ranges::any_of(list, [&](const devices::DeviceInfo& d) { return d.id == id; });
}

// Stream errors of one capture are written under one lock; an error that
// finds the lock busy is dropped rather than waited for. Each stream reports
// its first error only: a dead server fails both the stream and its
// connection.
struct ErrorReporter {
    // One reporter is shared by the streams of a capture through a `shared_ptr` held in each error
    // callback, so it outlives the capture for as long as a stream can still call back.
    std::mutex mutex;
};

// The built stream together with the rate and channel count that capture reports for its source.
struct Opened {
    std::unique_ptr<dl::InputStream> stream;
    AudioCapture::Format format;
};

// The data callback captures copies of the clock, sender and format, plus its own `BlockClock`, so
// timing state is never shared between the two streams; it is held by `shared_ptr` because the
// callback is stored in a copyable `std::function`.
std::expected<Opened, std::string> open_stream(dl::DeviceLayer& layer, const std::string& id,
                                               const dl::StreamConfig& config, Source source,
                                               const orvelle_support::SharedStartClock& clock,
                                               const BlockSender& sender,
                                               const std::shared_ptr<ErrorReporter>& reporter) {
    if (!accepted(config.format))
        return std::unexpected(
            fmt::format("unsupported sample format {}", dl::to_string(config.format)));
    const std::uint32_t rate = config.sample_rate;
    const std::uint16_t channels = config.channels;
    const dl::SampleFormat format = config.format;
    auto on_data = [clock, sender, rate, channels, format, source,
                    timing = std::make_shared<detail::BlockClock>()](
                       std::span<const std::byte> bytes, bool discontinuity) {
        AudioBlock block;
        block.samples = dl::to_f32(bytes, format);
        // Integer division drops a trailing partial frame, and a channel count of zero counts as
        // one: 960 stereo samples give 480 frames.
        const std::uint64_t frames = block.samples.size() / std::max<std::uint16_t>(channels, 1);
        // The arrival time is read when the callback runs; the block clock turns it into the time
        // of the block's first sample from the run's sample count.
        block.time_ns = timing->stamp(clock->elapsed_ns(), frames, rate, discontinuity);
        block.sample_rate = rate;
        block.channels = channels;
        block.source = source;
        (void)sender.send(std::move(block));  // a gone receiver drops the block
    };
    // One flag per stream, so each stream logs at most its first error.
    auto reported = std::make_shared<std::atomic<bool>>(false);
    auto on_error = [reporter, reported, source](std::string_view text) {
        std::unique_lock lock(reporter->mutex, std::try_to_lock);
        // The lock is tried before the flag is set, so an error dropped because the lock was busy
        // leaves the flag clear, and a later error from the same stream can still be logged.
        if (!lock.owns_lock() || reported->exchange(true))
            return;
        orvelle_support::log("audio stream error ({}): {}", to_string(source), text);
    };
    auto stream = layer.build_stream(id, config, std::move(on_data), std::move(on_error));
    if (!stream)
        return std::unexpected(build_error_text(stream.error()));
    // The format comes from the configuration that was asked for, not from anything the layer
    // reports back.
    return Opened{std::move(*stream), {rate, channels}};
}

}  // namespace

std::expected<AudioCapture, std::string> AudioCapture::start(
    const CaptureConfig& config, orvelle_support::SharedStartClock clock, BlockSender sender) {
    // When nothing is requested this returns before `pulse_layer` is called, so no sound-server
    // connection is made.
    if (!config.microphone && !config.system_audio)
        return AudioCapture{};
    return start(config, std::move(clock), std::move(sender), dl::pulse_layer());
}

std::expected<AudioCapture, std::string> AudioCapture::start(
    const CaptureConfig& config, orvelle_support::SharedStartClock clock, BlockSender sender,
    std::shared_ptr<dl::DeviceLayer> layer) {
    AudioCapture capture;
    if (!config.microphone && !config.system_audio)
        return capture;
    // The layer is kept alongside the streams it built.
    capture.layer_ = layer;
    auto reporter = std::make_shared<ErrorReporter>();
    // The listing's order: the default output's monitor is the first monitor.
    const std::vector<devices::DeviceInfo> list = devices::list_devices(*layer);
    // An empty listing may mean no server at all: then that is what is missing.
    const bool no_server = list.empty() && !layer->reachable();

    const auto open_microphone = [&]() -> std::expected<Opened, std::string> {
        std::optional<std::string> id;
        // A configured microphone is used only when it is listed; otherwise the default input, and
        // failing that the first listed device whose default configuration can be read.
        if (config.mic_device && present(list, *config.mic_device))
            id = config.mic_device;
        if (!id)
            id = layer->default_input();
        std::optional<dl::StreamConfig> stream_config;
        if (!id) {
            // No default input: the first device that offers a configuration.
            for (const devices::DeviceInfo& d : list) {
                if (auto c = layer->default_config(d.id)) {
                    id = d.id;
                    // The configuration found while searching is kept, so that device is not asked
                    // twice.
                    stream_config = *c;
                    break;
                }
            }
            if (!id)
                return std::unexpected(no_server ? "no sound server found" : "no microphone found");
        } else {
            // A chosen id whose configuration cannot be read is an error here; no other device is
            // tried.
            auto c = layer->default_config(*id);
            if (!c)
                return std::unexpected(fmt::format("microphone: {}", config_error_text(c.error())));
            stream_config = *c;
        }
        // Both sources take the block length from the capture configuration, whatever the device's
        // default.
        stream_config->block_us = config.block_us;
        return open_stream(*layer, *id, *stream_config, Source::Microphone, clock, sender,
                           reporter);
    };
    const auto open_system = [&]() -> std::expected<Opened, std::string> {
        std::optional<std::string> id;
        if (config.system_device && present(list, *config.system_device))
            id = config.system_device;
        // Without a usable configured device, the first monitor in the listing is taken, which the
        // listing orders so that it is the default output's monitor.
        if (!id) {
            auto monitor =
                std::ranges::find_if(list, [](const devices::DeviceInfo& d) { return d.monitor; });
            if (monitor == list.end())
                return std::unexpected(no_server
                                           ? "no sound server found"
                                           : "no system-audio loopback device on this platform");
            id = monitor->id;
        }
        auto c = layer->default_config(*id);
        if (!c)
            return std::unexpected(fmt::format("system audio: {}", config_error_text(c.error())));
        c->block_us = config.block_us;
        return open_stream(*layer, *id, *c, Source::System, clock, sender, reporter);
    };

    // Which source each of `streams_` belongs to, in the same order.
    std::vector<Source> sources;
    // With `go_without`, a failing source is recorded as left out and the other still opens;
    // without it, the error returns and the streams opened so far close along with `capture`.
    const auto open = [&](Source source, const auto& opener) -> std::optional<std::string> {
        auto opened = opener();
        if (!opened) {
            if (!config.go_without)
                return opened.error();
            (source == Source::Microphone ? capture.mic_left_out_ : capture.system_left_out_) =
                opened.error();
            return std::nullopt;
        }
        // `streams_` and `sources` are pushed together so index `i` names the same source in both.
        capture.streams_.push_back(std::move(opened->stream));
        (source == Source::Microphone ? capture.mic_format_ : capture.system_format_) =
            opened->format;
        sources.push_back(source);
        return std::nullopt;
    };
    if (config.microphone)
        if (auto failed = open(Source::Microphone, open_microphone))
            return std::unexpected(std::move(*failed));
    if (config.system_audio)
        if (auto failed = open(Source::System, open_system))
            return std::unexpected(std::move(*failed));

    // `i` advances only after a stream plays; after an erase, the next stream has moved down to
    // `i`.
    for (std::size_t i = 0; i < capture.streams_.size();) {
        auto played = capture.streams_[i]->play();
        if (played) {
            ++i;
            continue;
        }
        if (!config.go_without)
            return std::unexpected(play_error_text(played.error()));  // closes every stream
        // This source is left out; the others play on.
        const bool mic = sources[i] == Source::Microphone;
        (mic ? capture.mic_left_out_ : capture.system_left_out_) = play_error_text(played.error());
        (mic ? capture.mic_format_ : capture.system_format_).reset();
        capture.streams_.erase(capture.streams_.begin() + static_cast<std::ptrdiff_t>(i));
        sources.erase(sources.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return capture;
}

AudioCapture::AudioCapture(AudioCapture&&) noexcept = default;
// The formats are copied, while the other members are moved.
AudioCapture& AudioCapture::operator=(AudioCapture&& other) noexcept {
    if (this != &other) {
        streams_.clear();  // streams close before their layer
        layer_ = std::move(other.layer_);
        streams_ = std::move(other.streams_);
        mic_format_ = other.mic_format_;
        system_format_ = other.system_format_;
        mic_left_out_ = std::move(other.mic_left_out_);
        system_left_out_ = std::move(other.system_left_out_);
    }
    return *this;
}
AudioCapture::~AudioCapture() {
    // The streams are cleared explicitly first, so they stop and their callbacks end while
    // `layer_` is still held, whatever order the members are declared in.
    streams_.clear();
}

}  // namespace orvelle_audio::capture
