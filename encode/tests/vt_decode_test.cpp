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

// The test source at `size` for `seconds`, encoded by libx264 with ffmpeg's
// defaults unless the arguments say otherwise.
Args source(const std::string& size = "176x144", const std::string& seconds = "1") {
    return {"ffmpeg",
            "-v",
            "error",
            "-f",
            "lavfi",
            "-i",
            "testsrc2=size=" + size + ":rate=25:duration=" + seconds,
            "-c:v",
            "libx264"};
}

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
    run_ok(source() + Args{"-bf", "0", "-g", "10", "-pix_fmt", "yuv420p", file});
    const Decoded decoded = decode_file(file);
    // One picture for every sample, each the sample's own.
    ASSERT_EQ(decoded.pictures.size(), decoded.samples);
    ASSERT_EQ(decoded.pictures.size(), 25u);
    EXPECT_EQ(decoded.pictures[0].width, 176u);
    EXPECT_EQ(decoded.pictures[0].height, 144u);
    EXPECT_EQ(md5s(decoded), framemd5(file));
}

// Streams with B-frames, as other programs write them: samples go in in the
// file's order, every picture comes out in presentation order with its time,
// the last ones after the drain; on one thread and on frame threads.
TEST_F(VtH264DecoderFiles, ReorderedStreamsGiveEveryPictureInPresentationOrderWithItsTime) {
    struct Case {
        const char* name;
        Args args;
    };
    const Case cases[] = {
        {"bf3", {"-bf", "3", "-g", "12"}},
        {"bf16-pyramid", {"-bf", "16", "-b-pyramid", "normal", "-g", "25"}},
    };
    for (const Case& c : cases) {
        const auto file = (dir_ / (std::string(c.name) + ".mp4")).string();
        run_ok(source() + c.args + Args{file});
        const auto theirs = framemd5(file);
        ASSERT_EQ(theirs.size(), 25u);
        for (const std::size_t threads : {1u, 0u}) {
            SCOPED_TRACE(testing::Message() << c.name << ", threads " << threads);
            const Decoded decoded = decode_file(file, {.threads = threads});
            EXPECT_EQ(md5s(decoded), theirs);
            ASSERT_EQ(decoded.times.size(), 25u);
            for (std::size_t i = 0; i < decoded.times.size(); ++i) {
                EXPECT_EQ(decoded.times[i], static_cast<std::int64_t>(i) * 40'000) << i;
            }
        }
    }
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
        run_ok(source() + Args{"-bf", "0", "-pix_fmt", c.pix_fmt, file});
        const Decoded decoded = decode_file(file);
        ASSERT_EQ(decoded.pictures.size(), 25u);
        const I420& first = decoded.pictures[0];
        EXPECT_EQ(first.width, 176u);
        EXPECT_EQ(first.height, 144u);
        EXPECT_EQ(first.u.size(), 88u * 72u);
        EXPECT_EQ(md5s(decoded), framemd5(file, c.filters));
    }
}

TEST_F(VtH264DecoderFiles, OddSizesLoseTheirLastColumnAndRow) {
    // x264 takes odd sizes only without chroma subsampling; the pictures are
    // cut to the even size below and converted to 4:2:0 like ffmpeg's own
    // crop and conversion.
    const auto file = path("odd.mp4");
    run_ok(source("177x145", "0.4") + Args{"-bf", "0", "-pix_fmt", "yuv444p", file});
    const Decoded decoded = decode_file(file);
    ASSERT_EQ(decoded.pictures.size(), 10u);
    EXPECT_EQ(decoded.pictures[0].width, 176u);
    EXPECT_EQ(decoded.pictures[0].height, 144u);
    EXPECT_EQ(md5s(decoded), framemd5(file, "crop=176:144:0:0,format=yuv420p"));
}

// A picture in the decoder's own layout (rows without padding: 256 wide) is
// handed out by reference to the decoder's frame, others (176 wide rows are
// padded to 192) are copied; either stays as it was while the decoder goes
// on, is reset and is destroyed.
TEST_F(VtH264DecoderFiles, PicturesAreLentWhereTheLayoutAllowsAndOutliveTheDecoder) {
    struct Case {
        const char* size;
        bool lent;
    };
    for (const Case c : {Case{"256x144", true}, Case{"176x144", false}}) {
        SCOPED_TRACE(c.size);
        const auto file = (dir_ / (std::string(c.size) + ".mp4")).string();
        run_ok(source(c.size) + Args{"-bf", "3", "-g", "10", file});
        const auto theirs = framemd5(file);
        std::vector<vt_decode::DecodedPicture> held;
        {
            std::optional<Mp4File> mp4;
            std::optional<VtH264Decoder> decoder;
            ASSERT_NO_FATAL_FAILURE(open_video(file, mp4, decoder));
            const auto& samples = mp4->tracks().at(0).samples;
            const auto take_all = [&] {
                while (auto got = decoder->receive().value())
                    held.push_back(std::move(*got));
            };
            for (const auto& sample : samples) {
                ASSERT_TRUE(decoder->send(mp4->read_sample(sample).value(), sample.pts_us));
                take_all();
            }
            ASSERT_TRUE(decoder->drain());
            take_all();
            // A reset decoder decodes the first pictures again, into other
            // frames than those still held.
            decoder->reset();
            for (std::size_t i = 0; i < 10; ++i) {
                ASSERT_TRUE(decoder->send(mp4->read_sample(samples[i]).value(), samples[i].pts_us));
                while (decoder->receive().value()) {
                }
            }
        }
        ASSERT_EQ(held.size(), theirs.size());
        for (std::size_t i = 0; i < held.size(); ++i) {
            SCOPED_TRACE(i);
            const I420& picture = *held[i].picture;
            EXPECT_EQ(picture.y.lent(), c.lent);
            EXPECT_EQ(picture.v.lent(), c.lent);
            EXPECT_EQ(md5(picture), theirs[i]);
        }
        // A copy owns its bytes.
        const I420 copy = *held[0].picture;
        EXPECT_FALSE(copy.y.lent());
        EXPECT_EQ(md5(copy), theirs[0]);
    }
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
    run_ok(source() + args + Args{file});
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

    // An empty sample is left out; garbage gives an error or no picture (the
    // decoder conceals what it can); neither stops the next key frame after
    // a reset. A sample after the end of the stream is refused.
    ASSERT_TRUE(decoder.send({}, 0));
    EXPECT_EQ(decoder.receive().value(), std::nullopt);
    const Bytes garbage = {0,    0,    0,    9,    0x65, 0xFF, 0x00, 0x13, 0x37,
                           0x42, 0x00, 0xAA, 0x55, 0xFF, 0xFF, 0xFF, 0xFF};
    (void)decoder.send(garbage, 0);
    (void)decoder.receive();
    const Bytes oversized_length = {0xFF, 0xFF, 0xFF, 0xFF, 0x65, 1, 2, 3};
    (void)decoder.send(oversized_length, 0);
    (void)decoder.receive();
    ASSERT_TRUE(decoder.drain());
    while (decoder.receive().value_or(std::nullopt)) {
    }
    EXPECT_FALSE(decoder.send(opened.mp4.read_sample(video.samples.at(5)).value(), 0));
    decoder.reset();
    const auto sample = video.samples.at(5);
    ASSERT_TRUE(decoder.send(opened.mp4.read_sample(sample).value(), sample.pts_us));
    const auto picture = decoder.receive();
    ASSERT_TRUE(picture.has_value()) << picture.error().to_string();
    ASSERT_TRUE(picture->has_value());
    EXPECT_EQ((*picture)->pts_us, sample.pts_us);
    EXPECT_EQ(md5(*(*picture)->picture), framemd5(file).at(5));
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
            (void)opened.decoder.send(sample, samples[i].pts_us);
            while (opened.decoder.receive().value_or(std::nullopt)) {
            }
        }
    }  // the decoder's end reports what was left out
    err = testing::internal::GetCapturedStderr();
    EXPECT_GE(count_lines(err, "[orvelle] libav h264: "), 1u) << err;
    EXPECT_LE(count_lines(err, "[orvelle] "), 4u) << err;
    EXPECT_EQ(count_lines(err, "[orvelle] "), count_lines(err, "")) << err;
}

TEST_F(VtH264DecoderFiles, PicturesAboveTheBoundFailOnOneThreadAndOnFrameThreads) {
    const auto file = path("plain.mp4");
    run_ok(source() + Args{"-bf", "0", file});
    const auto mp4 = Mp4File::open(file).value();
    const auto& video = mp4.tracks().at(0);
    const auto config = mp4read::parse_avcc(video.config).value();
    // Whether every sample decodes without an error under `max_pixels`.
    const auto decodes = [&](std::size_t threads, std::int64_t max_pixels) {
        auto decoder = VtH264Decoder::new_(config.parameter_sets, config.nal_length_size,
                                           {.threads = threads, .max_pixels = max_pixels});
        if (!decoder)
            return false;
        // Takes every picture that is ready; false on an error.
        const auto receive_all = [&] {
            for (;;) {
                auto got = decoder->receive();
                if (!got || !*got)
                    return got.has_value();
            }
        };
        for (const auto& sample : video.samples) {
            if (!decoder->send(mp4.read_sample(sample).value(), sample.pts_us) || !receive_all())
                return false;
        }
        return decoder->drain() && receive_all();
    };
    for (const std::size_t threads : {1u, 0u}) {
        SCOPED_TRACE(threads);
        EXPECT_TRUE(decodes(threads, 176 * 144 * 2));
        EXPECT_FALSE(decodes(threads, 176 * 144 / 2));
    }
}

}  // namespace
