/*
 * Writes an MP4 file as it goes. start emits the file-type box and a media-data header whose
 * 64-bit size is left 0. place and write return each packet's absolute offset and record its time,
 * size and chunk in a per-track TrackState. finish patches the media-data size and appends the
 * movie box after the media. The muxer keeps no media bytes itself: it returns WriteAt pieces that
 * the caller applies at their offsets. Track 0 is video with ID 1, and audio track n has ID n + 1.
 */
#include "orvelle_encode/mp4.hpp"

#include <algorithm>
#include <limits>

namespace orvelle_encode::mp4 {
namespace {

using types::AudioTrackInfo;
using types::Bytes;
using types::VideoCodec;
using types::VideoTrackInfo;
using types::WriteAt;

// Video sample times are in 90 kHz units, so a 30 fps frame lasts 3000 units.
constexpr std::uint32_t video_timescale = 90'000;
// Movie-header and track-header durations are in milliseconds.
constexpr std::uint32_t movie_timescale = 1'000;
// The assumed duration of an audio track's last sample, whose end no later packet gives.
constexpr std::int64_t opus_frame_us = 20'000;
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();

// Appends big-endian numbers, four-character codes and raw bytes.
class Out {
  public:
    Out& u8(std::uint8_t v) {
        bytes_.push_back(v);
        return *this;
    }
    Out& u16(std::uint16_t v) { return be(v, 2); }
    Out& u32(std::uint32_t v) { return be(v, 4); }
    Out& u64(std::uint64_t v) { return be(v, 8); }
    // Copies exactly four characters, so `code` must hold at least four.
    Out& fourcc(std::string_view code) {
        bytes_.insert(bytes_.end(), code.begin(), code.begin() + 4);
        return *this;
    }
    Out& raw(std::span<const std::uint8_t> data) {
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        return *this;
    }
    Out& zeros(std::size_t count) {
        bytes_.insert(bytes_.end(), count, 0);
        return *this;
    }
    // A 32-bit field when `wide` is false, a 64-bit one otherwise.
    Out& time(std::uint64_t v, bool wide) {
        return wide ? u64(v) : u32(static_cast<std::uint32_t>(v));
    }
    Bytes take() { return std::move(bytes_); }

  private:
    // Emits the low `width` bytes, most significant first: be(0x0102, 2) pushes 0x01 then 0x02.
    Out& be(std::uint64_t v, int width) {
        for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) {
            bytes_.push_back(static_cast<std::uint8_t>(v >> shift));
        }
        return *this;
    }

    Bytes bytes_;
};

// The 32-bit size counts the 8-byte header too, so a 4-byte payload gives size 12.
Bytes box(std::string_view type, std::span<const std::uint8_t> payload) {
    return Out()
        .u32(static_cast<std::uint32_t>(8 + payload.size()))
        .fourcc(type)
        .raw(payload)
        .take();
}

// A box whose payload is the given boxes back to back.
Bytes container(std::string_view type, std::initializer_list<Bytes> children) {
    Out payload;
    for (const auto& child : children)
        payload.raw(child);
    return box(type, payload.take());
}

// Durations are written as unsigned fields; a negative one (a track whose
// times are all before zero) is written as 0 rather than wrapping.
std::uint64_t duration_field(std::int64_t value) {
    return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}

// Version 0 keeps times and durations in 32 bits; version 1 widens them to 64
// bits and is used only when a value does not fit (a video track past about
// 13 hours at 90 kHz).
std::uint8_t version_for(std::uint64_t duration) {
    return duration > u32_max ? 1 : 0;
}

// 128-bit intermediates: a time in microseconds times a timescale, or a time
// plus a duration, does not fit 64 bits for every packet time a caller gives.
__extension__ typedef __int128 i128;

// Saturates instead of wrapping when a 128-bit result leaves the int64 range.
std::int64_t clamp_to_i64(i128 value) {
    constexpr i128 lo = std::numeric_limits<std::int64_t>::min();
    constexpr i128 hi = std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(std::clamp(value, lo, hi));
}

// Floor division for a positive divisor.
i128 floor_div(i128 a, i128 b) {
    // Division truncates toward zero, so a negative quotient with a remainder is one too high: -3
    // / 2 gives -1, corrected here to -2.
    const i128 q = a / b;
    return (a % b != 0 && a < 0) ? q - 1 : q;
}

// Rounds to the nearest track unit, halves up.
std::int64_t to_track_units(i128 time_us, std::uint32_t timescale) {
    // Adding half a million before the floor division rounds the result. 33,333 us at 90 kHz gives
    // (2,999,970,000 + 500,000) / 1,000,000, floored to 3000. -5 us gives 50,000 / 1,000,000,
    // which is 0.
    return clamp_to_i64(floor_div(time_us * timescale + 500'000, 1'000'000));
}

// The sample-entry type for the codec, also listed as a compatible brand in ftyp. Any value the
// switch does not return on gets the H.264 type.
std::string_view codec_brand(VideoCodec codec) {
    switch (codec) {
        case VideoCodec::Av1:
            return "av01";
        case VideoCodec::Vp9:
            return "vp09";
        case VideoCodec::H264:
            break;
    }
    return "avc1";
}

// The type of the box that wraps info.config inside the video sample entry.
std::string_view config_box_type(VideoCodec codec) {
    switch (codec) {
        case VideoCodec::Av1:
            return "av1C";
        case VideoCodec::Vp9:
            return "vpcC";
        case VideoCodec::H264:
            break;
    }
    return "avcC";
}

// The unity transformation matrix, in the fixed-point layout that the movie and track headers
// share.
Out& identity_matrix(Out& out) {
    return out.u32(0x00010000)
        .u32(0)
        .u32(0)
        .u32(0)
        .u32(0x00010000)
        .u32(0)
        .u32(0)
        .u32(0)
        .u32(0x40000000);
}

// Creation and modification times are 0, but the version chosen from the duration widens them too.
// After the duration come rate 1.0, volume 1.0, reserved bytes, the matrix, 24 zero bytes and the
// next free track ID.
Bytes mvhd(std::int64_t movie_duration, std::uint32_t next_track_id) {
    const std::uint64_t duration = duration_field(movie_duration);
    const std::uint8_t version = version_for(duration);
    Out p;
    p.time(0, version == 1).time(0, version == 1).u32(movie_timescale).time(duration, version == 1);
    p.u32(0x00010000).u16(0x0100).zeros(10);
    identity_matrix(p).zeros(24).u32(next_track_id);
    return fullbox("mvhd", 0, p.take(), version);
}

// Flags 3 mark the track as enabled and in the movie. track_duration is in the movie timescale.
// Width and height go in as 16.16 fixed point; audio passes 0 for both and gets volume 1.0, where
// video gets 0.
Bytes tkhd(const TrackState& track, std::int64_t track_duration, bool video, std::uint32_t width,
           std::uint32_t height) {
    const std::uint64_t duration = duration_field(track_duration);
    const std::uint8_t version = version_for(duration);
    Out p;
    p.time(0, version == 1).time(0, version == 1).u32(track.track_id).u32(0);
    p.time(duration, version == 1).zeros(8);
    p.u16(0).u16(0).u16(video ? 0 : 0x0100).u16(0);
    identity_matrix(p).u32(width << 16).u32(height << 16);
    return fullbox("tkhd", 3, p.take(), version);
}

// end_time is the track's end in its own timescale, the last entry of dts().
Bytes mdhd(const TrackState& track, std::int64_t end_time) {
    const std::uint64_t duration = duration_field(end_time);
    const std::uint8_t version = version_for(duration);
    Out p;
    p.time(0, version == 1).time(0, version == 1).u32(track.timescale);
    p.time(duration, version == 1).u16(0x55C4).u16(0);
    return fullbox("mdhd", 0, p.take(), version);
}

// The handler type picks video or sound; the name is written with a terminating zero byte.
Bytes hdlr(bool video) {
    Out p;
    p.u32(0).fourcc(video ? "vide" : "soun").zeros(12);
    const std::string_view name = video ? "VideoHandler" : "SoundHandler";
    p.raw({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()}).u8(0);
    return fullbox("hdlr", 0, p.take());
}

// One data reference whose flag 1 says the media lies in this same file.
Bytes dinf() {
    const Bytes url = fullbox("url ", 1, {});
    Bytes dref = fullbox("dref", 0, Out().u32(1).raw(url).take());
    return box("dinf", dref);
}

// The casts cut width and height to 16 bits. The codec configuration and an nclx colour box follow
// the fixed visual fields, inside a box typed by codec_brand.
Bytes video_sample_entry(const VideoTrackInfo& info) {
    Out p;
    p.zeros(6).u16(1).zeros(16);
    p.u16(static_cast<std::uint16_t>(info.width)).u16(static_cast<std::uint16_t>(info.height));
    p.u32(0x00480000).u32(0x00480000).u32(0).u16(1).zeros(32).u16(0x0018).u16(0xFFFF);
    p.raw(box(config_box_type(info.codec), info.config));
    // BT.709 primaries, transfer and matrix; limited range.
    p.raw(box("colr", Out().fourcc("nclx").u16(1).u16(1).u16(1).u8(0).take()));
    return box(codec_brand(info.codec), p.take());
}

// The 16.16 rate field keeps only the rate's low 16 bits (48000 fits), while dOps carries the full
// 32-bit rate. dOps holds version 0, the channel count, pre-skip, the input rate, zero gain and
// mapping family 0.
Bytes audio_sample_entry(const AudioTrackInfo& info) {
    Out p;
    p.zeros(6).u16(1).zeros(8).u16(info.channels).u16(16).u16(0).u16(0);
    p.u32((info.sample_rate & 0xFFFF) << 16);
    Out dops;
    dops.u8(0).u8(info.channels).u16(info.pre_skip).u32(info.sample_rate).u16(0).u8(0);
    p.raw(box("dOps", dops.take()));
    return box("Opus", p.take());
}

// dts has one entry more than there are samples (the track's end), so every sample gets a delta.
// Equal deltas merge: dts {0, 3000, 6000, 9000, 10000} gives the pairs (3, 3000) and (1, 1000).
Bytes stts(const std::vector<std::int64_t>& dts) {
    std::vector<std::uint32_t> entries;  // (count, delta) pairs
    for (std::size_t i = 1; i < dts.size(); ++i) {
        const i128 raw = i128{dts[i]} - dts[i - 1];
        // Clamped so that a negative or oversized difference cannot wrap in the 32-bit field.
        const auto delta = static_cast<std::uint32_t>(std::clamp<i128>(raw, 0, u32_max));
        if (!entries.empty() && entries.back() == delta) {
            // Raises the count of the last pair, whose delta is back().
            ++entries[entries.size() - 2];
        } else {
            entries.push_back(1);
            entries.push_back(delta);
        }
    }
    Out p;
    p.u32(static_cast<std::uint32_t>(entries.size() / 2)).raw(u32s(entries));
    return fullbox("stts", 0, p.take());
}

// The 1-based numbers of the key samples, or nothing when every sample is one.
std::optional<Bytes> stss(const TrackState& track) {
    std::vector<std::uint32_t> keys;
    for (std::size_t i = 0; i < track.samples.size(); ++i) {
        if (track.samples[i].keyframe)
            keys.push_back(static_cast<std::uint32_t>(i + 1));
    }
    // Also true for a track with no samples, which then gets no stss box.
    if (keys.size() == track.samples.size())
        return std::nullopt;
    Out p;
    p.u32(static_cast<std::uint32_t>(keys.size())).raw(u32s(keys));
    return fullbox("stss", 0, p.take());
}

// One entry per run of chunks with the same sample count: chunk counts 5, 5, 3 give (1, 5, 1) and
// (3, 3, 1).
Bytes stsc(const TrackState& track) {
    std::vector<std::uint32_t> entries;  // (first chunk, samples per chunk, description 1)
    for (std::size_t i = 0; i < track.chunks.size(); ++i) {
        const std::uint32_t samples = track.chunks[i].samples;
        if (i == 0 || track.chunks[i - 1].samples != samples) {
            entries.insert(entries.end(), {static_cast<std::uint32_t>(i + 1), samples, 1});
        }
    }
    Out p;
    p.u32(static_cast<std::uint32_t>(entries.size() / 3)).raw(u32s(entries));
    return fullbox("stsc", 0, p.take());
}

Bytes stsz(const TrackState& track) {
    Out p;
    // A default size of 0 says that a size per sample follows.
    p.u32(0).u32(static_cast<std::uint32_t>(track.samples.size()));
    for (const auto& sample : track.samples)
        p.u32(sample.size);
    return fullbox("stsz", 0, p.take());
}

// 32-bit chunk offsets while every chunk starts below 4 GiB, 64-bit otherwise.
Bytes chunk_offsets(const TrackState& track) {
    // One chunk at 4 GiB or beyond makes every offset of the track 64-bit.
    const bool wide = std::ranges::any_of(
        track.chunks, [](const Chunk& chunk) { return chunk.offset > u32_max; });
    Out p;
    p.u32(static_cast<std::uint32_t>(track.chunks.size()));
    for (const auto& chunk : track.chunks)
        p.time(chunk.offset, wide);
    return fullbox(wide ? "co64" : "stco", 0, p.take());
}

Bytes stbl(const TrackState& track, const std::vector<std::int64_t>& dts, Bytes sample_entry,
           bool video) {
    Out p;
    // The sample description holds its one entry, which stsc refers to as index 1.
    p.raw(fullbox("stsd", 0, Out().u32(1).raw(sample_entry).take()));
    p.raw(stts(dts));
    // Audio tracks never get stss, so all their samples count as sync samples.
    if (video) {
        if (auto keys = stss(track))
            p.raw(*keys);
    }
    p.raw(stsc(track)).raw(stsz(track)).raw(chunk_offsets(track));
    return box("stbl", p.take());
}

}  // namespace

// Each sample's time is rounded to track units, then one end entry follows: the last time plus
// default_duration_us. An empty track yields {0}, so back() is always readable.
std::vector<std::int64_t> TrackState::dts() const {
    std::vector<std::int64_t> out;
    out.reserve(samples.size() + 1);
    for (const auto& sample : samples)
        out.push_back(to_track_units(sample.time_us, timescale));
    out.push_back(
        samples.empty()
            ? 0
            : to_track_units(i128{samples.back().time_us} + default_duration_us, timescale));
    return out;
}

std::pair<Mp4Muxer, std::vector<WriteAt>> Mp4Muxer::start(VideoTrackInfo video,
                                                          std::vector<AudioTrackInfo> audio) {
    Mp4Muxer mux;
    mux.video_track_.track_id = 1;
    mux.video_track_.timescale = video_timescale;
    // fps 30000/1001 gives 1001 x 1,000,000 / 30000 = 33,366 us. A zero numerator is treated as 1.
    mux.video_track_.default_duration_us =
        std::int64_t{video.fps_den} * 1'000'000 / std::max(video.fps_num, 1u);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        TrackState track;
        // Audio track i gets ID i + 2 and counts time in samples at its own rate.
        track.track_id = static_cast<std::uint32_t>(i + 2);
        track.timescale = audio[i].sample_rate;
        track.default_duration_us = opus_frame_us;
        mux.audio_tracks_.push_back(std::move(track));
    }

    Out head;
    // A 32-byte ftyp: size, type, major brand, minor version and four compatible brands.
    head.u32(32).fourcc("ftyp").fourcc("isom").u32(0x200);
    head.fourcc("isom").fourcc("iso2").fourcc(codec_brand(video.codec)).fourcc("mp41");
    // The mdat header has size field 1, so its real size is the 64-bit field after the type, left
    // 0 until finish patches it.
    head.u32(1).fourcc("mdat").u64(0);

    mux.video_ = std::move(video);
    mux.audio_ = std::move(audio);
    // mdat starts right after ftyp, and media begins after its 16-byte header, at 48.
    mux.mdat_offset_ = 32;
    mux.data_end_ = 48;
    std::vector<WriteAt> writes;
    writes.push_back(WriteAt{.offset = 0, .bytes = head.take()});
    return {std::move(mux), std::move(writes)};
}

// Index 0 is video and 1 to n are the audio tracks; equal times are allowed. Returns the offset
// where the caller must write the sample, then moves data_end_ past it.
error::Result<std::uint64_t> Mp4Muxer::place(std::size_t track, std::int64_t time_us,
                                             std::uint32_t size, bool keyframe) {
    if (finished_)
        return std::unexpected(error::Error::pipeline("mp4 already finished"));
    if (track > audio_tracks_.size()) {
        return std::unexpected(error::Error::pipeline("no such audio track"));
    }
    TrackState& state = track == 0 ? video_track_ : audio_tracks_[track - 1];
    if (!state.samples.empty() && time_us < state.samples.back().time_us) {
        return std::unexpected(error::Error::pipeline("timestamps went backwards"));
    }
    state.samples.push_back(Sample{.time_us = time_us, .size = size, .keyframe = keyframe});
    // A sample joins its track's last chunk only when the previous sample was of the same track,
    // so interleaved tracks start a new chunk at every switch.
    if (last_track_ == track && !state.chunks.empty()) {
        ++state.chunks.back().samples;
    } else {
        state.chunks.push_back(Chunk{.offset = data_end_, .samples = 1});
        // chunks_ and samples_ count over all tracks and feed end_with.
        ++chunks_;
    }
    ++samples_;
    last_track_ = track;
    const std::uint64_t offset = data_end_;
    data_end_ += size;
    return offset;
}

// Indexes a sample already at `offset` instead of handing out the next place. A gap moves
// data_end_ forward, so place then returns exactly `offset`.
error::Result<void> Mp4Muxer::index_existing(std::size_t track, std::int64_t time_us,
                                             std::uint32_t size, bool keyframe,
                                             std::uint64_t offset) {
    if (offset < data_end_)
        return std::unexpected(error::Error::pipeline("sample placed over another"));
    if (offset > data_end_) {
        last_track_.reset();  // a gap starts a new chunk
        data_end_ = offset;
    }
    auto placed = place(track, time_us, size, keyframe);
    if (!placed)
        return std::unexpected(placed.error());
    return {};
}

error::Result<std::vector<WriteAt>> Mp4Muxer::write(std::size_t track,
                                                    const types::Packet& packet) {
    std::vector<WriteAt> writes;
    // Copies the packet so that the overload taking an rvalue can move its data.
    auto written = write(track, types::Packet(packet), writes);
    if (!written)
        return std::unexpected(std::move(written.error()));
    return writes;
}

error::Result<void> Mp4Muxer::write(std::size_t track, types::Packet&& packet,
                                    std::vector<WriteAt>& writes) {
    // The size must fit a 32-bit stsz entry.
    if (packet.data.size() > u32_max) {
        return std::unexpected(error::Error::pipeline("packet too large for mp4"));
    }
    auto offset = place(track, packet.pts_us, static_cast<std::uint32_t>(packet.data.size()),
                        packet.keyframe);
    if (!offset)
        return std::unexpected(offset.error());
    // The packet's bytes move into the write, which goes at the offset place returned.
    writes.push_back(WriteAt{.offset = *offset, .bytes = std::move(packet.data)});
    return {};
}

error::Result<std::vector<WriteAt>> Mp4Muxer::finish() {
    if (finished_)
        return std::unexpected(error::Error::pipeline("mp4 already finished"));
    // From here on, place and finish both refuse work.
    finished_ = true;

    std::vector<WriteAt> writes;
    // Patches the mdat largesize at offset 40. data_end_ - 32 counts the 16-byte header and all
    // media.
    writes.push_back(
        WriteAt{.offset = mdat_offset_ + 8, .bytes = Out().u64(data_end_ - mdat_offset_).take()});

    struct Laid {
        const TrackState* state;
        std::vector<std::int64_t> dts;
        std::int64_t movie_duration;  // in the movie timescale
    };
    // Each track's end goes to milliseconds, truncated: 900,000 units at 90 kHz is 10,000 ms.
    const auto lay = [](const TrackState& state) {
        std::vector<std::int64_t> dts = state.dts();
        const std::int64_t end = dts.back();
        return Laid{&state, std::move(dts),
                    clamp_to_i64(i128{end} * movie_timescale / std::max(state.timescale, 1u))};
    };
    std::vector<Laid> tracks;
    tracks.reserve(audio_tracks_.size() + 1);
    tracks.push_back(lay(video_track_));
    for (const auto& state : audio_tracks_)
        tracks.push_back(lay(state));
    std::int64_t movie_duration = 0;
    for (const auto& t : tracks)
        movie_duration = std::max(movie_duration, t.movie_duration);

    Out moov;
    // The next track ID is one past the last: video is 1 and audio runs from 2 to n + 1.
    moov.raw(mvhd(movie_duration, static_cast<std::uint32_t>(audio_tracks_.size() + 2)));
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        const bool video = i == 0;
        const Laid& t = tracks[i];
        // tracks[i] for i >= 1 is audio_tracks_[i - 1], which lines up with audio_[i - 1].
        const Bytes entry = video ? video_sample_entry(video_) : audio_sample_entry(audio_[i - 1]);
        // vmhd takes flags 1 and 8 zero bytes; smhd takes 4 zero bytes.
        const Bytes media_header =
            video ? fullbox("vmhd", 1, Bytes(8, 0)) : fullbox("smhd", 0, Bytes(4, 0));
        const Bytes minf =
            container("minf", {media_header, dinf(), stbl(*t.state, t.dts, entry, video)});
        const Bytes mdia = container("mdia", {mdhd(*t.state, t.dts.back()), hdlr(video), minf});
        // tkhd takes the duration in milliseconds, while mdhd takes the end in track units.
        moov.raw(container("trak", {tkhd(*t.state, t.movie_duration, video,
                                         video ? video_.width : 0, video ? video_.height : 0),
                                    mdia}));
    }
    // The movie box goes after all media, at data_end_.
    writes.push_back(WriteAt{.offset = data_end_, .bytes = box("moov", moov.take())});
    return writes;
}

std::uint64_t Mp4Muxer::end_with(std::uint64_t bytes) const {
    // Every box but the tables: headers, handlers, sample descriptions with
    // the codec configuration (1 KiB per track covers them with room to
    // spare). Per sample at most a time-to-sample entry (8 bytes), a size
    // (4) and a key-frame number (4); per chunk a sample-to-chunk entry (12)
    // and a 64-bit offset (8). The sample to come may start a chunk.
    const std::uint64_t tracks = audio_tracks_.size() + 1;
    const std::uint64_t fixed = 1024 + tracks * 1024 + video_.config.size();
    // Example: no audio, no samples or chunks yet, 40 config bytes, data_end_ 48 and bytes 1000.
    // fixed is 1024 + 1024 + 40 = 2088, and the result is 48 + 1000 + 2088 + 16 + 20 = 3172.
    return data_end_ + bytes + fixed + (samples_ + 1) * 16 + (chunks_ + 1) * 20;
}

// Like box, but the header is 4 bytes longer: the version, then the flags as 24 bits, high byte
// first.
Bytes fullbox(std::string_view type, std::uint32_t flags, std::span<const std::uint8_t> payload,
              std::uint8_t version) {
    return Out()
        .u32(static_cast<std::uint32_t>(12 + payload.size()))
        .fourcc(type)
        .u8(version)
        .u8(static_cast<std::uint8_t>(flags >> 16))
        .u16(static_cast<std::uint16_t>(flags))
        .raw(payload)
        .take();
}

// Writes each value as 4 big-endian bytes.
Bytes u32s(std::span<const std::uint32_t> values) {
    Out out;
    for (auto v : values)
        out.u32(v);
    return out.take();
}

}  // namespace orvelle_encode::mp4
