#pragma once
// The WebM writer: one VP9 or AV1 video track (track 1) and at most one Opus
// audio track (track 2) in a Matroska file of document type "webm", laid out
// through positioned writes only. The header goes out at start, each cluster
// once it is complete, and at finish the cue index plus three patches: the
// segment size, the seek index and the duration.
//
// Layout: EBML header, Segment (size unknown until finish) holding a Void
// element the size of the seek index (so a file that is never finished still
// parses), Info, Tracks, the Clusters, then Cues. Times are milliseconds
// (TimecodeScale 1,000,000 ns). Only the open cluster is held in memory.
//
// Threads: a writer belongs to one thread at a time; it holds no lock.

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "orvelle_encode/error.hpp"
#include "orvelle_encode/mp4.hpp"
#include "orvelle_encode/types.hpp"

namespace orvelle_encode::webm {

// EBML element IDs written by this writer, as their bytes read big-endian.
namespace id {
inline constexpr std::uint32_t ebml = 0x1A45DFA3;
inline constexpr std::uint32_t ebml_version = 0x4286;
inline constexpr std::uint32_t ebml_read_version = 0x42F7;
inline constexpr std::uint32_t ebml_max_id_length = 0x42F2;
inline constexpr std::uint32_t ebml_max_size_length = 0x42F3;
inline constexpr std::uint32_t doc_type = 0x4282;
inline constexpr std::uint32_t doc_type_version = 0x4287;
inline constexpr std::uint32_t doc_type_read_version = 0x4285;
inline constexpr std::uint32_t segment = 0x18538067;
inline constexpr std::uint32_t seek_head = 0x114D9B74;
inline constexpr std::uint32_t seek = 0x4DBB;
inline constexpr std::uint32_t seek_id = 0x53AB;
inline constexpr std::uint32_t seek_position = 0x53AC;
inline constexpr std::uint32_t void_ = 0xEC;
inline constexpr std::uint32_t info = 0x1549A966;
inline constexpr std::uint32_t timecode_scale = 0x2AD7B1;
inline constexpr std::uint32_t muxing_app = 0x4D80;
inline constexpr std::uint32_t writing_app = 0x5741;
inline constexpr std::uint32_t duration = 0x4489;
inline constexpr std::uint32_t tracks = 0x1654AE6B;
inline constexpr std::uint32_t track_entry = 0xAE;
inline constexpr std::uint32_t track_number = 0xD7;
inline constexpr std::uint32_t track_uid = 0x73C5;
inline constexpr std::uint32_t track_type = 0x83;
inline constexpr std::uint32_t flag_lacing = 0x9C;
inline constexpr std::uint32_t codec_id = 0x86;
inline constexpr std::uint32_t codec_private = 0x63A2;
inline constexpr std::uint32_t codec_delay = 0x56AA;
inline constexpr std::uint32_t seek_pre_roll = 0x56BB;
inline constexpr std::uint32_t video = 0xE0;
inline constexpr std::uint32_t pixel_width = 0xB0;
inline constexpr std::uint32_t pixel_height = 0xBA;
inline constexpr std::uint32_t colour = 0x55B0;
inline constexpr std::uint32_t matrix_coefficients = 0x55B1;
inline constexpr std::uint32_t range = 0x55B9;
inline constexpr std::uint32_t transfer_characteristics = 0x55BA;
inline constexpr std::uint32_t primaries = 0x55BB;
inline constexpr std::uint32_t audio = 0xE1;
inline constexpr std::uint32_t sampling_frequency = 0xB5;
inline constexpr std::uint32_t channels = 0x9F;
inline constexpr std::uint32_t cluster = 0x1F43B675;
inline constexpr std::uint32_t timecode = 0xE7;
inline constexpr std::uint32_t simple_block = 0xA3;
inline constexpr std::uint32_t cues = 0x1C53BB6B;
inline constexpr std::uint32_t cue_point = 0xBB;
inline constexpr std::uint32_t cue_time = 0xB3;
inline constexpr std::uint32_t cue_track_positions = 0xB7;
inline constexpr std::uint32_t cue_track = 0xF7;
inline constexpr std::uint32_t cue_cluster_position = 0xF1;
}  // namespace id

// The shortest EBML size field (1 to 8 bytes) for `length`, never the
// all-ones form that means "unknown size". Lengths past 2^56 - 2 cannot
// occur in a file we write.
types::Bytes size_vint(std::uint64_t length);

// An element: the ID without leading zero bytes, the payload's size field,
// the payload.
types::Bytes el(std::uint32_t element_id, std::span<const std::uint8_t> payload);

// An unsigned integer element, big-endian in as few bytes as hold the value
// (at least one), or in exactly `width` bytes when given.
types::Bytes uint_el(std::uint32_t element_id, std::uint64_t value, std::size_t width = 0);

// The seek index listing Info, Tracks and Cues, each with its 8-byte position
// relative to the segment data. Its length does not depend on the values.
types::Bytes seekhead(std::uint64_t info_position, std::uint64_t tracks_position,
                      std::uint64_t cues_position);

// The Opus identification header ("OpusHead", 19 bytes) that the audio
// track carries as its codec private data.
types::Bytes opus_head(std::uint8_t channels, std::uint16_t pre_skip, std::uint32_t sample_rate);

inline constexpr std::uint64_t video_track = 1;
inline constexpr std::uint64_t audio_track = 2;

// A cluster is closed by any packet this long after its start ...
inline constexpr std::int64_t cluster_max_us = 5'000'000;
// ... or by a video key frame this long after its start.
inline constexpr std::int64_t cluster_key_frame_us = 1'000'000;

class WebmMuxer {
  public:
    // The writer and the write of the whole header at offset 0. H.264 video
    // and more than one audio track are InvalidSettings.
    static error::Result<std::pair<WebmMuxer, std::vector<types::WriteAt>>> start(
        const types::VideoTrackInfo& video, const std::vector<types::AudioTrackInfo>& audio);

    // Adds one packet of `track` (1 video, 2 audio; `video` tells which) to
    // the open cluster. Returns the write of the cluster this packet closed,
    // if it closed one. Packets come in time order.
    error::Result<std::vector<types::WriteAt>> block(std::uint64_t track,
                                                     const types::Packet& packet, bool video);

    // Emits the open cluster, if any, at the write position.
    std::vector<types::WriteAt> flush_cluster();

    // Emits the last cluster and the cues, then patches the segment size,
    // the seek index and the duration (max(end_us, latest packet) in ms).
    // After it every block and finish fails.
    error::Result<std::vector<types::WriteAt>> finish(std::int64_t end_us);

  private:
    friend struct WebmMuxerProbe;  // lets tests move the write position

    struct CuePoint {
        std::uint64_t time_ms;
        std::uint64_t cluster_position;  // relative to the segment data
    };

    WebmMuxer() = default;

    bool audio_ = false;
    std::uint64_t segment_size_offset_ = 0;  // the Segment's 8-byte size field
    std::uint64_t segment_data_offset_ = 0;  // where the seek index sits
    std::uint64_t duration_offset_ = 0;      // the Duration's 8-byte payload
    std::uint64_t info_position_ = 0;        // relative to the segment data
    std::uint64_t tracks_position_ = 0;      // relative to the segment data

    bool cluster_open_ = false;
    std::int64_t cluster_start_us_ = 0;
    types::Bytes cluster_blocks_;  // the open cluster's SimpleBlocks

    std::uint64_t write_position_ = 0;  // end of what has been emitted
    std::vector<CuePoint> cues_;
    std::int64_t largest_time_us_ = 0;
    bool finished_ = false;
};

}  // namespace orvelle_encode::webm
