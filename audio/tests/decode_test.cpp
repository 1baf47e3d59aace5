// decode_file on files that ffmpeg makes, held against what ffmpeg itself
// decodes from them.

#include "orvelle_audio/decode.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run_program.hpp"

namespace {

using orvelle_audio::decode::decode_file;
using orvelle_encode_test::run_program;

class DecodeFile : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "orvelle-decode-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // Runs ffmpeg quietly; its standard output.
    static std::string ffmpeg(std::vector<std::string> args) {
        args.insert(args.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
        const auto ran = run_program(args);
        EXPECT_EQ(ran.status, 0) << ran.err;
        return ran.out;
    }
    // `seconds` of a 440 Hz sine (left) and 660 Hz (right, when stereo).
    std::string make(const std::string& name, int rate, int channels,
                     const std::vector<std::string>& codec, double seconds = 1) {
        const std::string file = path(name);
        const std::string d = std::to_string(seconds), r = std::to_string(rate);
        std::vector<std::string> args = {"-f", "lavfi", "-i",
                                         "sine=frequency=440:sample_rate=" + r + ":duration=" + d};
        if (channels == 2) {
            args.insert(
                args.end(),
                {"-f", "lavfi", "-i", "sine=frequency=660:sample_rate=" + r + ":duration=" + d,
                 "-filter_complex", "[0:a][1:a]join=inputs=2:channel_layout=stereo"});
        }
        args.insert(args.end(), codec.begin(), codec.end());
        args.push_back(file);
        ffmpeg(args);
        return file;
    }
    // What ffmpeg decodes from `file` as 48 kHz f32 with `channels` channels.
    static std::vector<float> reference(const std::string& file, int channels) {
        const std::string raw = ffmpeg(
            {"-i", file, "-f", "f32le", "-ar", "48000", "-ac", std::to_string(channels), "-"});
        std::vector<float> samples(raw.size() / sizeof(float));
        std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
        return samples;
    }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(path(name), std::ios::binary) << text;
    }

    std::filesystem::path dir_;
};

double rms(const std::vector<float>& s, std::size_t first, std::size_t stride) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = first; i < s.size(); i += stride, ++n) {
        sum += static_cast<double>(s[i]) * s[i];
    }
    return n ? std::sqrt(sum / static_cast<double>(n)) : 0;
}

TEST_F(DecodeFile, MonoBecomesTwoEqualChannelsAtTheSameLevel) {
    const auto file = make("mono.wav", 44100, 1, {"-c:a", "pcm_s16le"});
    const auto decoded = decode_file(file);
    ASSERT_TRUE(decoded) << decoded.error();
    ASSERT_NEAR(static_cast<double>(decoded->size()) / 2, 48000, 48);
    for (std::size_t i = 0; i < decoded->size(); i += 2) {
        ASSERT_EQ((*decoded)[i], (*decoded)[i + 1]) << "frame " << i / 2;
    }
    const auto source = reference(file, 1);
    EXPECT_NEAR(rms(*decoded, 0, 2), rms(source, 0, 1), 0.002 * rms(source, 0, 1));
}

TEST_F(DecodeFile, DecodesAsFfmpegDoes) {
    const struct {
        const char* name;
        int rate;
        std::vector<std::string> codec;
    } formats[] = {
        {"stereo.flac", 48000, {"-c:a", "flac"}},
        {"stereo.ogg", 48000, {"-c:a", "libvorbis"}},
        {"stereo.mp3", 44100, {"-c:a", "libmp3lame", "-b:a", "128k"}},
        {"stereo.m4a", 44100, {"-c:a", "aac"}},
    };
    for (const auto& f : formats) {
        SCOPED_TRACE(f.name);
        const auto file = make(f.name, f.rate, 2, f.codec);
        const auto decoded = decode_file(file);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_NEAR(static_cast<double>(decoded->size()) / 2, 48000, 2400);
        const auto expected = reference(file, 2);
        ASSERT_EQ(decoded->size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            ASSERT_NEAR((*decoded)[i], expected[i], 1e-6) << "sample " << i;
        }
        // Left and right stay apart: 440 Hz and 660 Hz.
        EXPECT_NE((*decoded)[2 * 100], (*decoded)[2 * 100 + 1]);
    }
}

TEST_F(DecodeFile, EmptyFileGivesNoSamples) {
    const auto file = path("empty.wav");
    ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-frames:a", "0", "-c:a",
            "pcm_s16le", file});
    const auto decoded = decode_file(file);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_TRUE(decoded->empty());
}

TEST_F(DecodeFile, RefusesWhatIsNotAPlainAudioFile) {
    const auto wav = make("real.wav", 48000, 2, {"-c:a", "pcm_s16le"});
    ASSERT_TRUE(decode_file(wav));
    write("text.mp3", "This is not an MP3 file, only some words about one.\n");
    write("list.m3u8",
          "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" + wav + "\n#EXT-X-ENDLIST\n");
    write("list.m3u", wav + "\n");
    write("list.ffconcat", "ffconcat version 1.0\nfile '" + wav + "'\n");
    for (const char* name : {"text.mp3", "list.m3u8", "list.m3u", "list.ffconcat", "missing.wav"}) {
        SCOPED_TRACE(name);
        const auto decoded = decode_file(path(name));
        ASSERT_FALSE(decoded);
        EXPECT_TRUE(decoded.error().starts_with("This audio format cannot be read (-"))
            << decoded.error();
        EXPECT_TRUE(decoded.error().ends_with(")")) << decoded.error();
    }
}

TEST_F(DecodeFile, BadPath) {
    for (const std::string& name :
         {std::string(""), path("bad\xff\xfe.wav"), path(std::string("nul\0.wav", 8))}) {
        const auto decoded = decode_file(name);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), "bad path");
    }
}

}  // namespace
