#pragma once
// Helpers for tests that write real media files and hand them to independent
// readers: a temporary folder per test, real VP9 frames made by ffmpeg, IVF
// reading, and "key=value" output parsing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "orvelle_encode/sink.hpp"
#include "orvelle_encode/types.hpp"
#include "run_program.hpp"

namespace orvelle_encode_test {

using orvelle_encode::types::Bytes;
using orvelle_encode::types::WriteAt;

// A new file opened for writing (for a FileSink).
inline int create(const std::string& path) {
    return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

inline Bytes read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A temporary folder per test, removed afterwards.
class TempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "orvelle-media-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string path(const char* name) const { return (dir_ / name).string(); }

    std::filesystem::path dir_;
};

// One frame of an IVF file: its bytes and its time in the file's time base.
struct IvfFrame {
    Bytes data;
    std::int64_t pts_us;
};

inline std::vector<IvfFrame> read_ivf(const Bytes& f) {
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
inline std::map<std::string, std::string> fields(const std::string& text) {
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
inline bool apply_writes(orvelle_encode::sink::Sink& sink, const std::vector<WriteAt>& writes) {
    for (const auto& w : writes) {
        if (!sink.apply(w))
            return false;
    }
    return true;
}

// A VP9 stream made by ffmpeg: `count` frames of a 30 fps test picture at
// `size` ("WxH"), a key frame every `gop` frames, signalled as BT.709 in
// limited range like our own encoders' output.
inline std::vector<IvfFrame> vp9_frames(const std::string& ivf, const std::string& size, int count,
                                        int gop) {
    const Ran made = run_program({"ffmpeg",
                                  "-v",
                                  "error",
                                  "-nostdin",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  "testsrc=size=" + size + ":rate=30",
                                  "-frames:v",
                                  std::to_string(count),
                                  "-pix_fmt",
                                  "yuv420p",
                                  "-c:v",
                                  "libvpx-vp9",
                                  "-lag-in-frames",
                                  "0",
                                  "-auto-alt-ref",
                                  "0",
                                  "-g",
                                  std::to_string(gop),
                                  "-b:v",
                                  "200k",
                                  "-colorspace",
                                  "bt709",
                                  "-color_primaries",
                                  "bt709",
                                  "-color_trc",
                                  "bt709",
                                  "-color_range",
                                  "tv",
                                  "-f",
                                  "ivf",
                                  ivf});
    EXPECT_EQ(made.status, 0) << made.err;
    return read_ivf(read_all(ivf));
}

// Whether a VP9 frame is a key frame (profile 0 frame header: frame marker,
// profile bits, show-existing, frame type 0).
inline bool vp9_key_frame(const Bytes& frame) {
    return !frame.empty() && (frame[0] & 0x0C) == 0;
}

}  // namespace orvelle_encode_test
