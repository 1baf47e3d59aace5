// MP4 files written by the export pipeline with the real encoders, read back:
// the reader's index against what the video encoder handed the pipeline and
// against ffprobe's packet list, the sample bytes against the packets and
// ffmpeg's stream copy, and the H.264 track through our decoder against
// ffmpeg's framemd5.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "decode_tools.hpp"
#include "media_tools.hpp"
#include "orvelle_encode/codec.hpp"
#include "orvelle_encode/mp4read.hpp"
#include "orvelle_encode/opus.hpp"
#include "orvelle_encode/pipeline.hpp"
#include "screen_frames.hpp"

namespace {

using namespace orvelle_encode;
using namespace orvelle_encode_test;
using mp4read::Mp4File;
using mp4read::SampleRef;
using mp4read::Track;
using mp4read::TrackKind;
using pipeline::ExportConfig;
using pipeline::Msg;
using pipeline::ThreadedExporter;
using types::Packet;
using types::VideoCodec;
using Args = std::vector<std::string>;
using PipelineReadback = TempDir;

constexpr std::uint32_t width = 320;
constexpr std::uint32_t height = 180;
constexpr std::uint32_t fps = 30;
constexpr std::uint32_t frames = 30;             // one second
constexpr std::size_t samples_per_frame = 1600;  // 48 kHz at 30 fps, per channel

// What the video encoder handed the pipeline.
struct Fed {
    std::vector<Packet> packets;
    Bytes first_config;  // the encoder's configuration when its first packets came out
    Bytes last_config;   // and after the flush
};

// The real encoder, with every packet it returns written down.
class RecordingEncoder final : public codec::VideoEncoder {
  public:
    RecordingEncoder(std::unique_ptr<codec::VideoEncoder> inner, std::shared_ptr<Fed> fed)
        : inner_(std::move(inner)), fed_(std::move(fed)) {}
    std::string_view name() const override { return inner_->name(); }
    Bytes extradata() const override { return inner_->extradata(); }
    error::Result<std::vector<Packet>> encode(const types::SharedI420& picture,
                                              std::int64_t pts_us) override {
        return note(inner_->encode(picture, pts_us));
    }
    error::Result<std::vector<Packet>> flush() override {
        auto packets = note(inner_->flush());
        fed_->last_config = inner_->extradata();
        return packets;
    }

  private:
    error::Result<std::vector<Packet>> note(error::Result<std::vector<Packet>> packets) {
        if (packets && !packets->empty()) {
            if (fed_->packets.empty()) {
                fed_->first_config = inner_->extradata();
            }
            fed_->packets.insert(fed_->packets.end(), packets->begin(), packets->end());
        }
        return packets;
    }
    std::unique_ptr<codec::VideoEncoder> inner_;
    std::shared_ptr<Fed> fed_;
};

// One video frame's worth of a tone on every channel (a different pitch per
// track), starting at sample `first`.
std::vector<float> tone(std::size_t track, std::uint8_t channels, std::size_t first) {
    std::vector<float> s(samples_per_frame * channels);
    for (std::size_t i = 0; i < samples_per_frame; ++i) {
        const double t = static_cast<double>(first + i) / 48000.0;
        const double hz = 330.0 + 110.0 * static_cast<double>(track);
        for (std::size_t c = 0; c < channels; ++c) {
            s[i * channels + c] =
                static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * hz * t));
        }
    }
    return s;
}

// A time in microseconds as it comes back from a 90 kHz track: rounded to
// the nearest unit by the writer, truncated to microseconds by the reader.
std::int64_t via_90khz(std::int64_t us) {
    const std::int64_t units = (us * 90'000 + 500'000) / 1'000'000;
    return units * 1'000'000 / 90'000;
}

// Picture `index`'s time: on the 30 fps grid, or (as a recording with late
// and dropped frames gives them) off it by up to 3 ms and 150 ms later from
// the 16th picture on.
std::int64_t picture_time(std::uint32_t index, bool irregular) {
    const std::int64_t on_grid = std::int64_t{index} * 1'000'000 / fps;
    if (!irregular) {
        return on_grid;
    }
    return on_grid + std::int64_t{index % 4} * 997 + (index >= 15 ? 150'000 : 0);
}

// The "dOps" payload the writer owes an Opus track.
Bytes dops(std::uint8_t channels, std::uint16_t pre_skip) {
    return {0,
            channels,
            static_cast<std::uint8_t>(pre_skip >> 8),
            static_cast<std::uint8_t>(pre_skip),
            0,
            0,
            0xBB,
            0x80,
            0,
            0,
            0};
}

Bytes concat_samples(const Mp4File& mp4, const Track& track) {
    Bytes all;
    for (const SampleRef& s : track.samples) {
        const Bytes bytes = mp4.read_sample(s).value();
        all.insert(all.end(), bytes.begin(), bytes.end());
    }
    return all;
}

TEST_F(PipelineReadback, FilesAreIndexedAsWrittenAndDecodeLikeFfmpeg) {
    struct Case {
        const char* file;
        VideoCodec codec;
        const char* brand;
        std::vector<std::uint8_t> audio;  // channels of each audio track
        bool irregular = false;           // picture times off the frame grid, with a pause
    };
    const Case cases[] = {
        {"h264-opus.mp4", VideoCodec::H264, "avc1", {2}},
        {"av1-opus.mp4", VideoCodec::Av1, "av01", {2}},
        {"vp9-opus.mp4", VideoCodec::Vp9, "vp09", {1}, true},
        {"h264-only.mp4", VideoCodec::H264, "avc1", {}},
        {"h264-two-tracks.mp4", VideoCodec::H264, "avc1", {2, 1}, true},
    };
    const std::vector<types::SharedI420> pictures = screen_frames::draw_all(width, height, frames);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string file = path(c.file);
        ExportConfig config;
        for (const std::uint8_t channels : c.audio) {
            config.audio.push_back(types::AudioConfig{48000, 64, channels});
        }
        config.video = types::VideoConfig{.threads = 2,
                                          .width = width,
                                          .height = height,
                                          .fps_num = fps,
                                          .fps_den = 1,
                                          .kbps = 400,
                                          .keyframe_interval = 10,
                                          .codec = c.codec};
        auto fed = std::make_shared<Fed>();
        auto exporter = ThreadedExporter::spawn(
            config, std::make_unique<sink::FileSink>(create(file)),
            [&](const types::VideoConfig& video)
                -> error::Result<std::unique_ptr<codec::VideoEncoder>> {
                auto inner = codec::create_video_encoder(video);
                if (!inner) {
                    return std::unexpected(inner.error());
                }
                return std::make_unique<RecordingEncoder>(std::move(*inner), fed);
            });
        ASSERT_TRUE(exporter) << exporter.error().to_string();
        for (std::uint32_t i = 0; i < frames; ++i) {
            ASSERT_TRUE(exporter->send(Msg::Video{pictures[i], picture_time(i, c.irregular)}));
            for (std::size_t t = 0; t < c.audio.size(); ++t) {
                ASSERT_TRUE(
                    exporter->send(Msg::Audio{t, tone(t, c.audio[t], i * samples_per_frame)}));
            }
        }
        const auto summary = std::move(*exporter).finish();
        ASSERT_TRUE(summary) << summary.error().to_string();
        ASSERT_EQ(summary->bytes_written, std::filesystem::file_size(file));

        const auto mp4 = Mp4File::open(file);
        ASSERT_TRUE(mp4) << mp4.error().to_string();
        ASSERT_EQ(mp4->tracks().size(), 1 + c.audio.size());

        // The video track: the encoder's configuration and its packets, one
        // sample each, with their times, key flags and bytes.
        const Track& video = mp4->tracks()[0];
        EXPECT_EQ(video.kind, TrackKind::Video);
        EXPECT_EQ(video.codec, c.brand);
        EXPECT_EQ(video.track_id, 1u);
        EXPECT_FALSE(fed->first_config.empty());
        EXPECT_EQ(video.config, fed->first_config);
        EXPECT_EQ(fed->last_config, fed->first_config);
        EXPECT_EQ(video.timescale, 90'000u);
        EXPECT_EQ(video.duration_us, via_90khz(summary->duration_us));
        EXPECT_EQ(video.width, width);
        EXPECT_EQ(video.height, height);
        ASSERT_EQ(video.samples.size(), frames);
        ASSERT_EQ(fed->packets.size(), frames);
        std::size_t keys = 0;
        for (std::size_t n = 0; n < frames; ++n) {
            SCOPED_TRACE("video sample " + std::to_string(n));
            const SampleRef& s = video.samples[n];
            const Packet& p = fed->packets[n];
            EXPECT_EQ(s.dts_us, via_90khz(p.pts_us));
            EXPECT_EQ(s.pts_us, s.dts_us);
            EXPECT_EQ(s.key, p.keyframe);
            EXPECT_EQ(s.size, p.data.size());
            EXPECT_EQ(mp4->read_sample(s).value(), p.data);
            keys += s.key ? 1 : 0;
        }
        EXPECT_TRUE(video.samples[0].key);
        EXPECT_GE(keys, 3u);      // a key frame every 10 frames at most
        EXPECT_LT(keys, frames);  // and the others not, so "stss" is there

        // Each Opus track: its "dOps" and one 20 ms packet after another from
        // time 0, every one a sync sample.
        for (std::size_t t = 0; t < c.audio.size(); ++t) {
            SCOPED_TRACE("audio track " + std::to_string(t));
            const Track& audio = mp4->tracks()[1 + t];
            const auto opus = opus::OpusEncoder::new_(config.audio[t]);
            ASSERT_TRUE(opus);
            EXPECT_EQ(audio.kind, TrackKind::Audio);
            EXPECT_EQ(audio.codec, "Opus");
            EXPECT_EQ(audio.track_id, 2 + t);
            EXPECT_EQ(audio.config, dops(c.audio[t], opus->pre_skip()));
            EXPECT_EQ(audio.timescale, 48'000u);
            EXPECT_EQ(audio.sample_rate, 48'000u);
            EXPECT_EQ(audio.channels, c.audio[t]);
            ASSERT_EQ(audio.samples.size(), 50u);
            EXPECT_EQ(audio.duration_us, 1'000'000);
            for (std::size_t n = 0; n < audio.samples.size(); ++n) {
                const SampleRef& s = audio.samples[n];
                EXPECT_EQ(s.dts_us, static_cast<std::int64_t>(n) * 20'000) << n;
                EXPECT_EQ(s.pts_us, s.dts_us) << n;
                EXPECT_TRUE(s.key) << n;
            }
            const std::string stream = "0:a:" + std::to_string(t);
            const std::string copied = run_ok({"ffmpeg", "-v", "error", "-i", file, "-map", stream,
                                               "-c", "copy", "-f", "data", "-"});
            EXPECT_EQ(concat_samples(*mp4, audio), Bytes(copied.begin(), copied.end()));
        }

        // Every sample's offset, size, times and key flag as ffprobe reads
        // them.
        expect_matches_ffprobe(file);

        // The H.264 track decodes to ffmpeg's pictures, each sample its own.
        if (c.codec == VideoCodec::H264) {
            const Decoded decoded = decode_file(file);
            ASSERT_EQ(decoded.pictures.size(), frames);
            for (std::uint32_t n = 0; n < frames; ++n) {
                const types::I420& picture = decoded.pictures[n];
                ASSERT_EQ(picture.width, width);
                ASSERT_EQ(picture.height, height);
                EXPECT_EQ(screen_frames::read_number(picture.y.data(), width, height), n);
            }
            EXPECT_EQ(md5s(decoded), framemd5(file));
        }
    }
}

}  // namespace
