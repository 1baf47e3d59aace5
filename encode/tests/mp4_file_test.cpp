// Files written through the MP4 writer and a FileSink, read back by ffprobe
// and decoded by ffmpeg.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "media_files.hpp"
#include "orvelle_encode/mp4.hpp"
#include "orvelle_encode/opus.hpp"
#include "orvelle_encode/sink.hpp"
#include "run_program.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvelle_encode_test;
using orvelle_encode::mp4::Mp4Muxer;
using orvelle_encode::sink::FileSink;
using orvelle_encode::types::AudioTrackInfo;
using orvelle_encode::types::Bytes;
using orvelle_encode::types::Packet;
using orvelle_encode::types::VideoCodec;
using orvelle_encode::types::VideoTrackInfo;
using orvelle_encode::types::WriteAt;

using FileSinkTest = TempDir;

// The writes are applied in order to one file: the write at 6 lands past the 4-byte end and leaves
// bytes 4 and 5 as zeros, the write at 1 overwrites bytes 1 and 2, and the empty write at 8 adds
// nothing, so the file ends at 8 bytes: 1 9 9 4 0 0 7 8.
TEST_F(FileSinkTest, WritesAtOffsetsAndPatchesEarlierBytes) {
    const std::string file = path("out.bin");
    {
        // The block ends the sink's lifetime before the file is read back.
        FileSink sink(create(file));
        const WriteAt writes[] = {
            {0, {1, 2, 3, 4}},
            {6, {7, 8}},  // leaves a hole of two zero bytes
            {1, {9, 9}},  // patches earlier bytes
            {8, {}},      // nothing to write
        };
        for (const auto& w : writes)
            ASSERT_TRUE(sink.apply(w).has_value());
    }
    EXPECT_EQ(read_all(file), (Bytes{1, 9, 9, 4, 0, 0, 7, 8}));
}

TEST_F(FileSinkTest, FailureIsAnIoError) {
    const std::string file = path("read-only.bin");
    // Creating and closing at once leaves an empty file that can then be reopened read-only.
    close(create(file));
    // A read-only descriptor makes every write fail with EBADF, which the sink must report as an
    // Io error carrying that code and the system's message text.
    FileSink sink(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    const auto r = sink.apply({0, {1}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), orvelle_encode::error::Error::Kind::Io);
    EXPECT_EQ(r.error().io_code(), std::errc::bad_file_descriptor);
    EXPECT_EQ(r.error().to_string(), "i/o error: Bad file descriptor");
}

TEST_F(FileSinkTest, CreatesAndFinishesItsFile) {
    const std::string file = path("made.bin");
    {
        // The older, longer content checks that create truncates: only the three bytes written
        // later remain.
        std::ofstream(file) << "older and longer content";
        auto sink = FileSink::create(file);
        ASSERT_TRUE(sink.has_value()) << sink.error().to_string();
        ASSERT_TRUE((*sink)->apply({0, {5, 6, 7}}));
        // After finish, both apply and a second finish fail with bad_file_descriptor instead of
        // writing.
        ASSERT_TRUE((*sink)->finish());
        // Finished: the descriptor is closed, later use is an Io error.
        EXPECT_EQ((*sink)->apply({3, {8}}).error().io_code(), std::errc::bad_file_descriptor);
        EXPECT_EQ((*sink)->finish().error().io_code(), std::errc::bad_file_descriptor);
    }
    EXPECT_EQ(read_all(file), (Bytes{5, 6, 7}));

    // A path in a folder that does not exist makes create fail, and the error carries the system's
    // message.
    const auto missing = FileSink::create(path("no-such-folder/out.bin"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(), "i/o error: No such file or directory");
}

// What ffprobe reports of the selected streams ("key=value" entries); it must
// read the file without a complaint.
std::map<std::string, std::string> probe(const std::string& file, const std::string& streams,
                                         const std::string& entries) {
    // "default=nw=1" prints bare "key=value" lines without section wrappers, which fields() turns
    // into a map; with "-v error" any text on standard error is a complaint, so it must be empty.
    const auto probed = run_program({"ffprobe", "-v", "error", "-select_streams", streams,
                                     "-show_entries", entries, "-of", "default=nw=1", file});
    EXPECT_EQ(probed.status, 0) << probed.err;
    EXPECT_EQ(probed.err, "");
    return fields(probed.out);
}

// The packets of one stream as ffmpeg demuxes them, back to back.
std::string demuxed(const std::string& file, const std::string& stream) {
    // "-f data" writes the payloads of the copied packets back to back to standard output, so the
    // result can be compared byte for byte with what was given to the muxer.
    const auto copied = run_program({"ffmpeg", "-v", "error", "-nostdin", "-i", file, "-map",
                                     "0:" + stream, "-c", "copy", "-f", "data", "-"});
    EXPECT_EQ(copied.status, 0) << copied.err;
    return copied.out;
}

using Mp4FileTest = TempDir;

// The VP9 configuration record: profile 0, level 1, 8 bits, 4:2:0, BT.709, limited range.
const Bytes vpcc = {1, 0, 0, 0, 0, 10, 0x82, 1, 1, 1, 0, 0};

TEST_F(Mp4FileTest, Vp9FileIsReadAndDecodedByFfmpeg) {
    // 30 frames with a key frame every 10 frames should give key frames at 0, 10 and 20.
    const auto frames = vp9_frames(path("video.ivf"), "160x120", 30, 10);
    ASSERT_EQ(frames.size(), 30u);

    const std::string file = path("vp9.mp4");
    FileSink sink(create(file));
    // start returns the muxer and the writes of the file's head; the head goes to the sink before
    // any packet, and the empty audio list leaves one track, index 0, the video.
    auto [muxer, head] = Mp4Muxer::start({.config = vpcc,
                                          .width = 160,
                                          .height = 120,
                                          .fps_num = 30,
                                          .fps_den = 1,
                                          .codec = VideoCodec::Vp9},
                                         {});
    ASSERT_TRUE(apply_writes(sink, head));
    std::vector<int> keys;
    std::string written;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        written.append(frames[i].data.begin(), frames[i].data.end());
        // The key flag comes from the frame's own header, so the sync-sample table is checked
        // against what the stream really holds.
        const bool key = vp9_key_frame(frames[i].data);
        if (key)
            keys.push_back(static_cast<int>(i));
        const Packet p{.data = frames[i].data, .pts_us = frames[i].pts_us, .keyframe = key};
        ASSERT_TRUE(apply_writes(sink, muxer.write(0, p).value()));
    }
    // The writes returned by finish must also reach the sink before the file is probed.
    ASSERT_TRUE(apply_writes(sink, muxer.finish().value()));
    EXPECT_EQ(keys, (std::vector<int>{0, 10, 20}));

    const auto f =
        probe(file, "v", "stream=codec_name,width,height,nb_frames,duration:format=format_name");
    EXPECT_EQ(f.at("codec_name"), "vp9");
    EXPECT_EQ(f.at("width"), "160");
    EXPECT_EQ(f.at("height"), "120");
    EXPECT_EQ(f.at("nb_frames"), "30");
    // 30 frames of 1/30 s each make one second.
    EXPECT_EQ(f.at("duration"), "1.000000");
    EXPECT_NE(f.at("format_name").find("mp4"), std::string::npos);

    // The sync-sample table reaches the reader as packet flags.
    const auto packets = run_program({"ffprobe", "-v", "error", "-select_streams", "v",
                                      "-show_entries", "packet=flags", "-of", "csv=p=0", file});
    ASSERT_EQ(packets.status, 0) << packets.err;
    std::vector<int> read_keys;
    std::istringstream lines(packets.out);
    int index = 0;
    // index counts every packet line, and a key packet's flags start with "K", so read_keys holds
    // the key packets' positions.
    for (std::string line; std::getline(lines, line); ++index) {
        if (line.starts_with("K"))
            read_keys.push_back(index);
    }
    EXPECT_EQ(index, 30);
    EXPECT_EQ(read_keys, keys);
    // Chunk offsets and sample sizes lead the reader to exactly the bytes written.
    EXPECT_EQ(demuxed(file, "v"), written);

    const auto decoded = run_program(
        {"ffmpeg", "-v", "error", "-nostdin", "-i", file, "-map", "0:v", "-f", "null", "-"});
    // Decoding into the null muxer checks that every frame decodes: a zero status and no error
    // text.
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.err, "");
}

// Ten seconds of a 1 kHz stereo tone through the Opus encoder, next to
// placeholder video samples (one small key frame repeated at 30 fps).
TEST_F(Mp4FileTest, OpusToneIsReadAndDecodedByFfmpeg) {
    // A single frame with a key frame every frame is a key frame, so it serves as every video
    // sample.
    const auto placeholder = vp9_frames(path("still.ivf"), "64x64", 1, 1);
    ASSERT_EQ(placeholder.size(), 1u);

    auto encoder =
        orvelle_encode::opus::OpusEncoder::new_({.sample_rate = 48000, .kbps = 96, .channels = 2});
    ASSERT_TRUE(encoder.has_value()) << encoder.error().to_string();

    const std::string file = path("tone.mp4");
    FileSink sink(create(file));
    auto [muxer, head] = Mp4Muxer::start(
        {.config = vpcc,
         .width = 64,
         .height = 64,
         .fps_num = 30,
         .fps_den = 1,
         .codec = VideoCodec::Vp9},
        {AudioTrackInfo{.sample_rate = 48000, .pre_skip = encoder->pre_skip(), .channels = 2}});
    ASSERT_TRUE(apply_writes(sink, head));

    // 960 samples at 48 kHz are 20 ms, so 50 frames make a second and 500 frames make the ten
    // seconds.
    constexpr int frames_per_second = 50, seconds = 10, frame = 960;
    // Interleaved stereo: sample i of the frame sits at 2i for the left channel and at 2i+1 for
    // the right.
    std::vector<float> samples(2 * frame);
    std::string written;
    std::int64_t video_us = 0;
    for (int n = 0; n < frames_per_second * seconds; ++n) {
        const std::int64_t audio_us = std::int64_t{n} * 20'000;
        // Before each audio packet, every video still whose time is not past the audio time is
        // written, so the two tracks are fed in time order: audio at 0 follows video at 0, audio
        // at 20,000 needs none, and audio at 40,000 follows video at 33,333.
        for (; video_us <= audio_us; video_us += 33'333) {
            const Packet still{.data = placeholder[0].data, .pts_us = video_us, .keyframe = true};
            ASSERT_TRUE(apply_writes(sink, muxer.write(0, still).value()));
        }
        for (int i = 0; i < frame; ++i) {
            // The time comes from the sample's index in the whole tone, n*960+i, so the sine runs
            // on without a jump from one frame to the next.
            const double t = static_cast<double>(n * frame + i) / 48000.0;
            const auto value = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 1000 * t));
            samples[static_cast<std::size_t>(2 * i)] = value;
            samples[static_cast<std::size_t>(2 * i + 1)] = value;
        }
        auto coded = encoder->encode(samples);
        ASSERT_TRUE(coded.has_value()) << coded.error().to_string();
        // The encoded bytes are kept before the packet takes them by move.
        written.append(coded->begin(), coded->end());
        const Packet p{.data = std::move(*coded), .pts_us = audio_us, .keyframe = true};
        ASSERT_TRUE(apply_writes(sink, muxer.write(1, p).value()));
    }
    ASSERT_TRUE(apply_writes(sink, muxer.finish().value()));

    const auto f = probe(file, "a", "stream=codec_name,sample_rate,channels,duration");
    EXPECT_EQ(f.at("codec_name"), "opus");
    EXPECT_EQ(f.at("sample_rate"), "48000");
    EXPECT_EQ(f.at("channels"), "2");
    // 500 frames of 20 ms each give the ten seconds that ffprobe must report for the audio stream.
    EXPECT_EQ(f.at("duration"), "10.000000");
    EXPECT_EQ(demuxed(file, "a"), written);

    const auto decoded = run_program(
        {"ffmpeg", "-v", "error", "-nostdin", "-i", file, "-map", "0:a", "-f", "null", "-"});
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.err, "");
}

}  // namespace
