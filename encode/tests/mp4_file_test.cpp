// Files written through the MP4 writer and a FileSink, read back by ffprobe
// and decoded by ffmpeg.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "orvelle_encode/mp4.hpp"
#include "orvelle_encode/sink.hpp"
#include "run_program.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvelle_encode_test;
using orvelle_encode::mp4::AudioTrackInfo;
using orvelle_encode::mp4::Mp4Muxer;
using orvelle_encode::mp4::VideoTrackInfo;
using orvelle_encode::sink::FileSink;
using orvelle_encode::types::Bytes;
using orvelle_encode::types::Packet;
using orvelle_encode::types::VideoCodec;
using orvelle_encode::types::WriteAt;

class TempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "orvelle-mp4-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::string path(const char* name) const { return (dir_ / name).string(); }

    static int create(const std::string& path) {
        return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    static Bytes read_all(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    fs::path dir_;
};

using FileSinkTest = TempDir;

TEST_F(FileSinkTest, WritesAtOffsetsAndPatchesEarlierBytes) {
    const std::string file = path("out.bin");
    {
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
    close(create(file));
    FileSink sink(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    const auto r = sink.apply({0, {1}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), orvelle_encode::error::Error::Kind::Io);
    EXPECT_EQ(r.error().io_code(), std::errc::bad_file_descriptor);
    EXPECT_EQ(r.error().to_string(), "i/o error: Bad file descriptor");
}

// One frame of an IVF file: its bytes and its time in the file's time base.
struct IvfFrame {
    Bytes data;
    std::int64_t pts_us;
};

std::vector<IvfFrame> read_ivf(const Bytes& f) {
    const auto le = [&](std::size_t at, int width) {
        std::uint64_t v = 0;
        for (int i = width - 1; i >= 0; --i)
            v = (v << 8) | f.at(at + static_cast<std::size_t>(i));
        return v;
    };
    const auto rate = static_cast<std::int64_t>(le(16, 4));
    const auto scale = static_cast<std::int64_t>(le(20, 4));
    std::vector<IvfFrame> frames;
    for (std::size_t at = le(6, 2); at + 12 <= f.size();) {
        const std::size_t size = le(at, 4);
        const auto pts = static_cast<std::int64_t>(le(at + 4, 8));
        at += 12;
        frames.push_back({Bytes(f.begin() + static_cast<std::ptrdiff_t>(at),
                                f.begin() + static_cast<std::ptrdiff_t>(at + size)),
                          pts * 1'000'000 * scale / rate});
        at += size;
    }
    return frames;
}

// "key=value" lines as a map.
std::map<std::string, std::string> fields(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// Applies the writes to the sink; false on the first failure.
bool apply_writes(FileSink& sink, const std::vector<WriteAt>& writes) {
    for (const auto& w : writes) {
        if (!sink.apply(w))
            return false;
    }
    return true;
}

using Mp4FileTest = TempDir;

TEST_F(Mp4FileTest, Vp9FileIsReadAndDecodedByFfmpeg) {
    const std::string ivf = path("video.ivf");
    const auto made = run_program({"ffmpeg",
                                   "-v",
                                   "error",
                                   "-nostdin",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "testsrc=size=160x120:rate=30",
                                   "-frames:v",
                                   "30",
                                   "-pix_fmt",
                                   "yuv420p",
                                   "-c:v",
                                   "libvpx-vp9",
                                   "-lag-in-frames",
                                   "0",
                                   "-auto-alt-ref",
                                   "0",
                                   "-g",
                                   "10",
                                   "-b:v",
                                   "200k",
                                   "-f",
                                   "ivf",
                                   ivf});
    ASSERT_EQ(made.status, 0) << made.err;
    const auto frames = read_ivf(read_all(ivf));
    ASSERT_EQ(frames.size(), 30u);

    // Profile 0 frame header: frame marker, profile bits, show-existing, frame type (0 key).
    const Bytes vpcc = {1, 0, 0, 0, 0, 10, 0x82, 1, 1, 1, 0, 0};
    const std::string file = path("vp9.mp4");
    FileSink sink(create(file));
    auto [muxer, head] = Mp4Muxer::start({.config = vpcc,
                                          .width = 160,
                                          .height = 120,
                                          .fps_num = 30,
                                          .fps_den = 1,
                                          .codec = VideoCodec::Vp9},
                                         {});
    ASSERT_TRUE(apply_writes(sink, head));
    std::vector<int> keys;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const bool key = (frames[i].data.at(0) & 0x0C) == 0;
        if (key)
            keys.push_back(static_cast<int>(i));
        const Packet p{.data = frames[i].data, .pts_us = frames[i].pts_us, .keyframe = key};
        ASSERT_TRUE(apply_writes(sink, muxer.write(0, p).value()));
    }
    ASSERT_TRUE(apply_writes(sink, muxer.finish().value()));
    EXPECT_EQ(keys, (std::vector<int>{0, 10, 20}));

    const auto probe = run_program({"ffprobe", "-v", "error", "-show_entries",
                                    "stream=codec_name,width,height,nb_frames,duration:format="
                                    "format_name",
                                    "-of", "default=nw=1", file});
    ASSERT_EQ(probe.status, 0) << probe.err;
    EXPECT_EQ(probe.err, "");
    const auto f = fields(probe.out);
    EXPECT_EQ(f.at("codec_name"), "vp9");
    EXPECT_EQ(f.at("width"), "160");
    EXPECT_EQ(f.at("height"), "120");
    EXPECT_EQ(f.at("nb_frames"), "30");
    EXPECT_EQ(f.at("duration"), "1.000000");
    EXPECT_NE(f.at("format_name").find("mp4"), std::string::npos);

    // The sync-sample table reaches the reader as packet flags.
    const auto packets = run_program({"ffprobe", "-v", "error", "-select_streams", "v",
                                      "-show_entries", "packet=flags", "-of", "csv=p=0", file});
    ASSERT_EQ(packets.status, 0) << packets.err;
    std::vector<int> read_keys;
    std::istringstream lines(packets.out);
    int index = 0;
    for (std::string line; std::getline(lines, line); ++index) {
        if (line.starts_with("K"))
            read_keys.push_back(index);
    }
    EXPECT_EQ(index, 30);
    EXPECT_EQ(read_keys, keys);

    const auto decoded = run_program(
        {"ffmpeg", "-v", "error", "-nostdin", "-i", file, "-map", "0:v", "-f", "null", "-"});
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.err, "");
}

}  // namespace
