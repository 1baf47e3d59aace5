#include "orvelle_encode/mp4read.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "box_builder.hpp"
#include "media_tools.hpp"
#include "orvelle_encode/mp4.hpp"

namespace {

using namespace orvelle_encode::mp4read;
using orvelle_encode::error::Error;
using namespace orvelle_encode_test;
using orvelle_encode_test::run_ok;
using orvelle_encode_test::TempDir;
using Mp4ReadFiles = TempDir;
using orvelle_encode_test::operator+;
using Args = std::vector<std::string>;

// [SECTION] Building boxes

Bytes tkhd(std::uint32_t id) {
    return full("tkhd", 0, 3, cat({zeros(8), u32be(id), zeros(68)}));
}
Bytes mdhd(std::uint32_t timescale, std::uint32_t duration) {
    return full("mdhd", 0, 0, cat({zeros(8), u32be(timescale), u32be(duration), zeros(4)}));
}
Bytes hdlr(const char (&handler)[5]) {
    return full("hdlr", 0, 0, cat({zeros(4), Bytes(handler, handler + 4), zeros(13)}));
}
Bytes avc1_entry(std::uint16_t width, std::uint16_t height, const Bytes& avcc) {
    return box(
        "avc1",
        cat({zeros(24),
             Bytes{static_cast<std::uint8_t>(width >> 8), static_cast<std::uint8_t>(width),
                   static_cast<std::uint8_t>(height >> 8), static_cast<std::uint8_t>(height)},
             zeros(50), box("avcC", avcc)}));
}
Bytes stsd(const Bytes& entry) {
    return full("stsd", 0, 0, cat({u32be(1), entry}));
}

// A track box: header, media header, handler, sample description and the
// given sample tables.
Bytes trak(std::uint32_t id, std::uint32_t timescale, const Bytes& tables,
           std::uint32_t duration = 0) {
    const Bytes stbl = box("stbl", cat({stsd(avc1_entry(64, 48, {1, 2, 3})), tables}));
    return box("trak", cat({tkhd(id), box("mdia", cat({mdhd(timescale, duration), hdlr("vide"),
                                                       box("minf", stbl)}))}));
}
Bytes moov(const Bytes& children) {
    return box("moov",
               cat({full("mvhd", 0, 0, cat({zeros(8), u32be(1000), zeros(84)})), children}));
}
Bytes ftyp() {
    return box("ftyp", cat({Bytes{'i', 's', 'o', 'm'}, zeros(4)}));
}

// Plain tables for `count` samples of 100 bytes, 3000 units apart, in one
// chunk at offset 16.
Bytes plain_tables(std::uint32_t count) {
    Bytes sizes;
    for (std::uint32_t i = 0; i < count; ++i) {
        sizes = cat({sizes, u32be(100)});
    }
    return cat(
        {full("stts", 0, 0, u32s({1, count, 3000})), full("stsc", 0, 0, u32s({1, 1, count, 1})),
         full("stsz", 0, 0, cat({u32s({0, count}), sizes})), full("stco", 0, 0, u32s({1, 16}))});
}

std::vector<SampleRef> all(const SampleIndex& samples) {
    return {samples.begin(), samples.end()};
}

Result<Mp4File> open_bytes(Bytes bytes) {
    return Mp4File::from_source(std::make_unique<MemorySource>(std::move(bytes)));
}

// Applies positioned writes to a byte vector, as a file would take them.
void write_into(Bytes& file, const std::vector<orvelle_encode::types::WriteAt>& writes) {
    for (const auto& w : writes) {
        if (file.size() < w.offset + w.bytes.size()) {
            file.resize(w.offset + w.bytes.size());
        }
        std::copy(w.bytes.begin(), w.bytes.end(),
                  file.begin() + static_cast<std::ptrdiff_t>(w.offset));
    }
}

// [SECTION] Files of the program's own writer

TEST(Mp4Read, OwnWriterFile) {
    const Bytes avcc = {1, 0x64, 0, 0x28, 0xFF, 0xE1, 0, 2, 0x67, 0x64, 1, 0, 2, 0x68, 0xEE};
    auto [muxer, head] = orvelle_encode::mp4::Mp4Muxer::start(
        {avcc, 1920, 1080, 30, 1, orvelle_encode::types::VideoCodec::H264},
        {{48000, 312, 2}, {48000, 312, 1}});
    Bytes file;
    write_into(file, head);
    // Video at 30 fps (a key frame, then two others), interleaved with 20 ms
    // Opus packets on the first audio track; the second gets none.
    for (int i = 0; i < 3; ++i) {
        const Bytes frame(static_cast<std::size_t>(100 + i), static_cast<std::uint8_t>(i));
        write_into(file, muxer.write(0, {frame, i * 33'333, i == 0}).value());
        write_into(file, muxer.write(1, {Bytes(40, 7), i * 20'000, true}).value());
    }
    write_into(file, muxer.finish().value());

    const auto mp4 = open_bytes(file);
    ASSERT_TRUE(mp4.has_value()) << mp4.error().to_string();
    ASSERT_EQ(mp4->tracks().size(), 3u);
    const Track& video = mp4->tracks()[0];
    EXPECT_EQ(video.kind, TrackKind::Video);
    EXPECT_EQ(video.codec, "avc1");
    EXPECT_EQ(video.config, avcc);
    EXPECT_EQ(video.timescale, 90000u);
    EXPECT_EQ(video.width, 1920u);
    EXPECT_EQ(video.height, 1080u);
    ASSERT_EQ(video.samples.size(), 3u);
    // 90 kHz: the second frame's time is 3000 units, 33,333 µs.
    EXPECT_EQ(video.samples[1].dts_us, 33'333);
    for (std::size_t i = 0; i < 3; ++i) {
        const SampleRef& s = video.samples[i];
        EXPECT_EQ(s.pts_us, s.dts_us);
        EXPECT_EQ(s.key, i == 0);
        EXPECT_EQ(mp4->read_sample(s).value(), Bytes(100 + i, static_cast<std::uint8_t>(i)));
    }
    for (const std::size_t a : {1u, 2u}) {
        const Track& audio = mp4->tracks()[a];
        EXPECT_EQ(audio.kind, TrackKind::Audio);
        EXPECT_EQ(audio.codec, "Opus");
        EXPECT_EQ(audio.config.size(), 11u);
        EXPECT_EQ(audio.timescale, 48000u);
        EXPECT_EQ(audio.sample_rate, 48000u);
        EXPECT_EQ(audio.channels, a == 1 ? 2u : 1u);
    }
    ASSERT_EQ(mp4->tracks()[1].samples.size(), 3u);
    EXPECT_EQ(mp4->tracks()[1].samples[2].dts_us, 40'000);
    EXPECT_TRUE(mp4->tracks()[2].samples.empty());
    EXPECT_EQ(mp4->duration_us(), 100'000);
}

// [SECTION] Malformed input

// A malformed file: the error it gives, or, with no message, the samples
// its first track has when damage is tolerated.
struct BadCase {
    const char* name;
    Bytes file;
    Error::Kind kind;
    const char* message;
    std::size_t samples = 0;
};

TEST(Mp4Read, MalformedFilesGiveTheirErrors) {
    const Bytes stbl_ok = box("stbl", cat({stsd(avc1_entry(64, 48, {})), plain_tables(1)}));
    auto track_with = [&](const Bytes& mdia_children) {
        return moov(box("trak", cat({tkhd(1), box("mdia", mdia_children)})));
    };
    const Bytes mdhd_ok = mdhd(90000, 0);
    const Bytes hdlr_ok = hdlr("vide");
    const Bytes mdat_past_end = cat({u32be(1), Bytes{'m', 'd', 'a', 't'}, u64be(1 << 20)});
    // An unfinished recording: the 64-bit media data size is still 0.
    const Bytes mdat_unfinished = cat({u32be(1), Bytes{'m', 'd', 'a', 't'}, u64be(0)});
    const BadCase cases[] = {
        {"empty", {}, Error::Kind::Container, "no moov box (recording was not finished?)"},
        {"seven bytes", zeros(7), Error::Kind::Container,
         "no moov box (recording was not finished?)"},
        {"no moov", cat({ftyp(), box("mdat", zeros(10))}), Error::Kind::Container,
         "no moov box (recording was not finished?)"},
        {"media data past the end", cat({ftyp(), mdat_past_end}), Error::Kind::Container,
         "no moov box (recording was not finished?)"},
        {"unfinished recording", cat({ftyp(), mdat_unfinished, zeros(100)}), Error::Kind::Container,
         "no moov box (recording was not finished?)"},
        {"box smaller than header", cat({ftyp(), u32be(4), Bytes{'f', 'r', 'e', 'e'}}),
         Error::Kind::Container, "bad box size"},
        {"64-bit size below 16", cat({u32be(1), Bytes{'f', 'r', 'e', 'e'}, u64be(12), zeros(8)}),
         Error::Kind::Container, "bad box size"},
        {"moov past the end", cat({ftyp(), u32be(4096), Bytes{'m', 'o', 'o', 'v'}, zeros(20)}),
         Error::Kind::Io, "unexpected end of file"},
        {"64-bit moov size past the end",
         cat({ftyp(), u32be(1), Bytes{'m', 'o', 'o', 'v'}, u64be(1ull << 40), zeros(20)}),
         Error::Kind::Io, "unexpected end of file"},
        {"moof past the end", cat({moov({}), u32be(4096), Bytes{'m', 'o', 'o', 'f'}, zeros(20)}),
         Error::Kind::Io, "unexpected end of file"},
        {"trak without mdia", moov(box("trak", tkhd(1))), Error::Kind::Container,
         "trak without mdia"},
        {"no mdhd", track_with(cat({hdlr_ok, box("minf", stbl_ok)})), Error::Kind::Container,
         "no mdhd"},
        {"no hdlr", track_with(cat({mdhd_ok, box("minf", stbl_ok)})), Error::Kind::Container,
         "no hdlr"},
        {"no minf", track_with(cat({mdhd_ok, hdlr_ok})), Error::Kind::Container, "no stbl"},
        {"no stbl", track_with(cat({mdhd_ok, hdlr_ok, box("minf", {})})), Error::Kind::Container,
         "no stbl"},
        {"no stsd", track_with(cat({mdhd_ok, hdlr_ok, box("minf", box("stbl", {}))})),
         Error::Kind::Container, "no stsd"},
        {"empty stsd",
         track_with(
             cat({mdhd_ok, hdlr_ok, box("minf", box("stbl", full("stsd", 0, 0, u32be(0))))})),
         Error::Kind::Container, "empty stsd"},
        {"short tkhd",
         moov(box("trak", cat({box("tkhd", zeros(3)),
                               box("mdia", cat({mdhd_ok, hdlr_ok, box("minf", stbl_ok)}))}))),
         Error::Kind::Container, "truncated MP4 box"},
        {"short mvhd", cat({box("moov", full("mvhd", 0, 0, zeros(4)))}), Error::Kind::Container,
         "truncated MP4 box"},
        {"short visual entry",
         track_with(
             cat({mdhd_ok, hdlr_ok, box("minf", box("stbl", stsd(box("avc1", zeros(20)))))})),
         Error::Kind::Container, "truncated MP4 box"},
        {"stsz count beyond its bytes",
         moov(trak(1, 90000, full("stsz", 0, 0, u32s({0, 1000000, 5})))), Error::Kind::Container,
         "truncated MP4 box"},
        {"stts count beyond its bytes",
         moov(trak(1, 90000, full("stts", 0, 0, u32s({0xFFFFFFFF, 1, 1})))), Error::Kind::Container,
         "truncated MP4 box"},
        // 1000 decode times for 2 sizes: 2 samples. The size table ends the
        // file, so a read past it leaves the heap block.
        {"stts longer than stsz",
         moov(trak(1, 90000,
                   cat({full("stts", 0, 0, u32s({1, 1000, 10})),
                        full("stsc", 0, 0, u32s({1, 1, 1000, 1})), full("stco", 0, 0, u32s({1, 0})),
                        full("stsz", 0, 0, u32s({0, 2, 5, 6}))}))),
         Error::Kind::Container, nullptr, 2},
        {"co64 count beyond its bytes", moov(trak(1, 90000, full("co64", 0, 0, u32s({3, 0, 0})))),
         Error::Kind::Container, "truncated MP4 box"},
        {"short tfhd",
         cat({moov(trak(1, 90000, {})), box("moof", box("traf", full("tfhd", 0, 0, {})))}),
         Error::Kind::Container, "truncated MP4 box"},
        {"trun count beyond its fields",
         cat({moov(trak(1, 90000, {})),
              box("moof", box("traf", cat({full("tfhd", 0, 0, u32be(1)),
                                           full("trun", 0, 0x200, u32s({0x7FFFFFFF, 5}))})))}),
         Error::Kind::Container, "truncated MP4 box"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = open_bytes(c.file);
        if (c.message == nullptr) {
            ASSERT_TRUE(file.has_value()) << file.error().to_string();
            EXPECT_EQ(file->tracks().at(0).samples.size(), c.samples);
            continue;
        }
        ASSERT_FALSE(file.has_value());
        EXPECT_EQ(file.error().kind(), c.kind);
        EXPECT_EQ(file.error().message(), c.message);
    }
}

TEST(Mp4Read, TolerantCases) {
    // A track box without a header is ignored; an inner box that runs past
    // its parent ends its list silently; a top-level box with a 64-bit size
    // past the end of the file ends the scan.
    const Bytes broken_inner = cat({u32be(500), Bytes{'f', 'r', 'e', 'e'}});
    const Bytes file = cat(
        {ftyp(),
         moov(cat({box("trak", box("mdia", {})), trak(7, 90000, plain_tables(2)), broken_inner})),
         u32be(1), Bytes{'m', 'd', 'a', 't'}, u64be(1ull << 40), zeros(8)});
    const auto mp4 = open_bytes(file);
    ASSERT_TRUE(mp4.has_value()) << mp4.error().to_string();
    ASSERT_EQ(mp4->tracks().size(), 1u);
    EXPECT_EQ(mp4->tracks()[0].track_id, 7u);
    EXPECT_EQ(mp4->tracks()[0].samples.size(), 2u);
}

// [SECTION] Sample tables

TEST(Mp4Read, PlainTrackIndex) {
    // Two chunks (3 samples, then 2 by the stsc rule), 90 kHz with a
    // composition offset on the second sample, stss marking samples 1 and 4.
    const Bytes tables = cat({
        full("stts", 0, 0, u32s({2, 1, 3000, 4, 1500})),
        full("ctts", 1, 0, u32s({3, 1, 0, 1, 0xFFFFFFFF, 3, 0})),
        full("stss", 0, 0, u32s({2, 1, 4})),
        full("stsc", 0, 0, u32s({2, 1, 3, 1, 2, 2, 1})),
        full("stsz", 0, 0, u32s({0, 5, 10, 20, 30, 40, 50})),
        full("co64", 0, 0, cat({u32be(2), u64be(1000), u64be(1ull << 33)})),
    });
    const auto mp4 = open_bytes(cat({ftyp(), moov(trak(1, 90000, tables, 90000))}));
    ASSERT_TRUE(mp4.has_value()) << mp4.error().to_string();
    const Track& t = mp4->tracks().at(0);
    EXPECT_EQ(t.kind, TrackKind::Video);
    EXPECT_EQ(t.codec, "avc1");
    EXPECT_EQ(t.config, (Bytes{1, 2, 3}));
    EXPECT_EQ(t.width, 64u);
    EXPECT_EQ(t.height, 48u);
    EXPECT_EQ(t.timescale, 90000u);
    EXPECT_EQ(t.duration_us, 1'000'000);
    EXPECT_EQ(mp4->duration_us(), 1'000'000);
    const std::vector<SampleRef> expected = {
        {1000, 0, 0, 10, true},
        {1010, 33'333, 33'322, 20, false},
        {1030, 50'000, 50'000, 30, false},
        {1ull << 33, 66'666, 66'666, 40, true},
        {(1ull << 33) + 40, 83'333, 83'333, 50, false},
    };
    EXPECT_EQ(all(t.samples), expected);
}

TEST(Mp4Read, KeyFlagsAndSampleCount) {
    auto keys = [](const Bytes& stss) {
        const Bytes tables =
            cat({full("stts", 0, 0, u32s({1, 8, 1})), stss,
                 full("stsz", 0, 0, u32s({0, 10, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1})),
                 full("stco", 0, 0, u32s({1, 0})), full("stsc", 0, 0, u32s({1, 1, 10, 1}))});
        const auto mp4 = open_bytes(moov(trak(1, 90000, tables)));
        EXPECT_TRUE(mp4.has_value());
        std::string flags;
        for (const SampleRef& s : mp4->tracks().at(0).samples) {
            flags += s.key ? 'K' : '_';
        }
        return flags;
    };
    // stsz lists 10 samples but stts covers 8: 8 samples.
    EXPECT_EQ(keys({}), "KKKKKKKK");
    EXPECT_EQ(keys(full("stss", 0, 0, u32s({8, 1, 2, 3, 4, 5, 6, 7, 8}))), "KKKKKKKK");
    EXPECT_EQ(keys(full("stss", 0, 0, u32s({0}))), "________");
    EXPECT_EQ(keys(full("stss", 0, 0, u32s({2, 1, 5}))), "K___K___");
}

TEST(Mp4Read, CountsWithoutBytesAreBoundedByTheFile) {
    // A fixed sample size with 2^32 - 1 samples, one chunk of 2^32 - 1
    // samples and one stts entry covering them all: the index holds no more
    // samples than the file has bytes, and times and offsets saturate.
    const Bytes tables = cat({full("stts", 0, 0, u32s({1, 0xFFFFFFFF, 0xFFFFFFFF})),
                              full("stsz", 0, 0, u32s({0xFFFFFFFF, 0xFFFFFFFF})),
                              full("stsc", 0, 0, u32s({1, 1, 0xFFFFFFFF, 1})),
                              full("co64", 0, 0, cat({u32be(1), u64be(~0ull - 10)}))});
    const Bytes file = moov(trak(1, 1, tables, 0xFFFFFFFF));
    const auto mp4 = open_bytes(file);
    ASSERT_TRUE(mp4.has_value()) << mp4.error().to_string();
    const auto& samples = mp4->tracks().at(0).samples;
    EXPECT_EQ(samples.size(), file.size());
    EXPECT_EQ(samples.back().offset, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(samples.back().dts_us,
              static_cast<std::int64_t>(samples.size() - 1) * 0xFFFFFFFF * 1'000'000);
    EXPECT_FALSE(mp4->read_sample(samples.back()).has_value());
}

TEST(Mp4Read, CompactIndexOfEvenSamples) {
    // Fixed 4-byte samples 2 units apart in chunks of 3, 3 and 1 (the last
    // cut short by the 7 sizes), without "stss" or "ctts": computed from the
    // chunks, the same in any order of access.
    const Bytes tables =
        cat({full("stts", 0, 0, u32s({2, 5, 2, 5, 2})), full("stsz", 0, 0, u32s({4, 7})),
             full("stsc", 0, 0, u32s({1, 1, 3, 1})), full("stco", 0, 0, u32s({3, 100, 200, 300}))});
    const auto mp4 = open_bytes(moov(trak(1, 1000, tables)));
    ASSERT_TRUE(mp4.has_value()) << mp4.error().to_string();
    const SampleIndex& samples = mp4->tracks().at(0).samples;
    EXPECT_TRUE(samples.compact());
    const std::vector<SampleRef> expected = {
        {100, 0, 0, 4, true},         {104, 2000, 2000, 4, true}, {108, 4000, 4000, 4, true},
        {200, 6000, 6000, 4, true},   {204, 8000, 8000, 4, true}, {208, 10000, 10000, 4, true},
        {300, 12000, 12000, 4, true},
    };
    EXPECT_EQ(all(samples), expected);
    for (const std::size_t i : {6u, 0u, 3u, 5u, 1u}) {
        EXPECT_EQ(samples[i], expected[i]) << i;
    }
    EXPECT_EQ(samples.back(), expected.back());
}

TEST(Mp4Read, UncompressedAudioInRuns) {
    // One-tick 4-byte samples in chunks of 2500 and 1000: runs of up to 1024
    // samples inside each chunk.
    const Bytes entry = box("sowt", cat({zeros(8), u32s({0, 0, 0x00020010, 0, 48000u << 16})}));
    const Bytes stbl = box("stbl", cat({stsd(entry), full("stts", 0, 0, u32s({1, 3500, 1})),
                                        full("stsz", 0, 0, u32s({4, 3500})),
                                        full("stsc", 0, 0, u32s({2, 1, 2500, 1, 2, 1000, 1})),
                                        full("stco", 0, 0, u32s({2, 1000, 50000}))}));
    const Bytes track =
        box("trak",
            cat({tkhd(1), box("mdia", cat({mdhd(48000, 3500), hdlr("soun"), box("minf", stbl)}))}));
    Bytes file = moov(track);
    file.resize(60'000);  // the sample bytes
    const auto mp4 = open_bytes(file);
    ASSERT_TRUE(mp4.has_value()) << mp4.error().to_string();
    const Track& audio = mp4->tracks().at(0);
    EXPECT_EQ(audio.channels, 2u);
    EXPECT_EQ(audio.sample_rate, 48000u);
    const std::vector<SampleRef> expected = {
        {1000, 0, 0, 4096, true},
        {5096, 21333, 21333, 4096, true},
        {9192, 42666, 42666, 1808, true},
        {50000, 52083, 52083, 4000, true},
    };
    EXPECT_EQ(all(audio.samples), expected);
}

TEST(Mp4Read, EditListsMoveTimes) {
    // Samples 3000 units apart at 90 kHz, shown at 3000, 9000 and 6000 (a
    // key frame, a later frame, a B-frame); the movie's timescale is 1000.
    const Bytes tables =
        cat({full("stts", 0, 0, u32s({1, 3, 3000})),
             full("ctts", 0, 0, u32s({3, 1, 3000, 1, 6000, 1, 0})),
             full("stsc", 0, 0, u32s({1, 1, 3, 1})), full("stsz", 0, 0, u32s({0, 3, 1, 1, 1})),
             full("stco", 0, 0, u32s({1, 0}))});
    using Times = std::vector<std::pair<std::int64_t, std::int64_t>>;
    const auto times = [&](const Bytes& elst) {
        const Bytes stbl = box("stbl", cat({stsd(avc1_entry(64, 48, {})), tables}));
        const Bytes track = box(
            "trak", cat({tkhd(1), box("edts", elst),
                         box("mdia", cat({mdhd(90000, 9000), hdlr("vide"), box("minf", stbl)}))}));
        const auto mp4 = open_bytes(moov(track));
        EXPECT_TRUE(mp4.has_value()) << mp4.error().to_string();
        Times out;
        for (const SampleRef& s : mp4->tracks().at(0).samples) {
            out.emplace_back(s.dts_us, s.pts_us);
        }
        return out;
    };
    // No edit list: the tables' own times.
    EXPECT_EQ(times(full("elst", 0, 0, u32s({0}))),
              (Times{{0, 33'333}, {33'333, 100'000}, {66'666, 66'666}}));
    // One media edit from 0, or from 3000 (version 1): the first frame shown,
    // at 3000, is shown at 0.
    const Times from_first = {{-33'333, 0}, {0, 66'666}, {33'333, 33'333}};
    EXPECT_EQ(times(full("elst", 0, 0, u32s({1, 100, 0, 0x10000}))), from_first);
    EXPECT_EQ(times(full("elst", 1, 0, cat({u32be(1), u64be(100), u64be(3000), u32be(0x10000)}))),
              from_first);
    // An empty edit of 500 ms first: all 500 ms later.
    EXPECT_EQ(times(full("elst", 0, 0, u32s({2, 500, 0xFFFFFFFF, 0x10000, 100, 0, 0x10000}))),
              (Times{{466'666, 500'000}, {500'000, 566'666}, {533'333, 533'333}}));
    // The edit starts between frames, at 4000: the first frame shown after
    // it, at 6000, is shown at 0.
    EXPECT_EQ(times(full("elst", 0, 0, u32s({1, 100, 4000, 0x10000}))),
              (Times{{-66'666, -33'333}, {-33'333, 33'333}, {0, 0}}));
}

// [SECTION] Fragments

Bytes traf(std::uint32_t id, std::uint64_t tfdt, const Bytes& runs) {
    return box("traf",
               cat({full("tfhd", 0, 0x020000, u32be(id)), full("tfdt", 1, 0, u64be(tfdt)), runs}));
}

TEST(Mp4Read, FragmentedTrack) {
    // Empty tables in the movie box, trex defaults (duration 1000, size 7,
    // non-sync), then one moof with a run at data offset 100 (first sample
    // flagged sync, sizes given) and a second run that continues after it.
    const Bytes mvex = box("mvex", full("trex", 0, 0, u32s({1, 1, 1000, 7, 0x10000})));
    const Bytes head = cat({ftyp(), moov(cat({trak(1, 10000, {}), mvex}))});
    const Bytes runs = cat({
        full("trun", 0, 0x001 | 0x004 | 0x200, u32s({2, 100, 0, 11, 12})),
        full("trun", 1, 0x800, cat({u32be(2), u32be(0xFFFFFC18), u32be(0)})),
    });
    const Bytes moof = box("moof", traf(1, 50000, runs));
    const auto mp4 = open_bytes(cat({head, moof, box("mdat", zeros(64))}));
    ASSERT_TRUE(mp4.has_value()) << mp4.error().to_string();
    const Track& t = mp4->tracks().at(0);
    const std::uint64_t base = head.size();
    const std::vector<SampleRef> expected = {
        {base + 100, 5'000'000, 5'000'000, 11, true},
        {base + 111, 5'100'000, 5'100'000, 12, false},
        {base + 123, 5'200'000, 5'100'000, 7, false},
        {base + 130, 5'300'000, 5'300'000, 7, false},
    };
    EXPECT_EQ(all(t.samples), expected);
    // The media header says 0: the duration is the fragments' end time.
    EXPECT_EQ(t.duration_us, 5'400'000);
}

TEST(Mp4Read, FragmentArithmeticSaturates) {
    // A decode time at the top of 64 bits, a negative data offset before the
    // file's start and a huge default sample count: nothing overflows.
    const Bytes head = moov(trak(1, 1, {}));
    const Bytes runs = cat({full("trun", 0, 0x100, u32s({2, 0xFFFFFFFF, 0xFFFFFFFF})),
                            full("trun", 0, 0x000, u32s({0xFFFFFFFF})),
                            full("trun", 0, 0x001, u32s({5, 0x80000000}))});
    const Bytes file = cat({head, box("moof", traf(1, ~0ull, runs))});
    const auto mp4 = open_bytes(file);
    ASSERT_TRUE(mp4.has_value()) << mp4.error().to_string();
    const auto& samples = mp4->tracks().at(0).samples;
    ASSERT_FALSE(samples.empty());
    EXPECT_LE(samples.size(), file.size());
    EXPECT_EQ(samples[0].dts_us, std::numeric_limits<std::int64_t>::max());
}

// [SECTION] parse_avcc

TEST(Mp4Read, ParseAvcc) {
    const Bytes record = {1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 3, 0x67, 1, 2, 1, 0, 2, 0x68, 9};
    const auto config = parse_avcc(record);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->nal_length_size, 4);
    EXPECT_EQ(config->parameter_sets, (std::vector<Bytes>{{0x67, 1, 2}, {0x68, 9}}));
    for (const std::size_t cut : {0u, 4u, 5u, 7u, 10u, 11u, 15u}) {
        SCOPED_TRACE(cut);
        const auto short_record = parse_avcc(std::span(record).first(cut));
        ASSERT_FALSE(short_record.has_value());
        EXPECT_EQ(short_record.error().to_string(), "container error: truncated MP4 box");
    }
}

// [SECTION] Files made by ffmpeg, read back by ffprobe

const Args sources = {"ffmpeg",
                      "-v",
                      "error",
                      "-f",
                      "lavfi",
                      "-i",
                      "testsrc2=size=128x96:rate=25:duration=2",
                      "-f",
                      "lavfi",
                      "-i",
                      "sine=frequency=440:sample_rate=48000:duration=2"};

TEST_F(Mp4ReadFiles, FfmpegFilesMatchFfprobe) {
    struct Made {
        const char* name;
        Args command;
    };
    // Each file's edit lists are applied by both: B-frame delay and encoder
    // priming, a stream copy cut inside a group of pictures (video and sound
    // start before the cut), the same 1.3 s after the only sync picture (the
    // sound more than a second before the cut is left out), and video
    // delayed against the sound.
    const Made files[] = {
        {"fragmented.mp4",
         sources + Args{"-c:v", "libx264", "-g", "12", "-bf", "0", "-c:a", "aac", "-movflags",
                        "frag_keyframe+empty_moov+default_base_moof"}},
        {"bframes.mp4", sources + Args{"-c:v", "libx264", "-g", "25", "-c:a", "libopus"}},
        {"quicktime.mov", sources + Args{"-c:v", "libx264", "-g", "25", "-bf", "1", "-c:a", "aac"}},
        {"cut.mp4",
         {"ffmpeg", "-v", "error", "-ss", "0.7", "-i", path("bframes.mp4"), "-c", "copy"}},
        {"aac.mp4", sources + Args{"-c:v", "libx264", "-g", "50", "-c:a", "aac"}},
        {"aac_cut.mp4",
         {"ffmpeg", "-v", "error", "-ss", "1.3", "-i", path("aac.mp4"), "-c", "copy"}},
        {"delayed.mp4",
         {"ffmpeg", "-v", "error", "-itsoffset", "0.5", "-i", path("bframes.mp4"), "-i",
          path("bframes.mp4"), "-map", "0:v", "-map", "1:a", "-c", "copy"}},
    };
    for (const Made& f : files) {
        SCOPED_TRACE(f.name);
        run_ok(f.command + Args{path(f.name)});
        expect_matches_ffprobe(path(f.name));
    }
    // The cut starts 0.7 s into the file, between frames: the frame at
    // 0.72 s is shown at 0 and the frames before it at negative times.
    const auto cut = Mp4File::open(path("cut.mp4"));
    ASSERT_TRUE(cut.has_value());
    std::int64_t first_shown = std::numeric_limits<std::int64_t>::max();
    for (const SampleRef& s : cut->tracks().at(0).samples) {
        if (s.pts_us >= 0) {
            first_shown = std::min(first_shown, s.pts_us);
        }
    }
    EXPECT_EQ(first_shown, 0);
    EXPECT_LT(cut->tracks().at(0).samples[0].pts_us, -500'000);
    const auto bframes = Mp4File::open(path("bframes.mp4"));
    ASSERT_TRUE(bframes.has_value());
    const Track& video = bframes->tracks().at(0);
    const Track& audio = bframes->tracks().at(1);
    EXPECT_EQ(video.kind, TrackKind::Video);
    EXPECT_EQ(video.codec, "avc1");
    EXPECT_EQ(video.width, 128u);
    EXPECT_EQ(video.height, 96u);
    EXPECT_EQ(parse_avcc(video.config).value().parameter_sets.size(), 2u);
    EXPECT_EQ(audio.kind, TrackKind::Audio);
    EXPECT_EQ(audio.codec, "Opus");
    EXPECT_EQ(audio.config.size(), 11u);
    EXPECT_EQ(audio.sample_rate, 48000u);
    EXPECT_EQ(audio.channels, 1u);
    EXPECT_NEAR(static_cast<double>(bframes->duration_us()), 2e6, 1e5);

    const auto mov = Mp4File::open(path("quicktime.mov"));
    ASSERT_TRUE(mov.has_value());
    // A QuickTime sound description (version 1 here): its fields sit where
    // that version puts them.
    const Track& mov_audio = mov->tracks().at(1);
    EXPECT_EQ(mov_audio.codec, "mp4a");
    EXPECT_EQ(mov_audio.sample_rate, 48000u);
    EXPECT_EQ(mov_audio.channels, 1u);
}

// Twelve minutes of 16-bit PCM at 48 kHz (34.56 million samples) before an
// H.264 track: the sound is indexed from its chunks, the video in full, both
// as ffprobe reads them.
TEST_F(Mp4ReadFiles, LongPcmQuickTimeMatchesFfprobe) {
    run_ok({"ffmpeg",
            "-v",
            "error",
            "-f",
            "lavfi",
            "-i",
            "testsrc2=size=64x48:rate=1:duration=720",
            "-f",
            "lavfi",
            "-i",
            "sine=frequency=440:sample_rate=48000:duration=720",
            "-map",
            "1:a",
            "-map",
            "0:v",
            "-c:a",
            "pcm_s16le",
            "-c:v",
            "libx264",
            path("long.mov")});
    expect_matches_ffprobe(path("long.mov"));
    const auto mov = Mp4File::open(path("long.mov"));
    ASSERT_TRUE(mov.has_value());
    const Track& audio = mov->tracks().at(0);
    EXPECT_EQ(audio.codec, "sowt");
    EXPECT_TRUE(audio.samples.compact());
    EXPECT_EQ(mov->tracks().at(1).samples.size(), 720u);
    // 720 s of 2-byte samples, read back from the runs.
    std::uint64_t bytes = 0;
    for (const SampleRef& s : audio.samples) {
        bytes += s.size;
    }
    EXPECT_EQ(bytes, 720u * 48000 * 2);
    EXPECT_EQ(mov->read_sample(audio.samples.back()).value().size(), audio.samples.back().size);
}

// A 40 MB file whose tables ask for 2^32 - 1 one-byte samples: indexed from
// its one chunk, as many samples as the file has bytes.
TEST(Mp4Read, HostileSampleCountIsBoundedByTheFile) {
    const std::uint32_t all_samples = 0xFFFFFFFF;
    const Bytes tables =
        cat({full("stts", 0, 0, u32s({1, all_samples, 1})),
             full("stsc", 0, 0, u32s({1, 1, all_samples, 1})),
             full("stsz", 0, 0, u32s({1, all_samples})), full("stco", 0, 0, u32s({1, 0}))});
    Bytes file = moov(trak(1, 90000, tables, all_samples));
    file.resize(40'000'000);
    const auto mp4 = open_bytes(file);
    ASSERT_TRUE(mp4.has_value()) << mp4.error().to_string();
    const SampleIndex& samples = mp4->tracks().at(0).samples;
    EXPECT_TRUE(samples.compact());
    EXPECT_EQ(samples.size(), file.size());
    EXPECT_EQ(samples.back().offset, file.size() - 1);
    EXPECT_EQ(mp4->read_sample(samples.back()).value().size(), 1u);
}

TEST_F(Mp4ReadFiles, ReadSampleFromThreads) {
    run_ok(sources + Args{"-c:v", "libx264", "-bf", "0", "-c:a", "libopus", path("a.mp4")});
    const auto mp4 = Mp4File::open(path("a.mp4"));
    ASSERT_TRUE(mp4.has_value());
    const Track& video = mp4->tracks().at(0);
    std::vector<Bytes> expected;
    for (const SampleRef& s : video.samples) {
        expected.push_back(mp4->read_sample(s).value());
        ASSERT_EQ(expected.back().size(), s.size);
    }
    // Four threads reading the same samples at once get the same bytes.
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                for (std::size_t i = 0; i < video.samples.size(); ++i) {
                    const auto bytes = mp4->read_sample(video.samples[i]);
                    mismatches[t] += !bytes || *bytes != expected[i];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));

    const auto missing = Mp4File::open(path("missing.mp4"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), Error::Kind::Io);
}

// A path that is no regular file never blocks the open: a named pipe without
// a writer reads as empty, a folder is an Io error.
TEST_F(Mp4ReadFiles, PipesAndFoldersFailWithoutWaiting) {
    ASSERT_EQ(::mkfifo(path("pipe.mp4").c_str(), 0600), 0);
    const auto pipe = Mp4File::open(path("pipe.mp4"));
    ASSERT_FALSE(pipe.has_value());
    EXPECT_EQ(pipe.error().to_string(),
              "container error: no moov box (recording was not finished?)");

    const auto folder = Mp4File::open(path(""));
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().kind(), Error::Kind::Io);
}

}  // namespace
