// Audio capture on a fake device layer: sample conversion, device choice,
// the error texts, block time stamps.

#include "orvelle_audio/capture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>

#include "block_clock.hpp"
#include "orvelle_audio/device_layer.hpp"
#include "orvelle_audio/devices.hpp"

namespace {

using namespace orvelle_audio;
using capture::AudioBlock;
using capture::AudioCapture;
using capture::CaptureConfig;
using device_layer::DeviceError;
using device_layer::SampleFormat;
using device_layer::StreamConfig;
using Kind = DeviceError::Kind;

// Copies the samples' bytes into a byte vector in host byte order, so to_f32 gets exactly what a
// device delivering that sample type would hand over; for example, raw<std::int16_t>({16384})
// gives two bytes.
template <typename T>
std::vector<std::byte> raw(std::initializer_list<T> samples) {
    std::vector<std::byte> out(samples.size() * sizeof(T));
    // std::data on an initializer_list points at its contiguous elements, and out.size() is
    // already the byte count, so every sample is copied whole.
    std::memcpy(out.data(), std::data(samples), out.size());
    return out;
}

// The expected values show the scaling each format gets. U16 is offset by 32768 and divided by
// 32768, so 32768 gives 0 and 0 gives -1. I16 and I32 divide by 32768 and 2^31, so 16384 and 1 <<
// 30 both give 0.5. F32 passes through unclamped, so -2.0 stays -2.0. The U8 case expects an empty
// vector.
TEST(SampleConversion, FourFormats) {
    const struct {
        SampleFormat format;
        std::vector<std::byte> bytes;
        std::vector<float> expected;
    } cases[] = {
        {SampleFormat::U16, raw<std::uint16_t>({32768, 0, 65535}), {0.0f, -1.0f, 32767.0f / 32768}},
        {SampleFormat::I16,
         raw<std::int16_t>({0, -32768, 32767, 16384}),
         {0.0f, -1.0f, 32767.0f / 32768, 0.5f}},
        {SampleFormat::I32, raw<std::int32_t>({0, INT32_MIN, 1 << 30}), {0.0f, -1.0f, 0.5f}},
        {SampleFormat::F32, raw<float>({0.25f, -2.0f}), {0.25f, -2.0f}},
        {SampleFormat::U8, raw<std::uint8_t>({128}), {}},
    };
    // The format name is streamed into the failure message, so a mismatch says which case failed.
    for (const auto& c : cases)
        EXPECT_EQ(device_layer::to_f32(c.bytes, c.format), c.expected) << to_string(c.format);
    // A trailing partial sample is ignored.
    auto odd = raw<std::int16_t>({16384});
    // The extra byte makes three bytes: one whole int16 and half of another. Only the whole
    // sample, 16384 → 0.5, may come out.
    odd.push_back(std::byte{1});
    EXPECT_EQ(device_layer::to_f32(odd, SampleFormat::I16), (std::vector<float>{0.5f}));
}

// "MONITOR out" and "Monitors" pass, which fits a case-insensitive substring search. "Moni tor"
// fails because the space breaks the substring, and the empty name is rejected.
TEST(DeviceNames, MonitorIsASubstringOfTheLowerCasedName) {
    for (const char* name :
         {"Speaker Monitor", "MONITOR out", "Monitors", "Monitor of Null Output"})
        EXPECT_TRUE(devices::is_monitor_name(name)) << name;
    for (const char* name : {"Built-in Microphone", "Moni tor", ""})
        EXPECT_FALSE(devices::is_monitor_name(name)) << name;
}

// A device layer whose devices, configurations and failures a test sets.
class FakeLayer final : public device_layer::DeviceLayer {
  public:
    // One scripted device. config is what default_config returns, by default 48 kHz stereo F32.
    // build_error makes build_stream fail before any callback is stored. play_error is passed to
    // the built stream, whose play() then fails.
    struct FakeDevice {
        std::string id;
        std::string name;
        std::expected<StreamConfig, DeviceError> config = StreamConfig{48000, 2, SampleFormat::F32};
        std::optional<DeviceError> build_error;
        std::optional<DeviceError> play_error;
    };
    // Order matters: input_devices lists these in vector order, and find returns the first match
    // for an id.
    std::vector<FakeDevice> devices;
    // Returned as is by default_input; empty means the layer reports no default input.
    std::optional<std::string> default_in;
    // Returned as is by default_output_monitor; two_devices leaves it empty.
    std::optional<std::string> sink_monitor;
    // What a test can drive after start: per device id.
    std::map<std::string, device_layer::DataCallback> data;
    std::map<std::string, device_layer::ErrorCallback> errors;
    // Number of Stream objects alive. The constructor adds one and the destructor takes one away,
    // so a test can check that a failed or partly failed start destroyed every stream it built.
    int open_streams = 0;

    // Only id and name reach the capture code; the scripted config and errors stay hidden behind
    // the other overrides.
    std::vector<device_layer::Device> input_devices() override {
        std::vector<device_layer::Device> out;
        for (const auto& d : devices)
            out.push_back({d.id, d.name});
        return out;
    }
    std::optional<std::string> default_input() override { return default_in; }
    std::optional<std::string> default_output_monitor() override { return sink_monitor; }
    // May return the scripted error, which is how tests make device configuration fail.
    std::expected<StreamConfig, DeviceError> default_config(const std::string& id) override {
        return find(id).config;
    }
    // On success the callbacks are stored under the device id, replacing any earlier ones for that
    // id. A test can then call data[id] or errors[id] as the device thread would. The requested
    // StreamConfig is ignored.
    std::expected<std::unique_ptr<device_layer::InputStream>, DeviceError> build_stream(
        const std::string& id, const StreamConfig&, device_layer::DataCallback on_data,
        device_layer::ErrorCallback on_error) override {
        const FakeDevice& d = find(id);
        // Failing here leaves data and errors untouched and creates no Stream, so open_streams
        // does not change.
        if (d.build_error)
            return std::unexpected(*d.build_error);
        data[id] = std::move(on_data);
        errors[id] = std::move(on_error);
        return std::make_unique<Stream>(this, d.play_error);
    }

  private:
    // Keeps a raw pointer to its layer. The layer must outlive every stream it built, or the
    // destructor's decrement touches freed memory.
    struct Stream final : device_layer::InputStream {
        Stream(FakeLayer* owner, std::optional<DeviceError> fails)
            : layer(owner), play_error(std::move(fails)) {
            ++layer->open_streams;
        }
        ~Stream() override { --layer->open_streams; }
        std::expected<void, DeviceError> play() override {
            if (play_error)
                return std::unexpected(*play_error);
            return {};
        }
        FakeLayer* layer;
        std::optional<DeviceError> play_error;
    };

    // Linear search by id. An unknown id records a non-fatal test failure and falls back to the
    // first device, so the test keeps running and reports the bad id.
    const FakeDevice& find(const std::string& id) {
        for (const auto& d : devices)
            if (d.id == id)
                return d;
        ADD_FAILURE() << "no fake device " << id;
        return devices.front();
    }
};

// The start result together with the receiving end of the channel the capture sends its blocks
// into.
struct Started {
    std::expected<AudioCapture, std::string> capture;
    orvelle_support::channel::Receiver<AudioBlock> blocks;
};

// Creates an unbounded channel, gives its sender to AudioCapture::start and returns the receiver.
// By default the start clock begins at the call.
Started start(const CaptureConfig& config, const std::shared_ptr<FakeLayer>& layer,
              orvelle_support::SharedStartClock clock = orvelle_support::start_clock_now()) {
    auto [tx, rx] = orvelle_support::channel::unbounded<AudioBlock>();
    return {AudioCapture::start(config, std::move(clock), std::move(tx), layer), std::move(rx)};
}

FakeLayer::FakeDevice device(std::string id, std::string name) {
    FakeLayer::FakeDevice d;
    d.id = std::move(id);
    d.name = std::move(name);
    return d;
}

// Without mic_device the capture picks the microphone itself.
CaptureConfig config(bool microphone, bool system_audio,
                     std::optional<std::string> mic_device = std::nullopt) {
    CaptureConfig c;
    c.microphone = microphone;
    c.system_audio = system_audio;
    c.mic_device = std::move(mic_device);
    return c;
}

// A microphone that is also the default input, plus one monitor device. No default output monitor
// is set, so tests that need one set sink_monitor.
std::shared_ptr<FakeLayer> two_devices() {
    auto layer = std::make_shared<FakeLayer>();
    layer->devices = {device("pulse:mic", "Microphone"),
                      device("pulse:out.monitor", "Monitor of Speakers")};
    layer->default_in = "pulse:mic";
    return layer;
}

// "pulse:other" is put first so that falling back to the first listed device would be caught: only
// the default "pulse:mic" may be opened.
TEST(AudioCaptureFake, MissingMicrophoneIdFallsBackToTheDefault) {
    auto layer = two_devices();
    layer->devices.insert(layer->devices.begin(), device("pulse:other", "Other"));
    auto s = start(config(true, false, "pulse:unplugged"), layer);
    ASSERT_TRUE(s.capture) << s.capture.error();
    EXPECT_EQ(layer->data.count("pulse:mic"), 1u);
    EXPECT_EQ(s.capture->microphone_format()->sample_rate, 48000u);

    // A present id is used as given.
    auto layer2 = two_devices();
    layer2->devices.push_back(device("pulse:usb", "USB"));
    auto s2 = start(config(true, false, "pulse:usb"), layer2);
    ASSERT_TRUE(s2.capture);
    EXPECT_EQ(layer2->data.count("pulse:usb"), 1u);
}

// With no default and the first device unable to report a configuration, the monitor is opened as
// the microphone; it is the first device whose configuration succeeds. An empty layer yields the
// text "no microphone found".
TEST(AudioCaptureFake, NoDefaultTakesTheFirstDeviceWithAConfiguration) {
    auto layer = two_devices();
    layer->default_in.reset();
    layer->devices[0].config = std::unexpected(DeviceError{Kind::Backend, "busy"});
    auto s = start(config(true, false), layer);
    ASSERT_TRUE(s.capture) << s.capture.error();
    EXPECT_EQ(layer->data.count("pulse:out.monitor"), 1u);

    layer = std::make_shared<FakeLayer>();
    EXPECT_EQ(start(config(true, false), layer).capture.error(), "no microphone found");
}

// The default output's monitor is chosen even though another monitor is listed before it.
TEST(AudioCaptureFake, SystemSoundTakesTheDefaultOutputsMonitor) {
    auto layer = two_devices();
    layer->devices.insert(layer->devices.begin(), device("pulse:hdmi.monitor", "HDMI Monitor"));
    layer->sink_monitor = "pulse:out.monitor";
    auto s = start(config(true, true), layer);
    ASSERT_TRUE(s.capture) << s.capture.error();
    EXPECT_EQ(s.capture->stream_count(), 2u);
    EXPECT_EQ(layer->data.count("pulse:out.monitor"), 1u);
    EXPECT_EQ(layer->data.count("pulse:hdmi.monitor"), 0u);

    // The expected order puts the default output's monitor first, then the other monitor, then the
    // microphone. Each entry carries the monitor and default_ flags.
    const auto listed = devices::list_devices(*layer);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].id, "pulse:out.monitor");
    EXPECT_TRUE(listed[0].monitor);
    EXPECT_EQ(listed[1].id, "pulse:hdmi.monitor");
    EXPECT_EQ(listed[2].id, "pulse:mic");
    EXPECT_TRUE(listed[2].default_);
    EXPECT_FALSE(listed[0].default_ || listed[1].default_ || listed[2].monitor);
}

// Each case breaks devices[0], the microphone, in one way. Configuration errors carry the
// "microphone: " prefix. Unsupported formats, build errors and play errors do not. A device that
// disappears gets different texts when building and when playing.
TEST(AudioCaptureFake, ErrorTexts) {
    const std::string gone =
        "The requested device is no longer available. For example, it has been unplugged.";
    // Builds a fresh layer for each case, so open_streams and the stored callbacks start clean.
    auto with = [](auto change) {
        auto layer = two_devices();
        change(layer->devices[0]);
        return layer;
    };
    using D = FakeLayer::FakeDevice;
    const struct {
        std::shared_ptr<FakeLayer> layer;
        std::string expected;
    } cases[] = {
        {with([](D& d) {
             d.config = std::unexpected(DeviceError{Kind::DeviceNotAvailable, {}});
         }),
         "microphone: " + gone},
        {with([](D& d) {
             d.config = std::unexpected(DeviceError{Kind::StreamTypeNotSupported, {}});
         }),
         "microphone: The requested stream type is not supported by the device."},
        {with([](D& d) {
             d.config = std::unexpected(DeviceError{Kind::Backend, "io"});
         }),
         "microphone: A backend-specific error has occurred: io"},
        {with([](D& d) {
             d.config = StreamConfig{48000, 2, SampleFormat::I24};
         }),
         "unsupported sample format I24"},
        {with([](D& d) {
             d.config = StreamConfig{8000, 1, SampleFormat::U8};
         }),
         "unsupported sample format U8"},
        {with([](D& d) {
             d.build_error = DeviceError{Kind::DeviceNotAvailable, {}};
         }),
         gone},
        {with([](D& d) {
             d.build_error = DeviceError{Kind::ConfigNotSupported, {}};
         }),
         "The requested stream configuration is not supported by the device."},
        {with([](D& d) {
             d.build_error = DeviceError{Kind::InvalidArgument, {}};
         }),
         "The requested device does not support this capability (invalid argument)"},
        {with([](D& d) {
             d.build_error = DeviceError{Kind::IdOverflow, {}};
         }),
         "Adding a new stream ID would cause an overflow"},
        {with([](D& d) {
             d.build_error = DeviceError{Kind::Backend, "x"};
         }),
         "A backend-specific error has occurred: x"},
        {with([](D& d) {
             d.play_error = DeviceError{Kind::DeviceNotAvailable, {}};
         }),
         "the device associated with the stream is no longer available"},
        {with([](D& d) {
             d.play_error = DeviceError{Kind::Backend, "refused"};
         }),
         "A backend-specific error has occurred: refused"},
    };
    // Both sources are requested, so a microphone failure must also leave the monitor stream
    // closed.
    for (const auto& c : cases) {
        auto s = start(config(true, true), c.layer);
        ASSERT_FALSE(s.capture) << c.expected;
        EXPECT_EQ(s.capture.error(), c.expected);
        EXPECT_EQ(c.layer->open_streams, 0) << c.expected;  // nothing stays open
    }

    // A failure on the monitor's configuration is prefixed "system audio: " instead.
    auto layer = two_devices();
    layer->devices[1].config = std::unexpected(DeviceError{Kind::Backend, "gone"});
    EXPECT_EQ(start(config(false, true), layer).capture.error(),
              "system audio: A backend-specific error has occurred: gone");

    // Without a monitor, asking for system audio fails the whole start, and the microphone stream
    // must not stay open either.
    layer = two_devices();
    layer->devices.pop_back();
    EXPECT_EQ(start(config(true, true), layer).capture.error(),
              "no system-audio loopback device on this platform");
    EXPECT_EQ(layer->open_streams, 0);
}

// With `go_without` a source that cannot be opened or started is left out
// with its error text, and the other one runs.
TEST(AudioCaptureFake, GoingWithoutASourceKeepsTheOther) {
    using D = FakeLayer::FakeDevice;
    // mic and system tell which stream runs. mic_out and system_out hold the text left_out must
    // report for a source that was left out, and nullopt for one that runs.
    const struct {
        const char* name;
        void (*change)(FakeLayer&);
        bool mic, system;  // which stream runs
        std::optional<std::string> mic_out, system_out;
    } cases[] = {
        {"no monitor", [](FakeLayer& l) { l.devices.pop_back(); }, true, false, std::nullopt,
         "no system-audio loopback device on this platform"},
        {"monitor does not start",
         [](FakeLayer& l) {
             l.devices[1].play_error = DeviceError{Kind::Backend, "refused"};
         },
         true, false, std::nullopt, "A backend-specific error has occurred: refused"},
        {"microphone does not build",
         [](FakeLayer& l) {
             l.devices[0].build_error = DeviceError{Kind::IdOverflow, {}};
         },
         false, true, "Adding a new stream ID would cause an overflow", std::nullopt},
        {"microphone does not start, no monitor",
         [](FakeLayer& l) {
             D& mic = l.devices[0];
             mic.play_error = DeviceError{Kind::DeviceNotAvailable, {}};
             l.devices.pop_back();
         },
         false, false, "the device associated with the stream is no longer available",
         "no system-audio loopback device on this platform"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto layer = two_devices();
        c.change(*layer);
        auto cfg = config(true, true);
        // Without this flag every case here would fail the whole start, as in ErrorTexts.
        cfg.go_without = true;
        auto s = start(cfg, layer);
        ASSERT_TRUE(s.capture) << s.capture.error();
        EXPECT_EQ(s.capture->stream_count(), (c.mic ? 1u : 0u) + (c.system ? 1u : 0u));
        // A source that was built but failed to play must have had its stream destroyed, so the
        // open count matches the running ones.
        EXPECT_EQ(layer->open_streams, static_cast<int>(s.capture->stream_count()));
        EXPECT_EQ(s.capture->microphone_format().has_value(), c.mic);
        EXPECT_EQ(s.capture->system_format().has_value(), c.system);
        EXPECT_EQ(s.capture->left_out(capture::Source::Microphone), c.mic_out);
        EXPECT_EQ(s.capture->left_out(capture::Source::System), c.system_out);
    }
}

TEST(AudioCaptureFake, BothSwitchesOffOpensNothing) {
    auto layer = two_devices();
    auto s = start(config(false, false), layer);
    ASSERT_TRUE(s.capture);
    EXPECT_EQ(s.capture->stream_count(), 0u);
    EXPECT_TRUE(layer->data.empty());
}

TEST(AudioCaptureFake, BlocksAreStampedWithTheirFirstSample) {
    auto layer = two_devices();
    layer->devices[0].config = StreamConfig{48000, 2, SampleFormat::I16};
    // 480 stereo frames last 10 ms, so a block is stamped 10 ms before it
    // arrives: about 990 ms for a clock started 1 s earlier, 0 for one started
    // 5 ms earlier (or not yet started). The arrival is bracketed by two
    // readings of the clock, so a slow machine cannot fail the test.
    const std::uint64_t ten_ms = 10'000'000;
    // Mirrors the stamp's floor at zero, so the bounds still hold when the clock reads under 10
    // ms.
    auto minus_block = [&](std::uint64_t t) { return t > ten_ms ? t - ten_ms : 0; };
    for (const auto age : {std::chrono::milliseconds(1000), std::chrono::milliseconds(5),
                           std::chrono::milliseconds(-3000)}) {
        auto clock = std::make_shared<const orvelle_support::StartClock>(
            orvelle_support::StartClock{std::chrono::steady_clock::now() - age});
        auto s = start(config(true, false), layer, clock);
        ASSERT_TRUE(s.capture);
        // 960 int16 samples are 480 stereo frames, which is 10 ms at 48 kHz; 16384 / 32768 gives
        // the 0.5 expected below.
        const std::vector<std::int16_t> samples(960, 16384);
        const std::uint64_t before = clock->elapsed_ns();
        layer->data["pulse:mic"](std::as_bytes(std::span(samples)), false);
        const std::uint64_t after = clock->elapsed_ns();
        auto block = s.blocks.try_recv();
        ASSERT_TRUE(block);
        EXPECT_GE(block->time_ns, minus_block(before)) << age.count() << " ms";
        EXPECT_LE(block->time_ns, minus_block(after)) << age.count() << " ms";
        if (age.count() == 1000) {
            EXPECT_GE(block->time_ns, 990'000'000u);
        }
        if (age.count() < 0) {
            EXPECT_EQ(block->time_ns, 0u);
        }
        EXPECT_EQ(block->samples, std::vector<float>(960, 0.5f));
        EXPECT_EQ(block->sample_rate, 48000u);
        EXPECT_EQ(block->channels, 2u);
        EXPECT_EQ(block->source, capture::Source::Microphone);
    }
    // A gone receiver drops the block without trouble.
    auto s = start(config(true, false), layer);
    s.blocks.reset();
    // Two stereo frames, pushed after the receiver was reset; the test passes if the callback
    // returns normally.
    const std::vector<std::int16_t> four(4);
    layer->data["pulse:mic"](std::as_bytes(std::span(four)), false);
}

// Block times from the stream's own timing: 48 kHz blocks delivered as a
// scripted device would, checked against where their samples truly lie.
struct Delivery {
    // When the block reached the callback, on the start clock.
    std::uint64_t arrival_ns;
    // Stereo frames in the block; the stamp's length is derived from these at 48000 Hz.
    std::uint64_t frames;
    // Set when the device itself reports a break in the stream.
    bool discontinuity = false;
};

// One BlockClock stamps every delivery in order, since its state carries from block to block. That
// is how runs, windows and corrections show up in the stamps.
std::vector<std::uint64_t> stamps(const std::vector<Delivery>& deliveries) {
    capture::detail::BlockClock timing;
    std::vector<std::uint64_t> out;
    for (const Delivery& d : deliveries)
        out.push_back(timing.stamp(d.arrival_ns, d.frames, 48000, d.discontinuity));
    return out;
}

constexpr std::uint64_t kMs = 1'000'000;

// A source that hands over 2 s at once, as six blocks arriving within a
// millisecond: every block continues the one before it, by the stream's
// own sample count, and none is moved.
TEST(BlockClock, BurstsContinueEachOtherExactly) {
    // Eight bursts, 2048 ms apart. Each holds six blocks of 16384 frames, and 98304 frames last
    // exactly 2.048 s at 48 kHz, so every burst carries exactly the time between bursts.
    std::vector<Delivery> deliveries;
    for (int burst = 0; burst < 8; ++burst) {
        for (int i = 0; i < 6; ++i)
            deliveries.push_back({(2048 + 2048 * std::uint64_t(burst)) * kMs + i * 100'000, 16384});
    }
    const auto t = stamps(deliveries);
    // 16384 * 1e9 / 48000 truncates to 341333333, so t[0] is 2048000000 - 341333333 = 1706666667.
    EXPECT_EQ(t[0], 2048 * kMs - 16384 * 1'000'000'000ull / 48000);  // its arrival less its length
    // The offset is computed from k each time instead of adding a rounded block length, so integer
    // rounding cannot build up across 47 blocks.
    for (std::size_t k = 1; k < t.size(); ++k)
        EXPECT_EQ(t[k], t[0] + k * 16384 * 1'000'000'000ull / 48000) << k;
}

// Regular 10 ms blocks arriving up to 25 ms late, as on a loaded machine:
// the run moves at most once, at the end of its first half second, to the
// promptest block's delivery (here within a millisecond of the truth), and
// no block after that is moved, so the aligner sees neither a gap nor an
// overlap.
TEST(BlockClock, LateArrivalsKeepTheirPlaces) {
    // 1000 blocks of 480 frames. Block k ends at 100 ms + k * 10 ms and arrives up to 25 ms later,
    // by a fixed linear congruential sequence.
    std::vector<Delivery> deliveries;
    std::uint32_t noise = 12345;
    for (std::uint64_t k = 1; k <= 1000; ++k) {
        noise = noise * 1103515245 + 12345;
        deliveries.push_back({100 * kMs + k * 10 * kMs + (noise >> 16) % (25 * kMs), 480});
    }
    const auto t = stamps(deliveries);
    // From index 61 on, past the first half second, stamps must be exactly 10 ms apart and sit at
    // most 1 ms after the true start of each block.
    for (std::size_t k = 61; k < t.size(); ++k) {
        const std::uint64_t truth = 100 * kMs + k * 10 * kMs;  // the block's first sample
        ASSERT_EQ(t[k], t[k - 1] + 10 * kMs) << k;
        ASSERT_GE(t[k], truth) << k;
        ASSERT_LE(t[k], truth + kMs) << k;
    }
}

TEST(BlockClock, RealDiscontinuitiesStartANewRun) {
    // A reported one: the block is stamped from its arrival at once.
    const auto reported =
        stamps({{100 * kMs, 480}, {110 * kMs, 480}, {400 * kMs, 480, true}, {410 * kMs, 480}});
    // Arrivals minus 10 ms: 100 → 90 and 110 → 100. The flagged block at 400 restarts at 390, and
    // the next one continues to 400.
    EXPECT_EQ(reported, (std::vector<std::uint64_t>{90 * kMs, 100 * kMs, 390 * kMs, 400 * kMs}));

    // One the device does not report (200 ms lost): found within two windows,
    // after which blocks sit at their true times again.
    std::vector<Delivery> deliveries;
    // From index 300 on, arrivals jump 200 ms with no flag. Indices 300 to 650 are not checked
    // while the clock finds the break.
    for (std::uint64_t k = 1; k <= 1000; ++k)
        deliveries.push_back({k * 10 * kMs + (k > 300 ? 200 * kMs : 0), 480});
    const auto t = stamps(deliveries);
    for (std::size_t k = 0; k < t.size(); ++k) {
        const std::uint64_t truth = deliveries[k].arrival_ns - 10 * kMs;
        if (k < 300 || k > 300 + 350) {
            EXPECT_EQ(t[k], truth) << k;
        }
    }
}

// A stream whose first block came late, by 40 ms or by a mere 3: once its
// first half second shows that, it moves to where its sound was captured,
// so no block is stamped as ending after it arrived.
TEST(BlockClock, ARunThatBeganWithALateBlockMovesEarlierOnce) {
    // The first block arrives 40 or 3 ms late and is stamped from its arrival (late_ms). The later
    // blocks arrive on time at (k + 1) * 10 ms, and from index 60 they must sit at k * 10 ms.
    for (const std::uint64_t late_ms : {40, 3}) {
        std::vector<Delivery> deliveries{{(10 + late_ms) * kMs, 480}};
        for (std::uint64_t k = 1; k <= 200; ++k)
            deliveries.push_back({(k + 1) * 10 * kMs, 480});
        const auto t = stamps(deliveries);
        EXPECT_EQ(t[0], late_ms * kMs) << late_ms;
        for (std::size_t k = 60; k < t.size(); ++k)
            EXPECT_EQ(t[k], k * 10 * kMs) << late_ms << " " << k;
    }
}

// A device clock 0.2 % fast or slow: the stamps follow the start clock
// within the aligner's tolerance (15 ms) instead of drifting away from it.
TEST(BlockClock, FollowsTheClockWhenTheDeviceClockDrifts) {
    // Arrivals k * 10 ms / rate simulate a device clock 0.2 % fast (1.002) or slow (0.998). That
    // runs for 6000 blocks, so uncorrected counting would end about 120 ms off.
    for (const double rate : {1.002, 0.998}) {
        std::vector<Delivery> deliveries;
        for (std::uint64_t k = 1; k <= 6000; ++k)  // a minute of 10 ms blocks
            deliveries.push_back({static_cast<std::uint64_t>(k * 10 * kMs / rate), 480});
        const auto t = stamps(deliveries);
        for (std::size_t k = 0; k < t.size(); ++k) {
            const auto truth = static_cast<double>(deliveries[k].arrival_ns) - 10 * kMs / rate;
            ASSERT_NEAR(static_cast<double>(t[k]), truth, 15.0 * kMs) << rate << " " << k;
        }
    }
}

// The error callback is fired twice, yet stderr must get a single line naming the System source.
TEST(AudioCaptureFake, StreamErrorIsOneLineOnce) {
    auto layer = two_devices();
    auto s = start(config(true, true), layer);
    ASSERT_TRUE(s.capture);
    testing::internal::CaptureStderr();
    layer->errors["pulse:out.monitor"]("Connection terminated");
    layer->errors["pulse:out.monitor"]("Connection terminated");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[orvelle] audio stream error (System): Connection terminated\n");
}

}  // namespace
