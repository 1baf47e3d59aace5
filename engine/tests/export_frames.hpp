#pragma once
// Reading exported files back: every frame as gray bytes through ffmpeg, and
// the frame number a numbered recording shows inside a composed frame.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "orvelle_render/scene.hpp"
#include "recorded_media.hpp"
#include "run_program.hpp"

namespace orvelle_engine_test {

// The gray pictures of every frame of a file, decoded by ffmpeg.
inline std::vector<std::vector<std::uint8_t>> decode_gray(const std::string& file,
                                                          std::uint32_t width,
                                                          std::uint32_t height) {
    const auto ran = orvelle_encode_test::run_program(
        {"ffmpeg", "-v", "error", "-i", file, "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    const std::size_t frame = std::size_t{width} * height;
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::size_t at = 0; at + frame <= ran.out.size(); at += frame)
        frames.emplace_back(ran.out.begin() + static_cast<std::ptrdiff_t>(at),
                            ran.out.begin() + static_cast<std::ptrdiff_t>(at + frame));
    return frames;
}

// The number drawn in the recording as the output frame shows it, where the
// whole recording is shown unzoomed at `scene.screen`.
inline std::uint32_t number_in(const std::vector<std::uint8_t>& gray, std::uint32_t width,
                               const orvelle_render::scene::Scene& scene) {
    std::uint32_t number = 0;
    const auto& r = scene.screen;
    for (int bit = 0; bit < recorded_media::number_bits; ++bit) {
        // The middle of the block in the recording, mapped to the output.
        const double sx = (bit + 0.5) / recorded_media::number_bits;
        const int cx = static_cast<int>(r.x + sx * r.w);
        const int cy = static_cast<int>(r.y + 0.25 * r.h);
        const int half = std::max(1, static_cast<int>(r.w / recorded_media::number_bits / 6));
        std::uint64_t sum = 0, count = 0;
        for (int y = cy - half; y <= cy + half; ++y) {
            for (int x = cx - half; x <= cx + half; ++x) {
                sum += gray[static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)];
                ++count;
            }
        }
        number = (number << 1) | (sum > count * 125 ? 1u : 0u);
    }
    return number;
}

}  // namespace orvelle_engine_test
