// decode_file on files that ffmpeg makes, held against what ffmpeg itself
// decodes from them.

#include "orvelle_audio/decode.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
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
        // mkdtemp fills in the trailing XXXXXX in place, inside the string's own buffer, so
        // `pattern` then names the new directory. ASSERT in SetUp stops the test before any helper
        // writes into a directory that does not exist.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // Runs ffmpeg quietly; its standard output.
    static std::string ffmpeg(std::vector<std::string> args) {
        // -nostdin keeps ffmpeg from reading the test's input, -v error limits its stderr to
        // errors, and -y lets it overwrite an output that already exists.
        args.insert(args.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
        const auto ran = run_program(args);
        // This is EXPECT, not ASSERT, because gtest's ASSERT macros cannot be used in a function
        // that returns a value. A failed run is still recorded, and whatever output there was is
        // returned.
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
        // Only 2 adds a second input, so any other channel count gives mono. join puts input 0
        // (440 Hz) on the left and input 1 (660 Hz) on the right.
        if (channels == 2) {
            args.insert(
                args.end(),
                {"-f", "lavfi", "-i", "sine=frequency=660:sample_rate=" + r + ":duration=" + d,
                 "-filter_complex", "[0:a][1:a]join=inputs=2:channel_layout=stereo"});
        }
        // The codec options go after the inputs and filters and just before the output path, so
        // ffmpeg applies them to that output.
        args.insert(args.end(), codec.begin(), codec.end());
        args.push_back(file);
        ffmpeg(args);
        return file;
    }
    // What ffmpeg decodes from `file` as 48 kHz f32 with `channels` channels.
    static std::vector<float> reference(const std::string& file, int channels) {
        const std::string raw = ffmpeg(
            {"-i", file, "-f", "f32le", "-ar", "48000", "-ac", std::to_string(channels), "-"});
        // The byte count divided by sizeof(float) gives the sample count, so a partial trailing
        // float is dropped. For example, 384000 bytes gives 96000 samples.
        std::vector<float> samples(raw.size() / sizeof(float));
        std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
        return samples;
    }
    void write(const std::string& name, const std::string& text) const {
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before the caller goes on.
        std::ofstream(path(name), std::ios::binary) << text;
    }

    std::filesystem::path dir_;
};

// Averages over every `stride`-th sample starting at `first`. With first 0 and stride 2 it reads
// the left channel of interleaved stereo. An empty range returns 0 instead of dividing by zero.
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
    // The decoded result is interleaved stereo, so size/2 is frames. One second at 44100 Hz should
    // come out as about 48000 frames, and 48 frames is a 0.1% tolerance.
    ASSERT_NEAR(static_cast<double>(decoded->size()) / 2, 48000, 48);
    for (std::size_t i = 0; i < decoded->size(); i += 2) {
        // Both channels must carry exactly the same value, so the comparison is ASSERT_EQ and not
        // NEAR.
        ASSERT_EQ((*decoded)[i], (*decoded)[i + 1]) << "frame " << i / 2;
    }
    const auto source = reference(file, 1);
    // The level must stay within 0.2% of the source's RMS. A mono-to-stereo scale such as 1/√2
    // would miss by about 29%.
    EXPECT_NEAR(rms(*decoded, 0, 2), rms(source, 0, 1), 0.002 * rms(source, 0, 1));
}

TEST_F(DecodeFile, DecodesAsFfmpegDoes) {
    // Two formats are made at 48000 Hz, which needs no rate change, and two at 44100 Hz, which
    // must be resampled.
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
        // This is a loose length check, 2400 frames or 50 ms. The exact length is checked next
        // against ffmpeg's own decode.
        EXPECT_NEAR(static_cast<double>(decoded->size()) / 2, 48000, 2400);
        const auto expected = reference(file, 2);
        // Matching ffmpeg means the same sample count and every sample within 1e-6, so decode_file
        // has to convert and resample as ffmpeg's pipeline does.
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
    // -frames:a 0 writes a WAV header with no samples in it.
    ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo", "-frames:a", "0", "-c:a",
            "pcm_s16le", file});
    const auto decoded = decode_file(file);
    ASSERT_TRUE(decoded) << decoded.error();
    // An empty file is a success with no samples, not an error.
    EXPECT_TRUE(decoded->empty());
}

TEST_F(DecodeFile, RefusesWhatIsNotAPlainAudioFile) {
    // The real WAV has to decode first, so the refusals below cannot come from a broken target.
    // Each playlist points at this file.
    const auto wav = make("real.wav", 48000, 2, {"-c:a", "pcm_s16le"});
    ASSERT_TRUE(decode_file(wav));
    write("text.mp3", "This is not an MP3 file, only some words about one.\n");
    // The HLS playlist, the plain m3u and the ffconcat script all name a file that decodes. They
    // must still be refused and not followed.
    write("list.m3u8",
          "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" + wav + "\n#EXT-X-ENDLIST\n");
    write("list.m3u", wav + "\n");
    write("list.ffconcat", "ffconcat version 1.0\nfile '" + wav + "'\n");
    for (const char* name : {"text.mp3", "list.m3u8", "list.m3u", "list.ffconcat", "missing.wav"}) {
        SCOPED_TRACE(name);
        const auto decoded = decode_file(path(name));
        ASSERT_FALSE(decoded);
        // Only the fixed start up to "(-" and the closing ")" are checked; whatever lies between
        // is left open. A missing file gets this same message.
        EXPECT_TRUE(decoded.error().starts_with("This audio format cannot be read (-"))
            << decoded.error();
        EXPECT_TRUE(decoded.error().ends_with(")")) << decoded.error();
    }
}

// A 16-bit mono WAV file at `rate` holding `frames` samples of a square wave.
std::string wav_bytes(std::uint32_t rate, std::uint32_t frames) {
    std::string b;
    // Both lambdas write the low byte first, which gives WAV's little-endian order whatever the
    // host is.
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<char>(v >> (8 * i)));
    };
    const auto u16 = [&](std::uint16_t v) {
        b.push_back(static_cast<char>(v));
        b.push_back(static_cast<char>(v >> 8));
    };
    b += "RIFF";
    // The RIFF size counts the bytes after this field: 36 of header plus the data. For example,
    // 1000 frames gives 2036.
    u32(36 + 2 * frames);
    b += "WAVEfmt ";
    u32(16);
    u16(1);  // PCM
    u16(1);  // mono
    u32(rate);
    // For 16-bit mono the byte rate is rate*2 and the block align on the next line is 2.
    u32(rate * 2);
    u16(2);
    u16(16);
    b += "data";
    u32(2 * frames);
    for (std::uint32_t i = 0; i < frames; ++i)
        u16(i % 2 ? 0x4000 : 0xC000);
    return b;
}

TEST_F(DecodeFile, RefusesRatesBelow8000Hz) {
    // 1000 samples at 1 Hz would be 48 million frames, 2 KB of file for
    // 384 MB of samples; at 2 Hz in a CAF file the same.
    write("1hz.wav", wav_bytes(1, 1000));
    const std::string caf = path("2hz.caf");
    // 450 s of 8000 Hz noise resampled to 2 Hz leaves 900 frames, and these are stored at the 2 Hz
    // rate in a CAF file.
    ffmpeg({"-f", "lavfi", "-i", "anoisesrc=sample_rate=8000:duration=450", "-af", "aresample=2",
            "-ar", "2", "-c:a", "pcm_s16le", caf});
    write("7999hz.wav", wav_bytes(7999, 100));
    const struct {
        std::string file;
        const char* error;
    } refused[] = {
        {path("1hz.wav"), "This audio file's sample rate (1 Hz) is below 8000 Hz"},
        {caf, "This audio file's sample rate (2 Hz) is below 8000 Hz"},
        {path("7999hz.wav"), "This audio file's sample rate (7999 Hz) is below 8000 Hz"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.file);
        const auto decoded = decode_file(c.file);
        ASSERT_FALSE(decoded);
        // The message must match exactly, including the file's own rate.
        EXPECT_EQ(decoded.error(), c.error);
    }
    write("8000hz.wav", wav_bytes(8000, 8000));
    const auto lowest = decode_file(path("8000hz.wav"));
    ASSERT_TRUE(lowest) << lowest.error();
    // 8000 Hz is the lowest rate accepted. Its 8000 frames are one second, so the result should be
    // about 48000 frames, within 64.
    EXPECT_NEAR(static_cast<double>(lowest->size()) / 2, 48000, 64);
}

TEST_F(DecodeFile, ReadsOnlyRegularFilesWithoutWaiting) {
    // A named pipe without a writer would block the library's open forever;
    // a link to /dev/zero would decode without end.
    ASSERT_EQ(::mkfifo(path("pipe.wav").c_str(), 0600), 0);
    // The symlink is followed here and ends at a device.
    std::filesystem::create_symlink("/dev/zero", path("zero.wav"));
    std::filesystem::create_directory(path("folder.wav"));
    for (const char* name : {"pipe.wav", "zero.wav", "folder.wav"}) {
        SCOPED_TRACE(name);
        const auto decoded = decode_file(path(name));
        ASSERT_FALSE(decoded);
        // The pipe, the device link and the directory all give this same message, so the refusal
        // comes before any library open that could block or run on without end.
        EXPECT_EQ(decoded.error(), "not a regular file");
    }
    // A link to a regular file is followed.
    const auto wav = make("real.wav", 48000, 1, {"-c:a", "pcm_s16le"}, 0.5);
    std::filesystem::create_symlink(wav, path("link.wav"));
    const auto linked = decode_file(path("link.wav"));
    ASSERT_TRUE(linked) << linked.error();
    // 0.5 s of 48 kHz mono is 24000 frames. The samples are duplicated into two channels with no
    // resampling, so the count is exact.
    EXPECT_EQ(linked->size(), 2u * 24000);
}

TEST_F(DecodeFile, DecodesAsFarAsAskedAndBoundsAWholeFile) {
    // 61 minutes of silence: 0.6 MB of FLAC, 1.4 GB decoded whole.
    const std::string hour = path("hour.flac");
    // 3660 s is 61 minutes. Decoded as 48 kHz stereo f32 that is 3660·48000·2·4 ≈ 1.4 GB.
    ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "3660", "-c:a", "flac", hour});
    // The second argument limits decoding to that many seconds, so a 5 s cut works even from a
    // file too long to decode whole: 2·5·48000 samples.
    const auto clip = decode_file(hour, 5.0);
    ASSERT_TRUE(clip) << clip.error();
    EXPECT_EQ(clip->size(), 2u * 5 * 48000);
    const auto whole = decode_file(hour);
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error(), "This audio file is longer than 60 minutes, the most that is decoded");

    // Asking past a file's end gives the whole file, as asking nothing does;
    // a cut is the start of the whole.
    const auto short_file = make("short.flac", 44100, 2, {"-c:a", "flac"}, 1.0);
    const auto all = decode_file(short_file);
    ASSERT_TRUE(all) << all.error();
    // A 30 s limit on a 1 s file gives a vector identical to asking for no limit.
    EXPECT_EQ(decode_file(short_file, 30.0).value(), *all);
    const auto start = decode_file(short_file, 0.25);
    ASSERT_TRUE(start);
    // 0.25 s at 48 kHz is 12000 frames, and the count is exact even though the source is 44100 Hz.
    ASSERT_EQ(start->size(), 2u * 12000);
    // The cut must equal the start of the whole decode, so cutting changes none of the samples
    // before the cut.
    EXPECT_TRUE(std::equal(start->begin(), start->end(), all->begin()));
    // A limit of 0 is a success with no samples, not an error.
    EXPECT_TRUE(decode_file(short_file, 0.0).value().empty());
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
