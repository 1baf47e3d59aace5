/*
 * Writes a WebM file as a list of positioned writes, each a WriteAt with an absolute file offset.
 * start emits the EBML header, a Segment of unknown size, a Void placeholder, Info and Tracks.
 * block gathers SimpleBlocks into an in-memory cluster, and flush_cluster emits each cluster at
 * write_position_. finish appends the Cues and then patches three earlier spots: the Segment size,
 * the seek index over the Void, and Info's Duration. Each of those spots has a fixed width, so its
 * final value fits the bytes start reserved. Calls go start, then blocks, then finish once.
 */
#include "orvelle_encode/webm.hpp"

#include <algorithm>
#include <bit>

namespace orvelle_encode::webm {

using types::Bytes;
using types::WriteAt;

namespace {

void append(Bytes& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Writes the low `width` bytes of value, most significant first; higher bits are dropped, so
// be(0x1234, 1) gives 0x34.
void append_be(Bytes& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i-- > 0;)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Same bytes, least significant first, as the Opus header's fields need.
void append_le(Bytes& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

Bytes be(std::uint64_t value, std::size_t width) {
    Bytes out;
    append_be(out, value, width);
    return out;
}

// Smallest byte count that holds value, never below 1: 0 gives 1 (bit_width 0), 255 gives 1, 256
// gives 2.
std::size_t min_width(std::uint64_t value) {
    const auto bits = static_cast<std::size_t>(std::bit_width(value));
    return std::max<std::size_t>(1, (bits + 7) / 8);
}

// The text's bytes go in as they are, with no terminating zero.
Bytes text_el(std::uint32_t element_id, std::string_view text) {
    return el(element_id,
              std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The double's IEEE-754 bits as 8 big-endian bytes, the 8-byte float form of EBML.
Bytes float_el(std::uint32_t element_id, double value) {
    return el(element_id, be(std::bit_cast<std::uint64_t>(value), 8));
}

// Master elements are built from their children's bytes.
Bytes master(std::uint32_t element_id, std::initializer_list<Bytes> children) {
    Bytes payload;
    for (const Bytes& child : children)
        append(payload, child);
    return el(element_id, payload);
}

// Times in the file are unsigned milliseconds; a time before 0 is written as 0.
std::uint64_t to_ms(std::int64_t time_us) {
    // Truncates toward zero: 1,999 µs becomes 1 ms.
    return time_us > 0 ? static_cast<std::uint64_t>(time_us / 1000) : 0;
}

constexpr std::string_view app_name = "Orvelle";
// 80 ms in nanoseconds, written as the audio track's seek pre-roll.
constexpr std::uint64_t opus_seek_pre_roll_ns = 80'000'000;

// The seek index's size, which the Void element reserves at start.
const std::size_t seekhead_size = seekhead(0, 0, 0).size();

Bytes video_entry(const types::VideoTrackInfo& video) {
    const bool av1 = video.codec == types::VideoCodec::Av1;
    Bytes entry;
    // Track number and UID are both video_track, the same number the cues name; track type 1 marks
    // video.
    append(entry, uint_el(id::track_number, video_track));
    append(entry, uint_el(id::track_uid, video_track));
    append(entry, uint_el(id::track_type, 1));
    append(entry, uint_el(id::flag_lacing, 0));
    append(entry, text_el(id::codec_id, av1 ? "V_AV1" : "V_VP9"));
    // CodecPrivate is written only for AV1 with a non-empty config; VP9 tracks carry none.
    if (av1 && !video.config.empty())
        append(entry, el(id::codec_private, video.config));
    // BT.709 primaries, transfer and matrix in limited (broadcast) range,
    // the colour every encoder of ours is given.
    Bytes colour =
        master(id::colour, {uint_el(id::matrix_coefficients, 1), uint_el(id::range, 1),
                            uint_el(id::transfer_characteristics, 1), uint_el(id::primaries, 1)});
    append(entry, master(id::video, {uint_el(id::pixel_width, video.width),
                                     uint_el(id::pixel_height, video.height), colour}));
    return el(id::track_entry, entry);
}

Bytes audio_entry(const types::AudioTrackInfo& audio) {
    // CodecDelay in nanoseconds from pre-skip samples at Opus's 48 kHz: 312 samples give 312 ×
    // 10^9 / 48,000 = 6,500,000 ns. The widening to 64 bits comes before the multiply, since
    // 65,535 × 10^9 needs more than 32 bits.
    const std::uint64_t codec_delay_ns = std::uint64_t{audio.pre_skip} * 1'000'000'000 / 48'000;
    Bytes entry;
    append(entry, uint_el(id::track_number, audio_track));
    append(entry, uint_el(id::track_uid, audio_track));
    append(entry, uint_el(id::track_type, 2));
    append(entry, uint_el(id::flag_lacing, 0));
    append(entry, text_el(id::codec_id, "A_OPUS"));
    append(entry,
           el(id::codec_private, opus_head(audio.channels, audio.pre_skip, audio.sample_rate)));
    append(entry, uint_el(id::codec_delay, codec_delay_ns));
    // Fixed 4-byte width; 80,000,000 fits below 2^32.
    append(entry, uint_el(id::seek_pre_roll, opus_seek_pre_roll_ns, 4));
    append(entry, master(id::audio, {float_el(id::sampling_frequency, audio.sample_rate),
                                     uint_el(id::channels, audio.channels, 1)}));
    return el(id::track_entry, entry);
}

}  // namespace

Bytes size_vint(std::uint64_t length) {
    // n bytes hold 7n value bits; the all-ones value 2^(7n) - 1 means
    // "unknown", so the largest length n bytes carry is 2^(7n) - 2.
    std::size_t n = 1;
    // Example: length 100 fits one byte (100 ≤ 126) and becomes 0xE4; length 127 needs two and
    // becomes 0x40 0x7F. The loop stops at 8 bytes, and the OR sets the marker bit just above the
    // 7n value bits.
    while (n < 8 && length > (std::uint64_t{1} << (7 * n)) - 2)
        ++n;
    return be(length | (std::uint64_t{1} << (7 * n)), n);
}

// ID, size and payload in that order. The ID goes out in its minimal byte width, so IDs are taken
// to carry their own length marker bits already.
Bytes el(std::uint32_t element_id, std::span<const std::uint8_t> payload) {
    Bytes out;
    // 12 covers up to 4 ID bytes plus up to 8 size bytes.
    out.reserve(payload.size() + 12);
    append_be(out, element_id, min_width(element_id));
    append(out, size_vint(payload.size()));
    append(out, payload);
    return out;
}

// A width of 0 selects the minimal width; any other width pads or truncates the value to exactly
// that many bytes.
Bytes uint_el(std::uint32_t element_id, std::uint64_t value, std::size_t width) {
    return el(element_id, be(value, width != 0 ? width : min_width(value)));
}

Bytes seekhead(std::uint64_t info_position, std::uint64_t tracks_position,
               std::uint64_t cues_position) {
    // Each Seek names its target by a 4-byte ID and gives its position in a fixed 8 bytes, so the
    // index has the same size whatever the positions; this lets seekhead(0, 0, 0) size the
    // placeholder.
    auto entry = [](std::uint32_t target, std::uint64_t position) {
        return master(id::seek,
                      {el(id::seek_id, be(target, 4)), uint_el(id::seek_position, position, 8)});
    };
    return master(id::seek_head,
                  {entry(id::info, info_position), entry(id::tracks, tracks_position),
                   entry(id::cues, cues_position)});
}

Bytes opus_head(std::uint8_t channels, std::uint16_t pre_skip, std::uint32_t sample_rate) {
    // 19 bytes: magic, version 1, channel count, then little-endian pre-skip, input sample rate,
    // zero output gain and mapping family 0.
    Bytes out{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, channels};
    append_le(out, pre_skip, 2);
    append_le(out, sample_rate, 4);
    append_le(out, 0, 2);  // output gain
    out.push_back(0);      // channel mapping family
    return out;
}

error::Result<std::pair<WebmMuxer, std::vector<WriteAt>>> WebmMuxer::start(
    const types::VideoTrackInfo& video, const std::vector<types::AudioTrackInfo>& audio) {
    // H.264 and more than one audio track are refused before any state is built.
    if (video.codec == types::VideoCodec::H264) {
        return std::unexpected(
            error::Error::invalid_settings("WebM carries VP9 or AV1 (use MP4 for H.264)"));
    }
    if (audio.size() > 1) {
        return std::unexpected(error::Error::invalid_settings(
            "WebM export carries a single audio track; mix the tracks first"));
    }

    WebmMuxer muxer;
    muxer.audio_ = !audio.empty();

    Bytes header =
        master(id::ebml, {uint_el(id::ebml_version, 1), uint_el(id::ebml_read_version, 1),
                          uint_el(id::ebml_max_id_length, 4), uint_el(id::ebml_max_size_length, 8),
                          text_el(id::doc_type, "webm"), uint_el(id::doc_type_version, 4),
                          uint_el(id::doc_type_read_version, 2)});
    // Segment ID in 4 bytes, then an 8-byte size that starts as unknown; segment_size_offset_
    // records where finish writes the real size.
    append_be(header, id::segment, 4);
    muxer.segment_size_offset_ = header.size();
    append(header, Bytes{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});  // unknown size
    // Segment data begins here; seek, cue and track positions are all counted from this offset.
    muxer.segment_data_offset_ = header.size();

    // A Void element as large as the seek index that finish writes over it.
    append(header, el(id::void_, Bytes(seekhead_size - 2, 0)));

    // Info's position is relative to the Segment data, as the seek index stores it.
    muxer.info_position_ = header.size() - muxer.segment_data_offset_;
    // A TimecodeScale of 1,000,000 ns makes every time tick one millisecond; written in 3 bytes.
    Bytes info_payload = uint_el(id::timecode_scale, 1'000'000, 3);
    append(info_payload, text_el(id::muxing_app, app_name));
    append(info_payload, text_el(id::writing_app, app_name));
    const Bytes duration = float_el(id::duration, 0.0);
    // Where Duration's 8 float bytes will start inside info_payload: its size before the append
    // plus Duration's own ID and size bytes (duration.size() − 8).
    const std::size_t duration_in_payload = info_payload.size() + duration.size() - 8;
    append(info_payload, duration);
    const Bytes info = el(id::info, info_payload);
    // Adding Info's start in the file and Info's own ID and size bytes gives the absolute offset
    // of the Duration value; finish overwrites the 0.0 there.
    muxer.duration_offset_ =
        header.size() + (info.size() - info_payload.size()) + duration_in_payload;
    append(header, info);

    muxer.tracks_position_ = header.size() - muxer.segment_data_offset_;
    Bytes tracks = video_entry(video);
    // The audio track is written only when one was given, as audio_ records.
    if (muxer.audio_)
        append(tracks, audio_entry(audio.front()));
    append(header, el(id::tracks, tracks));

    // Clusters start right after Tracks; write_position_ is an absolute file offset from here on.
    muxer.write_position_ = header.size();
    std::vector<WriteAt> writes;
    writes.push_back(WriteAt{0, std::move(header)});
    return std::pair{std::move(muxer), std::move(writes)};
}

error::Result<std::vector<WriteAt>> WebmMuxer::block(std::uint64_t track,
                                                     const types::Packet& packet, bool video) {
    if (finished_)
        return std::unexpected(error::Error::pipeline("webm already finished"));

    // Cluster times are unsigned: a packet before 0 is placed at 0, so that
    // the blocks after it keep their own times.
    const std::int64_t time_us = std::max<std::int64_t>(packet.pts_us, 0);
    std::vector<WriteAt> writes;
    const std::int64_t since_start = time_us - cluster_start_us_;
    // A new cluster starts when none is open, when the packet is cluster_max_us or more past the
    // cluster's start, or on a video key frame at least cluster_key_frame_us past it. The closed
    // cluster's bytes become the writes returned here.
    if (!cluster_open_ || since_start >= cluster_max_us ||
        (video && packet.keyframe && since_start >= cluster_key_frame_us)) {
        writes = flush_cluster();
        cluster_open_ = true;
        cluster_start_us_ = time_us;
    }

    // Block time is a signed 16-bit millisecond offset from the cluster's start, truncated: 1,500
    // µs after it gives 1.
    const auto relative_ms = static_cast<std::int16_t>((time_us - cluster_start_us_) / 1000);
    // Block header: track number as an EBML vint, the 2-byte offset, a flags byte whose 0x80 marks
    // a key frame, then the frame bytes.
    Bytes payload = size_vint(track);
    payload.reserve(payload.size() + 3 + packet.data.size());
    append_be(payload, static_cast<std::uint16_t>(relative_ms), 2);
    payload.push_back(packet.keyframe ? 0x80 : 0x00);
    append(payload, packet.data);

    if (video && packet.keyframe) {
        // write_position_ moves only when a cluster is flushed, so here it is still the offset
        // where this block's cluster will be written; the cue points at that cluster. Only video
        // key frames get cues.
        cues_.push_back({to_ms(time_us), write_position_ - segment_data_offset_});
    }
    append(cluster_blocks_, el(id::simple_block, payload));
    // The latest block time feeds Duration in finish.
    largest_time_us_ = std::max(largest_time_us_, time_us);
    return writes;
}

std::vector<WriteAt> WebmMuxer::flush_cluster() {
    std::vector<WriteAt> writes;
    // With no open cluster, no writes are produced.
    if (!cluster_open_)
        return writes;
    // Cluster timecode in milliseconds, then the blocks gathered so far.
    Bytes payload = uint_el(id::timecode, to_ms(cluster_start_us_));
    append(payload, cluster_blocks_);
    Bytes cluster = el(id::cluster, payload);
    const std::uint64_t at = write_position_;
    write_position_ += cluster.size();
    writes.push_back(WriteAt{at, std::move(cluster)});
    cluster_open_ = false;
    cluster_blocks_.clear();
    // Asks to free the buffer's memory between clusters.
    cluster_blocks_.shrink_to_fit();
    return writes;
}

error::Result<std::vector<WriteAt>> WebmMuxer::finish(std::int64_t end_us) {
    if (finished_)
        return std::unexpected(error::Error::pipeline("webm already finished"));
    // The last open cluster is written before the cues; finished_ then makes later block and
    // finish calls fail.
    std::vector<WriteAt> writes = flush_cluster();
    finished_ = true;

    // Cues follow the last cluster; their position is relative to the Segment data.
    const std::uint64_t cues_position = write_position_ - segment_data_offset_;
    Bytes points;
    for (const CuePoint& cue : cues_) {
        append(points, master(id::cue_point,
                              {uint_el(id::cue_time, cue.time_ms),
                               master(id::cue_track_positions,
                                      {uint_el(id::cue_track, video_track),
                                       uint_el(id::cue_cluster_position, cue.cluster_position)})}));
    }
    Bytes cues = el(id::cues, points);
    const std::uint64_t cues_at = write_position_;
    write_position_ += cues.size();
    writes.push_back(WriteAt{cues_at, std::move(cues)});

    // 0x01 plus 7 bytes form an 8-byte size vint, the width of the unknown-size placeholder it
    // replaces; the value counts every byte after the Segment's size field.
    Bytes segment_size{0x01};
    append_be(segment_size, write_position_ - segment_data_offset_, 7);
    writes.push_back(WriteAt{segment_size_offset_, std::move(segment_size)});

    // The seek index goes over the Void reserved at start, with the same size because its
    // positions have fixed width.
    writes.push_back(
        WriteAt{segment_data_offset_, seekhead(info_position_, tracks_position_, cues_position)});

    // Duration in milliseconds, the TimecodeScale unit, from the later of end_us and the latest
    // block: end_us 10,500,000 gives 10500.0.
    const double duration_ms = static_cast<double>(std::max(end_us, largest_time_us_)) / 1000.0;
    writes.push_back(WriteAt{duration_offset_, be(std::bit_cast<std::uint64_t>(duration_ms), 8)});
    return writes;
}

}  // namespace orvelle_encode::webm
