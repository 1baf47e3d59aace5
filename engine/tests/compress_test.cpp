/*
 * Tests the compress module in two layers: the planning functions (video_kbps, plan, scale)
 * against tabled values and against ffmpeg's area scaler, then compress_video end to end on files
 * made by recorded_media or ffmpeg. Outputs are read back through ffprobe and through the
 * project's own MP4 reader and H.264 decoder. The helpers streams and numbers turn an output into
 * one line per stream and into the frame number drawn in each decoded picture. Those are what
 * tests check for size, rate, order and audio layout. Each TEST_F works inside the fixture's
 * directory dir_, and the failure tests also check that an existing output file survives
 * untouched.
 */
#include "orvelle_engine/compress.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "full_disk.hpp"
#include "media_files.hpp"
#include "media_tools.hpp"
#include "orvelle_encode/mp4read.hpp"
#include "orvelle_encode/vt_decode.hpp"
#include "orvelle_engine/source.hpp"
#include "recorded_media.hpp"

namespace {

using namespace orvelle_engine::compress;
using orvelle_encode::mp4read::Mp4File;
using orvelle_encode::types::I420;
using recorded_media::number_of;
using Compression = orvelle_encode_test::TempDir;
using orvelle_encode_test::run_ok;

// What ffprobe reads of a file's streams: "video WxH frames" and
// "audio codec channels" lines.
std::vector<std::string> streams(const std::filesystem::path& file) {
    // -count_frames makes ffprobe decode every frame, so nb_read_frames is a real count. csv=p=0
    // leaves only the values, one stream per line in file order. Tests read lines such as
    // "h264,video,1280,720,30" and "opus,audio,2".
    std::istringstream lines(
        run_ok({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                "stream=codec_type,codec_name,width,height,channels,nb_read_frames", "-of",
                "csv=p=0", file.string()}));
    std::vector<std::string> out;
    for (std::string line; std::getline(lines, line);) {
        out.push_back(line);
    }
    return out;
}

// The frame numbers of every picture of the file's video, in display order.
std::vector<std::uint32_t> numbers(const std::filesystem::path& file) {
    // The first track is taken as the video; its avcC record supplies the parameter sets and NAL
    // length size the decoder must be built with.
    const auto mp4 = Mp4File::open(file).value();
    const auto& video = mp4.tracks().at(0);
    const auto config = orvelle_encode::mp4read::parse_avcc(video.config).value();
    auto decoder = orvelle_encode::vt_decode::VtH264Decoder::new_(
                       config.parameter_sets, config.nal_length_size, {.threads = 0})
                       .value();
    std::vector<std::uint32_t> out;
    // Collects every picture the decoder has ready; receive yields an empty optional when none is
    // waiting, which ends the loop. Each picture's number is read from the pattern drawn into it.
    const auto take = [&] {
        while (auto got = decoder.receive().value()) {
            out.push_back(number_of(*got->picture));
        }
    };
    // Samples go in file order with their presentation times, and pictures are taken after each
    // send, so out ends up in the order the decoder emits them, which the tests treat as display
    // order.
    for (const auto& sample : video.samples) {
        EXPECT_TRUE(decoder.send(mp4.read_sample(sample).value(), sample.pts_us));
        take();
    }
    // Draining flushes pictures still held back for reordering; without the final take the last
    // few pictures would be missing from out.
    EXPECT_TRUE(decoder.drain());
    take();
    return out;
}

// Only the two paths are set; every other option keeps its default unless a test overrides it.
CompressOptions options(const std::filesystem::path& in, const std::filesystem::path& out) {
    CompressOptions o;
    o.input = in;
    o.output = out;
    return o;
}

TEST(CompressPlan, BitRateFollowsQualityWithAFloor) {
    // 1080p30 is the base of 8000 kbit/s.
    struct Case {
        float quality;
        std::uint32_t kbps;
    };
    const double base = 8000;
    // Expected rates follow (quality / 60)^1.6 × base, truncated. Quality 5 gives about 0.0188 ×
    // 8000 ≈ 150, and NaN and negative qualities fall to that same 150 floor.
    for (const Case c :
         {Case{60, 8000}, Case{30, static_cast<std::uint32_t>(std::pow(0.5, 1.6) * base)},
          Case{5, 150}, Case{100, static_cast<std::uint32_t>(std::pow(100.0 / 60, 1.6) * base)},
          Case{std::nanf(""), 150}, Case{-10, 150}}) {
        EXPECT_EQ(video_kbps(30, 1920, 1080, c.quality), c.kbps) << c.quality;
    }
    // Pins the curve with a literal: 0.5^1.6 ≈ 0.32988, and × 8000 ≈ 2639.0, which truncates to
    // 2639.
    EXPECT_EQ(video_kbps(30, 1920, 1080, 30), 2639u);
    // The base is limited to 1000 ... 80000.
    EXPECT_EQ(video_kbps(1, 16, 16, 60), 1000u);
    EXPECT_EQ(video_kbps(240, 7680, 4320, 60), 80000u);
}

TEST(CompressPlan, SizeRateAndGap) {
    // Builds options with only the height and frame-rate caps set, so each case varies just those
    // two.
    const auto with = [](std::optional<std::uint32_t> height, std::optional<float> fps) {
        CompressOptions o;
        o.height = height;
        o.fps = fps;
        return o;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::uint32_t width, height;
        double source_fps;
        CompressOptions options;
        std::uint32_t out_width, out_height, encoder_fps;
        std::optional<std::int64_t> gap;
    };
    // The gap is one encoder interval less 2 ms, and it is present only when the rate is capped
    // below the source. At 30 fps: 1'000'000 / 30 − 2000 = 31'333 µs. A cap of 0.2 is raised to 1
    // fps, giving 1'000'000 − 2000 = 998'000. A 29.7 fps source rounds to an encoder rate of 30.
    // Caps above the source keep the source's size and rate.
    const Case cases[] = {
        {"720 and 30 caps", 1920, 1080, 60, with(720, 30), 1280, 720, 30, 31'333},
        {"caps above the source", 1920, 1080, 60, with(2160, 120), 1920, 1080, 60, std::nullopt},
        {"no caps", 1920, 1080, 29.7, with({}, {}), 1920, 1080, 30, std::nullopt},
        {"NaN cap counts as none", 1920, 1080, 60, with({}, nan), 1920, 1080, 60, std::nullopt},
        {"tiny source", 20, 12, 30, with({}, {}), 20, 16, 30, std::nullopt},
        {"odd result made even", 1001, 999, 30, with(500, {}), 500, 500, 30, std::nullopt},
        {"cap below 1", 64, 64, 30, with({}, 0.2f), 64, 64, 1, 998'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Plan p = plan(c.width, c.height, c.source_fps, c.options);
        EXPECT_EQ(p.width, c.out_width);
        EXPECT_EQ(p.height, c.out_height);
        EXPECT_EQ(p.encoder_fps, c.encoder_fps);
        EXPECT_EQ(p.min_gap_us, c.gap);
    }
}

// Scaling gives ffmpeg's own area scaling of the same picture (`-vf
// scale=W:H:flags=area`), byte for byte, shrinking, enlarging and from a
// tiny source; the same size is a copy.
TEST_F(Compression, ScalingEqualsFfmpegsAreaScaling) {
    struct Case {
        std::uint32_t sw, sh, dw, dh;
    };
    // A fixed-seed linear congruential generator fills all three planes with its top byte. The
    // data is noisy but identical on every run, so a mismatch can be reproduced.
    std::uint32_t seed = 1;
    for (const Case c : {Case{1920, 1080, 1280, 720}, Case{64, 48, 22, 18}, Case{30, 30, 64, 40},
                         Case{20, 12, 20, 16}, Case{1024, 512, 16, 16}}) {
        SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh);
        I420 in = I420::new_(c.sw, c.sh);
        for (auto* plane : {&in.y, &in.u, &in.v}) {
            for (auto& v : *plane) {
                seed = seed * 1664525u + 1013904223u;
                v = static_cast<std::uint8_t>(seed >> 24);
            }
        }
        // Smooth areas too, where rounding shows.
        for (std::uint32_t y = 0; y < c.sh / 2; ++y)
            for (std::uint32_t x = 0; x < c.sw; ++x)
                in.y[std::size_t{y} * c.sw + x] = static_cast<std::uint8_t>(16 + (x + y) % 200);
        // Planes are written Y, then U, then V with no padding, which is the layout ffmpeg's
        // rawvideo yuv420p input expects for the given -s size.
        const auto raw = dir_ / "in.yuv";
        {
            std::ofstream out(raw, std::ios::binary);
            for (const auto* plane : {&in.y, &in.u, &in.v})
                out.write(reinterpret_cast<const char*>(plane->data()),
                          static_cast<std::streamsize>(plane->size()));
        }
        // "-" sends ffmpeg's raw output to stdout, so theirs holds the same plane layout that ours
        // is built in below.
        const std::string theirs =
            run_ok({"ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s",
                    std::to_string(c.sw) + "x" + std::to_string(c.sh), "-i", raw.string(), "-vf",
                    "scale=" + std::to_string(c.dw) + ":" + std::to_string(c.dh) + ":flags=area",
                    "-f", "rawvideo", "-"});
        const I420 out = scale(in, c.dw, c.dh);
        ASSERT_EQ(out.width, c.dw);
        ASSERT_EQ(out.height, c.dh);
        std::string ours;
        for (const auto* plane : {&out.y, &out.u, &out.v})
            ours.append(reinterpret_cast<const char*>(plane->data()), plane->size());
        // Sizes are compared first so a size mismatch fails plainly. The whole-buffer comparison
        // is then a single boolean, so a failure does not print the full byte contents.
        ASSERT_EQ(ours.size(), theirs.size());
        EXPECT_TRUE(ours == theirs);
    }
    // Same-size scaling must give back the input; a zero-filled 32x16 picture is enough to check
    // the planes are carried over.
    const I420 same = I420::new_(32, 16);
    const I420 copy = scale(same, 32, 16);
    EXPECT_EQ(copy.y, same.y);
    EXPECT_EQ(copy.v, same.v);
}

TEST_F(Compression, HalvesTheRateAndSizeAndCarriesMonoOpusAsStereo) {
    const auto in = dir_ / "in.mp4";
    // Source: 1920x1080, 60 pictures, with one mono audio track of 440 Hz; the 720 and 30 caps
    // should halve both the size and the rate.
    ASSERT_NO_FATAL_FAILURE(recorded_media::write(
        in, {.width = 1920, .height = 1080, .frames = 60, .kbps = 4000, .audio = {{1, 440.0}}}));
    auto o = options(in, dir_ / "out.mp4");
    o.height = 720;
    o.fps = 30;
    std::vector<float> calls;
    const auto size = compress_video(o, [&](float f) {
        calls.push_back(f);
        return true;
    });
    ASSERT_TRUE(size.has_value()) << size.error();
    // The returned value is the written file's size in bytes.
    EXPECT_EQ(*size, std::filesystem::file_size(o.output));
    const auto probed = streams(o.output);
    ASSERT_EQ(probed.size(), 2u);
    EXPECT_TRUE(probed[0].starts_with("h264,video,1280,720,")) << probed[0];
    // The last field is the counted frame number; halving 60 pictures leaves about 30, with a
    // tolerance of ±1.
    EXPECT_NEAR(std::stoi(probed[0].substr(probed[0].rfind(',') + 1)), 30, 1) << probed[0];
    EXPECT_TRUE(probed[1].starts_with("opus,audio,2")) << probed[1];
    // Every second picture, in order.
    const auto shown = numbers(o.output);
    ASSERT_FALSE(shown.empty());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        // shown[i] == 2i means pictures 0, 2, 4, … are kept in display order, and each odd one is
        // dropped.
        EXPECT_EQ(shown[i], 2 * i) << i;
    }
    // Progress after samples 0, 8, ... of the video pass, then 1.
    ASSERT_EQ(calls.size(), 9u);
    EXPECT_EQ(calls[0], 0.0f);
    EXPECT_FLOAT_EQ(calls[1], 8.0f / 60 * 0.9f);
    EXPECT_EQ(calls.back(), 1.0f);
    // The stereo track has the same samples on both sides.
    auto carried = orvelle_engine::source::AudioSource::open(
        std::make_shared<const Mp4File>(Mp4File::open(o.output).value()), 0);
    ASSERT_TRUE(carried.has_value());
    EXPECT_EQ(carried->channels(), 2);
    const auto samples = carried->try_read(100, 4800).value();
    float peak = 0;
    // The samples are interleaved, so even indices are left and odd indices right. Equal pairs
    // show the mono source was copied to both sides, and the peak check rules out silence.
    for (std::size_t i = 0; i < samples.size(); i += 2) {
        EXPECT_EQ(samples[i], samples[i + 1]);
        peak = std::max(peak, samples[i]);
    }
    EXPECT_GT(peak, 0.2f);
}

TEST_F(Compression, WhichAudioIsCarried) {
    const auto two = dir_ / "two.mp4";
    // The first Opus track is silent, the second loud.
    ASSERT_NO_FATAL_FAILURE(
        recorded_media::write(two, {.frames = 30, .audio = {{2, 0.0}, {1, 440.0}}}));
    const auto aac = dir_ / "aac.mp4";
    // Keeps the video and re-encodes only the loud second track as AAC, giving a file whose only
    // audio is not Opus.
    run_ok({"ffmpeg", "-v", "error", "-i", two.string(), "-map", "0:v", "-map", "0:a:1", "-c:v",
            "copy", "-c:a", "aac", aac.string()});
    struct Case {
        const char* name;
        std::filesystem::path in;
        bool keep;
        std::size_t streams;
    };
    // With keep_audio on and two Opus tracks, one audio stream is carried. With it off, only video
    // remains. An AAC-only source also yields video alone.
    for (const Case& c : {Case{"two Opus tracks", two, true, 2}, Case{"keep off", two, false, 1},
                          Case{"AAC only", aac, true, 1}}) {
        SCOPED_TRACE(c.name);
        auto o = options(c.in, dir_ / "out.mp4");
        o.keep_audio = c.keep;
        ASSERT_TRUE(compress_video(o, {}).has_value());
        const auto probed = streams(o.output);
        ASSERT_EQ(probed.size(), c.streams);
        if (c.streams == 2) {
            auto carried = orvelle_engine::source::AudioSource::open(
                std::make_shared<const Mp4File>(Mp4File::open(o.output).value()), 0);
            const auto samples = carried.value().try_read(0, 24'000).value();
            float peak = 0;
            for (const float v : samples) {
                peak = std::max(peak, std::abs(v));
            }
            // A peak under 0.01 shows the first, silent track was carried rather than the loud
            // second one.
            EXPECT_LT(peak, 0.01f);
        }
    }
}

TEST_F(Compression, ReorderedAndVariableRateSourcesKeepEveryPictureInDisplayOrder) {
    // A file of another program: B-frames, made by ffmpeg from our pictures.
    const auto raw = dir_ / "frames.yuv";
    {
        std::ofstream out(raw, std::ios::binary);
        for (std::uint32_t i = 0; i < 40; ++i) {
            const I420 p = recorded_media::numbered(128, 32, i);
            for (const auto* plane : {&p.y, &p.u, &p.v}) {
                out.write(reinterpret_cast<const char*>(plane->data()),
                          static_cast<std::streamsize>(plane->size()));
            }
        }
    }
    const auto bframes = dir_ / "bframes.mp4";
    // -bf 3 with -b_strategy 0 and a 20-picture GOP puts B-frames in the file, so decode order
    // differs from display order. -crf 10 keeps the drawn numbers readable after encoding.
    run_ok({"ffmpeg",     "-v",   "error",   "-f",   "rawvideo", "-pix_fmt",
            "yuv420p",    "-s",   "128x32",  "-r",   "30",       "-i",
            raw.string(), "-c:v", "libx264", "-bf",  "3",        "-b_strategy",
            "0",          "-g",   "20",      "-crf", "10",       bframes.string()});
    // A variable-rate recording: intervals of 28 and 40 ms, 32 ms on average,
    // so most come more than 2 ms early.
    const auto vfr = dir_ / "vfr.mp4";
    std::vector<std::int64_t> times;
    // t is advanced after i is incremented. The steps go 28'000, 28'000, then 40'000 when the new
    // i is a multiple of 3, giving times 0, 28'000, 56'000, 96'000, …
    for (std::int64_t i = 0, t = 0; i < 40; ++i, t += (i % 3 == 0 ? 40'000 : 28'000)) {
        times.push_back(t);
    }
    ASSERT_NO_FATAL_FAILURE(
        recorded_media::write(vfr, {.fps = 30, .frames = 40, .times_us = times}));
    for (const auto& in : {bframes, vfr}) {
        SCOPED_TRACE(in.filename().string());
        // No caps are set, so plan sets no gap and every picture, however early it arrives, must
        // survive.
        auto o = options(in, dir_ / "out.mp4");
        const auto done = compress_video(o, {});
        ASSERT_TRUE(done.has_value()) << done.error();
        std::vector<std::uint32_t> expected(40);
        std::iota(expected.begin(), expected.end(), 0u);
        EXPECT_EQ(numbers(o.output), expected);
    }
}

TEST_F(Compression, CancelAndFailuresLeaveTheChosenPathAlone) {
    const auto in = dir_ / "in.mp4";
    ASSERT_NO_FATAL_FAILURE(recorded_media::write(in, {.frames = 40, .audio = {{1, 440.0}}}));
    const auto out = dir_ / "out.mp4";
    std::ofstream(out) << "an earlier export";
    int calls = 0;
    // The callback returns true on its first two calls and false on its third, so the run is
    // cancelled at the third progress report.
    const auto cancelled = compress_video(options(in, out), [&](float) { return ++calls < 3; });
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_TRUE(cancelled.error().kind == orvelle_engine::Failure::Kind::Cancelled);
    EXPECT_EQ(calls, 3);
    // The earlier 17-byte file must be byte for byte unchanged after the cancel.
    EXPECT_EQ(orvelle_encode_test::read_all(out.string()),
              orvelle_encode::types::Bytes({'a', 'n', ' ', 'e', 'a', 'r', 'l', 'i', 'e', 'r', ' ',
                                            'e', 'x', 'p', 'o', 'r', 't'}));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out.mp4.part"));

    // Errors before anything is written.
    const auto audio_only = dir_ / "audio.mp4";
    // An Opus-only file, used to hit the "no video" error.
    run_ok({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=duration=0.2", "-c:a", "libopus",
            audio_only.string()});
    EXPECT_EQ(compress_video(options(audio_only, out), {}).error().text, "the file has no video");
    const auto vp9 = dir_ / "vp9.mp4";
    // VP9 in MP4 is stored under the 'vp09' sample entry, which the error text quotes.
    run_ok({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=64x32:duration=0.2",
            "-c:v", "libvpx-vp9", vp9.string()});
    EXPECT_EQ(compress_video(options(vp9, out), {}).error().text,
              "this build compresses H.264 videos ('vp09' is not supported yet)");
    EXPECT_EQ(compress_video(options(dir_ / "missing.mp4", out), {}).error().text,
              "cannot open " + (dir_ / "missing.mp4").string() + ": No such file or directory");
    // Each of these fails before writing; using out's directory as the output path hits the folder
    // check.
    EXPECT_EQ(compress_video(options(in, dir_), {}).error().text,
              "cannot export to " + dir_.string() + ": it is a folder");
    const auto nowhere = dir_ / "no" / "out.mp4";
    EXPECT_EQ(compress_video(options(in, nowhere), {}).error().text,
              "cannot create " + nowhere.string() + ": No such file or directory");
    // After all the failures, out still holds the 17 bytes of "an earlier export".
    EXPECT_EQ(std::filesystem::file_size(out), 17u);
    // Exactly four entries remain, so no failure left a partial output or any other file behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                            std::filesystem::directory_iterator()),
              4);  // in, out, audio, vp9
}

// A full disk says so, and the chosen path keeps what it held.
TEST_F(Compression, AFullDiskIsReportedAsTheCause) {
    std::string why;
    const auto disk = orvelle_engine_test::FullDisk::mount(256, why);
    if (!disk) {
        // Mounting a filled test disk needs support the host may lack, so the test is skipped with
        // the reason given by FullDisk::mount.
        GTEST_SKIP() << why;
    }
    const auto in = dir_ / "in.mp4";
    ASSERT_NO_FATAL_FAILURE(recorded_media::write(in, {.frames = 20, .audio = {{1, 440.0}}}));
    const auto out = disk->path() / "out.mp4";
    std::ofstream(out) << "kept";
    disk->fill();
    const auto done = compress_video(options(in, out), {});
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().text, "cannot write " + out.string() + ": No space left on device");
    EXPECT_EQ(done.error().kind, orvelle_engine::Failure::Kind::NoSpace);
    // Only the filler and the original out.mp4 are left on the disk, so no partial file remains
    // next to it.
    EXPECT_EQ(disk->names(), (std::vector<std::string>{"filler", "out.mp4"}));
}

// When a white flash and a beep start (ms), as ffmpeg decodes the file: the
// first picture brighter than mid-grey, the first sample above a tenth.
std::pair<double, double> flash_and_beep(const std::filesystem::path& file) {
    // Scaling to 8x8 grey makes every decoded frame exactly 64 bytes. Byte 27 is row 3, column 3,
    // near the middle where the white box covers the picture.
    const std::string raw = run_ok({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:v",
                                    "-vf", "scale=8:8,format=gray", "-f", "rawvideo", "-"});
    const std::string rate =
        run_ok({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                "stream=avg_frame_rate", "-of", "csv=p=0", file.string()});
    // avg_frame_rate comes back as "num/den", for example "30/1", and is divided out to frames per
    // second.
    const double fps =
        std::stod(rate.substr(0, rate.find('/'))) / std::stod(rate.substr(rate.find('/') + 1));
    double flash = -1;
    for (std::size_t frame = 0; frame * 64 < raw.size(); ++frame) {
        if (static_cast<unsigned char>(raw[frame * 64 + 27]) > 128) {
            // The frame index becomes milliseconds; if no frame is bright, -1 is returned.
            flash = static_cast<double>(frame) * 1000.0 / fps;
            break;
        }
    }
    // Silence fills the time before the sound's first packet.
    const std::string pcm =
        run_ok({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:a", "-af",
                "aresample=async=1:first_pts=0", "-ac", "1", "-ar", "48000", "-f", "f32le", "-"});
    std::vector<float> samples(pcm.size() / sizeof(float));
    std::memcpy(samples.data(), pcm.data(), samples.size() * sizeof(float));
    double beep = -1;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) > 0.1f) {
            // The sample index at 48 kHz becomes milliseconds, so sample 72'000 gives 1500 ms; -1
            // is returned if nothing exceeds 0.1.
            beep = static_cast<double>(i) * 1000.0 / 48'000.0;
            break;
        }
    }
    return {flash, beep};
}

// A source whose sound an edit list delays by half a second keeps that
// delay: flash and beep stay together within a picture.
TEST_F(Compression, ADelayedSoundTrackKeepsItsStart) {
    const auto in = dir_ / "in.mp4";
    // The picture turns white from 1.5 to 1.7 s. The beep sits at 1.0–1.2 s of the audio's own
    // time, and -itsoffset 0.5 shifts it to 1.5 s through the MP4 edit list.
    run_ok({"ffmpeg",
            "-v",
            "error",
            "-f",
            "lavfi",
            "-i",
            "color=black:size=64x48:rate=30:duration=3,drawbox=color=white:t=fill:"
            "enable='gte(t,1.5)*lt(t,1.7)'",
            "-itsoffset",
            "0.5",
            "-f",
            "lavfi",
            "-i",
            "aevalsrc='if(gte(t,1)*lt(t,1.2),0.5*sin(2*PI*1000*t),0)':s=48000:d=2.5",
            "-map",
            "0:v",
            "-map",
            "1:a",
            "-c:v",
            "libx264",
            "-pix_fmt",
            "yuv420p",
            "-c:a",
            "libopus",
            in.string()});
    const auto [source_flash, source_beep] = flash_and_beep(in);
    // Confirms the source really has flash and beep together at 1.5 s before testing the output.
    ASSERT_NEAR(source_flash, 1500, 1);
    ASSERT_NEAR(source_beep, 1500, 5);

    const auto out = dir_ / "out.mp4";
    const auto done = compress_video(options(in, out), {});
    ASSERT_TRUE(done.has_value()) << done.error();
    const auto [flash, beep] = flash_and_beep(out);
    EXPECT_NEAR(flash, 1500, 1);
    // The beep must fall within one picture (1000 / 30 ≈ 33 ms) of the flash, and within 5 ms of
    // where it was in the source.
    EXPECT_NEAR(beep, flash, 1000.0 / 30);
    EXPECT_NEAR(beep, source_beep, 5);
}

TEST_F(Compression, CompressingAFileOntoItself) {
    const auto file = dir_ / "in.mp4";
    ASSERT_NO_FATAL_FAILURE(recorded_media::write(
        file, {.width = 256, .height = 64, .frames = 40, .audio = {{2, 440.0}}}));
    // Input and output are the same path; the source must still be read whole while the new file
    // is written.
    auto o = options(file, file);
    o.height = 32;
    const auto done = compress_video(o, {});
    ASSERT_TRUE(done.has_value()) << done.error();
    const auto probed = streams(file);
    ASSERT_EQ(probed.size(), 2u);
    // A 256x64 source capped to 32 lines becomes 128x32, and with no rate cap all 40 pictures
    // remain.
    EXPECT_TRUE(probed[0].starts_with("h264,video,128,32,40")) << probed[0];
    EXPECT_FALSE(std::filesystem::exists(dir_ / "in.mp4.part"));
}

}  // namespace
