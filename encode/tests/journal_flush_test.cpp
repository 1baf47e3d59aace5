// When a journal's records reach the disk: the set-up and the first picture
// at once, so a file killed right after its first sample is recoverable;
// later records within the interval, or at once once the samples waiting
// name the byte threshold. Counted on a clock of the test's own.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "media_files.hpp"
#include "orvelle_encode/journal.hpp"
#include "orvelle_encode/pipeline.hpp"
#include "screen_frames.hpp"

namespace {

namespace journal = orvelle_encode::journal;
using namespace std::chrono_literals;
using orvelle_encode::pipeline::ExportConfig;
using orvelle_encode::pipeline::Msg;
using orvelle_encode::pipeline::ThreadedExporter;
using orvelle_encode::sink::FileSink;
using orvelle_encode::types::VideoCodec;
using orvelle_encode::types::VideoConfig;
using Clock = std::chrono::steady_clock;
using JournalFlush = orvelle_encode_test::TempDir;

// A clock that moves only when told.
struct FakeClock {
    std::shared_ptr<Clock::time_point> now = std::make_shared<Clock::time_point>(Clock::now());
    journal::FlushPolicy policy(std::chrono::milliseconds interval, std::uint64_t bytes) const {
        return {interval, bytes, [now = now] { return *now; }};
    }
    void advance(std::chrono::milliseconds by) const { *now += by; }
};

journal::SampleRecord sample(std::uint32_t size) {
    return {.track = 0, .keyframe = true, .size = size, .time_us = 0, .offset = 48, .crc = 0};
}

// The policy step by step: each record queued and when the journal is then
// due (relative to the first record's instant), and whether it woke the
// owner.
TEST_F(JournalFlush, RecordsComeDueWithinTheIntervalOrAtTheByteThreshold) {
    const std::string file = path("media.mp4");
    std::ofstream(file) << "media";
    const FakeClock clock;
    auto kept = journal::Journal::create(file, clock.policy(250ms, 1000)).value();
    int wakes = 0;
    kept->on_due([&] { ++wakes; });
    EXPECT_FALSE(kept->due());  // nothing queued

    const Clock::time_point t0 = *clock.now;
    kept->note("facts");
    EXPECT_EQ(kept->due(), t0 + 250ms);
    EXPECT_EQ(wakes, 1);
    clock.advance(100ms);
    kept->set_up(orvelle_encode::types::VideoTrackInfo{.config = {},
                                                       .width = 64,
                                                       .height = 48,
                                                       .fps_num = 30,
                                                       .fps_den = 1,
                                                       .codec = VideoCodec::H264},
                 {});
    EXPECT_EQ(kept->due(), t0 + 250ms);  // not sooner: no sample yet
    EXPECT_EQ(wakes, 1);
    kept->sample(sample(10));
    EXPECT_EQ(kept->due(), t0);  // the first sample: at once
    EXPECT_EQ(wakes, 2);
    ASSERT_TRUE(kept->flush());
    EXPECT_FALSE(kept->due());
    const auto replay = journal::read(kept->path()).value();
    EXPECT_TRUE(replay.set_up);
    EXPECT_EQ(replay.samples.size(), 1u);

    // Later samples: within the interval, or at once at 1000 bytes.
    clock.advance(100ms);
    const Clock::time_point t1 = *clock.now;
    kept->sample(sample(400));
    EXPECT_EQ(kept->due(), t1 + 250ms);
    EXPECT_EQ(wakes, 3);
    clock.advance(50ms);
    kept->sample(sample(500));
    EXPECT_EQ(kept->due(), t1 + 250ms);  // 900 bytes
    EXPECT_EQ(wakes, 3);
    kept->sample(sample(100));
    EXPECT_EQ(kept->due(), t1);  // 1000 bytes
    EXPECT_EQ(wakes, 4);
    kept->sample(sample(100));
    EXPECT_EQ(wakes, 4);  // due already
    ASSERT_TRUE(kept->flush());
    EXPECT_EQ(journal::read(kept->path()).value().samples.size(), 5u);

    // The count starts again after a flush.
    clock.advance(10ms);
    kept->sample(sample(999));
    EXPECT_EQ(kept->due(), *clock.now + 250ms);
    kept->remove();
    EXPECT_FALSE(kept->due());
}

// A file written through the pipeline: its journal is due as soon as the
// first picture is written, and a file dropped right after that flush (as a
// killed recording leaves it) is given its index from the journal.
TEST_F(JournalFlush, AFileKilledRightAfterItsFirstPictureIsRecoverable) {
    const std::string file = path("first.mp4");
    const FakeClock clock;
    auto sink = FileSink::create(file);
    ASSERT_TRUE(sink);
    // Nothing would be due within the hour but the first picture.
    auto kept = journal::Journal::create(file, clock.policy(1h, std::uint64_t{1} << 40)).value();
    ExportConfig config;
    config.video = VideoConfig{.threads = 1,
                               .width = 160,
                               .height = 96,
                               .fps_num = 30,
                               .fps_den = 1,
                               .kbps = 300,
                               .codec = VideoCodec::H264};
    config.journal = kept;
    {
        auto exporter = ThreadedExporter::spawn(config, std::move(*sink));
        ASSERT_TRUE(exporter);
        const auto pictures = screen_frames::draw_all(160, 96, 1);
        ASSERT_TRUE(exporter->send(Msg::Video{pictures[0], 0}));
        // The set-up alone is due within the hour; its first picture makes
        // it due at once.
        const auto due_now = [&] { return kept->due() && *kept->due() <= *clock.now; };
        const auto deadline = Clock::now() + 30s;
        while (!due_now() && Clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(due_now());
        ASSERT_TRUE(kept->flush());
    }  // dropped without its index
    const auto replay = journal::read(kept->path()).value();
    ASSERT_TRUE(replay.set_up);
    ASSERT_EQ(replay.samples.size(), 1u);
    const auto rebuilt = journal::rebuild(file, replay);
    ASSERT_TRUE(rebuilt) << rebuilt.error().to_string();
    EXPECT_EQ(rebuilt->video_samples, 1u);
    const auto frames = orvelle_encode_test::run_program(
        {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=nb_read_frames", "-of", "csv=p=0", file});
    EXPECT_EQ(frames.status, 0) << frames.err;
    EXPECT_EQ(frames.out, "1\n");
}

}  // namespace
