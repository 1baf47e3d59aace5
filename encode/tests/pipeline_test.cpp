// The export pipeline with a scripted video encoder: the interleaving of
// video and audio lanes, the bound on what a silent lane holds back, the
// error table and the queue's back-pressure. Files with real encoders are
// checked in pipeline_file_test.cpp.

#include "orvelle_encode/pipeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "mp4_boxes.hpp"
#include "orvelle_support/log.hpp"

namespace {

using orvelle_encode::codec::VideoEncoder;
using orvelle_encode::error::Error;
using orvelle_encode::error::Result;
using orvelle_encode::pipeline::EncoderMaker;
using orvelle_encode::pipeline::ExportConfig;
using orvelle_encode::pipeline::Exporter;
using orvelle_encode::pipeline::ExportSummary;
using orvelle_encode::pipeline::Msg;
using orvelle_encode::pipeline::ThreadedExporter;
using orvelle_encode::types::AudioConfig;
using orvelle_encode::types::Bytes;
using orvelle_encode::types::I420;
using orvelle_encode::types::Packet;
using orvelle_encode::types::SharedI420;
using orvelle_encode::types::VideoCodec;
using orvelle_encode::types::VideoConfig;
using orvelle_encode::types::WriteAt;
using namespace orvelle_encode_test;

// A video encoder that returns one small packet per picture, `delay`
// pictures late (as an encoder with look-ahead does), with a key frame every
// 60 pictures. `on_encode` runs first on every call: it may block, fail or
// throw.
struct Script {
    int delay = 0;
    std::function<Result<void>(std::int64_t pts_us)> on_encode;
};

class FakeEncoder final : public VideoEncoder {
  public:
    explicit FakeEncoder(Script script) : script_(std::move(script)) {}

    std::string_view name() const override { return "fake"; }
    Bytes extradata() const override { return {1, 2, 3}; }

    Result<std::vector<Packet>> encode(const SharedI420& picture, std::int64_t pts_us) override {
        if (script_.on_encode) {
            if (auto ok = script_.on_encode(pts_us); !ok)
                return std::unexpected(ok.error());
        }
        if (auto ok = orvelle_encode::codec::check_picture_size(*picture, 32, 16); !ok)
            return std::unexpected(ok.error());
        held_.push_back(pts_us);
        std::vector<Packet> out;
        if (held_.size() > static_cast<std::size_t>(script_.delay))
            out.push_back(take());
        return out;
    }

    Result<std::vector<Packet>> flush() override {
        std::vector<Packet> out;
        while (!held_.empty())
            out.push_back(take());
        return out;
    }

  private:
    Packet take() {
        const std::int64_t pts = held_.front();
        held_.pop_front();
        const bool key = count_ % 60 == 0;
        ++count_;
        return Packet{Bytes(10, static_cast<std::uint8_t>(count_)), pts, key};
    }

    Script script_;
    std::deque<std::int64_t> held_;
    std::uint64_t count_ = 0;
};

EncoderMaker fake(Script script = {}, int* made = nullptr) {
    return [script, made](const VideoConfig&) -> Result<std::unique_ptr<VideoEncoder>> {
        if (made)
            ++*made;
        return std::make_unique<FakeEncoder>(script);
    };
}

ExportConfig config(std::vector<std::uint8_t> lane_channels, std::uint32_t fps = 60,
                    bool webm = false) {
    ExportConfig c;
    for (const auto ch : lane_channels)
        c.audio.push_back(AudioConfig{48000, 64, ch});
    c.video = VideoConfig{.width = 32,
                          .height = 16,
                          .fps_num = fps,
                          .fps_den = 1,
                          .kbps = 100,
                          .codec = webm ? VideoCodec::Vp9 : VideoCodec::H264};
    c.webm = webm;
    return c;
}

SharedI420 picture() {
    return std::make_shared<const I420>(I420::new_(32, 16));
}

std::int64_t frame_time(int i, std::int64_t fps) {
    return i * 1'000'000 / fps;
}

// A tone of `samples_per_channel` frames on `channels` channels.
std::vector<float> tone(std::size_t samples_per_channel, std::uint8_t channels) {
    std::vector<float> s(samples_per_channel * channels);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = (i / channels) % 100 < 50 ? 0.25f : -0.25f;
    return s;
}

// The file as its writes lay it out.
void lay_out(Bytes& file, const std::vector<WriteAt>& writes) {
    for (const auto& w : writes) {
        if (file.size() < w.offset + w.bytes.size())
            file.resize(w.offset + w.bytes.size());
        std::copy(w.bytes.begin(), w.bytes.end(),
                  file.begin() + static_cast<std::ptrdiff_t>(w.offset));
    }
}

// Chunk offsets of every track of an MP4 file, in track order.
std::vector<std::vector<std::uint32_t>> chunk_offsets(const Bytes& file) {
    std::vector<std::vector<std::uint32_t>> tracks;
    for (const auto& stco : find_all(file, "moov/trak/mdia/minf/stbl/stco")) {
        auto values = full_u32s(file, stco);
        values.erase(values.begin());  // the entry count
        tracks.push_back(values);
    }
    return tracks;
}

// Sample counts of every track (from "stsz").
std::vector<std::uint32_t> sample_counts(const Bytes& file) {
    std::vector<std::uint32_t> counts;
    for (const auto& stsz : find_all(file, "moov/trak/mdia/minf/stbl/stsz"))
        counts.push_back(full_u32s(file, stsz).at(1));
    return counts;
}

// [SECTION] Exporter: interleaving and audio lanes

TEST(Exporter, WithoutAudioEveryPacketIsWrittenAsItArrives) {
    auto exporter = Exporter::new_(config({}), fake()).value();
    Bytes file;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(exporter.encode_video(picture(), frame_time(i, 60)));
        EXPECT_EQ(exporter.held_packets(), 0u);
        const auto writes = exporter.take_writes();
        ASSERT_FALSE(writes.empty());
        EXPECT_EQ(writes.back().bytes, Bytes(10, static_cast<std::uint8_t>(i + 1)));
        lay_out(file, writes);
    }
    const auto summary = exporter.finish().value();
    lay_out(file, exporter.take_writes());
    EXPECT_EQ(summary.encoder_name, "fake");
    EXPECT_EQ(summary.video_frames, 3u);
    EXPECT_EQ(summary.audio_packets, 0u);
    EXPECT_EQ(summary.duration_us, 33'333 + 16'666);
    EXPECT_EQ(summary.bytes_written, file.size());
    EXPECT_EQ(sample_counts(file), (std::vector<std::uint32_t>{3}));
}

TEST(Exporter, AudioWaitsForTheContainerAndPacketsAreTwentyMilliseconds) {
    auto exporter = Exporter::new_(config({2}, 50), fake({.delay = 2, .on_encode = {}})).value();
    // 1,500 stereo samples are less than one frame (1,920); 3,840 more make
    // two more frames, 0 and 20 ms, with 1,500 left over.
    ASSERT_TRUE(exporter.push_audio(0, tone(750, 2)));
    EXPECT_EQ(exporter.held_packets(), 0u);
    ASSERT_TRUE(exporter.push_audio(0, tone(1920, 2)));
    EXPECT_EQ(exporter.held_packets(), 2u);
    // The encoder's look-ahead keeps the container from starting.
    ASSERT_TRUE(exporter.encode_video(picture(), 0));
    ASSERT_TRUE(exporter.encode_video(picture(), 20'000));
    EXPECT_TRUE(exporter.take_writes().empty());
    ASSERT_TRUE(exporter.encode_video(picture(), 40'000));
    Bytes file;
    lay_out(file, exporter.take_writes());
    ASSERT_GE(file.size(), 48u);  // the container's head

    const auto summary = exporter.finish().value();
    lay_out(file, exporter.take_writes());
    EXPECT_EQ(summary.audio_packets, 3u);  // the leftover padded to a third
    EXPECT_EQ(summary.video_frames, 3u);
    EXPECT_EQ(summary.duration_us, 60'000);
    EXPECT_EQ(summary.bytes_written, file.size());
    EXPECT_EQ(sample_counts(file), (std::vector<std::uint32_t>{3, 3}));
    // Audio times count from 0 in 20 ms steps: 3 x 960 samples of 48 kHz.
    const auto mdhd = find_all(file, "moov/trak/mdia/mdhd");
    ASSERT_EQ(mdhd.size(), 2u);
    EXPECT_EQ(full_u32s(file, mdhd[1]).at(3), 3u * 960);
}

TEST(Exporter, PacketsAreWrittenInTimeOrderVideoFirstThenLowerLanes) {
    // At 50 fps video and audio packets share every time: the file holds
    // video, lane 0, lane 1 for each 20 ms, one sample per chunk.
    auto exporter = Exporter::new_(config({1, 1}, 50), fake()).value();
    Bytes file;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(exporter.push_audio(1, tone(960, 1)));
        ASSERT_TRUE(exporter.push_audio(0, tone(960, 1)));
        ASSERT_TRUE(exporter.encode_video(picture(), i * 20'000));
        lay_out(file, exporter.take_writes());
    }
    ASSERT_TRUE(exporter.finish());
    lay_out(file, exporter.take_writes());
    const auto chunks = chunk_offsets(file);
    ASSERT_EQ(chunks.size(), 3u);
    for (const auto& track : chunks) {
        ASSERT_EQ(track.size(), 5u);
    }
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_LT(chunks[0][i], chunks[1][i]) << i;
        EXPECT_LT(chunks[1][i], chunks[2][i]) << i;
        if (i > 0) {
            EXPECT_LT(chunks[2][i - 1], chunks[0][i]) << i;
        }
    }
}

// At most the hold of media is kept back for a silent lane: two seconds by
// default, half a second where a recording asks for that.
TEST(Exporter, SilentLaneHoldsBackAtMostItsHoldOfMp4Media) {
    struct Case {
        std::optional<std::int64_t> hold_us;
        std::size_t held;  // pictures at 60 a second and 20 ms audio packets
    };
    for (const Case c : {Case{std::nullopt, 120u + 100u}, Case{500'000, 30u + 25u}}) {
        SCOPED_TRACE(c.held);
        // Lane 1 gets no audio for the first 5 seconds of a 10-second export.
        ExportConfig cfg = config({2, 1});
        if (c.hold_us)
            cfg.starved_lane_hold_us = *c.hold_us;
        auto exporter = Exporter::new_(cfg, fake()).value();
        Bytes file;
        std::size_t most_held = 0;
        for (int i = 0; i < 600; ++i) {
            ASSERT_TRUE(exporter.push_audio(0, tone(800, 2)));
            if (i >= 300) {
                ASSERT_TRUE(exporter.push_audio(1, tone(800, 1)));
            }
            ASSERT_TRUE(exporter.encode_video(picture(), frame_time(i, 60)));
            most_held = std::max(most_held, exporter.held_packets());
            lay_out(file, exporter.take_writes());
        }
        // A frame's worth of slack for the packet that tips the balance.
        EXPECT_LE(most_held, c.held + 2u);
        EXPECT_GE(most_held, c.held);
        const auto summary = exporter.finish().value();
        lay_out(file, exporter.take_writes());
        EXPECT_EQ(summary.audio_packets, 500u);
        EXPECT_EQ(sample_counts(file), (std::vector<std::uint32_t>{600, 500, 250}));
        EXPECT_EQ(summary.bytes_written, file.size());
    }
}

// The starved-lane rule measures the media held from the head to the newest
// packet; a newest time far below the head must not wrap that distance.
TEST(Exporter, SilentLaneRuleSurvivesTimesThatJumpFarBack) {
    auto exporter = Exporter::new_(config({2}), fake()).value();
    ASSERT_TRUE(exporter.encode_video(picture(), 0));
    ASSERT_TRUE(exporter.push_audio(0, tone(960, 2)));
    ASSERT_TRUE(exporter.encode_video(picture(), 100'000));
    ASSERT_TRUE(exporter.encode_video(picture(), std::numeric_limits<std::int64_t>::min() + 5));
    EXPECT_EQ(exporter.held_packets(), 2u);
    EXPECT_EQ(exporter.finish().error().to_string(), "pipeline state: timestamps went backwards");
}

TEST(Exporter, WebmKeepsEveryPacketForALaneThatHasNothingYet) {
    auto exporter = Exporter::new_(config({2}, 60, true), fake()).value();
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(exporter.encode_video(picture(), frame_time(i, 60)));
    EXPECT_EQ(exporter.held_packets(), 300u);
}

TEST(Exporter, DurationIsTheLastPictureTimePlusOneFrame) {
    auto exporter = Exporter::new_(config({}, 30), fake()).value();
    ASSERT_TRUE(exporter.encode_video(picture(), 0));
    ASSERT_TRUE(exporter.encode_video(picture(), 1'000'000));
    EXPECT_EQ(exporter.finish().value().duration_us, 1'033'333);

    // A picture time next to the largest value: the end saturates.
    for (const bool webm : {false, true}) {
        auto late = Exporter::new_(config({}, 30, webm), fake()).value();
        ASSERT_TRUE(late.encode_video(picture(), std::numeric_limits<std::int64_t>::max() - 10));
        EXPECT_EQ(late.finish().value().duration_us, std::numeric_limits<std::int64_t>::max());
    }

    const auto again = exporter.finish();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "pipeline state: export already finished");
    EXPECT_EQ(exporter.push_audio(0, {}).error().to_string(),
              "pipeline state: export already finished");
}

// [SECTION] ThreadedExporter

// A sink whose file and fate the test can see after the thread is gone.
struct SinkState {
    Bytes file;
    bool destroyed = false;
    int fail_after = -1;  // writes that succeed before every later one fails
    int applied = 0;
    bool fail_finish = false;
    int finished = 0;
};

class SharedSink final : public orvelle_encode::sink::Sink {
  public:
    explicit SharedSink(std::shared_ptr<SinkState> state) : state_(std::move(state)) {}
    ~SharedSink() override { state_->destroyed = true; }
    Result<void> apply(const WriteAt& write) override {
        if (state_->fail_after >= 0 && state_->applied >= state_->fail_after)
            return std::unexpected(Error::io(std::make_error_code(std::errc::no_space_on_device)));
        ++state_->applied;
        lay_out(state_->file, {write});
        return {};
    }
    Result<void> finish() override {
        ++state_->finished;
        if (state_->fail_finish)
            return std::unexpected(Error::io(std::make_error_code(std::errc::io_error)));
        return {};
    }

  private:
    std::shared_ptr<SinkState> state_;
};

TEST(ThreadedExporter, SettingsErrorsComeBackBeforeAnyThreadStarts) {
    struct Case {
        const char* what;
        ExportConfig config;
        bool make_fails;
        int encoders_made;
        std::string error;
    };
    ExportConfig opus_3 = config({2, 3});
    const Case cases[] = {
        {"webm with H.264",
         [] {
             auto c = config({2}, 60, true);
             c.video.codec = VideoCodec::H264;
             return c;
         }(),
         false, 0, "invalid settings: H.264 can't be stored in webm"},
        {"video encoder refused", config({}), true, 1, "codec error: refused"},
        {"webm with two tracks", config({2, 2}, 60, true), false, 1,
         "invalid settings: WebM export carries a single audio track; mix the tracks first"},
        {"opus refused", opus_3, false, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto state = std::make_shared<SinkState>();
        int made = 0;
        EncoderMaker make = fake({}, &made);
        if (c.make_fails) {
            make = [&made](const VideoConfig&) -> Result<std::unique_ptr<VideoEncoder>> {
                ++made;
                return std::unexpected(Error::codec("refused"));
            };
        }
        auto spawned = ThreadedExporter::spawn(c.config, std::make_unique<SharedSink>(state), make);
        ASSERT_FALSE(spawned);
        EXPECT_EQ(made, c.encoders_made);
        EXPECT_TRUE(state->destroyed);
        EXPECT_TRUE(state->file.empty());
        if (!c.error.empty()) {
            EXPECT_EQ(spawned.error().to_string(), c.error);
        } else {
            EXPECT_EQ(spawned.error().kind(), Error::Kind::InvalidSettings);
        }
    }
}

TEST(ThreadedExporter, FinishWithoutPicturesReportsNoVideoFrames) {
    auto state = std::make_shared<SinkState>();
    auto exporter =
        ThreadedExporter::spawn(config({2}), std::make_unique<SharedSink>(state), fake()).value();
    ASSERT_TRUE(exporter.send(Msg::Audio{0, tone(960, 2)}));
    const auto result = std::move(exporter).finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "pipeline state: no video frames were exported");
    EXPECT_TRUE(state->destroyed);
    EXPECT_EQ(exporter.send(Msg::Audio{0, {}}).error().to_string(),
              "pipeline state: export already finished");
}

// After the thread stopped on an error, sends fail and finish returns that
// first error.
TEST(ThreadedExporter, SendAfterAFailureThenFinishReturnsTheFirstError) {
    struct Case {
        const char* what;
        Script script;
        int sink_fail_after;
        std::variant<Msg::Video, Msg::Audio> failing;
        std::string error;
    };
    const Case cases[] = {
        {"audio for a track not configured",
         {},
         -1,
         Msg::Audio{3, tone(10, 2)},
         "pipeline state: no such audio track"},
        {"encoder error",
         {.on_encode = [](std::int64_t pts) -> Result<void> {
             if (pts > 0)
                 return std::unexpected(Error::codec("broken stream"));
             return {};
         }},
         -1,
         Msg::Video{picture(), 1},
         "codec error: broken stream"},
        {"picture of another size",
         {},
         -1,
         Msg::Video{std::make_shared<const I420>(I420::new_(16, 16)), 1},
         "invalid settings: frame size changed mid-stream"},
        {"write error", {}, 2, Msg::Video{picture(), 1}, "i/o error: No space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto state = std::make_shared<SinkState>();
        state->fail_after = c.sink_fail_after;
        auto exporter = ThreadedExporter::spawn(config({2}), std::make_unique<SharedSink>(state),
                                                fake(c.script))
                            .value();
        ASSERT_TRUE(exporter.send(Msg::Video{picture(), 0}));
        ASSERT_TRUE(exporter.send(Msg::Audio{0, tone(960, 2)}));
        ASSERT_TRUE(std::visit([&](auto m) { return exporter.send(std::move(m)); }, c.failing));
        // The thread ends soon after the failing message; until then sends
        // still queue.
        Result<void> sent;
        for (int i = 0; i < 100'000 && sent; ++i) {
            sent = exporter.send(Msg::Audio{0, {}});
            if (sent)
                std::this_thread::yield();
        }
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().to_string(),
                  "pipeline state: encoder thread stopped (see finish() for the error)");
        const auto result = std::move(exporter).finish();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), c.error);
        EXPECT_TRUE(state->destroyed);
    }
}

// The sink is finished once, after the last write; its failure is the
// export's.
TEST(ThreadedExporter, FinishesTheSinkAfterTheLastWrite) {
    for (const bool fail : {false, true}) {
        SCOPED_TRACE(fail);
        auto state = std::make_shared<SinkState>();
        state->fail_finish = fail;
        auto exporter =
            ThreadedExporter::spawn(config({}), std::make_unique<SharedSink>(state), fake())
                .value();
        ASSERT_TRUE(exporter.send(Msg::Video{picture(), 0}));
        const auto result = std::move(exporter).finish();
        EXPECT_EQ(state->finished, 1);
        EXPECT_GT(state->applied, 0);
        if (fail)
            EXPECT_EQ(result.error().to_string(), "i/o error: Input/output error");
        else
            EXPECT_TRUE(result.has_value()) << result.error().to_string();
    }
}

TEST(ThreadedExporter, AnEncoderThatThrowsIsReportedAsAPanic) {
    auto state = std::make_shared<SinkState>();
    Script script{.on_encode = [](std::int64_t) -> Result<void> {
        throw std::runtime_error("out of everything");
    }};
    auto exporter =
        ThreadedExporter::spawn(config({}), std::make_unique<SharedSink>(state), fake(script))
            .value();
    std::vector<std::string> logged;
    orvelle_support::flush_log_repeats();
    orvelle_support::set_log_sink(
        [&](orvelle_support::LogLevel, std::string_view text) { logged.emplace_back(text); });
    (void)exporter.send(Msg::Video{picture(), 0});
    EXPECT_EQ(std::move(exporter).finish().error().to_string(),
              "pipeline state: encoder thread panicked");
    orvelle_support::set_log_sink({});
    // The thread has been joined: what it logged is here.
    EXPECT_EQ(logged, std::vector<std::string>{
                          "encoder thread stopped by an exception: out of everything"});
}

TEST(ThreadedExporter, DroppedWithoutFinishWritesWhatWasQueuedAndStops) {
    auto state = std::make_shared<SinkState>();
    {
        auto exporter =
            ThreadedExporter::spawn(config({}), std::make_unique<SharedSink>(state), fake())
                .value();
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(exporter.send(Msg::Video{picture(), frame_time(i, 60)}));
    }
    EXPECT_TRUE(state->destroyed);
    // The head and three samples; no movie box, media data size still 0.
    EXPECT_EQ(state->file.size(), 48u + 30u);
    EXPECT_TRUE(find_all(state->file, "moov").empty());
}

TEST(ThreadedExporter, WritesTheWholeFileAndReportsIt) {
    auto state = std::make_shared<SinkState>();
    auto exporter = ThreadedExporter::spawn(config({2}), std::make_unique<SharedSink>(state),
                                            fake({.delay = 3, .on_encode = {}}))
                        .value();
    for (int i = 0; i < 120; ++i) {
        ASSERT_TRUE(exporter.send(Msg::Video{picture(), frame_time(i, 60)}));
        ASSERT_TRUE(exporter.send(Msg::Audio{0, tone(800, 2)}));
    }
    const auto summary = std::move(exporter).finish().value();
    EXPECT_EQ(summary.encoder_name, "fake");
    EXPECT_EQ(summary.video_frames, 120u);
    EXPECT_EQ(summary.audio_packets, 100u);
    EXPECT_EQ(summary.duration_us, 1'999'999);
    EXPECT_EQ(summary.bytes_written, state->file.size());
    EXPECT_EQ(sample_counts(state->file), (std::vector<std::uint32_t>{120, 100}));
}

// A producer facing an encoder that does not move gets exactly one message
// taken and six queued; the eighth send blocks until the encoder goes on.
TEST(ThreadedExporter, ASlowEncoderKeepsAtMostSixMessagesQueued) {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;  // guarded by mutex
    int sent = 0;           // guarded by mutex
    Script script{.on_encode = [&](std::int64_t) -> Result<void> {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return released; });
        return {};
    }};
    auto state = std::make_shared<SinkState>();
    auto exporter =
        ThreadedExporter::spawn(config({}), std::make_unique<SharedSink>(state), fake(script))
            .value();
    std::thread producer([&] {
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(exporter.send(Msg::Video{picture(), frame_time(i, 60)}));
            std::lock_guard lock(mutex);
            ++sent;
            changed.notify_all();
        }
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return sent == 7; });
        // Give a faulty queue time to take an eighth message.
        EXPECT_FALSE(
            changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return sent > 7; }));
        released = true;
        changed.notify_all();
    }
    producer.join();
    const auto summary = std::move(exporter).finish().value();
    EXPECT_EQ(summary.video_frames, 20u);
}

}  // namespace
