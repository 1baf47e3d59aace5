/*
 * Tests the WebM muxer, from the EBML encoding of single elements up to whole files that outside
 * tools read. write_file drives WebmMuxer::start, block and finish into an in-memory sink, and
 * EbmlReader parses the bytes back so tests can compare element trees, cluster contents and cue
 * points with expected text. start returns the muxer with the header writes, block returns writes
 * only when a cluster closes, and finish returns the last cluster, the cues and patches at earlier
 * offsets, after which the muxer refuses further calls. The WebmFiles tests save real or
 * placeholder output and run mkvinfo, ffprobe and ffmpeg on it, and one test compares a tiny file
 * byte for byte with a stored copy.
 */
#include "orvelle_encode/webm.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ebml_reader.hpp"
#include "media_files.hpp"
#include "orvelle_encode/opus.hpp"
#include "orvelle_encode/sink.hpp"
#include "run_program.hpp"
#include "sink_fakes.hpp"

namespace orvelle_encode::webm {

// Moves the write position as if clusters had already been written, so
// positions past 4 GiB can be tested without writing 4 GiB.
struct WebmMuxerProbe {
    // Adds bytes to the muxer's write position without emitting anything, so the next cluster's
    // offset and every cue or seek position derived from it are shifted by that amount.
    static void skip(WebmMuxer& muxer, std::uint64_t bytes) { muxer.write_position_ += bytes; }
};

}  // namespace orvelle_encode::webm

namespace {

namespace webm = orvelle_encode::webm;
using orvelle_encode::error::Error;
using orvelle_encode::sink::FileSink;
using orvelle_encode::types::AudioTrackInfo;
using orvelle_encode::types::Bytes;
using orvelle_encode::types::Packet;
using orvelle_encode::types::VideoCodec;
using orvelle_encode::types::VideoTrackInfo;
using orvelle_encode::types::WriteAt;
using orvelle_encode_test::EbmlReader;
using orvelle_encode_test::MemorySink;
using orvelle_encode_test::Node;
using orvelle_encode_test::Ran;
using orvelle_encode_test::run_program;

// Every test's video track is 320 by 240 pixels. Only the codec and the configuration record vary,
// and the record is moved into the result.
VideoTrackInfo video_info(VideoCodec codec = VideoCodec::Vp9, Bytes config = {}) {
    return VideoTrackInfo{std::move(config), 320, 240, 30, 1, codec};
}

// The middle value is the pre-skip in samples, as the real-encoder test fills that slot from
// pre_skip(). The layout test expects CodecDelay 6500000: 312 samples at 48000 Hz is 6.5 ms,
// written in nanoseconds.
const AudioTrackInfo stereo_opus{48000, 312, 2};

// One packet for write_file. time_ms is multiplied by 1000 to give the packet's microsecond
// timestamp, and key marks a key frame.
struct In {
    std::uint64_t track;  // 1 video, 2 audio
    std::int64_t time_ms;
    bool key;
};

// Placeholder packet bytes that readers take for the codec's own: a VP9
// frame header byte (key or inter frame) or an Opus TOC byte (one 20 ms
// stereo frame), then zeros.
Bytes placeholder(std::uint64_t track, bool key, std::size_t bytes) {
    // With bytes of zero the vector stays empty and no leading codec byte is set.
    Bytes data(bytes, 0);
    if (!data.empty())
        data[0] = track == webm::video_track ? (key ? 0x82 : 0x86) : 0xFC;
    return data;
}

// Writes a whole file into memory: header, the packets (`bytes` bytes of
// placeholder data each), then finish at `end_us`.
Bytes write_file(const std::vector<In>& packets, std::int64_t end_us, bool audio = true,
                 std::size_t bytes = 3, VideoTrackInfo video = video_info()) {
    MemorySink sink;
    std::vector<AudioTrackInfo> tracks;
    if (audio)
        tracks.push_back(stereo_opus);
    // start checks the settings and pairs the muxer with the header writes.
    auto started = webm::WebmMuxer::start(video, tracks);
    EXPECT_TRUE(started);
    auto& [muxer, head] = *started;
    // The header is applied first so that the offsets carried by later writes land after it.
    orvelle_encode_test::apply_all(sink, head);
    for (const In& p : packets) {
        Packet packet{placeholder(p.track, p.key, bytes), p.time_ms * 1000, p.key};
        // The third argument is true exactly for the video track, the same way the other tests
        // call block.
        auto writes = muxer.block(p.track, packet, p.track == webm::video_track);
        EXPECT_TRUE(writes);
        orvelle_encode_test::apply_all(sink, *writes);
    }
    // finish returns the buffered cluster plus patches at earlier offsets, and the sink applies
    // them like any other write.
    auto last = muxer.finish(end_us);
    EXPECT_TRUE(last);
    orvelle_encode_test::apply_all(sink, *last);
    return sink.file;
}

// Searches only direct children and returns the first match, or nullptr when no child has the id.
const Node* child(const Node& parent, std::uint32_t id) {
    for (const Node& c : parent.children) {
        if (c.id == id)
            return &c;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// EBML encoding

TEST(Ebml, SizeFieldIsTheShortestThatIsNotUnknown) {
    struct Case {
        std::uint64_t length;
        Bytes expected;
    };
    // Each pair marks a width boundary: the largest length that fits in k bytes without the
    // all-ones pattern, then the next length, which needs k+1 bytes. For example, 126 fits in one
    // byte as 0xFE, while 127 takes 0x40 0x7F. The eight-byte form is the widest tested.
    const Case cases[] = {
        {0, {0x80}},
        {126, {0xFE}},
        {127, {0x40, 0x7F}},  // 0xFF would mean "unknown"
        {16382, {0x7F, 0xFE}},
        {16383, {0x20, 0x3F, 0xFF}},
        {2097150, {0x3F, 0xFF, 0xFE}},
        {2097151, {0x10, 0x1F, 0xFF, 0xFF}},
        {268435454, {0x1F, 0xFF, 0xFF, 0xFE}},
        {268435455, {0x08, 0x0F, 0xFF, 0xFF, 0xFF}},
        {(1ull << 35) - 2, {0x0F, 0xFF, 0xFF, 0xFF, 0xFE}},
        {(1ull << 35) - 1, {0x04, 0x07, 0xFF, 0xFF, 0xFF, 0xFF}},
        {(1ull << 42) - 2, {0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
        {(1ull << 49) - 2, {0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
        {(1ull << 49) - 1, {0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {(1ull << 56) - 2, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
    };
    // The length is streamed on failure so the failing case can be told apart.
    for (const Case& c : cases)
        EXPECT_EQ(webm::size_vint(c.length), c.expected) << c.length;
}

TEST(Ebml, ElementIdsAndUnsignedPayloads) {
    struct Case {
        Bytes got, expected;
    };
    // el puts the id bytes, then a size field, then the payload. uint_el with a third argument
    // forces the payload width: 1,000,000 in 3 bytes and 80,000,000 in 4. Without it the payload
    // is the shortest big-endian form, at least one byte, so 0 takes one byte, 256 takes two and
    // 2^32 takes five.
    const Case cases[] = {
        {webm::el(0xA3, Bytes{}), {0xA3, 0x80}},
        {webm::el(0x4282, Bytes{'w'}), {0x42, 0x82, 0x81, 'w'}},
        {webm::uint_el(0x2AD7B1, 1'000'000, 3), {0x2A, 0xD7, 0xB1, 0x83, 0x0F, 0x42, 0x40}},
        {webm::el(0x1A45DFA3, Bytes{}), {0x1A, 0x45, 0xDF, 0xA3, 0x80}},
        {webm::uint_el(0xE7, 0), {0xE7, 0x81, 0x00}},
        {webm::uint_el(0xE7, 255), {0xE7, 0x81, 0xFF}},
        {webm::uint_el(0xE7, 256), {0xE7, 0x82, 0x01, 0x00}},
        {webm::uint_el(0x56BB, 80'000'000, 4), {0x56, 0xBB, 0x84, 0x04, 0xC4, 0xB4, 0x00}},
        {webm::uint_el(0xF1, 1ull << 32), {0xF1, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.expected);
}

TEST(Ebml, OpusHeadIsTheNineteenByteIdentificationHeader) {
    const Bytes expected{'O',  'p',  'u',  's',  'H',  'e',  'a', 'd', 1, 2,
                         0x38, 0x01, 0x80, 0xBB, 0x00, 0x00, 0,   0,   0};
    // The record must come out at exactly nineteen bytes, with the magic text followed by the
    // fields built from the three arguments.
    EXPECT_EQ(webm::opus_head(2, 312, 48000), expected);
}

// A packet of 100 bytes gives a 104-byte SimpleBlock payload: track, two time
// bytes, flags, data.
TEST(Ebml, SimpleBlockOfAHundredBytes) {
    // Video only, with one 100-byte key frame at time 0, finished at 0.
    const Bytes file = write_file({{1, 0, true}}, 0, false, 100);
    EbmlReader reader(file);
    const auto top = reader.parse();
    // top[0] is the EBML header and top[1] the Segment.
    const Node* cluster = child(top.at(1), webm::id::cluster);
    ASSERT_NE(cluster, nullptr);
    const Node* block = child(*cluster, webm::id::simple_block);
    ASSERT_NE(block, nullptr);
    // 104 = 1 byte of track number + 2 bytes of relative time + 1 flags byte + 100 data bytes.
    EXPECT_EQ(block->size, 104u);
    // The byte after the one-byte SimpleBlock id is its size field. 104 fits one byte, so it is
    // written as 0x80 | 104 = 0xE8.
    EXPECT_EQ(file[block->offset + 1], 0xE8);
    // Track 1 as a one-byte number (0x81), relative time 0 in two bytes, and flags 0x80 for the
    // key frame.
    EXPECT_EQ(Bytes(file.begin() + static_cast<std::ptrdiff_t>(block->data_offset),
                    file.begin() + static_cast<std::ptrdiff_t>(block->data_offset) + 4),
              (Bytes{0x81, 0x00, 0x00, 0x80}));
}

// ---------------------------------------------------------------------------
// Layout

TEST(WebmLayout, HeaderWithVideoAndAudio) {
    // A video key frame at 0 and audio at 0 and 20 ms, finished at 40,000 µs. With TimecodeScale
    // 1000000 ns, time units are milliseconds, so Duration reads 40.
    const Bytes file = write_file({{1, 0, true}, {2, 0, true}, {2, 20, true}}, 40'000);
    EbmlReader reader(file);
    // SeekPosition and CueClusterPosition count from the start of the Segment's data. The seek
    // positions are always 8 bytes wide, so patching them at finish cannot change their length.
    const std::vector<std::string> expected{
        "EBML",
        "  EBMLVersion 1 (1 bytes)",
        "  EBMLReadVersion 1 (1 bytes)",
        "  EBMLMaxIDLength 4 (1 bytes)",
        "  EBMLMaxSizeLength 8 (1 bytes)",
        "  DocType webm",
        "  DocTypeVersion 4 (1 bytes)",
        "  DocTypeReadVersion 2 (1 bytes)",
        "Segment",
        "  SeekHead",
        "    Seek",
        "      SeekID 1549a966",
        "      SeekPosition 68 (8 bytes)",
        "    Seek",
        "      SeekID 1654ae6b",
        "      SeekPosition 111 (8 bytes)",
        "    Seek",
        "      SeekID 1c53bb6b",
        "      SeekPosition 274 (8 bytes)",
        "  Info",
        "    TimecodeScale 1000000 (3 bytes)",
        "    MuxingApp Orvelle",
        "    WritingApp Orvelle",
        "    Duration 40 (8 bytes)",
        "  Tracks",
        "    TrackEntry",
        "      TrackNumber 1 (1 bytes)",
        "      TrackUID 1 (1 bytes)",
        "      TrackType 1 (1 bytes)",
        "      FlagLacing 0 (1 bytes)",
        "      CodecID V_VP9",
        "      Video",
        "        PixelWidth 320 (2 bytes)",
        "        PixelHeight 240 (1 bytes)",
        "        Colour",
        "          MatrixCoefficients 1 (1 bytes)",
        "          Range 1 (1 bytes)",
        "          TransferCharacteristics 1 (1 bytes)",
        "          Primaries 1 (1 bytes)",
        "    TrackEntry",
        "      TrackNumber 2 (1 bytes)",
        "      TrackUID 2 (1 bytes)",
        "      TrackType 2 (1 bytes)",
        "      FlagLacing 0 (1 bytes)",
        "      CodecID A_OPUS",
        "      CodecPrivate 4f707573486561640102380180bb0000000000",
        "      CodecDelay 6500000 (3 bytes)",
        "      SeekPreRoll 80000000 (4 bytes)",
        "      Audio",
        "        SamplingFrequency 48000 (8 bytes)",
        "        Channels 2 (1 bytes)",
        "  Cluster",
        "    Timecode 0 (1 bytes)",
        "    SimpleBlock track=1 t=0 flags=80 bytes=3",
        "    SimpleBlock track=2 t=0 flags=80 bytes=3",
        "    SimpleBlock track=2 t=20 flags=80 bytes=3",
        "  Cues",
        "    CuePoint",
        "      CueTime 0 (1 bytes)",
        "      CueTrackPositions",
        "        CueTrack 1 (1 bytes)",
        "        CueClusterPosition 239 (1 bytes)",
    };
    // layout renders the parse tree as lines, indented two spaces per level.
    EXPECT_EQ(reader.layout(reader.parse()), expected);
}

// Without audio only the video entry remains, the seek index still lists
// Info, Tracks and Cues, and AV1 carries its configuration as CodecPrivate.
TEST(WebmLayout, Av1WithoutAudio) {
    // No packets, no audio, and a 4-byte AV1 configuration record.
    const Bytes file =
        write_file({}, 0, false, 3, video_info(VideoCodec::Av1, {0x81, 0x08, 0x0C, 0x00}));
    EbmlReader reader(file);
    const auto top = reader.parse();
    // Only the EBML header and the Segment sit at the top level.
    ASSERT_EQ(top.size(), 2u);
    const Node& segment = top[1];
    std::vector<std::uint32_t> ids;
    for (const Node& c : segment.children)
        ids.push_back(c.id);
    // With no packets there is no Cluster, so the Segment holds exactly these four children in
    // this order.
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{webm::id::seek_head, webm::id::info,
                                               webm::id::tracks, webm::id::cues}));
    const Node* tracks = child(segment, webm::id::tracks);
    ASSERT_EQ(tracks->children.size(), 1u);
    const Node& entry = tracks->children[0];
    EXPECT_EQ(reader.text(*child(entry, webm::id::codec_id)), "V_AV1");
    EXPECT_EQ(reader.hex(*child(entry, webm::id::codec_private)), "81080c00");

    const Node* seek_head = child(segment, webm::id::seek_head);
    ASSERT_EQ(seek_head->children.size(), 3u);
    // Each Seek entry must land exactly on a Segment child's offset, measured from the Segment's
    // data start, and its SeekID must equal that child's id written as eight hex digits.
    for (const Node& seek : seek_head->children) {
        const std::uint64_t position = reader.uint(*child(seek, webm::id::seek_position));
        const Node* target = nullptr;
        for (const Node& c : segment.children) {
            if (c.offset - segment.data_offset == position)
                target = &c;
        }
        ASSERT_NE(target, nullptr) << position;
        EXPECT_EQ(reader.hex(*child(seek, webm::id::seek_id)), fmt::format("{:08x}", target->id));
    }
    // Cues exists but has an empty payload.
    EXPECT_EQ(child(segment, webm::id::cues)->size, 0u);  // no key frames, no cue points
}

// VP9 stores no codec private data, even when the encoder has a record.
TEST(WebmLayout, Vp9HasNoCodecPrivate) {
    // A 12-byte configuration record is passed in, yet the track entry carries none.
    const Bytes file = write_file({}, 0, false, 3, video_info(VideoCodec::Vp9, Bytes(12, 1)));
    EbmlReader reader(file);
    const auto top = reader.parse();
    const Node& entry = child(top.at(1), webm::id::tracks)->children.at(0);
    EXPECT_EQ(child(entry, webm::id::codec_private), nullptr);
}

// The seek index written at finish takes exactly the Void element's place.
TEST(WebmLayout, SeekIndexReplacesTheVoidExactly) {
    auto started = webm::WebmMuxer::start(video_info(), {stereo_opus});
    ASSERT_TRUE(started);
    MemorySink sink;
    orvelle_encode_test::apply_all(sink, started->second);
    EbmlReader reader(sink.file);
    const auto top = reader.parse();
    // In the header alone, the Segment's first child is the Void that holds the space for the seek
    // index.
    const Node& void_el = top.at(1).children.at(0);
    EXPECT_EQ(void_el.id, webm::id::void_);
    // This is the whole element: id and size field plus payload, measured from the element's own
    // start.
    const std::uint64_t void_length = void_el.data_offset + void_el.size - void_el.offset;
    // Both small and large arguments give a seek index of the Void's length. Because the index
    // length does not depend on the values, the patch overwrites the Void in place and nothing
    // after it moves.
    EXPECT_EQ(webm::seekhead(0, 0, 0).size(), void_length);
    EXPECT_EQ(webm::seekhead(1ull << 40, 5, 1ull << 33).size(), void_length);
}

// ---------------------------------------------------------------------------
// Clusters and cues

struct ClusterCase {
    const char* name;
    std::vector<In> packets;
    std::vector<std::string> clusters;  // "start: track@relative ..."
    std::vector<std::string> cues;      // "time -> cluster start"
};

// Summarises the clusters and cue points of a finished file.
void summarise(const Bytes& file, std::vector<std::string>& clusters,
               std::vector<std::string>& cues) {
    EbmlReader reader(file);
    const auto top = reader.parse();
    const Node& segment = top.at(1);
    // Keys are cluster offsets from the Segment's data start, the same base that
    // CueClusterPosition uses.
    std::map<std::uint64_t, std::uint64_t> start_at;  // cluster position -> timecode
    for (const Node& c : segment.children) {
        if (c.id != webm::id::cluster)
            continue;
        const std::uint64_t start = reader.uint(*child(c, webm::id::timecode));
        start_at[c.offset - segment.data_offset] = start;
        std::string line = fmt::format("{}:", start);
        for (const Node& b : c.children) {
            if (b.id != webm::id::simple_block)
                continue;
            const std::uint64_t d = b.data_offset;
            // A block payload starts with the track number as a one-byte vint (masking with 0x7F
            // drops its marker bit), then a signed big-endian 16-bit time relative to the
            // cluster's Timecode.
            const auto t = static_cast<std::int16_t>((file[d + 1] << 8) | file[d + 2]);
            line += fmt::format(" {}@{}", file[d] & 0x7F, t);
        }
        clusters.push_back(line);
    }
    for (const Node& point : child(segment, webm::id::cues)->children) {
        const Node* positions = child(point, webm::id::cue_track_positions);
        const std::uint64_t position =
            reader.uint(*child(*positions, webm::id::cue_cluster_position));
        // Only track 1, the video track, gets cue points.
        EXPECT_EQ(reader.uint(*child(*positions, webm::id::cue_track)), 1u);
        // ASSERT in a void function returns early, so a stray cue stops the summary here.
        ASSERT_TRUE(start_at.contains(position)) << "cue points at no cluster: " << position;
        cues.push_back(fmt::format("{} -> {}", reader.uint(*child(point, webm::id::cue_time)),
                                   start_at[position]));
    }
}

TEST(WebmClusters, StartAtKeyFramesAndEveryFiveSeconds) {
    // Read together, the cases show these rules. A video key frame 2 s after the cluster start
    // opens a new cluster, but one 0.5 s in does not. A packet on any track 5,000 ms or more after
    // the start opens one, while 4,999 ms stays. Every video key frame gets a cue point aimed at
    // the cluster that holds it. A negative time is placed at 0.
    const std::vector<ClusterCase> cases{
        {"a single packet opens one cluster at its own time",
         {{1, 700, true}},
         {"700: 1@0"},
         {"700 -> 700"}},
        {"key frames every 2 s with audio between start a cluster each",
         {{1, 0, true},
          {2, 1000, true},
          {1, 1000, false},
          {1, 2000, true},
          {2, 2500, true},
          {1, 4000, true}},
         {"0: 1@0 2@1000 1@1000", "2000: 1@0 2@500", "4000: 1@0"},
         {"0 -> 0", "2000 -> 2000", "4000 -> 4000"}},
        {"key frames every 10 s: any track's packet 5 s on starts one",
         {{1, 0, true},
          {1, 3000, false},
          {2, 5000, true},
          {1, 6000, false},
          {1, 10000, true},
          {1, 12000, false}},
         {"0: 1@0 1@3000", "5000: 2@0 1@1000", "10000: 1@0 1@2000"},
         {"0 -> 0", "10000 -> 10000"}},
        {"a key frame 0.5 s in stays but gets a cue point",
         {{1, 0, true}, {1, 500, true}, {1, 1000, false}},
         {"0: 1@0 1@500 1@1000"},
         {"0 -> 0", "500 -> 0"}},
        {"4,999 ms stays, 5,000 ms opens the next",
         {{1, 0, true}, {2, 4999, true}, {2, 5000, true}},
         {"0: 1@0 2@4999", "5000: 2@0"},
         {"0 -> 0"}},
        {"a non-key video frame 1 s in does not split",
         {{1, 0, true}, {1, 1500, false}},
         {"0: 1@0 1@1500"},
         {"0 -> 0"}},
        {"a packet before 0 is placed at 0 and the next keeps its time",
         {{1, -500, true}, {1, 200, false}},
         {"0: 1@0 1@200"},
         {"0 -> 0"}},
    };
    for (const ClusterCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> clusters, cues;
        // Each file is finished at end time 0, so no case depends on the end time.
        summarise(write_file(c.packets, 0), clusters, cues);
        EXPECT_EQ(clusters, c.clusters);
        EXPECT_EQ(cues, c.cues);
    }
}

// A block is written when the cluster closes, not before: only the header
// goes out at start and nothing with the first packets.
TEST(WebmClusters, ClusterIsEmittedWhenClosed) {
    auto started = webm::WebmMuxer::start(video_info(), {stereo_opus});
    ASSERT_TRUE(started);
    auto& [muxer, head] = *started;
    // The whole header goes out as a single write.
    ASSERT_EQ(head.size(), 1u);
    const std::uint64_t header_length = head[0].bytes.size();
    // While the cluster stays open, block returns an empty write list and the packets wait in the
    // buffer.
    EXPECT_TRUE(muxer.block(1, {{1, 2}, 0, true}, true)->empty());
    EXPECT_TRUE(muxer.block(2, {{3}, 10'000, true}, false)->empty());
    // The key frame at 2 s closes the first cluster, which is written directly after the header.
    auto closed = muxer.block(1, {{4}, 2'000'000, true}, true);
    ASSERT_EQ(closed->size(), 1u);
    EXPECT_EQ((*closed)[0].offset, header_length);
    const std::uint64_t next = header_length + (*closed)[0].bytes.size();
    // flush_cluster forces out the open cluster holding the 2 s frame, at the offset just past the
    // first cluster.
    auto flushed = muxer.flush_cluster();
    ASSERT_EQ(flushed.size(), 1u);
    EXPECT_EQ(flushed[0].offset, next);
    // A second flush has nothing buffered and returns no writes.
    EXPECT_TRUE(muxer.flush_cluster().empty());
}

// ---------------------------------------------------------------------------
// Finish

TEST(WebmFinish, PatchesSegmentSizeSeekIndexAndDuration) {
    auto started = webm::WebmMuxer::start(video_info(), {stereo_opus});
    ASSERT_TRUE(started);
    auto& [muxer, head] = *started;
    MemorySink sink;
    orvelle_encode_test::apply_all(sink, head);
    orvelle_encode_test::apply_all(sink, *muxer.block(1, {{1}, 0, true}, true));
    orvelle_encode_test::apply_all(sink, *muxer.block(1, {{2}, 1'500'000, false}, true));
    // The end time, 1 s, is earlier than the last packet at 1.5 s, so Duration takes the later
    // value, 1500.
    auto writes = muxer.finish(1'000'000);  // earlier than the last packet
    ASSERT_TRUE(writes);
    // last cluster, cues, segment size, seek index, duration
    ASSERT_EQ(writes->size(), 5u);
    orvelle_encode_test::apply_all(sink, *writes);

    EbmlReader reader(sink.file);
    const auto top = reader.parse();
    const Node& segment = top.at(1);
    // After the patch the Segment's size is known instead of unknown.
    EXPECT_FALSE(segment.unknown_size);
    EXPECT_EQ(segment.data_offset + segment.size, sink.file.size());
    // The size field starts 8 bytes before the data. Its first byte 0x01 marks the eight-byte vint
    // form, which leaves room for any size.
    EXPECT_EQ(sink.file[segment.data_offset - 8], 0x01);  // 8-byte size field
    EXPECT_EQ(reader.float64(*child(*child(segment, webm::id::info), webm::id::duration)), 1500.0);
    // The duration patch is only the 8-byte float payload, written over its place inside Info.
    EXPECT_EQ((*writes)[4].bytes.size(), 8u);
}

TEST(WebmFinish, DurationIsTheEndTimeWhenLater) {
    // The end time, 2,345,678 µs, is later than the only packet, so Duration is 2345.678 ms.
    const Bytes file = write_file({{1, 0, true}}, 2'345'678, false);
    EbmlReader reader(file);
    const auto top = reader.parse();
    EXPECT_EQ(reader.float64(*child(*child(top.at(1), webm::id::info), webm::id::duration)),
              2345.678);
}

// Positions past 4 GiB keep their high bytes: the seek index uses 8-byte
// positions and cue positions are as wide as they need.
TEST(WebmFinish, PositionsPastFourGibibytes) {
    auto started = webm::WebmMuxer::start(video_info(), {});
    ASSERT_TRUE(started);
    auto& [muxer, head] = *started;
    MemorySink header;
    orvelle_encode_test::apply_all(header, head);
    EbmlReader header_reader(header.file);
    // Cue and seek positions are measured from here.
    const std::uint64_t data_start = header_reader.parse().at(1).data_offset;
    // 5 GiB, so positions need more than 32 bits.
    const std::uint64_t skipped = 5ull << 30;
    webm::WebmMuxerProbe::skip(muxer, skipped);
    const std::uint64_t cluster_at = head[0].bytes.size() + skipped;
    // The block is only buffered; finish emits it as writes[0].
    ASSERT_TRUE(muxer.block(1, {{9}, 0, true}, true));
    auto writes = muxer.finish(0);
    ASSERT_TRUE(writes);
    ASSERT_EQ(writes->size(), 5u);
    // The last cluster starts just after the header and the skipped gap, and the cues follow it
    // directly.
    EXPECT_EQ((*writes)[0].offset, cluster_at);
    const std::uint64_t cues_at = cluster_at + (*writes)[0].bytes.size();
    EXPECT_EQ((*writes)[1].offset, cues_at);

    // The cues and the seek index read on their own.
    const Bytes& cues = (*writes)[1].bytes;
    EbmlReader cue_reader(cues);
    const auto cue_nodes = cue_reader.parse();
    // The CuePoint's first child is CueTime, and its second is CueTrackPositions.
    const Node& positions = cue_nodes.at(0).children.at(0).children.at(1);
    EXPECT_EQ(cue_reader.uint(*child(positions, webm::id::cue_cluster_position)),
              cluster_at - data_start);

    const Bytes& seek = (*writes)[3].bytes;
    EbmlReader seek_reader(seek);
    const auto seek_nodes = seek_reader.parse();
    // The third Seek entry points at Cues, following the Info, Tracks, Cues order seen in the
    // layout test.
    const Node& cues_seek = seek_nodes.at(0).children.at(2);
    EXPECT_EQ(seek_reader.uint(*child(cues_seek, webm::id::seek_position)), cues_at - data_start);

    const Bytes& size_patch = (*writes)[2].bytes;
    std::uint64_t segment_size = 0;
    for (std::size_t i = 1; i < 8; ++i)
        segment_size = (segment_size << 8) | size_patch[i];
    // The Segment runs from its data start to the end of the cues.
    EXPECT_EQ(segment_size, cues_at + (*writes)[1].bytes.size() - data_start);
}

TEST(WebmErrors, SettingsAndUseAfterFinish) {
    auto h264 = webm::WebmMuxer::start(video_info(VideoCodec::H264), {});
    ASSERT_FALSE(h264);
    EXPECT_EQ(h264.error().to_string(),
              "invalid settings: WebM carries VP9 or AV1 (use MP4 for H.264)");
    auto two = webm::WebmMuxer::start(video_info(), {stereo_opus, stereo_opus});
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().to_string(),
              "invalid settings: WebM export carries a single audio track; mix the tracks first");

    auto started = webm::WebmMuxer::start(video_info(), {});
    ASSERT_TRUE(started);
    auto& muxer = started->first;
    // The first finish succeeds. After it, both finish and block return the same pipeline error.
    ASSERT_TRUE(muxer.finish(0));
    EXPECT_EQ(muxer.finish(0).error(), Error::pipeline("webm already finished"));
    EXPECT_EQ(muxer.block(1, {{1}, 0, true}, true).error(),
              Error::pipeline("webm already finished"));
}

}  // namespace

namespace {

// Two seconds at 30 fps (a key frame each second) with 20 ms Opus packets,
// interleaved by time as the export pipeline hands them over.
std::vector<In> two_seconds() {
    // For each 20 ms audio slot, this first adds the video frames whose integer millisecond time
    // frame*1000/30 is at or before the slot. For example, frame 1 comes at 33 ms, before the 40
    // ms audio. Every 30th frame is a key frame. There are 100 audio packets, and 60 video frames,
    // since frame 59 at 1966 ms falls before the last slot at 1980.
    std::vector<In> packets;
    int frame = 0;
    for (int ms = 0; ms < 2000; ms += 20) {
        for (; frame * 1000 / 30 <= ms && frame < 60; ++frame) {
            packets.push_back({1, frame * 1000 / 30, frame % 30 == 0});
        }
        packets.push_back({2, ms, true});
    }
    return packets;
}

// Files go into the TempDir fixture's directory through path().
class WebmFiles : public orvelle_encode_test::TempDir {
  protected:
    // Writes the whole file in one write at offset 0 through a FileSink and returns its path.
    std::string save(const char* name, const Bytes& file) {
        const std::string at = path(name);
        FileSink sink(orvelle_encode_test::create(at));
        EXPECT_TRUE(sink.apply({0, file}));
        return at;
    }

    // Each expected line is a substring search, so the lines can come in any order. A miss prints
    // the full output.
    static void expect_lines(const std::string& out, const std::vector<std::string>& lines) {
        for (const std::string& l : lines)
            EXPECT_NE(out.find(l), std::string::npos) << l << "\n" << out;
    }

    // ffprobe prints one key=value per line for each stream and counts packets by reading them.
    static Ran probe(const std::string& file) {
        return run_program(
            {"ffprobe", "-v", "quiet", "-count_packets", "-of", "default=nw=1", "-show_entries",
             "stream=codec_name,width,height,sample_rate,channels,nb_read_packets,"
             "color_range,color_space,color_transfer,color_primaries:format=duration",
             file});
    }
};

// Two seconds of real VP9 (a key frame each second) and real Opus, written
// through a file sink: mkvinfo reads the layout, ffprobe the streams, and
// ffmpeg decodes every frame without a complaint.
TEST_F(WebmFiles, Vp9AndOpusReadByMkvinfoFfprobeAndFfmpeg) {
    const auto frames = orvelle_encode_test::vp9_frames(path("video.ivf"), "320x240", 60, 30);
    ASSERT_EQ(frames.size(), 60u);

    auto opus = orvelle_encode::opus::OpusEncoder::new_({48000, 96, 2});
    ASSERT_TRUE(opus);
    // The pre-skip is taken from the real encoder, so the track's codec delay matches its output.
    const AudioTrackInfo audio{48000, opus->pre_skip(), 2};

    const std::string file = path("vp9.webm");
    FileSink sink(orvelle_encode_test::create(file));
    auto started = webm::WebmMuxer::start(video_info(), {audio});
    ASSERT_TRUE(started);
    auto& [muxer, head] = *started;
    ASSERT_TRUE(orvelle_encode_test::apply_writes(sink, head));
    std::size_t next_frame = 0;
    // 960 stereo samples, interleaved left and right, make one 20 ms packet at 48 kHz.
    std::vector<float> tone(960 * 2);
    for (int packet = 0; packet < 100; ++packet) {
        const std::int64_t audio_us = packet * 20'000;
        // Video frames timed at or before this audio packet go first, so the muxer receives
        // packets in time order.
        for (; next_frame < frames.size() && frames[next_frame].pts_us <= audio_us; ++next_frame) {
            const auto& frame = frames[next_frame];
            const Packet p{frame.data, frame.pts_us,
                           orvelle_encode_test::vp9_key_frame(frame.data)};
            ASSERT_TRUE(orvelle_encode_test::apply_writes(
                sink, muxer.block(webm::video_track, p, true).value()));
        }
        for (std::size_t i = 0; i < 960; ++i) {
            // Time comes from the absolute sample index, so the 440 Hz sine runs on without a
            // break across packets.
            const double t = static_cast<double>(packet * 960 + static_cast<int>(i)) / 48000.0;
            tone[2 * i] = tone[2 * i + 1] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t));
        }
        auto coded = opus->encode(tone);
        ASSERT_TRUE(coded);
        const Packet p{*coded, audio_us, true};
        ASSERT_TRUE(orvelle_encode_test::apply_writes(
            sink, muxer.block(webm::audio_track, p, false).value()));
    }
    ASSERT_EQ(next_frame, 60u);
    // Finishing at 2 s makes the Duration read 00:00:02 and 2.000000 below.
    ASSERT_TRUE(orvelle_encode_test::apply_writes(sink, muxer.finish(2'000'000).value()));

    const Ran info = run_program({"mkvinfo", file});
    EXPECT_EQ(info.status, 0) << info.out << info.err;
    expect_lines(info.out,
                 {"Document type: webm", "Duration: 00:00:02.000000000", "Codec ID: V_VP9",
                  "Pixel width: 320", "Pixel height: 240", "Color matrix coefficients: 1",
                  "Color range: 1", "Color transfer: 1", "Color primaries: 1", "Codec ID: A_OPUS",
                  "Sampling frequency: 48000", "Channels: 2"});

    const Ran streams = probe(file);
    EXPECT_EQ(streams.status, 0);
    // Each stream's lines must appear together in this order for the substring to match.
    expect_lines(streams.out,
                 {"codec_name=vp9\nwidth=320\nheight=240\ncolor_range=tv\ncolor_space=bt709\n"
                  "color_transfer=bt709\ncolor_primaries=bt709\nnb_read_packets=60",
                  "codec_name=opus\nsample_rate=48000\nchannels=2\nnb_read_packets=100",
                  "duration=2.000000"});

    const Ran decoded =
        run_program({"ffmpeg", "-v", "error", "-nostdin", "-i", file, "-f", "null", "-"});
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.err, "");
}

TEST_F(WebmFiles, Av1WithoutAudioReadByFfprobe) {
    std::vector<In> video;
    for (int frame = 0; frame < 60; ++frame)
        video.push_back({1, frame * 1000 / 30, frame % 30 == 0});
    // Sixty 20-byte frames with a key frame each second, AV1 with a 4-byte configuration record,
    // finished at 2 s.
    const std::string file =
        save("av1.webm", write_file(video, 2'000'000, false, 20,
                                    video_info(VideoCodec::Av1, {0x81, 0x08, 0x0C, 0x00})));
    const Ran info = run_program({"mkvinfo", file});
    EXPECT_EQ(info.status, 0) << info.out;
    expect_lines(info.out, {"Codec ID: V_AV1", "Codec's private data: size 4"});
    expect_lines(probe(file).out, {"codec_name=av1", "nb_read_packets=60", "duration=2.000000"});
}

// A file whose writer never finished (the program stopped mid-recording)
// still parses: the seek index space is a Void element and every cluster
// written so far can be read.
TEST_F(WebmFiles, UnfinishedFileStillParses) {
    MemorySink sink;
    auto started = webm::WebmMuxer::start(video_info(), {stereo_opus});
    ASSERT_TRUE(started);
    auto& [muxer, head] = *started;
    orvelle_encode_test::apply_all(sink, head);
    // finish is never called, so only clusters already closed reach the sink.
    for (const In& p : two_seconds()) {
        const Packet packet{placeholder(p.track, p.key, 50), p.time_ms * 1000, p.key};
        orvelle_encode_test::apply_all(sink,
                                       *muxer.block(p.track, packet, p.track == webm::video_track));
    }
    EbmlReader reader(sink.file);
    const auto top = reader.parse();
    ASSERT_EQ(top.size(), 2u);
    // The Segment keeps the unknown size it was given at start, and the Void keeps its place.
    EXPECT_TRUE(top[1].unknown_size);
    EXPECT_EQ(top[1].children.at(0).id, webm::id::void_);

    const std::string file = save("unfinished.webm", sink.file);
    const Ran info = run_program({"mkvinfo", file});
    EXPECT_EQ(info.status, 0) << info.out;
    expect_lines(info.out, {"Segment: size unknown", "EBML void: size 66", "Codec ID: A_OPUS"});
    // The first second's cluster was closed by the key frame at 1 s.
    expect_lines(probe(file).out, {"nb_read_packets=30", "nb_read_packets=50"});
}

// The bytes of a tiny file, against a checked-in copy. Set
// ORVELLE_UPDATE_GOLDEN=1 to rewrite it after an intended change.
TEST_F(WebmFiles, TinyFileGoldenBytes) {
    // Video and audio key packets at 0, 4 bytes each, finished at 20 ms.
    const Bytes file = write_file({{1, 0, true}, {2, 0, true}}, 20'000, true, 4);
    const std::string golden = std::string(ORVELLE_TEST_DATA) + "/tests/golden/tiny.webm";
    // When the variable is set, the stored copy is overwritten before it is read, so the
    // comparison below matches.
    if (std::getenv("ORVELLE_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(golden, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()),
                   static_cast<std::streamsize>(file.size()));
    }
    std::ifstream in(golden, std::ios::binary);
    ASSERT_TRUE(in) << golden;
    const Bytes expected{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(file, expected);

    // The stored copy must also pass mkvinfo, so any rewrite still yields a readable file.
    const Ran info = run_program({"mkvinfo", golden});
    EXPECT_EQ(info.status, 0) << info.out;
}

}  // namespace
