#pragma once
// The MP4 writer: one video track (H.264, AV1 or VP9) and any number of Opus
// audio tracks in one ISO base media file, laid out through positioned
// writes only. The media data box comes first and grows as samples arrive;
// the movie box with every sample table follows it at finish, when the media
// data box's 64-bit size is patched. No fragments, edit lists or composition
// offsets: a sample's decoding time is its presentation time.
//
// File layout: ftyp (32 bytes) at 0, the mdat header with a 64-bit size at
// 32, sample data from 48, moov after the last sample.
//
// Threads: a writer belongs to one thread at a time; it holds no lock.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "orvelle_encode/error.hpp"
#include "orvelle_encode/types.hpp"

namespace orvelle_encode::mp4 {

struct Sample {
    std::int64_t time_us = 0;
    std::uint32_t size = 0;
    bool keyframe = false;
};

// A run of consecutive samples of one track in the file.
struct Chunk {
    std::uint64_t offset = 0;  // file offset of its first sample
    std::uint32_t samples = 0;
};

struct TrackState {
    std::vector<Sample> samples;           // in write order
    std::vector<Chunk> chunks;             // in write order
    std::int64_t default_duration_us = 0;  // the last sample's duration
    std::uint32_t track_id = 0;            // 1 video, i + 2 audio track i
    std::uint32_t timescale = 0;           // 90,000 video, the sample rate audio

    // Every sample's time in the track's timescale (rounded to the nearest
    // unit, halves up) plus the end time: n + 1 values for n samples.
    std::vector<std::int64_t> dts() const;
};

class Mp4Muxer {
  public:
    // The writer and the write of the file's 48-byte head (ftyp and the mdat
    // header) at offset 0.
    static std::pair<Mp4Muxer, std::vector<types::WriteAt>> start(
        types::VideoTrackInfo video, std::vector<types::AudioTrackInfo> audio);

    // Appends one packet to track `track` (0 video, i + 1 audio track i):
    // one write of the packet's bytes at the end of the media data. Packets
    // of one track must not go back in time. Errors leave the writer as it
    // was.
    error::Result<std::vector<types::WriteAt>> write(std::size_t track,
                                                     const types::Packet& packet);
    // The same, taking the packet's bytes into the write (no copy) and
    // appending it to `writes`.
    error::Result<void> write(std::size_t track, types::Packet&& packet,
                              std::vector<types::WriteAt>& writes);

    // Indexes a sample whose bytes are already in the file at `offset` (a
    // file given its index from its journal): as `write` without the write.
    // `offset` may lie past the end of the samples indexed so far (the
    // bytes between are then in no track) but not before it.
    error::Result<void> index_existing(std::size_t track, std::int64_t time_us, std::uint32_t size,
                                       bool keyframe, std::uint64_t offset);

    // The media data size patch at offset 40, then the movie box at the end
    // of the media data. After it every write and finish fails.
    error::Result<std::vector<types::WriteAt>> finish();

    // Where the file would end, movie box included, once one more sample of
    // `bytes` is written: a bound that is never too small, so a file that
    // keeps room up to it can always be finished.
    std::uint64_t end_with(std::uint64_t bytes) const;

  private:
    friend struct Mp4MuxerProbe;  // lets tests place samples without their bytes

    Mp4Muxer() = default;

    // Records a sample of `size` bytes at the end of the media data and
    // returns its offset; write() is this plus the sample's bytes.
    error::Result<std::uint64_t> place(std::size_t track, std::int64_t time_us, std::uint32_t size,
                                       bool keyframe);

    types::VideoTrackInfo video_;
    std::vector<types::AudioTrackInfo> audio_;
    TrackState video_track_;
    std::vector<TrackState> audio_tracks_;
    std::optional<std::size_t> last_track_;  // track of the sample written last
    std::uint64_t data_end_ = 48;            // where the next sample goes
    std::uint64_t samples_ = 0;              // of every track
    std::uint64_t chunks_ = 0;               // of every track
    std::uint64_t mdat_offset_ = 32;
    bool finished_ = false;
};

// A full box: 32-bit size, type, version, 24-bit flags, payload.
types::Bytes fullbox(std::string_view type, std::uint32_t flags,
                     std::span<const std::uint8_t> payload, std::uint8_t version = 0);

// Big-endian serialisation of 32-bit numbers.
types::Bytes u32s(std::span<const std::uint32_t> values);

}  // namespace orvelle_encode::mp4
