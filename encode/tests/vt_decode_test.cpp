#include "orvelle_encode/vt_decode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "decode_tools.hpp"
#include "media_tools.hpp"
#include "orvelle_encode/mp4read.hpp"

namespace {

using namespace orvelle_encode;
using mp4read::Mp4File;
using orvelle_encode_test::run_ok;
using orvelle_encode_test::TempDir;
using VtH264DecoderFiles = TempDir;
using orvelle_encode_test::operator+;
using Args = std::vector<std::string>;
using orvelle_encode_test::decode_file;
using orvelle_encode_test::Decoded;
using orvelle_encode_test::framemd5;
using orvelle_encode_test::md5;
using orvelle_encode_test::md5s;
using types::Bytes;
using types::I420;
using vt_decode::VtH264Decoder;

const Args source = {
    "ffmpeg", "-v",     "error", "-f", "lavfi", "-i", "testsrc2=size=176x144:rate=25:duration=1",
    "-c:v",   "libx264"};

// Opens `file` and makes a decoder for its video track.
void open_video(const std::string& file, std::optional<Mp4File>& mp4,
                std::optional<VtH264Decoder>& decoder) {
    auto opened = Mp4File::open(file);
    ASSERT_TRUE(opened.has_value());
    mp4.emplace(std::move(*opened));
    const auto config = mp4read::parse_avcc(mp4->tracks().at(0).config).value();
    auto made = VtH264Decoder::new_(config.parameter_sets, config.nal_length_size);
    ASSERT_TRUE(made.has_value());
    decoder.emplace(std::move(*made));
}

TEST_F(VtH264DecoderFiles, PicturesMatchFfmpegFramemd5) {
    const auto file = path("plain.mp4");
    run_ok(source + Args{"-bf", "0", "-g", "10", "-pix_fmt", "yuv420p", file});
    const Decoded decoded = decode_file(file);
    // One picture for every sample, each the sample's own.
    ASSERT_EQ(decoded.pictures.size(), decoded.samples);
    ASSERT_EQ(decoded.pictures.size(), 25u);
    EXPECT_EQ(decoded.pictures[0].width, 176u);
    EXPECT_EQ(decoded.pictures[0].height, 144u);
    EXPECT_EQ(md5s(decoded), framemd5(file));
}

TEST_F(VtH264DecoderFiles, ReorderedStreamComesOutInPresentationOrder) {
    // A stream with B-frames (not the program's own) is decoded with the
    // delay its reorder depth needs: pictures come out in presentation
    // order, the first ones held back until a later sample arrives.
    const auto file = path("bframes.mp4");
    run_ok(source + Args{"-bf", "2", "-b_strategy", "0", "-g", "25", file});
    const Decoded decoded = decode_file(file);
    auto theirs = framemd5(file);
    ASSERT_EQ(theirs.size(), decoded.samples);
    ASSERT_LT(decoded.pictures.size(), decoded.samples);
    ASSERT_GE(decoded.pictures.size() + 2, decoded.samples);
    theirs.resize(decoded.pictures.size());
    EXPECT_EQ(md5s(decoded), theirs);
}

TEST_F(VtH264DecoderFiles, OtherFormatsBecomeLimitedRange420) {
    struct Case {
        const char* name;
        const char* pix_fmt;
        const char* filters;  // ffmpeg's own conversion to the same form
    };
    const Case cases[] = {
        {"full range", "yuvj420p", "scale=in_range=pc:out_range=tv,format=yuv420p"},
        {"10 bit", "yuv420p10le", "format=yuv420p"},
        {"4:2:2", "yuv422p", "format=yuv420p"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = (dir_ / (std::string(c.pix_fmt) + ".mp4")).string();
        run_ok(source + Args{"-bf", "0", "-pix_fmt", c.pix_fmt, file});
        const Decoded decoded = decode_file(file);
        ASSERT_EQ(decoded.pictures.size(), 25u);
        const I420& first = decoded.pictures[0];
        EXPECT_EQ(first.width, 176u);
        EXPECT_EQ(first.height, 144u);
        EXPECT_EQ(first.u.size(), 88u * 72u);
        EXPECT_EQ(md5s(decoded), framemd5(file, c.filters));
    }
}

TEST_F(VtH264DecoderFiles, OddSizesLoseTheirLastColumnAndRowInAReusedPicture) {
    // x264 takes odd sizes only without chroma subsampling; the pictures are
    // cut to the even size below and converted to 4:2:0 like ffmpeg's own
    // crop and conversion.
    const auto file = path("odd.mp4");
    run_ok(Args{"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                "testsrc2=size=177x145:rate=25:duration=0.4", "-c:v", "libx264", "-bf", "0",
                "-pix_fmt", "yuv444p", file});
    std::optional<Mp4File> mp4;
    std::optional<VtH264Decoder> decoder;
    ASSERT_NO_FATAL_FAILURE(open_video(file, mp4, decoder));
    const auto& video = mp4->tracks().at(0);
    const auto theirs = framemd5(file, "crop=176:144:0:0,format=yuv420p");
    ASSERT_EQ(theirs.size(), video.samples.size());
    I420 picture;
    const std::uint8_t* planes[3] = {};
    for (std::size_t i = 0; i < video.samples.size(); ++i) {
        SCOPED_TRACE(i);
        const auto written = decoder->decode(mp4->read_sample(video.samples[i]).value(), picture);
        ASSERT_TRUE(written.has_value()) << written.error().to_string();
        ASSERT_TRUE(*written);
        EXPECT_EQ(picture.width, 176u);
        EXPECT_EQ(picture.height, 144u);
        EXPECT_EQ(md5(picture), theirs[i]);
        if (i == 0) {
            planes[0] = picture.y.data();
            planes[1] = picture.u.data();
            planes[2] = picture.v.data();
        }
        // Later pictures are written where the first one was.
        EXPECT_EQ(picture.y.data(), planes[0]);
        EXPECT_EQ(picture.u.data(), planes[1]);
        EXPECT_EQ(picture.v.data(), planes[2]);
    }
    // A sample without a picture leaves the picture as it was.
    const auto none = decoder->decode({}, picture);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(*none);
    EXPECT_EQ(md5(picture), theirs.back());
}

TEST(VtH264Decoder, Errors) {
    const Bytes sps = {0x67, 0x64, 0x00, 0x1F, 0xAC};
    const Bytes pps = {0x68, 0xEE, 0x3C, 0x80};
    struct Case {
        const char* name;
        std::vector<Bytes> sets;
        const char* message;
    };
    const Case cases[] = {
        {"none", {}, "codec error: the video has no H.264 parameter sets"},
        {"one SPS, no PPS", {sps}, "codec error: the video has no H.264 parameter sets"},
        {"two PPS",
         {pps, pps},
         "codec error: libavcodec rejected the H.264 headers (no sequence or no picture "
         "parameter set)"},
        {"not a parameter set",
         {sps, {0x65, 1, 2}},
         "codec error: libavcodec rejected the H.264 headers (not a sequence or picture "
         "parameter set)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoder = VtH264Decoder::new_(c.sets, 4);
        ASSERT_FALSE(decoder.has_value());
        EXPECT_EQ(decoder.error().to_string(), c.message);
    }
}

// A file made from the test source with `args`, opened, and a decoder for
// its video track.
struct OpenedFile {
    Mp4File mp4;
    VtH264Decoder decoder;
    const mp4read::Track& video() const { return mp4.tracks().at(0); }
};

OpenedFile make_and_open(const std::string& file, const Args& args) {
    run_ok(source + args + Args{file});
    std::optional<Mp4File> mp4;
    std::optional<VtH264Decoder> decoder;
    open_video(file, mp4, decoder);
    return {std::move(mp4).value(), std::move(decoder).value()};
}

TEST_F(VtH264DecoderFiles, BadSamplesLeaveTheDecoderUsable) {
    const auto file = path("plain.mp4");
    auto opened = make_and_open(file, {"-bf", "0", "-g", "5"});
    auto& decoder = opened.decoder;
    const auto& video = opened.video();

    // An empty sample gives no picture; garbage gives an error or no picture
    // (the decoder conceals what it can); neither stops the next key frame.
    EXPECT_EQ(decoder.decode({}).value(), std::nullopt);
    const Bytes garbage = {0,    0,    0,    9,    0x65, 0xFF, 0x00, 0x13, 0x37,
                           0x42, 0x00, 0xAA, 0x55, 0xFF, 0xFF, 0xFF, 0xFF};
    (void)decoder.decode(garbage);
    const Bytes oversized_length = {0xFF, 0xFF, 0xFF, 0xFF, 0x65, 1, 2, 3};
    (void)decoder.decode(oversized_length);
    const auto picture = decoder.decode(opened.mp4.read_sample(video.samples.at(5)).value());
    ASSERT_TRUE(picture.has_value()) << picture.error().to_string();
    ASSERT_TRUE(picture->has_value());
    EXPECT_EQ(md5(**picture), framemd5(file).at(5));
}

std::size_t count_lines(const std::string& text, const std::string& prefix) {
    std::size_t n = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

TEST_F(VtH264DecoderFiles, ADamagedFilePrintsAFewLines) {
    // Every sample after the first key frame damaged: libavcodec complains
    // about each one; the log shows a few lines with counts.
    std::string err;
    {
        auto opened = make_and_open(path("damaged.mp4"), {"-bf", "0", "-g", "25"});
        const auto& samples = opened.video().samples;
        testing::internal::CaptureStderr();
        for (std::size_t i = 0; i < samples.size(); ++i) {
            Bytes sample = opened.mp4.read_sample(samples[i]).value();
            for (std::size_t b = 8; i > 0 && b < sample.size(); b += 3)
                sample[b] ^= 0x5A;
            (void)opened.decoder.decode(sample);
        }
    }  // the decoder's end reports what was left out
    err = testing::internal::GetCapturedStderr();
    EXPECT_GE(count_lines(err, "[orvelle] libav h264: "), 1u) << err;
    EXPECT_LE(count_lines(err, "[orvelle] "), 4u) << err;
    EXPECT_EQ(count_lines(err, "[orvelle] "), count_lines(err, "")) << err;
}

}  // namespace

namespace orvelle_whole_file {

using namespace orvelle_encode;
using orvelle_encode_test::framemd5;
using orvelle_encode_test::md5;
using orvelle_encode_test::run_ok;
using orvelle_encode_test::operator+;
using Args = std::vector<std::string>;
using WholeFileDecoding = orvelle_encode_test::TempDir;

const Args whole_source = {
    "ffmpeg", "-v",     "error", "-f", "lavfi", "-i", "testsrc2=size=176x144:rate=25:duration=1",
    "-c:v",   "libx264"};

// Every picture of `file` through a decoder in `options`' mode, with times.
struct Timed {
    std::vector<std::string> md5s;
    std::vector<std::int64_t> pts;
};
error::Result<Timed> decode_whole(const std::string& file,
                                  const vt_decode::DecoderOptions& options) {
    auto mp4 = mp4read::Mp4File::open(file).value();
    const auto& video = mp4.tracks().at(0);
    const auto config = mp4read::parse_avcc(video.config).value();
    auto decoder =
        vt_decode::VtH264Decoder::new_(config.parameter_sets, config.nal_length_size, options);
    if (!decoder) {
        return std::unexpected(decoder.error());
    }
    Timed out;
    const auto take = [&](const types::I420& picture, std::int64_t pts) -> error::Result<void> {
        out.md5s.push_back(md5(picture));
        out.pts.push_back(pts);
        return {};
    };
    for (const auto& sample : video.samples) {
        auto done = decoder->decode_timed(mp4.read_sample(sample).value(), sample.pts_us, take);
        if (!done) {
            return std::unexpected(done.error());
        }
    }
    if (auto done = decoder->drain(take); !done) {
        return std::unexpected(done.error());
    }
    return out;
}

TEST_F(WholeFileDecoding, ReorderedStreamGivesEveryPictureInPresentationOrderWithItsTime) {
    const auto file = path("bframes.mp4");
    run_ok(whole_source + Args{"-bf", "3", "-g", "12", file});
    const auto decoded = decode_whole(file, {.mode = vt_decode::DecodeMode::WholeFile}).value();
    EXPECT_EQ(decoded.md5s, framemd5(file));
    ASSERT_EQ(decoded.pts.size(), 25u);
    for (std::size_t i = 0; i < decoded.pts.size(); ++i) {
        EXPECT_EQ(decoded.pts[i], static_cast<std::int64_t>(i) * 40'000) << i;
    }
}

TEST_F(WholeFileDecoding, PicturesAboveTheBoundFailInBothModes) {
    const auto file = path("plain.mp4");
    run_ok(whole_source + Args{"-bf", "0", file});
    for (const auto mode : {vt_decode::DecodeMode::LowDelay, vt_decode::DecodeMode::WholeFile}) {
        SCOPED_TRACE(static_cast<int>(mode));
        EXPECT_TRUE(decode_whole(file, {.mode = mode, .max_pixels = 176 * 144 * 2}).has_value());
        const auto refused = decode_whole(file, {.mode = mode, .max_pixels = 176 * 144 / 2});
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind(), error::Error::Kind::Codec);
    }
}

}  // namespace orvelle_whole_file
