#include "orvelle_engine/recorder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "media_check.hpp"
#include "orvelle_encode/sink.hpp"
#include "orvelle_support/log.hpp"
#include "orvelle_support/thread.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace channel = orvelle_support::channel;
using namespace orvelle_engine::recorder;
using namespace orvelle_engine_test;
using orvelle_audio::capture::AudioBlock;
using orvelle_audio::capture::Source;
using orvelle_capture::Event;
using orvelle_encode::pipeline::ExportConfig;
using orvelle_encode::pipeline::ThreadedExporter;

constexpr std::uint32_t kWidth = 128;
constexpr std::uint32_t kHeight = 72;
constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kS = 1'000'000'000;

// Collects the log's lines while alive.
class LogLines {
  public:
    LogLines() {
        orvelle_support::set_log_sink([this](orvelle_support::LogLevel, std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~LogLines() { orvelle_support::set_log_sink({}); }
    std::vector<std::string> containing(std::string_view text) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos)
                out.push_back(l);
        return out;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A moving bright bar on grey, like a screen with something going on.
Event::Video screen_picture(std::uint64_t time_ns, std::uint64_t index,
                            std::uint32_t width = kWidth, std::uint32_t height = kHeight) {
    Event::Video v;
    v.width = width;
    v.height = height;
    v.time_ns = time_ns;
    v.bgra.assign(std::size_t{width} * height * 4, 90);
    const std::uint32_t bar = static_cast<std::uint32_t>(index * 3) % width;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = bar; x < std::min(bar + 8, width); ++x)
            std::fill_n(v.bgra.begin() + (std::size_t{y} * width + x) * 4, 3, 240);
    return v;
}

// One recording: the queues, a pipeline writing "screen.mp4" and the worker
// on its own thread.
class Recording {
  public:
    Recording(const fs::path& dir, AudioRoute system, AudioRoute microphone,
              orvelle_support::SharedStartClock clock = orvelle_support::start_clock_now(),
              std::uint32_t fps = 30)
        : path_(dir / "screen.mp4") {
        fs::create_directories(dir);
        auto [etx, erx] = channel::bounded<Event>(orvelle_capture::kCaptureQueueCapacity);
        auto [atx, arx] = channel::unbounded<AudioBlock>();
        auto [ctx, crx] = channel::unbounded<Ctl>();
        events = std::move(etx);
        audio = std::move(atx);
        control = std::move(ctx);
        ExportConfig config;
        const std::size_t tracks = (system.has_track ? 1 : 0) + (microphone.has_track ? 1 : 0);
        for (std::size_t i = 0; i < tracks; ++i)
            config.audio.push_back({48000, 96, 2});
        config.video = {2, kWidth, kHeight, fps, 1, 800, 0, orvelle_encode::types::VideoCodec::H264,
                        0, 0};
        auto sink = orvelle_encode::sink::FileSink::create(path_);
        auto exporter = ThreadedExporter::spawn(std::move(config), std::move(*sink));
        EXPECT_TRUE(exporter.has_value());
        WorkerInputs in{std::move(erx),
                        std::move(arx),
                        std::move(crx),
                        std::move(*exporter),
                        system,
                        microphone,
                        fps,
                        kWidth,
                        kHeight,
                        stats,
                        first_frame,
                        std::move(clock)};
        result_ = std::async(std::launch::async, [in = std::move(in)]() mutable {
            orvelle_support::set_current_thread_name("orvelle-record");
            return worker_loop(std::move(in));
        });
    }

    orvelle_engine::Result<WorkerResult> stop(std::optional<std::uint64_t> at) {
        if (at)
            (void)control.send(Ctl{*at});
        else
            control.reset();
        return result_.get();
    }

    std::string file() const { return path_.string(); }

    channel::Sender<Event> events;
    channel::Sender<AudioBlock> audio;
    channel::Sender<Ctl> control;
    std::shared_ptr<LiveStats> stats = std::make_shared<LiveStats>();
    std::shared_ptr<FirstFrameSlot> first_frame = std::make_shared<FirstFrameSlot>();

  private:
    fs::path path_;
    std::future<orvelle_engine::Result<WorkerResult>> result_;
};

using RecorderTest = TempDirTest;

constexpr AudioRoute kTrack0{true, 0};
constexpr AudioRoute kTrack1{true, 1};
constexpr AudioRoute kNoTrack{false, 0};

// A scripted recording in capture-time order, sent as fast as the queues
// take it: pictures at 30 fps with up to 8 ms of jitter from `first`,
// system sound at 48 kHz stereo in 10 ms blocks and a microphone at
// 44.1 kHz mono whose clock runs 0.1 % fast, each from 200 ms before the
// first picture; a 1 kHz beep of 100 ms at `beep` in both. The microphone
// stops delivering at `mic_until`.
struct Script {
    std::uint64_t first = kS;
    std::uint64_t stop = kS + 10 * kS;
    std::uint64_t beep = kS + 5 * kS;
    std::uint64_t mic_until = ~std::uint64_t{0};
    std::uint64_t mic_again = ~std::uint64_t{0};  // the microphone is silent from until to again
    bool system = true;
    bool mic = true;

    static float tone(std::uint64_t t_ns, std::uint64_t beep_ns) {
        if (t_ns < beep_ns || t_ns >= beep_ns + 100 * kMs)
            return 0.0f;
        return 0.5f * static_cast<float>(
                          std::sin(2 * std::numbers::pi * 1000.0 * double(t_ns - beep_ns) / 1e9));
    }

    void play(Recording& r) const {
        struct Item {
            std::uint64_t arrives;
            int kind;  // 0 picture, 1 system, 2 microphone
            std::uint64_t index;
        };
        std::vector<Item> items;
        std::uint32_t seed = 12345;
        for (std::uint64_t i = 0;; ++i) {
            seed = seed * 1103515245u + 12345u;
            const auto jitter = i == 0 ? 0 : std::int64_t(seed >> 16) % 17 - 8;
            const auto t = first + i * kS / 30 + std::uint64_t(std::int64_t(kMs) * jitter);
            if (t >= stop)
                break;
            items.push_back({t, 0, t});
        }
        const std::uint64_t audio_start = first - 200 * kMs;
        for (std::uint64_t j = 0; system && audio_start + (j + 1) * 10 * kMs <= stop; ++j)
            items.push_back({audio_start + (j + 1) * 10 * kMs, 1, j});
        const double mic_rate = 44100.0 * 1.001;  // real samples per second
        for (std::uint64_t j = 0; mic; ++j) {
            const auto t = audio_start + std::uint64_t(double(j * 441) / mic_rate * 1e9);
            const auto end = audio_start + std::uint64_t(double((j + 1) * 441) / mic_rate * 1e9);
            if (end > stop || (t >= mic_until && mic_again == ~std::uint64_t{0}))
                break;
            if (t >= mic_until && t < mic_again)
                continue;
            items.push_back({t + 10 * kMs, 2, j});
        }
        std::stable_sort(items.begin(), items.end(),
                         [](const Item& a, const Item& b) { return a.arrives < b.arrives; });
        std::uint64_t picture = 0;
        for (const auto& item : items) {
            if (item.kind == 0) {
                ASSERT_TRUE(r.events.send(Event{screen_picture(item.index, picture++)}));
            } else if (item.kind == 1) {
                AudioBlock b{std::vector<float>(960), audio_start + item.index * 10 * kMs, 48000, 2,
                             Source::System};
                for (std::size_t k = 0; k < 480; ++k)
                    b.samples[2 * k] = b.samples[2 * k + 1] =
                        tone(b.time_ns + k * kS / 48000, beep);
                ASSERT_TRUE(r.audio.send(std::move(b)));
            } else {
                AudioBlock b{std::vector<float>(441), 0, 44100, 1, Source::Microphone};
                for (std::size_t k = 0; k < 441; ++k) {
                    const auto t =
                        audio_start + std::uint64_t(double(item.index * 441 + k) / mic_rate * 1e9);
                    if (k == 0)
                        b.time_ns = t;
                    b.samples[k] = tone(t, beep);
                }
                ASSERT_TRUE(r.audio.send(std::move(b)));
            }
        }
    }
};

// The time of the first sample louder than a quiet floor.
double onset_s(const std::vector<float>& samples) {
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (std::fabs(samples[i]) > 0.05f)
            return double(i) / 48000.0;
    return -1.0;
}

TEST_F(RecorderTest, ScriptedRecordingWritesTheGridAndBothTracksInStep) {
    LogLines log;
    Recording r(dir_, kTrack0, kTrack1);
    const Script script;
    script.play(r);
    const auto result = r.stop(script.stop);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->frames, 300u);
    EXPECT_DOUBLE_EQ(result->duration_ms, 10000.0);
    EXPECT_EQ(result->first_frame_ns, script.first);
    EXPECT_EQ(r.first_frame->get(), script.first);
    EXPECT_GT(r.stats->frames.load(), 290u);
    // Sound several times as frequent as pictures never counts as stalled.
    EXPECT_TRUE(log.containing("audio stopped").empty());

    auto video = probe(r.file(), "v:0", "stream=codec_name,width,height,nb_read_frames", true);
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0]["codec_name"], "h264");
    EXPECT_EQ(video[0]["nb_read_frames"], "300");
    EXPECT_EQ(video[0]["width"], "128");

    // Slot n at n x 33333.33 µs, rounded.
    auto packets = probe(r.file(), "v:0", "packet=pts_time");
    std::vector<double> pts;
    for (auto& p : packets)
        pts.push_back(std::stod(p["pts_time"]));
    std::sort(pts.begin(), pts.end());
    ASSERT_GE(pts.size(), 4u);
    EXPECT_EQ(std::lround((pts[1] - pts[0]) * 1e6), 33333);
    EXPECT_EQ(std::lround((pts[2] - pts[0]) * 1e6), 66667);
    EXPECT_EQ(std::lround((pts[3] - pts[0]) * 1e6), 100000);

    auto audio = probe(r.file(), "a", "stream=codec_name,sample_rate,channels");
    ASSERT_EQ(audio.size(), 2u);
    for (auto track : audio) {
        EXPECT_EQ(track["codec_name"], "opus");
        EXPECT_EQ(track["sample_rate"], "48000");
        EXPECT_EQ(track["channels"], "2");
    }
    for (int track = 0; track < 2; ++track) {
        const auto samples = decode_track(r.file(), track);
        EXPECT_NEAR(double(samples.size()) / 48000.0, 10.0, 0.020) << "track " << track;
        // The beep 5 s after the first picture, where the picture clock puts it.
        EXPECT_NEAR(onset_s(samples), 5.0, 0.010) << "track " << track;
    }
    expect_decodes_cleanly(r.file());
}

// At 25 fps every slot starts on a whole millisecond, so a stop can fall
// exactly on a slot's start: that slot is not part of the video, and the
// sound is padded to exactly the video's end (1 s: 50 Opus packets of 20 ms).
TEST_F(RecorderTest, AStopExactlyAtASlotStartEndsTheVideoAndItsSoundThere) {
    Recording r(dir_, kTrack0, kNoTrack, orvelle_support::start_clock_now(), 25);
    const std::uint64_t first = kS;
    for (std::uint64_t j = 0; j < 100; ++j) {
        if (j % 4 == 0) {
            ASSERT_TRUE(r.events.send(Event{screen_picture(first + j * 10 * kMs, j / 4)}));
        }
        ASSERT_TRUE(r.audio.send(AudioBlock{std::vector<float>(960, 0.25f), first + j * 10 * kMs,
                                            48000, 2, Source::System}));
    }
    const auto result = r.stop(first + kS);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->frames, 25u);
    EXPECT_EQ(result->duration_ms, 1000.0);
    EXPECT_EQ(probe(r.file(), "v:0", "packet=pts").size(), 25u);
    EXPECT_EQ(probe(r.file(), "a:0", "packet=pts").size(), 50u);
    EXPECT_DOUBLE_EQ(std::stod(probe(r.file(), "v:0", "stream=duration")[0].at("duration")), 1.0);
}

// A microphone that renders ahead of the clock, as a synthetic source does:
// it keeps 1.4 s or more ahead of the pictures, stamped by its own sample
// clock, with a beep half a second after every whole second of it. The
// recording stops at 20 s: its track ends with the video, and the last beep
// before the stop is where it belongs, neither cut early nor squeezed in.
TEST_F(RecorderTest, ASourceRenderingAheadEndsWithTheVideoAndKeepsItsPlace) {
    const std::uint64_t first = 100 * kMs, stop = 20 * kS;
    Recording r(dir_, kNoTrack, kTrack0);
    const auto beep = [](std::uint64_t t_ns) {
        const std::uint64_t into = (t_ns + kS / 2) % kS;
        return into < 50 * kMs
                   ? 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * double(into) / 1e6))
                   : 0.0f;
    };
    std::uint64_t picture = 0, sample = 0;
    constexpr std::uint64_t block = 16384;
    for (std::uint64_t t = 0; t < stop; t += 10 * kMs) {
        for (; first + picture * kS / 30 < std::min(t + 10 * kMs, stop); ++picture)
            ASSERT_TRUE(r.events.send(Event{screen_picture(first + picture * kS / 30, picture)}));
        while (sample * kS / 48000 < t + 1400 * kMs) {
            AudioBlock b{std::vector<float>(block), sample * kS / 48000, 48000, 1,
                         Source::Microphone};
            for (std::uint64_t k = 0; k < block; ++k)
                b.samples[k] = beep((sample + k) * kS / 48000);
            sample += block;
            ASSERT_TRUE(r.audio.send(std::move(b)));
        }
    }
    const auto result = r.stop(stop);
    ASSERT_TRUE(result) << result.error();
    const auto samples = decode_track(r.file(), 0);
    EXPECT_NEAR(double(samples.size()) / 48000.0, result->duration_ms / 1000.0, 0.020);
    // The last beep: at 19.5 s of the source's clock, 19.4 s into the video.
    std::size_t last = 0;
    for (std::size_t i = 1; i < samples.size(); ++i)
        if (std::fabs(samples[i]) > 0.05f && std::fabs(samples[i - 1]) <= 0.05f &&
            (last == 0 || i > last + 4800))
            last = i;
    EXPECT_NEAR(double(last) / 48000.0, 19.4, 0.020);
    expect_decodes_cleanly(r.file());
}

TEST_F(RecorderTest, StopBeforeAnyPictureCapturesNothing) {
    Recording r(dir_, kTrack0, kNoTrack);
    ASSERT_TRUE(
        r.audio.send(AudioBlock{std::vector<float>(960, 0.1f), 0, 48000, 2, Source::System}));
    const auto result = r.stop(kS);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, "no frames were captured");
    EXPECT_EQ(r.stats->system_level.load(), 0.0f);  // held back, never metered
}

TEST_F(RecorderTest, TheEndOfTheCaptureStreamEndsAtTheLastFrame) {
    Recording r(dir_, kNoTrack, kNoTrack);
    r.audio.reset();  // no audio capture: the closed queue is no reason to stop
    for (std::uint64_t i = 0; i < 10; ++i)
        ASSERT_TRUE(r.events.send(Event{screen_picture(kS + i * kS / 30, i)}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(r.events.send(Event{Event::End{}}));
    const auto result = r.stop(std::nullopt);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->frames, 10u);
    EXPECT_NEAR(result->duration_ms, 333.333, 0.001);
    EXPECT_EQ(probe(r.file(), "v:0", "stream=nb_read_frames", true)[0]["nb_read_frames"], "10");
}

TEST_F(RecorderTest, PicturesOfAnotherSizeAreScaledToTheVideo) {
    Recording r(dir_, kNoTrack, kNoTrack);
    for (std::uint64_t i = 0; i < 6; ++i)
        ASSERT_TRUE(r.events.send(Event{screen_picture(kS + i * kS / 30, i, 256, 144)}));
    const auto result = r.stop(kS + 200 * kMs);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->frames, 6u);
    EXPECT_EQ(probe(r.file(), "v:0", "stream=width")[0]["width"], "128");
}

TEST_F(RecorderTest, BlocksOfASourceWithoutATrackChangeNothing) {
    Recording r(dir_, kTrack0, kNoTrack);
    Script script;
    script.stop = script.first + kS;
    script.beep = script.first + 500 * kMs;
    script.play(r);
    const auto result = r.stop(script.stop);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(r.stats->mic_level.load(), 0.0f);
    EXPECT_GT(r.stats->system_level.load(), 0.0f);
    EXPECT_EQ(probe(r.file(), "a", "stream=index").size(), 1u);
}

TEST_F(RecorderTest, AMicrophoneThatNeverDeliversKeepsAnEmptyTrack) {
    LogLines log;
    Recording r(dir_, kTrack0, kTrack1);
    Script script;
    script.stop = script.first + 2 * kS;
    script.beep = script.first + kS;
    script.mic = false;
    script.play(r);
    const auto result = r.stop(script.stop);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(log.containing("Microphone delivered no audio").size(), 1u);
    EXPECT_EQ(probe(r.file(), "a", "stream=index").size(), 2u);
    EXPECT_NEAR(double(decode_track(r.file(), 0).size()) / 48000.0, result->duration_ms / 1000,
                0.020);
    EXPECT_TRUE(decode_track(r.file(), 1).empty());
    expect_decodes_cleanly(r.file());
}

TEST_F(RecorderTest, AMicrophoneDyingMidwayIsReportedAndPadded) {
    LogLines log;
    Recording r(dir_, kTrack0, kTrack1);
    Script script;
    script.stop = script.first + 6 * kS;
    script.beep = script.first + 2 * kS;
    script.mic_until = script.first + 3 * kS;
    script.play(r);
    const auto result = r.stop(script.stop);
    ASSERT_TRUE(result) << result.error();
    const auto lines = log.containing("Microphone audio stopped at ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" 3.0"), std::string::npos) << lines[0];
    EXPECT_EQ(r.stats->mic_level.load(), 0.0f);
    EXPECT_NEAR(double(decode_track(r.file(), 1).size()) / 48000.0, result->duration_ms / 1000,
                0.020);
    expect_decodes_cleanly(r.file());
}

TEST_F(RecorderTest, ASilenceIsReportedOnceAndSoIsItsEnd) {
    LogLines log;
    Recording r(dir_, kTrack0, kTrack1);
    Script script;
    script.stop = script.first + 9 * kS;
    script.mic_until = script.first + 2 * kS;
    script.mic_again = script.first + 5 * kS;
    script.play(r);
    const auto result = r.stop(script.stop);
    ASSERT_TRUE(result) << result.error();
    const auto stopped = log.containing("Microphone audio stopped at ");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_NE(stopped[0].find(" 2.0"), std::string::npos) << stopped[0];
    const auto resumed = log.containing("Microphone audio resumed at ");
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_NE(resumed[0].find(" 5.0"), std::string::npos) << resumed[0];
    EXPECT_TRUE(log.containing("System audio").empty());
}

// Real time: the pictures stop for 5 s while system sound goes on. The grid
// keeps being filled and the file keeps growing during the gap.
TEST_F(RecorderTest, AGapInPicturesStillReachesTheFileWhileItLasts) {
    auto clock = orvelle_support::start_clock_now();
    Recording r(dir_, kTrack0, kNoTrack, clock);
    std::atomic<bool> pictures{true};
    std::atomic<bool> running{true};
    std::thread producer([&] {
        orvelle_support::set_current_thread_name("orvelle-test-src");
        std::uint64_t next_picture = 0, next_block = 0, i = 0;
        while (running) {
            const std::uint64_t now = clock->elapsed_ns();
            if (pictures && now >= next_picture) {
                (void)r.events.try_send(Event{screen_picture(now, i++)});
                next_picture = now + kS / 30;
            }
            while (next_block + 10 * kMs <= now) {
                (void)r.audio.send(AudioBlock{std::vector<float>(960, 0.01f), next_block, 48000, 2,
                                              Source::System});
                next_block += 10 * kMs;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    pictures = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto early = fs::file_size(r.file());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto late = fs::file_size(r.file());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    pictures = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    running = false;
    producer.join();
    // Taken after the last picture was sent, so no picture is stamped after it.
    const std::uint64_t stop_at = clock->elapsed_ns();
    const auto result = r.stop(stop_at);
    ASSERT_TRUE(result) << result.error();
    EXPECT_GT(late, early + 2000) << "the gap's frames and sound reach the file as it lasts";
    // Every slot that starts before the stop is filled, and no slot after it:
    // with x frame times between the first picture and the stop, the count
    // is within half a frame below and a frame and a half above x (a slot
    // starts half a frame before its time, and the grid's first slot is
    // where the first picture fell in it).
    const double x = double(stop_at - result->first_frame_ns) * 30 / 1e9;
    EXPECT_GT(double(result->frames), x - 0.5);
    EXPECT_LT(double(result->frames), x + 1.5);
    EXPECT_EQ(probe(r.file(), "v:0", "stream=nb_read_frames", true)[0]["nb_read_frames"],
              std::to_string(result->frames));
    EXPECT_NEAR(double(decode_track(r.file(), 0).size()) / 48000.0, result->duration_ms / 1000,
                0.040);
}

}  // namespace
