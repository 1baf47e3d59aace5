/*
 * Builds MP4 files in memory with Mp4Muxer and checks their bytes box by box. Most tests call
 * start, which returns the muxer and the head writes (ftyp plus an mdat header at offset 0), then
 * write for each packet, then finish, whose writes patch the mdat size and append the moov box;
 * the sinks apply these positioned writes in order. The mux helper runs that sequence and finds
 * the moov box, while duration_of and stts_entries decode header and table fields. Mp4MuxerProbe
 * calls place directly, so chunk offsets past 4 GiB are tested without allocating those bytes.
 */
#include "orvelle_encode/mp4.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "mp4_boxes.hpp"
#include "sink_fakes.hpp"

namespace orvelle_encode::mp4 {
// Places samples by size alone, so files beyond 4 GiB can be laid out
// without their bytes.
struct Mp4MuxerProbe {
    // Returns the file offset that place assigns to a key sample of the given size on the given
    // track. The sizes the tests pass stay below 2^32, so the cast keeps them whole.
    static std::uint64_t place(Mp4Muxer& mux, std::size_t track, std::int64_t time_us,
                               std::uint64_t size) {
        return mux.place(track, time_us, static_cast<std::uint32_t>(size), true).value();
    }
};
}  // namespace orvelle_encode::mp4

namespace {

using namespace orvelle_encode_test;
using orvelle_encode::mp4::Mp4Muxer;
using orvelle_encode::mp4::Mp4MuxerProbe;
using orvelle_encode::mp4::TrackState;
using orvelle_encode::types::AudioTrackInfo;
using orvelle_encode::types::Packet;
using orvelle_encode::types::VideoCodec;
using orvelle_encode::types::VideoTrackInfo;

// One hour in microseconds, the unit of every packet time here.
constexpr std::int64_t hour_us = 3'600'000'000;

// A 1920x1080 track at 30/1 fps. Its config bytes go unchanged into the codec configuration box,
// as BoxTreeAndFixedBoxes checks, and the codec selects the third compatible brand in ftyp.
VideoTrackInfo video_info(VideoCodec codec = VideoCodec::H264) {
    return VideoTrackInfo{.config = {0x01, 0x64, 0x00, 0x1f, 0xff},
                          .width = 1920,
                          .height = 1080,
                          .fps_num = 30,
                          .fps_den = 1,
                          .codec = codec};
}

// 48 kHz audio with a pre-skip of 312 samples, which dOps stores big-endian as 0x01 0x38 (256 +
// 56).
AudioTrackInfo audio_info(std::uint8_t channels = 2) {
    return AudioTrackInfo{.sample_rate = 48000, .pre_skip = 312, .channels = channels};
}

// Byte i holds i + 1 (mod 256), so a sample of at most 255 bytes starts with 1 and ends with its
// own size; the chunk test uses this to find where each sample landed.
Packet packet(std::int64_t pts_us, std::size_t size = 10, bool key = true) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<std::uint8_t>(i + 1);
    return Packet{.data = std::move(data), .pts_us = pts_us, .keyframe = key};
}

// The finished file and its moov box, whose offsets are relative to file.
struct Written {
    Bytes file;
    Box moov;
};

// Writes the packets (track index, packet) in order and finishes the file.
Written mux(const VideoTrackInfo& video, std::vector<AudioTrackInfo> audio,
            const std::vector<std::pair<std::size_t, Packet>>& packets) {
    // The head is applied first because finish later overwrites bytes inside it, namely the 64-bit
    // mdat size at offset 40.
    MemorySink sink;
    auto [muxer, head] = Mp4Muxer::start(video, std::move(audio));
    apply_all(sink, head);
    for (const auto& [track, p] : packets)
        apply_all(sink, muxer.write(track, p).value());
    apply_all(sink, muxer.finish().value());
    // A finished file holds exactly one moov. An empty Box is returned when none is found, so the
    // caller gets a value instead of an out-of-range index.
    const auto moov = find_all(sink.file, "moov");
    EXPECT_EQ(moov.size(), 1u);
    return {std::move(sink.file), moov.empty() ? Box{} : moov[0]};
}

// The duration field of mvhd, tkhd or mdhd, and the box's version.
std::pair<int, std::uint64_t> duration_of(const Bytes& f, const Box& b) {
    // Creation and modification times, then the timescale (mvhd, mdhd) or the
    // track ID and a reserved word (tkhd), then the duration.
    const int version = f.at(b.payload());
    // The version byte opens the payload and three flag bytes follow, so the time fields start 4
    // bytes in.
    const std::size_t fields = b.payload() + 4;
    // In mvhd and mdhd a 4-byte timescale comes before the duration; tkhd has a 4-byte track ID
    // and 4 reserved bytes there instead.
    const std::size_t extra = b.type == "tkhd" ? 8 : 4;
    // Version 1 widens both times and the duration to 8 bytes. An mvhd duration therefore sits at
    // payload + 4 + 16 + 4 = payload + 24 in version 1, against payload + 4 + 8 + 4 = payload + 16
    // in version 0.
    if (version == 1)
        return {1, be(f, fields + 16 + extra, 8)};
    return {0, be(f, fields + 8 + extra, 4)};
}

// Reads stts as (sample count, delta) pairs after the entry count, which full_u32s returns as word
// 0. A trailing odd word is ignored, and the entry count must equal the number of pairs read.
std::vector<std::pair<std::uint32_t, std::uint32_t>> stts_entries(const Bytes& f, const Box& b) {
    const auto v = full_u32s(f, b);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (std::size_t i = 1; i + 1 < v.size(); i += 2)
        out.emplace_back(v[i], v[i + 1]);
    EXPECT_EQ(v.at(0), out.size());
    return out;
}

// Every codec gets the same head: one write at offset 0 holding a 32-byte ftyp (major brand isom,
// minor version 0x200, then isom, iso2, the codec's brand and mp41) and a 16-byte mdat header.
// That header's 32-bit size of 1 announces a 64-bit size, left zero until finish fills it, so
// sample data starts at 48 and the 64-bit size sits at 40.
TEST(Mp4Head, FileTypeAndMediaDataHeader) {
    const std::pair<VideoCodec, std::string> cases[] = {
        {VideoCodec::H264, "avc1"}, {VideoCodec::Av1, "av01"}, {VideoCodec::Vp9, "vp09"}};
    for (const auto& [codec, brand] : cases) {
        const auto [muxer, head] = Mp4Muxer::start(video_info(codec), {audio_info()});
        ASSERT_EQ(head.size(), 1u);
        EXPECT_EQ(head[0].offset, 0u);
        // The explicit length is needed because the literal holds zero bytes, which would end a
        // plain C-string conversion early.
        std::string expected(
            "\0\0\0\x20"
            "ftypisom\0\0\x02\0"
            "isomiso2",
            24);
        expected += brand + "mp41";
        expected += std::string(
            "\0\0\0\x01"
            "mdat\0\0\0\0\0\0\0\0",
            16);
        EXPECT_EQ(std::string(head[0].bytes.begin(), head[0].bytes.end()), expected) << brand;
    }
}

TEST(Mp4Time, TrackUnitsRoundToNearestHalvesUp) {
    constexpr std::int64_t max_us = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min_us = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::uint32_t timescale;
        std::int64_t default_us;
        std::vector<std::int64_t> times;
        std::vector<std::int64_t> dts;
    };
    // For the int64 limits, (max - 33,333) × 90,000 overflows 64 bits before the division, so only
    // an exact wider computation yields 830,103,483,316,926,823; the end time, max itself, gives
    // 830,103,483,316,929,823.
    const Case cases[] = {
        {90000, 33333, {0, 33333, 66666}, {0, 3000, 6000, 9000}},
        {90000, 0, {50}, {5, 5}},              // 4.5 units rounds up
        {90000, 0, {-56, -50}, {-5, -4, -4}},  // floor, not truncation, below zero
        {90000, 41708, {0}, {0, 3754}},        // 23.976 fps: 3753.72 units
        {48000, 20000, {0, 20000}, {0, 960, 1920}},
        {48000, 20000, {}, {0}},  // no samples: end time 0
        // Products and sums past 64 bits are computed exactly.
        {90000, 33333, {max_us - 33333}, {830103483316926823, 830103483316929823}},
        {90000, 33333, {min_us}, {-830103483316929823, -830103483316926823}},
    };
    // Each case starts from a fresh TrackState with only timescale, default duration and samples
    // set; every sample has size 1 and is a key.
    for (const auto& c : cases) {
        TrackState t;
        t.timescale = c.timescale;
        t.default_duration_us = c.default_us;
        for (auto time : c.times)
            t.samples.push_back({.time_us = time, .size = 1, .keyframe = true});
        EXPECT_EQ(t.dts(), c.dts) << c.timescale << " " << c.times.size();
    }
}

// At 30 fps the default frame duration is 33,333 µs, which is 3,000 units at 90 kHz, so a single
// sample lasts 3,000 units. tkhd and mvhd use the movie's 1,000 units per second, where 3,000 / 90
// = 33.3 becomes 33.
TEST(Mp4Layout, OneVideoSampleAtThirtyFps) {
    const auto w = mux(video_info(), {}, {{0, packet(0)}});
    EXPECT_EQ(stts_entries(w.file, find_all(w.file, "moov/trak/mdia/minf/stbl/stts").at(0)),
              (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 3000}}));
    EXPECT_EQ(duration_of(w.file, find_all(w.file, "moov/trak/mdia/mdhd").at(0)),
              std::make_pair(0, std::uint64_t{3000}));
    EXPECT_EQ(duration_of(w.file, find_all(w.file, "moov/trak/tkhd").at(0)),
              std::make_pair(0, std::uint64_t{33}));
    EXPECT_EQ(duration_of(w.file, find_all(w.file, "moov/mvhd").at(0)),
              std::make_pair(0, std::uint64_t{33}));
}

// One video and two audio tracks (stereo, then mono). The video's second packet is not a key
// frame, so the video stbl carries stss and the audio ones do not.
TEST(Mp4Layout, BoxTreeAndFixedBoxes) {
    const auto w = mux(video_info(), {audio_info(2), audio_info(1)},
                       {{0, packet(0)}, {1, packet(0)}, {0, packet(33333, 10, false)}});
    const Bytes& f = w.file;
    EXPECT_EQ(types_of(children(f, w.moov)), "mvhd trak trak trak");
    EXPECT_EQ(types_of(find_all(f, "moov/trak/mdia")), "mdia mdia mdia");
    const auto traks = find_all(f, "moov/trak");
    for (std::size_t i = 0; i < traks.size(); ++i) {
        const bool video = i == 0;
        EXPECT_EQ(types_of(children(f, traks[i])), "tkhd mdia");
        const auto mdia = children(f, traks[i]).at(1);
        EXPECT_EQ(types_of(children(f, mdia)), "mdhd hdlr minf");
        const auto minf = children(f, mdia).at(2);
        EXPECT_EQ(types_of(children(f, minf)), video ? "vmhd dinf stbl" : "smhd dinf stbl");
        const auto stbl = children(f, minf).at(2);
        EXPECT_EQ(types_of(children(f, stbl)),
                  video ? "stsd stts stss stsc stsz stco" : "stsd stts stsc stsz stco");

        const auto tkhd = children(f, traks[i]).at(0);
        // 92 bytes is an 8-byte header plus the 84-byte version 0 payload. Track IDs count from 1
        // in track order.
        EXPECT_EQ(tkhd.size, 92u);
        EXPECT_EQ(be(f, tkhd.payload(), 4), 3u);          // version 0, enabled and in movie
        EXPECT_EQ(be(f, tkhd.payload() + 12, 4), i + 1);  // track ID
        // Volume is 8.8 fixed point: 1.0 for sound and 0 for video. The matrix is the identity,
        // with a and d in 16.16 and w in 2.30. Width and height are 16.16 and zero for audio.
        EXPECT_EQ(be(f, tkhd.payload() + 36, 2), video ? 0u : 0x0100u);      // volume
        EXPECT_EQ(be(f, tkhd.payload() + 40, 4), 0x00010000u);               // matrix[0]
        EXPECT_EQ(be(f, tkhd.payload() + 72, 4), 0x40000000u);               // matrix[8]
        EXPECT_EQ(be(f, tkhd.payload() + 76, 4), video ? 1920u << 16 : 0u);  // width
        EXPECT_EQ(be(f, tkhd.payload() + 80, 4), video ? 1080u << 16 : 0u);  // height

        const auto mdhd = children(f, mdia).at(0);
        // A version 0 mdhd is an 8-byte header plus 24 bytes. Its timescale at payload + 12 is 90
        // kHz for video and 48 kHz for audio.
        EXPECT_EQ(mdhd.size, 32u);
        EXPECT_EQ(be(f, mdhd.payload() + 12, 4), video ? 90000u : 48000u);
        EXPECT_EQ(be(f, mdhd.payload() + 20, 4), 0x55C40000u);  // "und", pre-defined 0

        const auto hdlr = children(f, mdia).at(1);
        const std::string name = video ? "videVideoHandler" : "sounSoundHandler";
        // 45 bytes: an 8-byte header, 4 for version and flags, 4 pre-defined, the 4-byte handler
        // type, 12 reserved, then the 12-letter name and its terminating zero.
        EXPECT_EQ(hdlr.size, 45u);
        EXPECT_EQ(std::string(f.begin() + static_cast<std::ptrdiff_t>(hdlr.payload() + 8),
                              f.begin() + static_cast<std::ptrdiff_t>(hdlr.payload() + 12)),
                  name.substr(0, 4));
        EXPECT_EQ(std::string(f.begin() + static_cast<std::ptrdiff_t>(hdlr.payload() + 24),
                              f.begin() + static_cast<std::ptrdiff_t>(hdlr.end())),
                  name.substr(4) + std::string(1, '\0'));
    }

    // 108 bytes is a version 0 mvhd, an 8-byte header plus 100 bytes of payload. The next track ID
    // is one past the three tracks.
    const auto mvhd = find_all(f, "moov/mvhd").at(0);
    EXPECT_EQ(mvhd.size, 108u);
    EXPECT_EQ(be(f, mvhd.payload() + 12, 4), 1000u);        // timescale
    EXPECT_EQ(be(f, mvhd.payload() + 20, 4), 0x00010000u);  // rate
    EXPECT_EQ(be(f, mvhd.payload() + 24, 2), 0x0100u);      // volume
    EXPECT_EQ(be(f, mvhd.payload() + 96, 4), 4u);           // next track ID

    EXPECT_EQ(find_all(f, "moov/trak/mdia/minf/vmhd").at(0).size, 20u);
    EXPECT_EQ(be(f, find_all(f, "moov/trak/mdia/minf/vmhd").at(0).payload(), 4), 1u);
    EXPECT_EQ(find_all(f, "moov/trak/mdia/minf/smhd").at(0).size, 16u);
    const auto dref = find_all(f, "moov/trak/mdia/minf/dinf/dref").at(0);
    // dref holds one entry, a 12-byte box with only version and flags; flags 1 means the media is
    // in this same file.
    EXPECT_EQ(full_u32s(f, dref), (std::vector<std::uint32_t>{1, 12, 0x75726C20, 1}));

    // Video sample entry: fixed fields, the configuration unchanged, BT.709 colr.
    const auto avc1 = find_all(f, "moov/trak/mdia/minf/stbl/stsd/avc1").at(0);
    // Offsets count from the start of the visual sample entry payload. Six reserved bytes come
    // before the data reference index. Width and height share one word at +24. At +28 the
    // horizontal and vertical resolutions are 72 each in 16.16. At +74 come depth 24 and a
    // pre-defined -1.
    EXPECT_EQ(be(f, avc1.payload() + 6, 2), 1u);  // data reference index
    EXPECT_EQ(be(f, avc1.payload() + 24, 4), (1920u << 16) | 1080u);
    EXPECT_EQ(be(f, avc1.payload() + 28, 8), 0x0048000000480000u);
    EXPECT_EQ(be(f, avc1.payload() + 40, 2), 1u);  // frame count
    EXPECT_EQ(be(f, avc1.payload() + 74, 4), 0x0018FFFFu);
    const auto video_children = children(f, avc1);
    EXPECT_EQ(types_of(video_children), "avcC colr");
    const Bytes config(f.begin() + static_cast<std::ptrdiff_t>(video_children[0].payload()),
                       f.begin() + static_cast<std::ptrdiff_t>(video_children[0].end()));
    EXPECT_EQ(config, video_info().config);
    const Bytes colr(f.begin() + static_cast<std::ptrdiff_t>(video_children[1].offset),
                     f.begin() + static_cast<std::ptrdiff_t>(video_children[1].end()));
    // colr: size 19, type nclx, primaries, transfer and matrix all 1, and a zero full-range byte.
    EXPECT_EQ(colr,
              (Bytes{0, 0, 0, 19, 'c', 'o', 'l', 'r', 'n', 'c', 'l', 'x', 0, 1, 0, 1, 0, 1, 0}));

    // Audio sample entries: channel count, 16-bit samples, 48 kHz in 16.16, dOps.
    const auto opus = find_all(f, "moov/trak/mdia/minf/stbl/stsd/Opus");
    ASSERT_EQ(opus.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const std::uint8_t channels = i == 0 ? 2 : 1;
        // A 36-byte audio sample entry (8 header plus 28 fields) plus the 19-byte dOps child. The
        // channel count and a sample size of 16 share the word at +16; the rate at +24 is 48,000
        // << 16.
        EXPECT_EQ(opus[i].size, 36u + 19u);
        EXPECT_EQ(be(f, opus[i].payload() + 16, 4), (std::uint64_t{channels} << 16) | 16u);
        EXPECT_EQ(be(f, opus[i].payload() + 24, 4), 0xBB800000u);
        const auto dops = children(f, opus[i]).at(0);
        const Bytes got(f.begin() + static_cast<std::ptrdiff_t>(dops.offset),
                        f.begin() + static_cast<std::ptrdiff_t>(dops.end()));
        // After its header, dOps holds version 0, the channel count, pre-skip 312, an input rate
        // of 48,000, output gain 0 and mapping family 0: 11 bytes.
        EXPECT_EQ(got, (Bytes{0, 0, 0, 19, 'd', 'O', 'p', 's', 0, channels, 0x01, 0x38, 0, 0, 0xBB,
                              0x80, 0, 0, 0}));
    }
}

// Consecutive samples with equal deltas share one stts entry. The last sample has no successor, so
// its delta is the default of 3,000 units. Times 0, 40,000 and 80,000 µs give deltas of 3,600,
// 3,600 and 3,000, so {2, 3600}, {1, 3000}. Equal times give a delta of 0 that still counts as a
// sample.
TEST(Mp4Tables, SttsMergesEqualDeltas) {
    struct Case {
        std::vector<std::int64_t> times;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> stts;
    };
    const Case cases[] = {
        {{0, 33333, 66666, 100000}, {{4, 3000}}},
        {{0, 40000, 80000}, {{2, 3600}, {1, 3000}}},
        {{0, 0, 33333}, {{1, 0}, {2, 3000}}},  // equal times are both kept
        {{}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::size_t, Packet>> packets;
        for (auto t : c.times)
            packets.emplace_back(0, packet(t));
        const auto w = mux(video_info(), {}, packets);
        EXPECT_EQ(stts_entries(w.file, find_all(w.file, "moov/trak/mdia/minf/stbl/stts").at(0)),
                  c.stts)
            << c.times.size();
    }
}

// stss lists the 1-based numbers of key video samples and is left out when every video sample is a
// key. With no keys, it exists with a count of 0. Audio packets here are all non-key, yet no audio
// stss appears.
TEST(Mp4Tables, SyncSamplesOnlyWhenSomeVideoSampleIsNot) {
    struct Case {
        std::vector<bool> video_keys;
        std::vector<std::uint32_t> stss;  // empty: no stss box
    };
    const Case cases[] = {
        {{true, true, true}, {}},
        {{true, false, false, true, false}, {2, 1, 4}},
        {{false, false}, {0}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::size_t, Packet>> packets;
        // Packets alternate between video and audio, so both tracks always get samples.
        for (std::size_t i = 0; i < c.video_keys.size(); ++i) {
            packets.emplace_back(0,
                                 packet(static_cast<std::int64_t>(i) * 33333, 10, c.video_keys[i]));
            packets.emplace_back(1, packet(static_cast<std::int64_t>(i) * 20000, 10, false));
        }
        const auto w = mux(video_info(), {audio_info()}, packets);
        const auto stss = find_all(w.file, "moov/trak/mdia/minf/stbl/stss");
        if (c.stss.empty()) {
            EXPECT_TRUE(stss.empty());
        } else {
            ASSERT_EQ(stss.size(), 1u);  // the audio track never has one
            EXPECT_EQ(full_u32s(w.file, stss[0]), c.stss);
        }
    }
}

// A chunk is a run of consecutive packets on one track; switching track starts a new chunk. stsc
// records (first chunk, samples per chunk, description index) only where samples per chunk change.
// For "vvavvvaa" the video chunks hold 2 and 3 samples, giving two entries; "vvavva" gives video
// chunks of 2 and 2 and a single entry.
TEST(Mp4Tables, ChunksFollowRunsOfOneTrack) {
    struct Case {
        std::string order;  // one letter per packet: v video, a audio
        std::vector<std::uint32_t> video_stsc, audio_stsc;
        std::vector<std::uint32_t> video_chunk_sizes, audio_chunk_sizes;
    };
    const Case cases[] = {
        {"vava", {1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1}, {1, 1}},
        {"vvavvvaa", {2, 1, 2, 1, 2, 3, 1}, {2, 1, 1, 1, 2, 2, 1}, {2, 3}, {1, 2}},
        {"vvavva", {1, 1, 2, 1}, {1, 1, 1, 1}, {2, 2}, {1, 1}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::size_t, Packet>> packets;
        std::int64_t video_time = 0, audio_time = 0;
        // Sizes grow from 5 by one per packet, so every sample size differs and stays below 256,
        // where a sample's last byte equals its size.
        std::size_t size = 5;
        for (char track : c.order) {
            auto& time = track == 'v' ? video_time : audio_time;
            packets.emplace_back(track == 'v' ? 0 : 1, packet(time, size++));
            time += 20000;
        }
        const auto w = mux(video_info(), {audio_info()}, packets);
        const auto stsc = find_all(w.file, "moov/trak/mdia/minf/stbl/stsc");
        const auto stco = find_all(w.file, "moov/trak/mdia/minf/stbl/stco");
        const auto stsz = find_all(w.file, "moov/trak/mdia/minf/stbl/stsz");
        EXPECT_EQ(full_u32s(w.file, stsc.at(0)), c.video_stsc) << c.order;
        EXPECT_EQ(full_u32s(w.file, stsc.at(1)), c.audio_stsc) << c.order;

        // Each chunk offset points at the bytes of its first sample.
        for (std::size_t t = 0; t < 2; ++t) {
            const auto offsets = full_u32s(w.file, stco.at(t));
            const auto sizes = full_u32s(w.file, stsz.at(t));  // 0, count, sizes...
            const auto& chunk_sizes = t == 0 ? c.video_chunk_sizes : c.audio_chunk_sizes;
            ASSERT_EQ(offsets.at(0), chunk_sizes.size()) << c.order;
            std::size_t sample = 0;
            for (std::size_t k = 0; k < chunk_sizes.size(); ++k) {
                // Samples of one chunk lie back to back, so each sample starts at the previous
                // start plus that sample's stsz size.
                std::uint64_t at = offsets[k + 1];
                for (std::uint32_t s = 0; s < chunk_sizes[k]; ++s, ++sample) {
                    const std::uint32_t n = sizes.at(2 + sample);
                    EXPECT_EQ(w.file.at(at), 1) << c.order;
                    EXPECT_EQ(w.file.at(at + n - 1), n) << c.order;
                    at += n;
                }
            }
            // The samples counted across all chunks must equal stsz's sample count.
            EXPECT_EQ(sizes.at(1), sample);
        }
    }
}

// The second audio track receives no packets. Its tkhd and mdhd durations are 0, and each of its
// tables holds only a zero count; stsz holds a zero size and a zero count.
TEST(Mp4Tables, AudioTrackWithoutPacketsHasEmptyTables) {
    const auto w =
        mux(video_info(), {audio_info(), audio_info()}, {{0, packet(0)}, {1, packet(0)}});
    const auto trak = find_all(w.file, "moov/trak").at(2);
    EXPECT_EQ(duration_of(w.file, children(w.file, trak).at(0)),
              std::make_pair(0, std::uint64_t{0}));
    EXPECT_EQ(duration_of(w.file, find_all(w.file, "moov/trak/mdia/mdhd").at(2)),
              std::make_pair(0, std::uint64_t{0}));
    const auto stbl = find_all(w.file, "moov/trak/mdia/minf/stbl").at(2);
    const auto tables = children(w.file, stbl);
    ASSERT_EQ(types_of(tables), "stsd stts stsc stsz stco");
    EXPECT_EQ(full_u32s(w.file, tables[1]), (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(full_u32s(w.file, tables[2]), (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(full_u32s(w.file, tables[3]), (std::vector<std::uint32_t>{0, 0}));
    EXPECT_EQ(full_u32s(w.file, tables[4]), (std::vector<std::uint32_t>{0}));
    // The movie lasts as long as its longest track, the video's 33 ms.
    EXPECT_EQ(duration_of(w.file, find_all(w.file, "moov/mvhd").at(0)).second, 33u);
}

// Samples of 100, 7 and 50 bytes make 157 bytes of media. The 64-bit mdat size at offset 40 counts
// its own 16-byte header plus those bytes, 173. ftyp takes 32 bytes, and moov follows the media at
// 48 + 157 = 205 and ends the file.
TEST(Mp4Size, MediaDataSizeCoversHeaderAndSamples) {
    const auto w = mux(video_info(), {audio_info()},
                       {{0, packet(0, 100)}, {1, packet(0, 7)}, {0, packet(33333, 50)}});
    EXPECT_EQ(be(w.file, 40, 8), w.file.size() - 32 - w.moov.size);
    EXPECT_EQ(be(w.file, 40, 8), 16u + 157u);
    EXPECT_EQ(w.moov.end(), w.file.size());
    EXPECT_EQ(w.moov.offset, 48u + 157u);
}

// Time order is checked per track: the audio packet at 0 is accepted after video at 1,000. A
// refused write leaves no sample behind, so video keeps two 10-byte samples and the audio chunk
// starts at 48 + 10 + 10 = 68.
TEST(Mp4Errors, MisuseFailsAndLeavesTheWriterAsItWas) {
    auto [muxer, head] = Mp4Muxer::start(video_info(), {audio_info()});
    MemorySink sink;
    apply_all(sink, head);
    apply_all(sink, muxer.write(0, packet(1000)).value());
    apply_all(sink, muxer.write(0, packet(1000)).value());  // equal times are accepted

    // With one audio track, only index 1 is audio; 2 and 7 are out of range and reported as
    // missing audio tracks.
    const std::pair<std::size_t, std::int64_t> refused[] = {{0, 999}, {2, 5000}, {7, 0}};
    const std::string messages[] = {"timestamps went backwards", "no such audio track",
                                    "no such audio track"};
    for (std::size_t i = 0; i < std::size(refused); ++i) {
        const auto r = muxer.write(refused[i].first, packet(refused[i].second));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), "pipeline state: " + messages[i]);
    }
    apply_all(sink, muxer.write(1, packet(0)).value());
    apply_all(sink, muxer.finish().value());
    EXPECT_EQ(full_u32s(sink.file, find_all(sink.file, "moov/trak/mdia/minf/stbl/stsz").at(0)),
              (std::vector<std::uint32_t>{0, 2, 10, 10}));
    EXPECT_EQ(full_u32s(sink.file, find_all(sink.file, "moov/trak/mdia/minf/stbl/stco").at(1)),
              (std::vector<std::uint32_t>{1, 68}));

    // The braced list evaluates write before finish. After the first finish, both calls fail with
    // the same error.
    for (const auto& r : {muxer.write(0, packet(50000)), muxer.finish()}) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().to_string(), "pipeline state: mp4 already finished");
    }
}

// place returns only an offset and writes nothing, so RecordingSink sees the head, the two audio
// writes and finish's two writes. Video's 3 GiB go at 48 and track 2's 100 bytes at 48 + 3 GiB.
// Video's 2 GiB go at 148 + 3 GiB, then track 1's two 20-byte packets at 148 + 5 GiB and 168 + 5
// GiB. The media ends at 188 + 5 GiB.
TEST(Mp4Large, Co64OnlyForTracksWithAChunkBeyond4GiB) {
    constexpr std::uint64_t gib = 1ull << 30;
    auto [muxer, head] = Mp4Muxer::start(video_info(), {audio_info(), audio_info()});
    RecordingSink sink;
    apply_all(sink, head);
    // Video chunks at 48 and below 4 GiB; audio track 1 crosses; audio track 2 stays low.
    EXPECT_EQ(Mp4MuxerProbe::place(muxer, 0, 0, 3 * gib), 48u);
    EXPECT_EQ(Mp4MuxerProbe::place(muxer, 2, 0, 100), 48u + 3 * gib);
    EXPECT_EQ(Mp4MuxerProbe::place(muxer, 0, 33333, 2 * gib), 148u + 3 * gib);
    apply_all(sink, muxer.write(1, packet(0, 20)).value());
    apply_all(sink, muxer.write(1, packet(20000, 20)).value());  // same chunk
    ASSERT_EQ(sink.entries.size(), 3u);
    EXPECT_EQ(sink.entries[1].offset, 148u + 5 * gib);
    EXPECT_EQ(sink.entries[2].offset, 168u + 5 * gib);

    // finish gives two writes: the 64-bit mdat size at 40, equal to the media end minus the
    // 32-byte ftyp, and the moov box at the media end.
    const auto end = muxer.finish().value();
    apply_all(sink, end);
    ASSERT_EQ(sink.entries.size(), 5u);
    EXPECT_EQ(sink.entries[3].offset, 40u);
    EXPECT_EQ(be(end[0].bytes, 0, 8), 188u + 5 * gib - 32);
    EXPECT_EQ(sink.entries[4].offset, 188u + 5 * gib);

    // Read the movie box on its own, as if it sat at offset 0.
    const Bytes& moov = end[1].bytes;
    // The chunk offset table is the last child of each stbl.
    const auto offsets = [&](std::size_t track) {
        const auto stbl = find_all(moov, "moov/trak/mdia/minf/stbl").at(track);
        return children(moov, stbl).back();
    };
    // A track gets co64 only when one of its chunk offsets passes 2^32. Video's highest offset,
    // 148 + 3 GiB, still fits; track 1's 148 + 5 GiB does not. Its co64 is an 8-byte header, 4
    // bytes of version and flags, a 4-byte count and one 8-byte offset, 24 bytes.
    const auto video = offsets(0), first = offsets(1), second = offsets(2);
    EXPECT_EQ(video.type, "stco");
    EXPECT_EQ(full_u32s(moov, video),
              (std::vector<std::uint32_t>{2, 48, static_cast<std::uint32_t>(148 + 3 * gib)}));
    EXPECT_EQ(first.type, "co64");
    EXPECT_EQ(be(moov, first.payload() + 4, 4), 1u);
    EXPECT_EQ(be(moov, first.payload() + 8, 8), 148u + 5 * gib);
    EXPECT_EQ(first.size, 24u);
    EXPECT_EQ(second.type, "stco");
    EXPECT_EQ(full_u32s(moov, second),
              (std::vector<std::uint32_t>{1, static_cast<std::uint32_t>(48 + 3 * gib)}));
}

// Each duration box switches to version 1 only when its own value passes 2^32 - 1. Video ends at
// last_us × 0.09 plus its default 3,000 units, and audio at last_us plus 20,000 µs in 48 kHz
// units. tkhd and mvhd take the video end in milliseconds, units / 90, since the video ends last.
TEST(Mp4LongRecording, WideTimesOnlyWhereAValueOutgrows32Bits) {
    struct Case {
        std::int64_t last_us;                          // of both the video and the audio track
        int mvhd, video_tkhd, video_mdhd, audio_mdhd;  // expected versions
    };
    // 50 days is 4,320,000,000 ms, above 2^32 = 4,294,967,296, so mvhd and tkhd widen too.
    const Case cases[] = {
        {1 * hour_us, 0, 0, 0, 0},
        {13 * hour_us, 0, 0, 0, 0},       // 4,212,003,000 units at 90 kHz still fit
        {14 * hour_us, 0, 0, 1, 0},       // 4,536,003,000 units do not
        {25 * hour_us, 0, 0, 1, 1},       // nor 4,320,000,960 units at 48 kHz
        {50 * 24 * hour_us, 1, 1, 1, 1},  // past 2^32 milliseconds
    };
    for (const auto& c : cases) {
        const auto w =
            mux(video_info(), {audio_info()},
                {{0, packet(0)}, {1, packet(0)}, {0, packet(c.last_us)}, {1, packet(c.last_us)}});
        const auto& f = w.file;
        // 9/100 is 90,000 units per 1,000,000 µs. For whole hours both products divide exactly, so
        // the integer expressions equal the true unit counts.
        const auto video_end = static_cast<std::uint64_t>(c.last_us * 9 / 100 + 3000);
        const auto audio_end = static_cast<std::uint64_t>((c.last_us + 20000) * 48 / 1000);
        const auto mvhd = duration_of(f, find_all(f, "moov/mvhd").at(0));
        const auto tkhd = duration_of(f, find_all(f, "moov/trak/tkhd").at(0));
        const auto mdhd_v = duration_of(f, find_all(f, "moov/trak/mdia/mdhd").at(0));
        const auto mdhd_a = duration_of(f, find_all(f, "moov/trak/mdia/mdhd").at(1));
        EXPECT_EQ(mvhd, std::make_pair(c.mvhd, video_end / 90)) << c.last_us;
        EXPECT_EQ(tkhd, std::make_pair(c.video_tkhd, video_end / 90)) << c.last_us;
        EXPECT_EQ(mdhd_v, std::make_pair(c.video_mdhd, video_end)) << c.last_us;
        EXPECT_EQ(mdhd_a, std::make_pair(c.audio_mdhd, audio_end)) << c.last_us;
        // Wide boxes grow by 12 bytes each; the tree around them stays readable.
        EXPECT_EQ(find_all(f, "moov/mvhd").at(0).size, c.mvhd ? 120u : 108u);
        EXPECT_EQ(find_all(f, "moov/trak/mdia/mdhd").at(0).size, c.video_mdhd ? 44u : 32u);
        EXPECT_EQ(find_all(f, "moov/trak/mdia/minf/stbl/stts").size(), 2u);
    }
}

// A packet time near the largest 64-bit value still gives exact durations:
// neither the 90 kHz conversion nor the movie timescale overflows.
TEST(Mp4LongRecording, TimesNearTheLargestValueStayExact) {
    // last_us plus the 33,333 µs default is exactly the int64 maximum. That end time converts to
    // 830,103,483,316,929,823 units, which needs version 1, and to 9,223,372,036,854,775 whole
    // milliseconds. The single sample's stts delta stays the default of 3,000.
    const std::int64_t last_us = std::numeric_limits<std::int64_t>::max() - 33'333;
    const auto w = mux(video_info(), {}, {{0, packet(last_us)}});
    const auto& f = w.file;
    EXPECT_EQ(duration_of(f, find_all(f, "moov/mvhd").at(0)),
              std::make_pair(1, std::uint64_t{9'223'372'036'854'775}));
    EXPECT_EQ(duration_of(f, find_all(f, "moov/trak/mdia/mdhd").at(0)),
              std::make_pair(1, std::uint64_t{830'103'483'316'929'823}));
    EXPECT_EQ(stts_entries(f, find_all(f, "moov/trak/mdia/minf/stbl/stts").at(0)),
              (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1, 3000}}));
}

// A small file frozen byte for byte: ordinary files must not change.
TEST(Mp4Golden, SmallFileIsByteIdentical) {
    // Video with non-key frames and two interleaved audio tracks exercises stss, several chunks
    // and more than one stsc run in one file.
    const auto w = mux(video_info(), {audio_info(2), audio_info(1)},
                       {{0, packet(0, 12)},
                        {1, packet(0, 6)},
                        {1, packet(20000, 6)},
                        {0, packet(33333, 8, false)},
                        {0, packet(66667, 8, false)},
                        {1, packet(40000, 6)}});
    // ORVELLE_TEST_DATA names the test data root, fixed at build time.
    const std::string path = std::string(ORVELLE_TEST_DATA) + "/tests/golden/small.mp4";
    // With ORVELLE_UPDATE_GOLDEN set, the current output overwrites the golden file before it is
    // read back, so that run compares the output with itself.
    if (std::getenv("ORVELLE_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(w.file.data()),
                   static_cast<std::streamsize>(w.file.size()));
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    // The extra parentheses keep this declaration from parsing as a function declaration.
    const Bytes golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(w.file, golden);
}

}  // namespace
