/*
 * Tests the Opus encoder and decoder wrappers: their settings checks, a stereo round trip, bitrate
 * scaling, how library failures are reported, and the detail helpers for error text and pre-skip.
 * Encoders are built from an AudioConfig of sample rate, bitrate in kbps and channel count, as the
 * cases below show. Encoders take interleaved float frames and return packets; decoders turn
 * packets back into interleaved floats. Each test builds its own encoder or decoder, so no state
 * carries between tests.
 */
#include "orvelle_encode/opus.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "opus_detail.hpp"

namespace {

using orvelle_encode::error::Error;
using orvelle_encode::opus::OpusDecoder;
using orvelle_encode::opus::OpusEncoder;
using orvelle_encode::types::AudioConfig;

// 48000 Hz times 0.02 s gives 960.
constexpr std::size_t frame = 960;  // samples per channel in 20 ms

// `frames` frames of a 1 kHz stereo tone at half scale, interleaved.
std::vector<float> stereo_tone(std::size_t frames) {
    // Two floats per sample instant, so 25 frames give 48000 floats, or 24000 instants.
    std::vector<float> samples(frames * frame * 2);
    for (std::size_t i = 0; i < samples.size() / 2; ++i) {
        // The phase uses the absolute index i, so the tone runs on without breaks across frame
        // boundaries.
        const auto s = static_cast<float>(
            0.5 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 48000.0));
        samples[2 * i] = s;
        samples[2 * i + 1] = s;
    }
    return samples;
}

TEST(Opus, SettingsAreCheckedBeforeTheLibrary) {
    struct Case {
        AudioConfig config;
        std::string printed;
    };
    const std::string rate = "invalid settings: audio must be 48 kHz before encoding";
    const std::string channels = "invalid settings: Opus supports mono or stereo here";
    // A bitrate of 0 passes the wrapper's checks and is rejected by the library, whose error -1
    // text is appended.
    const Case cases[] = {
        {{44100, 64, 2}, rate},
        {{44100, 64, 3}, rate},  // the rate is checked first
        {{0, 64, 1}, rate},
        {{48000, 64, 3}, channels},
        {{48000, 64, 0}, channels},
        {{48000, 0, 2},
         "codec error: Opus bitrate: Passed argument violated Opus' specified "
         "requirements"},
    };
    for (const auto& c : cases) {
        const auto encoder = OpusEncoder::new_(c.config);
        ASSERT_FALSE(encoder.has_value()) << c.printed;
        EXPECT_EQ(encoder.error().to_string(), c.printed);
    }
    // A decoder needs only a channel count and rejects 0 and 3 with the same message the encoder
    // uses.
    for (const std::uint8_t n : {0, 3}) {
        const auto decoder = OpusDecoder::new_(n);
        ASSERT_FALSE(decoder.has_value());
        EXPECT_EQ(decoder.error().to_string(), channels);
    }
}

TEST(Opus, ToneSurvivesTheRoundTrip) {
    auto encoder = OpusEncoder::new_({48000, 128, 2});
    ASSERT_TRUE(encoder.has_value()) << encoder.error().to_string();
    EXPECT_EQ(encoder->channels(), 2);
    EXPECT_EQ(encoder->pre_skip(), 312);  // libopus's look-ahead at 48 kHz
    auto decoder = OpusDecoder::new_(2);
    ASSERT_TRUE(decoder.has_value());

    constexpr std::size_t frames = 25;
    const std::vector<float> input = stereo_tone(frames);
    std::vector<float> output;
    for (std::size_t f = 0; f < frames; ++f) {
        const auto packet = encoder->encode(std::span(input).subspan(f * frame * 2, frame * 2));
        ASSERT_TRUE(packet.has_value()) << packet.error().to_string();
        EXPECT_FALSE(packet->empty());
        EXPECT_LE(packet->size(), 4000u);
        const auto samples = decoder->decode(*packet);
        ASSERT_TRUE(samples.has_value()) << samples.error().to_string();
        // 960 samples per channel times 2 channels.
        ASSERT_EQ(samples->size(), 1920u);
        output.insert(output.end(), samples->begin(), samples->end());
    }
    // After the pre-skip the output follows the input closely.
    const std::size_t skip = encoder->pre_skip();
    double error = 0, energy = 0;
    // Only the left channel is compared. The first 4 frames (3840 instants) are skipped so the
    // codec can settle. The upper bound of 24000 minus 312 keeps i plus skip inside the decoded
    // output.
    for (std::size_t i = 4 * frame; i < frames * frame - skip; ++i) {
        // Decoded audio lags the input by the pre-skip, so output instant i plus skip lines up
        // with input instant i.
        const double d = output[2 * (i + skip)] - input[2 * i];
        error += d * d;
        energy += static_cast<double>(input[2 * i]) * input[2 * i];
    }
    // A residual below 1% of the signal energy means a signal-to-noise ratio above 20 dB.
    EXPECT_LT(error / energy, 0.01);
}

TEST(Opus, BitRateIsKilobitsPerSecond) {
    // White noise uses the whole rate: 96 kbps is about 240 bytes per 20 ms.
    auto encoder = OpusEncoder::new_({48000, 96, 1});
    ASSERT_TRUE(encoder.has_value());
    // A fixed seed makes the noise, and so the packet sizes, repeat from run to run.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    // Mono, so one frame is 960 floats.
    std::vector<float> samples(frame);
    std::size_t bytes = 0;
    constexpr std::size_t frames = 50;
    for (std::size_t f = 0; f < frames; ++f) {
        for (auto& s : samples) {
            s = noise(rng);
        }
        const auto packet = encoder->encode(samples);
        ASSERT_TRUE(packet.has_value());
        bytes += packet->size();
    }
    // This is the integer average packet size, checked against a band around 240 bytes.
    EXPECT_GT(bytes / frames, 180u);
    EXPECT_LT(bytes / frames, 300u);
}

TEST(Opus, LibraryFailuresCarryTheirDescriptions) {
    auto encoder = OpusEncoder::new_({48000, 64, 2});
    ASSERT_TRUE(encoder.has_value());
    // 100 samples per channel is no Opus frame size.
    const auto bad_frame = encoder->encode(std::vector<float>(200, 0.0f));
    ASSERT_FALSE(bad_frame.has_value());
    EXPECT_EQ(bad_frame.error().to_string(),
              "codec error: Opus encode: Passed argument violated Opus' specified requirements");

    auto decoder = OpusDecoder::new_(1);
    ASSERT_TRUE(decoder.has_value());
    // An empty packet gets its own text under the "Opus packet" label, not one of the library code
    // descriptions.
    const auto empty = decoder->decode({});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().to_string(),
              "codec error: Opus packet: Passed packet contained no elements");
    // Frame-count code 3 with a count of 0 frames.
    const std::vector<std::uint8_t> invalid = {0x03, 0x00};
    // The library itself rejects this packet, and its error -4 text is reported.
    const auto bad_packet = decoder->decode(invalid);
    ASSERT_FALSE(bad_packet.has_value());
    EXPECT_EQ(bad_packet.error().to_string(),
              "codec error: Opus decode: Opus received a packet violating requirements");
}

TEST(Opus, ErrorDescriptions) {
    namespace detail = orvelle_encode::opus::detail;
    // Codes -1 to -7 have fixed texts. Any other code falls back to a text naming the number, as
    // -8 shows.
    const std::pair<int, std::string> cases[] = {
        {-1, "Passed argument violated Opus' specified requirements"},
        {-2, "Passed buffer was too small"},
        {-3, "Internal error inside Opus occured"},
        {-4, "Opus received a packet violating requirements"},
        {-5, "Unimplemented code branch was attempted to be executed"},
        {-6, "Opus-type instance is in an invalid state"},
        {-7, "Opus was unable to allocate memory"},
        {-8, "Opus returned an unexpected error code (-8)"},
    };
    for (const auto& [code, text] : cases) {
        EXPECT_EQ(detail::describe(code), text);
    }
    // Pre-skip takes the queried value when the status is 0. A failed query, or a value of -5,
    // falls back to 312.
    EXPECT_EQ(detail::pre_skip_from(0, 120), 120);
    EXPECT_EQ(detail::pre_skip_from(-1, 120), 312);  // the query failed
    EXPECT_EQ(detail::pre_skip_from(0, -5), 312);
}

}  // namespace
