#pragma once
// Test media written by our own pipeline: pictures that carry their frame
// number as 16 black and white blocks across the top half (bit 15 first),
// read back from any decoded or scaled copy, and Opus tracks of known tones.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media_files.hpp"
#include "orvelle_encode/pipeline.hpp"
#include "orvelle_encode/sink.hpp"
#include "orvelle_encode/types.hpp"

namespace recorded_media {

using orvelle_encode::types::I420;

inline constexpr int number_bits = 16;

// A picture of `width` x `height` showing `number`.
inline I420 numbered(std::uint32_t width, std::uint32_t height, std::uint32_t number) {
    I420 picture = I420::new_(width, height);
    const std::uint32_t block = width / number_bits;
    for (std::uint32_t row = 0; row < height / 2; ++row) {
        for (std::uint32_t col = 0; col < block * number_bits; ++col) {
            const int bit = number_bits - 1 - static_cast<int>(col / block);
            picture.y[std::size_t{row} * width + col] = ((number >> bit) & 1) ? 235 : 16;
        }
    }
    return picture;
}

// The number a picture made by `numbered` shows (after coding and scaling).
inline std::uint32_t number_of(const I420& picture) {
    const std::uint32_t block = picture.width / number_bits;
    std::uint32_t number = 0;
    for (int bit = 0; bit < number_bits; ++bit) {
        // The middle of the block, away from its edges.
        const std::uint32_t x0 = static_cast<std::uint32_t>(bit) * block + block / 4;
        const std::uint32_t x1 = x0 + std::max(block / 2, 1u);
        std::uint64_t sum = 0;
        std::uint64_t count = 0;
        for (std::uint32_t row = picture.height / 8; row < picture.height * 3 / 8; ++row) {
            for (std::uint32_t col = x0; col < x1; ++col) {
                sum += picture.y[std::size_t{row} * picture.width + col];
                ++count;
            }
        }
        number = (number << 1) | (sum > count * 125 ? 1u : 0u);
    }
    return number;
}

// A 48 kHz tone of `hz` (0: silence) for `channels` from sample `first`.
inline std::vector<float> tone(double hz, std::uint8_t channels, std::size_t first,
                               std::size_t frames) {
    std::vector<float> out(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(first + i) / 48'000.0;
        for (std::uint8_t c = 0; c < channels; ++c) {
            // The right channel a fifth higher, so stereo is not two copies.
            out[i * channels + c] =
                static_cast<float>(0.3 * std::sin(2 * M_PI * hz * (c ? 1.5 : 1.0) * t));
        }
    }
    return out;
}

struct Recording {
    std::uint32_t width = 128;
    std::uint32_t height = 32;
    std::uint32_t fps = 60;
    std::uint32_t frames = 60;
    std::uint32_t keyframe_interval = 0;  // automatic
    std::uint32_t kbps = 400;
    // The picture times in µs; empty: frame i at i / fps.
    std::vector<std::int64_t> times_us = {};
    // One track per entry: its channel count and tone.
    struct Audio {
        std::uint8_t channels = 1;
        double hz = 440.0;
        // When set, every channel carries shape(frame) in place of the tone.
        std::function<float(std::size_t)> shape = {};
    };
    std::vector<Audio> audio = {};
    std::uint32_t number_base = 0;  // frame i shows number_base + i
};

// The samples of one track from frame `first` on.
inline std::vector<float> samples(const Recording::Audio& audio, std::size_t first,
                                  std::size_t frames) {
    if (!audio.shape)
        return tone(audio.hz, audio.channels, first, frames);
    std::vector<float> out(frames * audio.channels);
    for (std::size_t i = 0; i < frames; ++i)
        std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(i * audio.channels), audio.channels,
                    audio.shape(first + i));
    return out;
}

// Writes `wanted` to `path` through the export pipeline and the H.264 encoder.
inline void write(const std::filesystem::path& path, const Recording& wanted) {
    using namespace orvelle_encode;
    pipeline::ExportConfig config;
    config.video = {.threads = 2,
                    .width = wanted.width,
                    .height = wanted.height,
                    .fps_num = wanted.fps,
                    .fps_den = 1,
                    .kbps = wanted.kbps,
                    .keyframe_interval = wanted.keyframe_interval,
                    .codec = types::VideoCodec::H264,
                    .effort = 1,
                    .hardware = 0};
    for (const auto& a : wanted.audio) {
        config.audio.push_back({48'000, 64, a.channels});
    }
    auto sink = sink::FileSink::create(path);
    ASSERT_TRUE(sink.has_value());
    auto exporter = pipeline::ThreadedExporter::spawn(std::move(config), std::move(*sink));
    ASSERT_TRUE(exporter.has_value()) << exporter.error().to_string();
    std::vector<std::size_t> sent(wanted.audio.size(), 0);
    for (std::uint32_t i = 0; i < wanted.frames; ++i) {
        const std::int64_t time_us = wanted.times_us.empty()
                                         ? std::int64_t{i} * 1'000'000 / wanted.fps
                                         : wanted.times_us.at(i);
        // Audio up to the end of this picture's interval.
        const auto until =
            static_cast<std::size_t>((time_us + 1'000'000 / wanted.fps) * 48'000 / 1'000'000);
        for (std::size_t t = 0; t < wanted.audio.size(); ++t) {
            if (until > sent[t]) {
                ASSERT_TRUE(exporter
                                ->send(pipeline::Msg::Audio{
                                    t, samples(wanted.audio[t], sent[t], until - sent[t])})
                                .has_value());
                sent[t] = until;
            }
        }
        auto picture = std::make_shared<const I420>(
            numbered(wanted.width, wanted.height, wanted.number_base + i));
        ASSERT_TRUE(exporter->send(pipeline::Msg::Video{std::move(picture), time_us}).has_value());
    }
    auto summary = std::move(*exporter).finish();
    ASSERT_TRUE(summary.has_value()) << summary.error().to_string();
}

}  // namespace recorded_media
