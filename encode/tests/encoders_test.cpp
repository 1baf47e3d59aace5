// The video encoders and their factory: configuration records, the factory's
// checks, and what each encoder does with sizes, times and the end of the
// stream. Decoding by an independent reader is in encoders_media_test.cpp.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvelle_encode/av1.hpp"
#include "orvelle_encode/codec.hpp"
#include "orvelle_encode/h264.hpp"
#include "orvelle_encode/vp9.hpp"
#include "orvelle_encode/x264.hpp"
#include "screen_frames.hpp"

namespace {

using orvelle_encode::codec::create_video_encoder;
using orvelle_encode::error::Error;
using orvelle_encode::types::Bytes;
using orvelle_encode::types::I420;
using orvelle_encode::types::Packet;
using orvelle_encode::types::VideoCodec;
using orvelle_encode::types::VideoConfig;
namespace av1 = orvelle_encode::av1;
namespace vp9 = orvelle_encode::vp9;

// This is a software encoder at 30 fps and 2000 kbps, with keyframe_interval and effort at 0.
// Tests change only the fields they vary.
VideoConfig config_for(VideoCodec codec, std::uint32_t width, std::uint32_t height) {
    return VideoConfig{.threads = 2,
                       .width = width,
                       .height = height,
                       .fps_num = 30,
                       .fps_den = 1,
                       .kbps = 2000,
                       .keyframe_interval = 0,
                       .codec = codec,
                       .effort = 0,
                       .hardware = 0};
}

// Each picture is drawn with its index in it and shared as the encoders take it.
std::shared_ptr<const I420> frame(std::uint32_t width, std::uint32_t height, std::uint32_t index) {
    return std::make_shared<const I420>(screen_frames::draw(width, height, index));
}

// Takes one 27-byte SPS and a 4-byte PPS. The record is 42 bytes: version 1; SPS bytes 1 to 3
// (0x61, 0x62, 0x63) as profile, compatibility and level; 0xFF for 4-byte lengths; 0xE1 for one
// SPS; its 16-bit length 27 and the SPS; then a PPS count of 1, length 4 and the PPS. That makes 8
// + 27 + 7 = 42.
TEST(BuildAvcc, LaysOutOneSpsAndOnePps) {
    Bytes sps(27);
    for (std::size_t i = 0; i < sps.size(); ++i)
        sps[i] = static_cast<std::uint8_t>(0x60 + i);
    const Bytes pps{0x68, 0xEE, 0x3C, 0x80};
    const Bytes avcc = orvelle_encode::h264::build_avcc(sps, pps);
    ASSERT_EQ(avcc.size(), 42u);
    EXPECT_EQ(Bytes(avcc.begin(), avcc.begin() + 8),
              (Bytes{1, 0x61, 0x62, 0x63, 0xFF, 0xE1, 0, 27}));
    EXPECT_EQ(Bytes(avcc.begin() + 8, avcc.begin() + 35), sps);
    EXPECT_EQ(Bytes(avcc.begin() + 35, avcc.end()), (Bytes{1, 0, 4, 0x68, 0xEE, 0x3C, 0x80}));
}

// Takes two SPS (0x67) and two PPS (0x68). Profile, compatibility and level come from the first
// SPS. Byte 4 keeps its top six bits set with length_size - 1 below them, and 0xE2 carries an SPS
// count of 2. Parsing must give back the length size and all four sets in order.
TEST(BuildAvcc, SeveralSetsReadBackThroughTheParser) {
    const std::vector<Bytes> sets = {
        {0x67, 0x64, 0x00, 0x28, 0xAC}, {0x67, 0x4D, 0x00, 0x1F}, {0x68, 0xEE}, {0x68, 0xCE, 1}};
    for (const std::uint8_t length_size : {1, 2, 4}) {
        SCOPED_TRACE(int{length_size});
        const auto record = orvelle_encode::h264::build_avcc(sets, length_size);
        ASSERT_TRUE(record.has_value()) << record.error();
        EXPECT_EQ(Bytes(record->begin(), record->begin() + 6),
                  (Bytes{1, 0x64, 0x00, 0x28, static_cast<std::uint8_t>(0xFC | (length_size - 1)),
                         0xE2}));
        const auto parsed = orvelle_encode::h264::parse_avcc(*record);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
        EXPECT_EQ(parsed->nal_length_size, length_size);
        EXPECT_EQ(parsed->parameter_sets, sets);
    }
    // A length size of 3 is accepted and stored as 0xFC | 2, while 5 is refused with a message.
    EXPECT_EQ(orvelle_encode::h264::build_avcc(sets, 3).value().at(4), 0xFE);
    EXPECT_EQ(orvelle_encode::h264::build_avcc(sets, 5).error(), "NAL length size out of range");
}

// The expected level steps up once the area passes a limit: 1920 x 1088 still gets 41, while 1920
// x 1090 gets 51.
TEST(Vp9Record, LevelFollowsTheArea) {
    struct Case {
        std::uint32_t width, height;
        std::uint8_t level;
    };
    for (const Case c : {Case{1920, 1080, 41}, Case{1920, 1088, 41}, Case{1920, 1090, 51},
                         Case{3840, 2160, 51}, Case{4096, 2304, 62}})
        EXPECT_EQ(vp9::level_for(c.width, c.height), c.level) << c.width << "x" << c.height;
    // The vpcC layout is version 1 with zero flags, then profile and level, a byte packing bit
    // depth, chroma subsampling and the full-range flag, then the primaries, transfer and matrix
    // bytes, and a 16-bit initialization data size of 0.
    EXPECT_EQ(vp9::vpcc_record(1280, 720),
              (Bytes{0x01, 0, 0, 0, 0, 0x29, 0x82, 0x01, 0x01, 0x01, 0, 0}));
}

// Effort 0, 1 and 2 map to cpu-used 8, 5 and 2. With a denominator of 1, a frame lasts 1000000 /
// num microseconds, truncated: 30 fps gives 33333. At 3000000 fps the result is held at 1, and a
// rate of 0 gives one second.
TEST(Vp9Settings, SpeedAndFrameDuration) {
    EXPECT_EQ(vp9::cpu_used(0), 8);
    EXPECT_EQ(vp9::cpu_used(1), 5);
    EXPECT_EQ(vp9::cpu_used(2), 2);
    EXPECT_EQ(vp9::frame_duration_us(30, 1), 33'333u);
    EXPECT_EQ(vp9::frame_duration_us(1000, 1), 1000u);
    EXPECT_EQ(vp9::frame_duration_us(3'000'000, 1), 1u);  // would be 0
    EXPECT_EQ(vp9::frame_duration_us(0, 1), 1'000'000u);
}

// Effort 0, 1 and 2 map to presets 10, 8 and 6. The target is kbps * 1000, held at 2147483647, the
// largest signed 32-bit value; 3000000 kbps would be 3000000000.
TEST(Av1Settings, SpeedPresetAndTarget) {
    EXPECT_EQ(av1::speed_preset(0), 10);
    EXPECT_EQ(av1::speed_preset(1), 8);
    EXPECT_EQ(av1::speed_preset(2), 6);
    EXPECT_EQ(av1::target_bits_per_second(8000), 8'000'000u);
    EXPECT_EQ(av1::target_bits_per_second(3'000'000), 2'147'483'647u);
}

TEST(StripTemporalDelimiters, KeepsEveryOtherObu) {
    // OBU headers: 0x12 temporal delimiter with size, 0x32 frame with size,
    // 0x30 frame without size, 0x10 temporal delimiter without size.
    struct Case {
        const char* what;
        Bytes in, out;
    };
    // In "last OBU too long", the second frame declares 5 payload bytes with only 1 left, so it is
    // dropped and the first kept. In "size field cut off", 0x80 sets the continuation bit with no
    // byte after it. With no size field, the frame takes the rest, so the trailing 0x12 0x00 is
    // its payload and stays. In "two-byte size", 0x81 0x00 encodes 1 + 0 * 128 = 1.
    const Case cases[] = {
        {"delimiter then frame", {0x12, 0x00, 0x32, 0x02, 0xAA, 0xBB}, {0x32, 0x02, 0xAA, 0xBB}},
        {"last OBU too long", {0x32, 0x01, 0xAA, 0x32, 0x05, 0xBB}, {0x32, 0x01, 0xAA}},
        {"size field cut off", {0x32, 0x01, 0xAA, 0x32, 0x80}, {0x32, 0x01, 0xAA}},
        {"no size field runs to the end",
         {0x12, 0x00, 0x30, 0xAA, 0x12, 0x00},
         {0x30, 0xAA, 0x12, 0x00}},
        {"delimiter without size field", {0x32, 0x01, 0xAA, 0x10, 0x32}, {0x32, 0x01, 0xAA}},
        {"two-byte size", {0x32, 0x81, 0x00, 0xCC}, {0x32, 0x81, 0x00, 0xCC}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(av1::strip_temporal_delimiters(c.in), c.out) << c.what;
    // 0x81 0x01 encodes 1 + 1 * 128 = 129, so the size spans two bytes and the whole OBU must come
    // back unchanged.
    Bytes long_obu{0x32, 0x81, 0x01};  // 129 bytes of payload
    long_obu.resize(3 + 129, 0x55);
    EXPECT_EQ(av1::strip_temporal_delimiters(long_obu), long_obu);
}

// A recording's frame threads grow with its pixels a second from two at
// 2560 x 1440 at 30 fps, within the thread count it may use.
TEST(X264Settings, LiveThreadsFollowThePixelRate) {
    struct Case {
        std::uint32_t width, height, fps;
        std::size_t allowed, threads;
    };
    // 2560 x 1440 at 30 fps, 110.6 million pixels a second, gets two, and twice that rate gets 4.
    // 3840 x 2160 at 30 fps is 2.25 times it, so 4.5, expected as 5. 1920 x 1080 still gets two.
    // 3840 x 2160 at 60 would give 9, held at the 8 or 3 allowed. One allowed thread gives one.
    const Case cases[] = {
        {1920, 1080, 30, 8, 2}, {2560, 1440, 30, 8, 2}, {2560, 1440, 60, 8, 4},
        {3840, 2160, 30, 8, 5}, {3840, 2160, 60, 8, 8}, {3840, 2160, 60, 3, 3},
        {640, 360, 30, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "@" << c.fps);
        VideoConfig config = config_for(VideoCodec::H264, c.width, c.height);
        config.fps_num = c.fps;
        // threads here is the count the encoder may use, replacing config_for's 2.
        config.threads = c.allowed;
        config.live = true;
        EXPECT_EQ(orvelle_encode::x264::live_threads(config), c.threads);
    }
}

// The cases fix the order of the checks: the frame size (even, at least 16 x 16) first, then a
// non-zero rate numerator and denominator, then a hardware demand, and the encoder's own limits
// last. A 14 x 16 frame with rate 0 or a hardware demand still reports its size, and 64 x 64 at
// 0/0 with hardware 2 reports the rate.
TEST(CreateVideoEncoder, ChecksInOrder) {
    struct Case {
        std::uint32_t width, height, fps_num, fps_den;
        VideoCodec codec;
        std::uint8_t hardware;
        std::string error;  // empty: accepted
        Error::Kind kind = Error::Kind::InvalidSettings;
    };
    // This text is shared by the three cases whose first failure is the 14 x 16 size.
    const std::string size_14 =
        "invalid settings: frame size 14x16 must be even and at least 16x16";
    const Case cases[] = {
        {16, 16, 30, 1, VideoCodec::H264, 0, ""},
        {16, 16, 30, 1, VideoCodec::Vp9, 0, ""},
        {14, 16, 30, 1, VideoCodec::H264, 0, size_14},
        {16, 14, 30, 1, VideoCodec::H264, 0,
         "invalid settings: frame size 16x14 must be even and at least 16x16"},
        {17, 16, 30, 1, VideoCodec::Vp9, 0,
         "invalid settings: frame size 17x16 must be even and at least 16x16"},
        {16, 17, 30, 1, VideoCodec::Vp9, 0,
         "invalid settings: frame size 16x17 must be even and at least 16x16"},
        {30, 16, 30, 0, VideoCodec::H264, 0, "invalid settings: frame rate must be positive"},
        {30, 16, 0, 1, VideoCodec::Vp9, 0, "invalid settings: frame rate must be positive"},
        {14, 16, 0, 1, VideoCodec::H264, 0, size_14},  // the size comes first
        {14, 16, 30, 1, VideoCodec::Av1, 2, size_14},
        {64, 64, 0, 0, VideoCodec::Av1, 2, "invalid settings: frame rate must be positive"},
        {64, 64, 30, 1, VideoCodec::Av1, 2,
         "invalid settings: no hardware encoder for AV1 on this platform"},
        {64, 64, 30, 1, VideoCodec::Vp9, 2,
         "invalid settings: no hardware encoder for VP9 on this platform"},
        {64, 64, 30, 1, VideoCodec::H264, 2, "codec error: no hardware H.264 encoder is available",
         Error::Kind::Codec},
        {64, 64, 30, 1, VideoCodec::H264, 1, ""},  // only 2 is a demand
        {62, 64, 30, 1, VideoCodec::Av1, 0,
         "codec error: svt-av1 init: pictures smaller than 64x64 are not supported",
         Error::Kind::Codec},
    };
    for (const auto& c : cases) {
        // Each case starts from config_for, so the fields it leaves alone keep valid values and
        // only the varied ones can fail.
        VideoConfig config = config_for(c.codec, c.width, c.height);
        config.fps_num = c.fps_num;
        config.fps_den = c.fps_den;
        config.hardware = c.hardware;
        const auto encoder = create_video_encoder(config);
        // The label identifies the case in failure messages, with the codec as its enum value.
        const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) + " " +
                                 std::to_string(c.fps_num) + "/" + std::to_string(c.fps_den) +
                                 " codec " + std::to_string(static_cast<int>(c.codec)) + " hw " +
                                 std::to_string(c.hardware);
        // The streamed error() is evaluated only when the expectation fails, so it is never called
        // on a success.
        if (c.error.empty()) {
            EXPECT_TRUE(encoder.has_value()) << what << ": " << encoder.error().to_string();
        } else {
            ASSERT_FALSE(encoder.has_value()) << what;
            EXPECT_EQ(encoder.error().to_string(), c.error) << what;
            // Each error must also have its kind: Codec for the missing H.264 hardware encoder and
            // the svt-av1 size limit, and InvalidSettings otherwise.
            EXPECT_EQ(encoder.error().kind(), c.kind) << what;
        }
    }
}

class EachEncoder : public testing::TestWithParam<VideoCodec> {};

// Names each instance in the test list. "unknown" is reached only by a value outside the three
// listed codecs.
std::string codec_name(const testing::TestParamInfo<VideoCodec>& info) {
    switch (info.param) {
        case VideoCodec::H264:
            return "H264";
        case VideoCodec::Av1:
            return "Av1";
        case VideoCodec::Vp9:
            return "Vp9";
    }
    return "unknown";
}

// Three pictures at 30 fps times must come back as three non-empty packets in order with their
// times, whether from encode or from flush. The first packet is a key frame, and extradata is set
// by then. A second flush succeeds and returns nothing.
TEST_P(EachEncoder, KeepsTimesAndOrderAndEndsOnce) {
    auto encoder = create_video_encoder(config_for(GetParam(), 320, 180));
    ASSERT_TRUE(encoder.has_value()) << encoder.error().to_string();
    auto& enc = **encoder;
    const std::int64_t times[] = {0, 33'333, 66'666};
    std::vector<Packet> packets;
    for (std::uint32_t i = 0; i < 3; ++i) {
        auto out = enc.encode(frame(320, 180, i), times[i]);
        ASSERT_TRUE(out.has_value()) << out.error().to_string();
        packets.insert(packets.end(), out->begin(), out->end());
    }
    auto rest = enc.flush();
    ASSERT_TRUE(rest.has_value()) << rest.error().to_string();
    packets.insert(packets.end(), rest->begin(), rest->end());
    ASSERT_EQ(packets.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(packets[i].pts_us, times[i]);
        EXPECT_FALSE(packets[i].data.empty());
    }
    EXPECT_TRUE(packets[0].keyframe);
    EXPECT_FALSE(enc.extradata().empty());

    auto again = enc.flush();
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    EXPECT_TRUE(again->empty());
}

// A 320 x 240 picture sent to a 320 x 180 encoder is refused. The two right-sized pictures after
// it must still give exactly two packets, so the refused one left nothing behind.
TEST_P(EachEncoder, RefusesAnotherSizeAndStaysUsable) {
    auto encoder = create_video_encoder(config_for(GetParam(), 320, 180));
    ASSERT_TRUE(encoder.has_value()) << encoder.error().to_string();
    auto& enc = **encoder;
    const auto wrong = enc.encode(frame(320, 240, 0), 0);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().to_string(), "invalid settings: frame size changed mid-stream");
    std::size_t count = 0;
    for (std::uint32_t i = 0; i < 2; ++i) {
        auto out = enc.encode(frame(320, 180, i), i * 33'333);
        ASSERT_TRUE(out.has_value()) << out.error().to_string();
        count += out->size();
    }
    auto rest = enc.flush();
    ASSERT_TRUE(rest.has_value()) << rest.error().to_string();
    EXPECT_EQ(count + rest->size(), 2u);
}

// A flush before any picture is a success with no packets.
TEST_P(EachEncoder, FlushWithoutPicturesGivesNothing) {
    auto encoder = create_video_encoder(config_for(GetParam(), 320, 180));
    ASSERT_TRUE(encoder.has_value()) << encoder.error().to_string();
    auto out = (*encoder)->flush();
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_TRUE(out->empty());
}

TEST_P(EachEncoder, DropsUnfinishedStream) {
    auto encoder = create_video_encoder(config_for(GetParam(), 320, 180));
    ASSERT_TRUE(encoder.has_value()) << encoder.error().to_string();
    // The encoder is destroyed with three pictures passed in and no flush, and the test only has
    // to return.
    for (std::uint32_t i = 0; i < 3; ++i)
        ASSERT_TRUE((*encoder)->encode(frame(320, 180, i), i * 33'333).has_value());
    encoder->reset();  // without flush: must neither hang nor leak
}

INSTANTIATE_TEST_SUITE_P(Codecs, EachEncoder,
                         testing::Values(VideoCodec::H264, VideoCodec::Av1, VideoCodec::Vp9),
                         codec_name);

// x264's record is empty at creation and filled by the first encode, which with these settings
// must yield its packet at once.
TEST(X264Encoder, RecordComesWithTheFirstKeyFrame) {
    auto encoder = create_video_encoder(config_for(VideoCodec::H264, 320, 180));
    ASSERT_TRUE(encoder.has_value()) << encoder.error().to_string();
    auto& enc = **encoder;
    EXPECT_EQ(enc.name(), "x264");
    EXPECT_TRUE(enc.extradata().empty());
    auto out = enc.encode(frame(320, 180, 0), 0);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    ASSERT_EQ(out->size(), 1u);
    const Bytes avcc = enc.extradata();
    ASSERT_GT(avcc.size(), 11u);
    EXPECT_EQ(avcc[0], 1);
    EXPECT_EQ(avcc[1], 100);   // High profile
    EXPECT_EQ(avcc[4], 0xFF);  // 4-byte lengths
    EXPECT_EQ(avcc[5], 0xE1);
    // The packet is length-prefixed NAL units with no parameter sets in it.
    const Bytes& data = (*out)[0].data;
    std::size_t at = 0;
    bool picture = false;
    // Walks the 4-byte big-endian length prefixes. The loop needs a byte after each prefix so it
    // can read the NAL type from that byte's low five bits.
    while (at + 4 < data.size()) {
        const std::size_t length = std::size_t{data[at]} << 24 | std::size_t{data[at + 1]} << 16 |
                                   std::size_t{data[at + 2]} << 8 | data[at + 3];
        const unsigned type = data[at + 4] & 0x1F;
        // Types 7 and 8 are SPS and PPS, which belong in the record and not in the packet. Type 5,
        // an IDR slice, must appear.
        EXPECT_NE(type, 7u);
        EXPECT_NE(type, 8u);
        picture = picture || type == 5;
        at += 4 + length;
    }
    // The prefixes must tile the packet exactly, ending neither short of its end nor past it.
    EXPECT_EQ(at, data.size());
    EXPECT_TRUE(picture);
}

// svt-av1's record is complete right after creation, before any picture.
TEST(Av1Encoder, RecordDescribesTheStream) {
    auto encoder = create_video_encoder(config_for(VideoCodec::Av1, 320, 180));
    ASSERT_TRUE(encoder.has_value()) << encoder.error().to_string();
    EXPECT_EQ((*encoder)->name(), "svt-av1");
    const Bytes av1c = (*encoder)->extradata();
    ASSERT_GT(av1c.size(), 6u);
    EXPECT_EQ(av1c[0], 0x81);           // marker and version
    EXPECT_EQ(av1c[1] >> 5, 0);         // main profile
    EXPECT_EQ(av1c[2] & 0x7C, 0x0C);    // 8 bits, colour, 4:2:0
    EXPECT_EQ((av1c[4] >> 3) & 15, 1);  // a sequence header OBU follows
    // Rebuilding the record from its OBUs, everything after the 4-byte header, must reproduce it
    // byte for byte.
    EXPECT_EQ(av1::build_av1c({av1c.data() + 4, av1c.size() - 4}), av1c);
}

// libvpx's record depends only on the size, so before any picture it equals vpcc_record for 320 x
// 180.
TEST(Vp9Encoder, RecordIsKnownFromCreation) {
    auto encoder = create_video_encoder(config_for(VideoCodec::Vp9, 320, 180));
    ASSERT_TRUE(encoder.has_value()) << encoder.error().to_string();
    EXPECT_EQ((*encoder)->name(), "libvpx");
    EXPECT_EQ((*encoder)->extradata(), vp9::vpcc_record(320, 180));
}

}  // namespace
