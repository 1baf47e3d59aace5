// The soundtrack of a one-hour project rendered in blocks of 800 frames (one
// 60 fps export frame each), next to decoding its two Opus tracks straight
// through with OpusDecoder; and the microphone analysis and the jump-cut
// levels of a one-hour microphone track, next to decoding that track alone.
// The second analysis comes from the cache. Run pinned to one core and
// compare the pairs in the same run.
//
// The recorded tracks are read by a small Opus reader of this file that
// decodes forward packet by packet like the package's track reader, from ten
// seconds of packets repeated for the hour (decoding costs the same).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "orvelle_encode/opus.hpp"
#include "orvelle_engine/audio_mix.hpp"
#include "orvelle_engine/sfx.hpp"
#include "orvelle_engine/soundtrack.hpp"

namespace {

namespace ex = orvelle_engine::export_;
namespace mix = orvelle_engine::audio_mix;
using orvelle_encode::opus::OpusDecoder;
using orvelle_encode::opus::OpusEncoder;

constexpr std::size_t kHourPackets = 180000;  // 20 ms each
constexpr std::size_t kUnique = 500;          // 10 s of distinct packets

struct OpusTrack {
    std::vector<orvelle_encode::types::Bytes> packets;
    std::uint16_t pre_skip = 312;
    const orvelle_encode::types::Bytes& packet(std::size_t i) const { return packets[i % kUnique]; }
};

// Ten seconds of a tone with a speech-like noise burst every other second.
OpusTrack encode_track(double hz, bool bursts) {
    auto encoder = OpusEncoder::new_({.sample_rate = 48000, .kbps = 96, .channels = 2});
    OpusTrack track;
    track.pre_skip = encoder->pre_skip();
    std::uint32_t noise = 7;
    std::vector<float> frame(2 * 960);
    for (std::size_t p = 0; p < kUnique; ++p) {
        for (std::size_t i = 0; i < 960; ++i) {
            const double t = static_cast<double>(p * 960 + i) / 48000.0;
            noise = noise * 1664525u + 1013904223u;
            const double n = static_cast<double>(noise >> 8) / 8388608.0 - 1.0;
            const double v = 0.1 * std::sin(2 * M_PI * hz * t) +
                             (bursts && static_cast<int>(t) % 2 == 0 ? 0.2 * n : 0.0);
            frame[2 * i] = frame[2 * i + 1] = static_cast<float>(v);
        }
        track.packets.push_back(*encoder->encode(frame));
    }
    return track;
}

const OpusTrack& system_track() {
    static const OpusTrack track = encode_track(440, false);
    return track;
}
const OpusTrack& mic_track() {
    static const OpusTrack track = encode_track(180, true);
    return track;
}

// Reads a track forward packet by packet; a read that does not continue at
// the next packet resets the decoder with one packet of pre-roll.
class OpusReader final : public mix::PcmSource {
  public:
    explicit OpusReader(const OpusTrack& track) : track_(track) {}
    double duration_ms() const { return kHourPackets * 20.0; }
    std::expected<std::vector<float>, std::string> read_checked(double ms, std::size_t frames) {
        std::vector<float> out(2 * frames, 0.0f);
        const std::uint64_t first =
            track_.pre_skip + static_cast<std::uint64_t>(std::max(ms, 0.0) * 48.0);
        std::uint64_t pos = first;
        while (pos < first + frames) {
            const std::uint64_t p = pos / 960;
            if (p >= kHourPackets)
                break;
            if (!have_ || p != current_) {
                if (!have_ || p != current_ + 1) {
                    decoder_.emplace(*OpusDecoder::new_(2));
                    if (p > 0)
                        (void)decoder_->decode(track_.packet(p - 1));
                }
                auto decoded = decoder_->decode(track_.packet(p));
                if (!decoded)
                    return std::unexpected(decoded.error().to_string());
                samples_ = std::move(*decoded);
                current_ = p;
                have_ = true;
            }
            const std::uint64_t in_packet = pos - p * 960;
            const std::uint64_t n = std::min<std::uint64_t>(960 - in_packet, first + frames - pos);
            std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(2 * in_packet), 2 * n,
                        out.begin() + static_cast<std::ptrdiff_t>(2 * (pos - first)));
            pos += n;
        }
        return out;
    }
    std::vector<float> read(double ms, std::size_t frames) override {
        auto out = read_checked(ms, frames);
        return out ? std::move(*out) : std::vector<float>(2 * frames, 0.0f);
    }

  private:
    const OpusTrack& track_;
    std::optional<OpusDecoder> decoder_;
    std::vector<float> samples_;
    std::uint64_t current_ = 0;
    bool have_ = false;
};

// The voice-track face of the reader (reads that may fail).
class OpusVoice final : public ex::VoiceTrack {
  public:
    explicit OpusVoice(const OpusTrack& track) : reader_(track) {}
    double duration_ms() const override { return reader_.duration_ms(); }
    orvelle_engine::Result<std::vector<float>> read(double ms, std::size_t frames) override {
        auto samples = reader_.read_checked(ms, frames);
        if (!samples)
            return std::unexpected(orvelle_engine::Failure(std::move(samples.error())));
        return std::move(*samples);
    }

  private:
    OpusReader reader_;
};

struct BenchRecording final : ex::Recording {
    orvelle_engine::Result<std::unique_ptr<mix::PcmSource>> open_lane(std::uint32_t t) override {
        return std::make_unique<OpusReader>(t == 0 ? system_track() : mic_track());
    }
    orvelle_engine::Result<std::unique_ptr<ex::VoiceTrack>> open_voice(std::uint32_t t) override {
        return std::make_unique<OpusVoice>(t == 0 ? system_track() : mic_track());
    }
};

// The one-hour project: 2,000 clips at speeds from 0.5 to 2 with some freeze
// frames, three music clips ducked under speech, 7,200 clicks and 11,000 keys.
mix::Soundtrack hour_soundtrack() {
    orvelle_core::project::Project project;
    for (int i = 0; i < 2000; ++i) {
        orvelle_core::project::Slice s;
        s.source_start_ms = i * 1800.0;
        s.source_end_ms = s.source_start_ms + 1800.0;
        s.time_scale = std::array{0.5, 0.75, 1.0, 1.5, 2.0}[static_cast<std::size_t>(i % 5)];
        s.freeze = i % 50 == 49;
        project.scene.slices.push_back(s);
    }
    std::vector<mix::Lane> lanes;
    lanes.push_back({std::make_unique<OpusReader>(system_track()), 1.0f});
    lanes.push_back(
        {std::make_unique<ex::MonoAvg>(std::make_unique<OpusReader>(mic_track())), 2.0f});
    mix::Extras extras;
    auto music = std::make_shared<std::vector<float>>(2 * 48000 * 120);
    for (std::size_t i = 0; i < music->size(); ++i)
        (*music)[i] = static_cast<float>(0.2 * std::sin(static_cast<double>(i) * 0.001));
    for (int m = 0; m < 3; ++m)
        extras.music.push_back({.pcm = music,
                                .at_ms = m * 1200000.0,
                                .in_ms = 0,
                                .dur_ms = 1200000.0,
                                .fade_in_ms = 2000,
                                .fade_out_ms = 2000});
    for (double t = 0; t < 3600000; t += 10000)
        extras.speech.emplace_back(t + 1000, t + 4000);
    std::vector<orvelle_engine::sfx::Event> clicks, keys;
    for (int i = 0; i < 7200; ++i)
        clicks.emplace_back(i * 500.0 + 3.3, 0);
    for (int i = 0; i < 11000; ++i)
        keys.emplace_back(i * 327.0 + 1.7, static_cast<std::uint8_t>(i % 7 == 0));
    extras.hits =
        orvelle_engine::sfx::place(orvelle_engine::sfx::load_set("click", "soft"), clicks);
    auto k = orvelle_engine::sfx::place(orvelle_engine::sfx::load_set("key", "mechanical"), keys);
    extras.hits.insert(extras.hits.end(), k.begin(), k.end());
    std::stable_sort(extras.hits.begin(), extras.hits.end(),
                     [](const auto& a, const auto& b) { return a.start < b.start; });
    extras.music_gain = 0.5f;
    extras.duck_level = 0.3f;
    return mix::Soundtrack::new_(project, std::move(lanes)).with_extras(std::move(extras));
}

void BM_RenderHour(benchmark::State& state) {
    system_track(), mic_track();
    for (auto _ : state) {
        state.PauseTiming();
        auto track = hour_soundtrack();
        const double end_ms = track.slice_starts().back() +
                              orvelle_core::project::output_length(track.slices().back());
        const auto frames = static_cast<std::uint64_t>(end_ms * 48);
        state.ResumeTiming();
        for (std::uint64_t at = 0; at < frames; at += 800)
            benchmark::DoNotOptimize(track.render(at, 800).data());
    }
}

void decode_straight(const OpusTrack& track) {
    auto decoder = *OpusDecoder::new_(2);
    for (std::size_t p = 0; p < kHourPackets; ++p)
        benchmark::DoNotOptimize(decoder.decode(track.packet(p))->data());
}

void BM_DecodeTwoTracks(benchmark::State& state) {
    system_track(), mic_track();
    for (auto _ : state) {
        decode_straight(system_track());
        decode_straight(mic_track());
    }
}

void BM_DecodeMicTrack(benchmark::State& state) {
    mic_track();
    for (auto _ : state)
        decode_straight(mic_track());
}

const auto kOpen =
    [](const std::filesystem::path&) -> orvelle_engine::Result<std::unique_ptr<ex::Recording>> {
    return std::make_unique<BenchRecording>();
};

void BM_AnalyseMic(benchmark::State& state) {
    mic_track();
    static std::uint64_t version = 0;  // across repetitions too
    for (auto _ : state) {
        // A new file length each time: a new version, analysed afresh.
        benchmark::DoNotOptimize(ex::analyse_mic({"/bench/screen.mp4", 1, ++version}, [] {
            return orvelle_engine::Result<std::unique_ptr<ex::VoiceTrack>>(
                std::make_unique<OpusVoice>(mic_track()));
        }));
    }
}

void BM_AnalyseMicCached(benchmark::State& state) {
    const auto open = [] {
        return orvelle_engine::Result<std::unique_ptr<ex::VoiceTrack>>(
            std::make_unique<OpusVoice>(mic_track()));
    };
    ex::analyse_mic({"/bench/cached.mp4", 1, 1}, open);
    for (auto _ : state)
        benchmark::DoNotOptimize(ex::analyse_mic({"/bench/cached.mp4", 1, 1}, open));
}

void BM_AudioLevels(benchmark::State& state) {
    mic_track();
    orvelle_core::project::Project project;
    project.media.mic_track = 1;
    project.media.duration_ms = kHourPackets * 20.0;
    project.media.screen = "bench_soundtrack.mp4";
    // The opener ignores the path, but the name must be an acceptable one.
    for (auto _ : state)
        benchmark::DoNotOptimize(
            orvelle_engine::jumpcuts::audio_levels("/tmp", project, kOpen)->data());
}

}  // namespace

// Each measurement sits next to its anchor; run the program several times
// and compare the medians.
BENCHMARK(BM_DecodeTwoTracks)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RenderHour)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DecodeMicTrack)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AnalyseMic)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AudioLevels)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AnalyseMicCached)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
