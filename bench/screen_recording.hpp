#pragma once
// A screen recording for the benchmarks: the encoders' synthetic
// screen content (scrolling text, a terminal, a sliding tile, a pointer), or
// pictures of the caller's, written by our own pipeline as H.264 with a
// stereo 440 Hz Opus track.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <vector>

#include "orvelle_encode/pipeline.hpp"
#include "orvelle_encode/sink.hpp"
#include "screen_frames.hpp"

namespace bench_media {

struct ScreenRecording {
    std::uint32_t width = 1920, height = 1080, fps = 60;
    int seconds = 10;
    std::uint32_t kbps = 12'000;
    bool audio = true;
    bool still = false;  // one picture throughout
};

// Writes `wanted` to `path` with frame i drawn by `picture(i)` (a picture of
// `wanted`'s size); false on failure. `still` is not looked at.
template <class Picture>
bool write_recording(const std::filesystem::path& path, const ScreenRecording& wanted,
                     Picture&& picture) {
    using namespace orvelle_encode;
    pipeline::ExportConfig config;
    config.video = {.threads = 0,
                    .width = wanted.width,
                    .height = wanted.height,
                    .fps_num = wanted.fps,
                    .fps_den = 1,
                    .kbps = wanted.kbps,
                    .codec = types::VideoCodec::H264,
                    .effort = 0};
    if (wanted.audio)
        config.audio.push_back({48'000, 128, 2});
    auto sink = sink::FileSink::create(path);
    if (!sink)
        return false;
    auto exporter = pipeline::ThreadedExporter::spawn(std::move(config), std::move(*sink));
    if (!exporter)
        return false;
    const std::size_t block = 48'000 / wanted.fps;
    const auto frames = static_cast<std::uint64_t>(wanted.seconds) * wanted.fps;
    for (std::uint64_t i = 0; i < frames; ++i) {
        if (wanted.audio) {
            std::vector<float> tone(block * 2);
            for (std::size_t k = 0; k < block; ++k) {
                tone[2 * k] = tone[2 * k + 1] = static_cast<float>(
                    0.3 * std::sin(2 * std::numbers::pi * 440.0 *
                                   static_cast<double>(i * block + k) / 48'000.0));
            }
            if (!exporter->send(pipeline::Msg::Audio{0, std::move(tone)}))
                return false;
        }
        types::SharedI420 frame = picture(i);
        if (!exporter->send(pipeline::Msg::Video{
                std::move(frame), static_cast<std::int64_t>(i * 1'000'000 / wanted.fps)}))
            return false;
    }
    return std::move(*exporter).finish().has_value();
}

// Writes `wanted` to `path` with the synthetic screen (a loop of one second,
// or one picture when `still`); false on failure.
inline bool write_screen_recording(const std::filesystem::path& path,
                                   const ScreenRecording& wanted) {
    const auto pictures =
        screen_frames::draw_all(wanted.width, wanted.height, wanted.still ? 1 : wanted.fps);
    return write_recording(path, wanted,
                           [&](std::uint64_t i) { return pictures[i % pictures.size()]; });
}

}  // namespace bench_media
