// Whole files through the export pipeline with the real encoders: ten
// seconds at 60 fps with a 48 kHz stereo tone, read back by ffprobe (and
// mkvinfo for WebM).

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "media_files.hpp"
#include "orvelle_encode/pipeline.hpp"
#include "screen_frames.hpp"

namespace {

using orvelle_encode::pipeline::ExportConfig;
using orvelle_encode::pipeline::Msg;
using orvelle_encode::pipeline::ThreadedExporter;
using orvelle_encode::sink::FileSink;
using orvelle_encode::types::AudioConfig;
using orvelle_encode::types::I420;
using orvelle_encode::types::SharedI420;
using orvelle_encode::types::VideoCodec;
using orvelle_encode::types::VideoConfig;
using namespace orvelle_encode_test;

constexpr std::uint32_t width = 320;
constexpr std::uint32_t height = 180;
constexpr int fps = 60;
// 600 frames at 60 fps make the ten seconds. The counts checked below (600 frames, 500 audio
// packets, the duration) all follow from it.
constexpr int frames = 600;

// 800 samples per channel (one 60 fps frame) of a 440 Hz stereo tone,
// starting at sample `first`.
std::vector<float> tone(std::size_t first) {
    // The samples are interleaved: the left channel of instant i sits at 2*i and the right at
    // 2*i+1. So 1,600 floats carry 800 instants, which is 48,000 / 60.
    std::vector<float> s(800 * 2);
    for (std::size_t i = 0; i < 800; ++i) {
        // The time comes from the absolute sample index, so successive calls continue the sine
        // without a phase jump. For example, first = 800 starts at 800 / 48,000 ≈ 16.67 ms.
        const double t = static_cast<double>(first + i) / 48000.0;
        const auto v = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 440.0 * t));
        s[2 * i] = v;
        s[2 * i + 1] = v;
    }
    return s;
}

// Each search restarts one character past the last match, so overlapping occurrences are counted:
// "aa" occurs twice in "aaa".
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

using PipelineFile = TempDir;

TEST_F(PipelineFile, TenSecondsAtSixtyFpsWithAStereoTone) {
    struct Case {
        const char* file;
        VideoCodec codec;
        bool webm;
        const char* codec_name;  // as ffprobe names it
        const char* codec_id;    // as mkvinfo shows it (WebM only)
    };
    const Case cases[] = {
        {"h264.mp4", VideoCodec::H264, false, "h264", nullptr},
        {"vp9.webm", VideoCodec::Vp9, true, "vp9", "V_VP9"},
        {"av1.webm", VideoCodec::Av1, true, "av1", "V_AV1"},
    };
    // A small set of pictures, repeated: the encoders see motion, the
    // sanitized build does not spend its time drawing.
    const std::vector<SharedI420> pictures = screen_frames::draw_all(width, height, 40);

    // Each case gets a fresh config, sink and exporter. SCOPED_TRACE tags every failure with the
    // case's file name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string file = path(c.file);
        ExportConfig config;
        config.audio = {AudioConfig{48000, 128, 2}};
        config.video = VideoConfig{.threads = 2,
                                   .width = width,
                                   .height = height,
                                   .fps_num = fps,
                                   .fps_den = 1,
                                   .kbps = 500,
                                   .codec = c.codec,
                                   .effort = 0};
        config.webm = c.webm;
        auto sink = FileSink::create(file);
        ASSERT_TRUE(sink) << sink.error().to_string();
        auto exporter = ThreadedExporter::spawn(config, std::move(*sink));
        ASSERT_TRUE(exporter) << exporter.error().to_string();
        for (int i = 0; i < frames; ++i) {
            // Integer microseconds, truncated: frame 1 is at 16,666 and frame 599 at 9,983,333.
            const std::int64_t pts = std::int64_t{i} * 1'000'000 / fps;
            ASSERT_TRUE(exporter->send(Msg::Video{pictures[i % pictures.size()], pts}));
            // Every picture is paired with one frame's worth of audio, so 600 sends give 480,000
            // samples per channel. At 960 samples (20 ms) per packet, that is the 500 packets
            // expected below.
            ASSERT_TRUE(exporter->send(Msg::Audio{0, tone(std::size_t(i) * 800)}));
        }
        // finish is called on an rvalue, so the exporter is moved out and not used again.
        const auto summary = std::move(*exporter).finish();
        ASSERT_TRUE(summary) << summary.error().to_string();
        EXPECT_FALSE(summary->encoder_name.empty());
        EXPECT_EQ(summary->video_frames, 600u);
        EXPECT_EQ(summary->audio_packets, 500u);
        // The last picture time plus one truncated frame: 9,983,333 + 16,666 = 9,999,999.
        EXPECT_EQ(summary->duration_us, 9'999'999);
        // The pipeline's own byte count must match the size of the file that actually landed on
        // disk.
        EXPECT_EQ(summary->bytes_written, std::filesystem::file_size(file));

        // -count_frames makes ffprobe decode the stream, so nb_read_frames counts frames that
        // really decode. default=nw=1 prints bare key=value lines, which fields parses.
        const Ran video = run_program(
            {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v", "-show_entries",
             "stream=codec_name,width,height,nb_read_frames", "-of", "default=nw=1", file});
        ASSERT_EQ(video.status, 0) << video.err;
        // ffprobe runs at error level, so empty stderr means the decode raised no errors.
        EXPECT_EQ(video.err, "");
        const auto v = fields(video.out);
        EXPECT_EQ(v.at("codec_name"), c.codec_name);
        EXPECT_EQ(v.at("width"), "320");
        EXPECT_EQ(v.at("height"), "180");
        EXPECT_EQ(v.at("nb_read_frames"), "600");

        // -count_packets counts demuxed packets without decoding, so the result must equal the
        // pipeline's 500 audio packets.
        const Ran audio =
            run_program({"ffprobe", "-v", "error", "-count_packets", "-select_streams", "a",
                         "-show_entries", "stream=codec_name,sample_rate,channels,nb_read_packets",
                         "-of", "default=nw=1", file});
        ASSERT_EQ(audio.status, 0) << audio.err;
        const auto a = fields(audio.out);
        EXPECT_EQ(a.at("codec_name"), "opus");
        EXPECT_EQ(a.at("sample_rate"), "48000");
        EXPECT_EQ(a.at("channels"), "2");
        EXPECT_EQ(a.at("nb_read_packets"), "500");

        if (c.webm) {
            const Ran info = run_program({"mkvinfo", "-a", file});
            EXPECT_EQ(info.status, 0) << info.out << info.err;
            EXPECT_NE(info.out.find(std::string("Codec ID: ") + c.codec_id), std::string::npos);
            EXPECT_NE(info.out.find("Codec ID: A_OPUS"), std::string::npos);
            // This is the summary's 9,999,999 µs in mkvinfo's clock notation.
            EXPECT_NE(info.out.find("Duration: 00:00:09.999999"), std::string::npos);
            // mkvinfo -a lists every block with its track number: video is track 1 and the Opus
            // audio is track 2.
            EXPECT_EQ(count(info.out, "track number 1,"), 600u);
            EXPECT_EQ(count(info.out, "track number 2,"), 500u);
            EXPECT_GE(count(info.out, "+ Cue point"), 5u);  // a key frame every 2 s at least
        }
    }
}

TEST_F(PipelineFile, AnAv1ExportPrintsAFewLinesAtMost) {
    // The AV1 library writes its own lines to standard error unless told not
    // to; what it has to say about a normal export is no problem.
    const std::vector<SharedI420> pictures = screen_frames::draw_all(160, 96, 4);
    const std::string file = path("quiet.webm");
    ExportConfig config;
    // config.audio stays empty here, so this export is video only.
    config.video = VideoConfig{.threads = 2,
                               .width = 160,
                               .height = 96,
                               .fps_num = 30,
                               .fps_den = 1,
                               .kbps = 200,
                               .codec = VideoCodec::Av1};
    config.webm = true;
    // Capture starts before spawn, so anything printed while the AV1 encoder is being created is
    // caught too.
    testing::internal::CaptureStderr();
    auto exporter = ThreadedExporter::spawn(config, FileSink::create(file).value());
    // If spawn failed, nothing is sent. Its error comes through summary below.
    for (int i = 0; exporter && i < 30; ++i)
        (void)exporter->send(Msg::Video{pictures[i % pictures.size()], i * 33'333});
    // A failed spawn is folded into the result instead of asserted at once. This way the capture
    // at 161 always ends before any ASSERT can return from the test.
    const auto summary =
        exporter ? std::move(*exporter).finish() : std::unexpected(exporter.error());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(summary) << summary.error().to_string();
    EXPECT_EQ(summary->video_frames, 30u);
    // No line may carry the "Svt[" prefix.
    EXPECT_EQ(err.find("Svt["), std::string::npos) << err;
    EXPECT_LE(count(err, "\n"), 3u) << err;
    // Each captured line must carry the "[orvelle] " prefix, with three such lines at most.
    EXPECT_EQ(count(err, "\n"), count(err, "[orvelle] ")) << err;
}

}  // namespace
