/*
 * Serves in-memory stereo tracks through the soundtrack's recording interfaces. `opener` returns a
 * function that, for any path that exists, builds a Recording holding its own copy of the track
 * map and the shared counters. Its open_lane and open_voice look a track up by number, wrap the
 * same SharedPcm handle in a Lane or a Voice, and count each open. Both read through slice_of,
 * which turns a time in ms into a frame index at 48 frames per ms. TempFolder and write_wav give
 * tests a real folder and WAVE files on disk.
 */
#pragma once
// A screen recording for the soundtrack's tests: audio tracks held in memory
// as 48 kHz interleaved stereo, with counters of what was opened and read.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvelle_engine/soundtrack.hpp"

namespace fake {

using orvelle_engine::export_::OpenRecording;
using orvelle_engine::export_::SharedPcm;

// Shared through a shared_ptr by the opener and every Recording it makes, so a test can read the
// totals after the recordings are gone. Atomics keep opens on other threads from losing counts.
struct Counters {
    std::atomic<int> opened{0};  // recordings opened
    std::atomic<int> voices{0};  // tracks opened for analysis
    std::atomic<int> lanes{0};   // tracks opened as lanes
};

// Returns `frames` stereo frames from `ms` on, with zeros where the source has none. The start
// frame is ms * 48, truncated toward zero, so 10.5 ms starts at frame 504. A read at -1 ms of 96
// frames starts at frame -48: it gives 48 silent frames, then frames 0 to 47.
inline std::vector<float> slice_of(const std::vector<float>& pcm, double ms, std::size_t frames) {
    std::vector<float> out(2 * frames, 0.0f);
    const auto first = static_cast<std::int64_t>(ms * 48.0);
    for (std::size_t k = 0; k < frames; ++k) {
        const auto i = first + static_cast<std::int64_t>(k);
        // Testing the right channel's index also drops a last frame whose right sample is missing
        // when pcm has an odd length.
        if (i < 0 || 2 * static_cast<std::size_t>(i) + 1 >= pcm.size())
            continue;
        out[2 * k] = pcm[2 * static_cast<std::size_t>(i)];
        out[2 * k + 1] = pcm[2 * static_cast<std::size_t>(i) + 1];
    }
    return out;
}

struct Lane final : orvelle_engine::audio_mix::PcmSource {
    SharedPcm pcm;
    explicit Lane(SharedPcm p) : pcm(std::move(p)) {}
    std::vector<float> read(double ms, std::size_t frames) override {
        return slice_of(*pcm, ms, frames);
    }
};

struct Voice final : orvelle_engine::export_::VoiceTrack {
    SharedPcm pcm;
    bool fail_reads = false;
    Voice(SharedPcm p, bool fail) : pcm(std::move(p)), fail_reads(fail) {}
    // pcm->size() / 2 frames at 48 per ms, so 96000 samples give 1000 ms. An odd final sample is
    // not counted.
    double duration_ms() const override { return static_cast<double>(pcm->size() / 2) / 48.0; }
    orvelle_engine::Result<std::vector<float>> read(double ms, std::size_t frames) override {
        // A voice opened with fail_reads fails every read, but it still answers its duration.
        if (fail_reads)
            return std::unexpected("broken packet");
        return slice_of(*pcm, ms, frames);
    }
};

struct Recording final : orvelle_engine::export_::Recording {
    // Keyed by track number. The same SharedPcm handle is passed to every lane and voice opened on
    // that track.
    std::map<std::uint32_t, SharedPcm> tracks;
    std::shared_ptr<Counters> counters;
    bool fail_reads = false;
    orvelle_engine::Result<std::unique_ptr<orvelle_engine::audio_mix::PcmSource>> open_lane(
        std::uint32_t track) override {
        auto it = tracks.find(track);
        if (it == tracks.end())
            return std::unexpected("no such audio track");
        // Counted only after the track is found, so a failed open leaves the counters unchanged.
        ++counters->lanes;
        return std::make_unique<Lane>(it->second);
    }
    orvelle_engine::Result<std::unique_ptr<orvelle_engine::export_::VoiceTrack>> open_voice(
        std::uint32_t track) override {
        auto it = tracks.find(track);
        if (it == tracks.end())
            return std::unexpected("no such audio track");
        ++counters->voices;
        return std::make_unique<Voice>(it->second, fail_reads);
    }
};

// Opens a recording with these tracks for any path that exists; a missing
// file gives an i/o error text.
inline OpenRecording opener(std::map<std::uint32_t, SharedPcm> tracks,
                            std::shared_ptr<Counters> counters = std::make_shared<Counters>(),
                            bool fail_reads = false) {
    // Captures tracks, counters and fail_reads by value. The function outlives the caller's map,
    // and every recording it opens shares one Counters object.
    return [=](const std::filesystem::path& path)
               -> orvelle_engine::Result<std::unique_ptr<orvelle_engine::export_::Recording>> {
        std::error_code ec;
        // An empty path is refused before the file system is asked. The error_code form of exists
        // reports an unreadable path as missing instead of throwing.
        if (path.empty() || !std::filesystem::exists(path, ec))
            return std::unexpected("i/o error: No such file or directory");
        ++counters->opened;
        auto recording = std::make_unique<Recording>();
        // Each recording gets its own copy of the map.
        recording->tracks = tracks;
        recording->counters = counters;
        recording->fail_reads = fail_reads;
        return recording;
    };
}

// A folder removed with everything in it at the end of the test.
struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "orvelle-sound-XXXXXX").string();
        // mkdtemp creates the folder and rewrites the XXXXXX in pattern's buffer, which then holds
        // its name.
        path = mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::filesystem::remove_all(path, ec);
    }
};

// A 16-bit 48 kHz stereo WAVE file of these samples.
inline void write_wav(const std::filesystem::path& path, const std::vector<float>& stereo) {
    std::ofstream out(path, std::ios::binary);
    // Writes the low `bytes` bytes of v, least significant first, for WAVE's little-endian fields.
    const auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out.put(static_cast<char>(v >> (8 * i)));
    };
    // Two bytes per 16-bit sample, so 48000 stereo frames (96000 floats) give 192000 bytes.
    const auto data = static_cast<std::uint32_t>(stereo.size() * 2);
    out << "RIFF";
    // The RIFF size counts everything after this field. "WAVE" (4 bytes), the fmt chunk (24) and
    // the data header (8) make 36, plus the data.
    put(36 + data, 4);
    out << "WAVEfmt ";
    // fmt chunk: 16 bytes long, format 1 (PCM), 2 channels, 48000 Hz, 192000 bytes a second,
    // 4-byte frames and 16 bits a sample.
    put(16, 4), put(1, 2), put(2, 2), put(48000, 4), put(48000 * 4, 4), put(4, 2), put(16, 2);
    out << "data";
    put(data, 4);
    for (float x : stereo) {
        // Clamped to [-1, 1], then scaled and rounded. 0.5 becomes 16384 (16383.5 rounded away
        // from zero), and -1 becomes -32767.
        const long v = std::lround(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
        // The casts keep the two's-complement bits, so -1 is written as the bytes 0xFF 0xFF.
        put(static_cast<std::uint32_t>(static_cast<std::uint16_t>(static_cast<std::int16_t>(v))),
            2);
    }
}

}  // namespace fake
