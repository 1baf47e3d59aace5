/*
 * Tests the engine's media readers through their counters and decoded contents. VideoSource
 * decodes forward, restarts only where it must, answers recent repeats without decoding, and its
 * stats record decodes and starts. FrameTable gives each picture's time in display order.
 * MultiSource combines the screen with an optional camera and fills a second slot per stream.
 * AudioSource turns each Opus track into stereo at 48 kHz after the pre-skip. Pictures written by
 * recorded_media carry their own index, which number_of reads back. Files made by ffmpeg are
 * checked against its framemd5, and copies edited byte by byte stand in for malformed inputs.
 */
#include "orvelle_engine/source.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "decode_tools.hpp"
#include "media_files.hpp"
#include "mp4_boxes.hpp"
#include "orvelle_support/log.hpp"
#include "recorded_media.hpp"

namespace {

using namespace orvelle_engine::source;
using orvelle_encode::mp4read::MemorySource;
using orvelle_encode::mp4read::Mp4File;
using orvelle_encode::types::Bytes;
using recorded_media::number_of;
using Files = orvelle_encode_test::TempDir;
using orvelle_encode_test::operator+;

// Unwraps the open with value(), so a file that fails to open throws instead of yielding a reader.
SharedFile shared(const std::filesystem::path& path) {
    return std::make_shared<const Mp4File>(Mp4File::open(path).value());
}

// Same, but reads from bytes held in memory, so an edited copy of a file never has to be written
// to disk.
SharedFile shared(Bytes bytes) {
    return std::make_shared<const Mp4File>(
        Mp4File::from_source(std::make_unique<MemorySource>(std::move(bytes))).value());
}

// Lines the logger passes on while it lives.
class LogCapture {
  public:
    // The sink appends under the mutex, so lines can arrive from the logger's threads while
    // lines() copies them.
    LogCapture() {
        orvelle_support::set_log_sink([this](orvelle_support::LogLevel, std::string_view text) {
            const std::lock_guard lock(mutex_);
            lines_.emplace_back(text);
        });
    }
    // Clears the sink on destruction, because the sink holds this and must not outlive the
    // capture.
    ~LogCapture() { orvelle_support::set_log_sink({}); }
    // Hands back a copy taken under the lock, not a reference into the live vector.
    std::vector<std::string> lines() {
        const std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// 240 pictures at 60 fps with key frames at 0 and 120; the key frames are
// read from the file, so one the encoder added would show as such.
class Video : public Files {
  protected:
    // Records the indices of the samples flagged as key, counted in file order, so the
    // expectations rest on the file rather than on the requested interval.
    void SetUp() override {
        Files::SetUp();
        file_ = dir_ / "screen.mp4";
        ASSERT_NO_FATAL_FAILURE(
            recorded_media::write(file_, {.frames = 240, .keyframe_interval = 120}));
        const auto mp4 = Mp4File::open(file_).value();
        for (std::size_t i = 0; const auto& s : mp4.tracks().at(0).samples) {
            if (s.key) {
                keys_.push_back(i);
            }
            ++i;
        }
    }
    // The key frame at or before `index`.
    std::size_t key_before(std::size_t index) const {
        // upper_bound finds the first key frame after index, and stepping back one gives the one
        // at or before it. For example, index 150 gives end(), and end() minus one is 120. This
        // needs keys_[0] <= index, which holds once sample 0 is a key frame.
        return *(std::upper_bound(keys_.begin(), keys_.end(), index) - 1);
    }
    std::filesystem::path file_;
    std::vector<std::size_t> keys_;
};

TEST_F(Video, DecodesForwardRestartsOnlyWhereItMustAndAnswersRepeatsFromTheQueue) {
    ASSERT_EQ(keys_, (std::vector<std::size_t>{0, 120}));
    auto source = VideoSource::open(file_).value();
    ASSERT_EQ(source.sample_count(), 240u);
    // Checks the picture's own number and the source's counters. The counters add up over the
    // whole test, so each expectation carries the running totals.
    const auto expect = [&](std::size_t index, std::uint32_t shown, std::uint64_t decoded,
                            std::uint64_t made) {
        SCOPED_TRACE(index);
        const auto picture = source.frame(index);
        ASSERT_TRUE(picture.has_value()) << picture.error();
        EXPECT_EQ(number_of(**picture), shown);
        EXPECT_EQ(source.stats().samples_decoded, decoded);
        EXPECT_EQ(source.stats().starts, made);
    };
    // The first request decodes from the key frame; the same index again
    // decodes nothing.
    expect(3, 3, 4, 1);
    // Index 3 from key 0 decodes samples 0 through 3, four in all, and the repeat leaves the total
    // unchanged.
    expect(3, 3, 4, 1);
    // Steps of one across the key frame at 120: one decode each, no restart.
    std::uint64_t decoded = 4;
    // Each step decodes exactly one sample, and passing key frame 120 still counts as the same
    // start.
    for (std::size_t i = 4; i <= 130; ++i) {
        expect(i, static_cast<std::uint32_t>(i), ++decoded, 1);
    }
    // One of the last 12 decoded comes from the queue.
    expect(119, 119, decoded, 1);
    // Ninety ahead without a key frame continues.
    expect(220, 220, decoded + 90, 1);
    // Going from 130 to 220 decodes samples 131 through 220, which is 90. The running total
    // follows so later expectations stay cumulative.
    decoded += 90;
    // A jump back beyond the queue restarts at the key frame before it.
    expect(150, 150, decoded + 31, 2);
    // Reaching 150 restarts at key 120 and decodes 120 through 150, 31 samples. Going to 10 then
    // restarts at key 0 and decodes 0 through 10, 11 samples, for a third start.
    decoded += 31;
    expect(10, 10, decoded + 11, 3);
}

// Each case opens a fresh source, reads from, then reads to, and counts starts. Going 90 ahead
// continues and 91 ahead restarts. A key frame between the two picture numbers restarts even close
// by, except when the target is the very next picture.
TEST_F(Video, NinetyAheadContinuesNinetyOneOrAKeyFrameRestarts) {
    ASSERT_EQ(keys_, (std::vector<std::size_t>{0, 120}));
    struct Case {
        std::size_t from, to;
        std::uint64_t made;
    };
    for (const Case c : {Case{121, 211, 1}, Case{121, 212, 2}, Case{5, 95, 1}, Case{5, 96, 2},
                         Case{100, 125, 2}, Case{119, 120, 1}, Case{118, 120, 2}}) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        // A fresh source per case, so starts counts only these two requests.
        auto source = VideoSource::open(file_).value();
        ASSERT_TRUE(source.frame(c.from).has_value());
        const auto picture = source.frame(c.to);
        ASSERT_TRUE(picture.has_value());
        EXPECT_EQ(number_of(**picture), c.to);
        EXPECT_EQ(source.stats().starts, c.made);
    }
}

TEST_F(Video, LookupByTimeAndPastTheEnd) {
    auto source = VideoSource::open(file_).value();
    const auto table = FrameTable::open(file_).value();
    ASSERT_EQ(table.times.size(), 240u);
    EXPECT_EQ(table.width, 128u);
    EXPECT_EQ(table.height, 32u);
    struct Case {
        double ms;
        std::size_t sample;
    };
    // Spacing of the first two pictures, about 16.7 ms at 60 fps, used to probe inside one
    // picture's interval.
    const double step = table.times[1] - table.times[0];
    // A time maps to the last picture shown at or before it, so half a step or 0.01 ms short of
    // the next still gives 7. Negative and NaN times clamp to 0, and huge ones clamp to the last
    // picture.
    for (const Case c :
         {Case{-5.0, 0}, Case{0.0, 0}, Case{table.times[7], 7}, Case{table.times[7] + step / 2, 7},
          Case{table.times[8] - 0.01, 7}, Case{1e9, 239}, Case{std::nan(""), 0}}) {
        EXPECT_EQ(source.sample_at(c.ms), c.sample) << c.ms;
    }
    // An index past the count returns the last picture instead of failing.
    const auto last = source.frame(100000);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(number_of(**last), 239u);
}

// Packages whose "screen.mp4" another program made with B-frames: every
// picture, read in order, by jumps back and forth, and through a package's
// readers by time, equals ffmpeg's decode of it; the frame table lists the
// pictures in the order they are shown.
TEST_F(Files, StreamsWithBFramesReadAsFfmpegDecodesThem) {
    struct Case {
        const char* name;
        const char* size;
        std::vector<std::string> args;
    };
    // Two libx264 encodes with B-frames, so decode order differs from display order. One uses
    // three B-frames and a 30-picture group; the other uses sixteen in a pyramid and a 40-picture
    // group.
    const Case cases[] = {
        {"bf3", "176x144", {"-bf", "3", "-g", "30"}},
        {"bf16-pyramid", "256x144", {"-bf", "16", "-b-pyramid", "normal", "-g", "40"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto folder = dir_ / c.name;
        std::filesystem::create_directory(folder);
        const auto file = (folder / "screen.mp4").string();
        // testsrc2 at 25 fps for 3 s gives the 75 pictures asserted below.
        orvelle_encode_test::run_ok(
            std::vector<std::string>{"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                     std::string("testsrc2=size=") + c.size + ":rate=25:duration=3",
                                     "-c:v", "libx264"} +
            c.args + std::vector<std::string>{file});
        const auto theirs = orvelle_encode_test::framemd5(file);
        ASSERT_EQ(theirs.size(), 75u);

        const auto table = FrameTable::open(file).value();
        ASSERT_EQ(table.times.size(), 75u);
        for (std::size_t i = 0; i < table.times.size(); ++i) {
            // At 25 fps each picture lasts 40 ms. Display order means picture i sits at 40·i even
            // though samples are stored in decode order.
            EXPECT_DOUBLE_EQ(table.times[i], 40.0 * static_cast<double>(i)) << i;
        }

        auto source = VideoSource::open(file).value();
        const auto md5_of = [&](std::size_t i) {
            const auto picture = source.frame(i);
            EXPECT_TRUE(picture.has_value()) << i << ": " << picture.error();
            return picture ? orvelle_encode_test::md5(**picture) : std::string();
        };
        for (std::size_t i = 0; i < theirs.size(); ++i) {
            ASSERT_EQ(md5_of(i), theirs[i]) << "in order, picture " << i;
            EXPECT_EQ(source.sample_at(table.times[i]), i);
        }
        // Reading in display order must need a single start and decode each of the 75 samples
        // once.
        EXPECT_EQ(source.stats().starts, 1u);
        EXPECT_EQ(source.stats().samples_decoded, 75u);
        // Jumps back and forth, including 29 and 30 on either side of the bf3 group boundary.
        for (const std::size_t i : {74u, 3u, 50u, 31u, 29u, 30u, 0u, 73u, 12u}) {
            EXPECT_EQ(md5_of(i), theirs[i]) << "by jumps, picture " << i;
        }

        orvelle_core::project::Project project;
        // Opened with a default Project, so the test relies on its default screen file being the
        // folder's screen.mp4.
        auto package = MultiSource::open(folder, project).value();
        for (const std::size_t i : {0u, 1u, 2u, 40u, 74u}) {
            // One millisecond past the picture's time lands inside its interval. With false, the
            // second time is not read, as the camera test shows.
            const auto frames = package.fetch(false, table.times[i] + 1, 0);
            ASSERT_TRUE(frames.has_value()) << frames.error();
            EXPECT_EQ(orvelle_encode_test::md5(*frames->slots[Frames::screen]), theirs[i]) << i;
        }
    }
}

TEST_F(Files, ErrorsOfTheVideoReader) {
    // A file whose video track has no samples: the sample tables emptied.
    const auto file = dir_ / "empty.mp4";
    ASSERT_NO_FATAL_FAILURE(recorded_media::write(file, {.frames = 2}));
    Bytes bytes = orvelle_encode_test::read_all(file.string());
    for (const char* table : {"stts", "stsc", "stsz", "stco", "stss", "ctts"}) {
        for (const auto& b : orvelle_encode_test::find_all(
                 bytes, std::string("moov/trak/mdia/minf/stbl/") + table)) {
            // Entry count (sample count for stsz) to 0.
            const std::size_t at = b.payload() + (std::string_view(table) == "stsz" ? 8 : 4);
            std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), 4, 0);
        }
    }
    // A file with empty tables still opens. Only asking for a frame reports the failure.
    auto empty = VideoSource::from_file(shared(bytes));
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_EQ(empty->sample_count(), 0u);
    EXPECT_EQ(empty->frame(0).error().text, "could not decode a frame");

    // Audio only; a file that is no MP4.
    const auto audio_only = dir_ / "audio.mp4";
    // ffmpeg's sine source encoded as Opus gives an MP4 with no video track at all.
    ASSERT_EQ(orvelle_encode_test::run_program({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                                "sine=duration=0.2", "-c:a", "libopus",
                                                audio_only.string()})
                  .status,
              0);
    EXPECT_EQ(VideoSource::open(audio_only).error().text, "the file has no video track");
    EXPECT_EQ(FrameTable::open(audio_only).error().text, "the file has no video track");
    // A missing file is only checked to fail; its message is left open.
    EXPECT_FALSE(VideoSource::open(dir_ / "missing.mp4").has_value());
}

TEST_F(Files, CameraIsOptionalAndSecondDecodersServeTheOtherTime) {
    ASSERT_NO_FATAL_FAILURE(recorded_media::write(dir_ / "screen.mp4", {.frames = 30}));
    ASSERT_NO_FATAL_FAILURE(
        recorded_media::write(dir_ / "camera.mp4", {.frames = 30, .number_base = 1000}));
    { std::ofstream(dir_ / "broken.mp4") << "not a video"; }
    orvelle_core::project::Project project;
    // recorded_media writes at 60 fps here, so one frame is 1000/60 ms.
    const double frame_ms = 1000.0 / 60.0;

    {
        SCOPED_TRACE("camera present, offset by two frames");
        project.media.camera = "camera.mp4";
        // The extra millisecond keeps camera times off the frame boundaries.
        project.media.camera_offset_ms = 2 * frame_ms + 1;
        auto source = MultiSource::open(dir_, project).value();
        ASSERT_TRUE(source.has_camera());
        // The camera runs two frames ahead of the screen. Screen 5 and 20 therefore read camera
        // pictures 7 and 22, numbered from the camera's base of 1000 as 1007 and 1022.
        const auto frames = source.fetch(true, 5 * frame_ms + 1, 20 * frame_ms + 1).value();
        ASSERT_TRUE(std::all_of(frames.slots.begin(), frames.slots.end(),
                                [](const auto& p) { return p != nullptr; }));
        EXPECT_EQ(number_of(*frames.slots[Frames::screen]), 5u);
        EXPECT_EQ(number_of(*frames.slots[Frames::screen_second]), 20u);
        EXPECT_EQ(number_of(*frames.slots[Frames::camera]), 1007u);
        EXPECT_EQ(number_of(*frames.slots[Frames::camera_second]), 1022u);
        // Without the second time, both second slots stay empty.
        const auto single = source.fetch(false, 6 * frame_ms + 1, 0).value();
        EXPECT_EQ(number_of(*single.slots[Frames::screen]), 6u);
        EXPECT_EQ(single.slots[Frames::screen_second], nullptr);
        EXPECT_EQ(single.slots[Frames::camera_second], nullptr);
    }
    struct Case {
        const char* camera;
        bool logged;
    };
    // Any unusable camera leaves the screen slots filled and the camera slots empty. Only a file
    // that exists but does not parse logs exactly one line; a missing file or a path out of the
    // folder stays silent.
    for (const Case c :
         {Case{"missing.mp4", false}, Case{"broken.mp4", true}, Case{"../camera.mp4", false}}) {
        SCOPED_TRACE(c.camera);
        project.media.camera = c.camera;
        LogCapture log;
        auto source = MultiSource::open(dir_, project).value();
        EXPECT_FALSE(source.has_camera());
        const auto frames = source.fetch(true, 0, 10 * frame_ms).value();
        EXPECT_NE(frames.slots[Frames::screen_second], nullptr);
        EXPECT_EQ(frames.slots[Frames::camera], nullptr);
        EXPECT_EQ(frames.slots[Frames::camera_second], nullptr);
        const auto lines = log.lines();
        if (c.logged) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(lines[0].starts_with("camera not shown: ")) << lines[0];
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
    // Without the screen there is nothing to show, so the whole open fails, unlike a bad camera.
    project.media.screen = "nothing.mp4";
    EXPECT_FALSE(MultiSource::open(dir_, project).has_value());

    // Links that lead out of the package read as missing files.
    const auto package = dir_ / "Recording.orvelle";
    std::filesystem::create_directory(package);
    // Both links point at real files one level up, yet they must read as missing.
    std::filesystem::create_symlink("../screen.mp4", package / "screen.mp4");
    std::filesystem::create_symlink("../camera.mp4", package / "camera.mp4");
    project.media.screen = "screen.mp4";
    project.media.camera = "camera.mp4";
    EXPECT_FALSE(MultiSource::open(package, project).has_value());
    // A real copy inside the package opens, while the camera link still counts as absent.
    std::filesystem::copy_file(dir_ / "screen.mp4", package / "own.mp4");
    project.media.screen = "own.mp4";
    const auto own = MultiSource::open(package, project);
    ASSERT_TRUE(own.has_value());
    EXPECT_FALSE(own->has_camera());
}

// [SECTION] Audio

// The decoded stream of a whole track, stereo, from the pre-skip on.
class Audio : public Files {
  protected:
    // Three audio tracks, as channels and frequency: a mono 440 Hz track, which channels()
    // confirms below, then two stereo ones.
    void SetUp() override {
        Files::SetUp();
        file_ = dir_ / "audio.mp4";
        ASSERT_NO_FATAL_FAILURE(recorded_media::write(
            file_, {.frames = 60, .audio = {{1, 440.0}, {2, 300.0}, {2, 0.0}}}));
    }
    std::filesystem::path file_;
};

TEST_F(Audio, ReadsInStepsEqualOneContinuousReadWithoutRestarts) {
    for (const std::size_t track : {0u, 1u}) {
        SCOPED_TRACE(track);
        auto whole_source = AudioSource::open(shared(file_), track).value();
        // One second at 48 kHz, given in frames; each frame holds two floats.
        const std::size_t total = 48'000;
        const auto whole = whole_source.try_read(0, total).value();
        ASSERT_EQ(whole.size(), total * 2);

        auto source = AudioSource::open(shared(file_), track).value();
        // Blocks of 802 frames start every 800 frames, so each read reaches 2 frames back into the
        // previous block. at/48 turns frames into milliseconds.
        for (std::size_t at = 0; at + 802 <= total; at += 800) {
            const auto block = source.try_read(static_cast<double>(at) / 48.0, 802).value();
            ASSERT_EQ(block.size(), 802u * 2);
            ASSERT_TRUE(std::equal(block.begin(), block.end(), whole.begin() + at * 2))
                << "at frame " << at;
        }
        // The overlapping reads must reuse the first decoder. At most one packet may be decoded
        // beyond the whole read.
        EXPECT_EQ(source.stats().decoders_made, 1u);
        // Every packet decoded once.
        EXPECT_LE(source.stats().packets_decoded, whole_source.stats().packets_decoded + 1);

        // Mono comes out on both sides; stereo keeps its two channels.
        bool sides_differ = false;
        // Finds whether the two sides ever differ, and the loudest left sample.
        float peak = 0;
        for (std::size_t i = 0; i < total; ++i) {
            sides_differ |= whole[2 * i] != whole[2 * i + 1];
            peak = std::max(peak, std::abs(whole[2 * i]));
        }
        // Track 0 is mono copied to both sides and track 1 is real stereo. A peak above 0.2 shows
        // the tone actually came out.
        EXPECT_EQ(sides_differ, track == 1);
        EXPECT_GT(peak, 0.2f);
    }
}

TEST_F(Audio, EdgesOfTheTrack) {
    auto source = AudioSource::open(shared(file_), 0).value();
    EXPECT_EQ(source.channels(), 1);
    const double duration = source.duration_ms();
    // Duration comes from the track and is about a second, give or take one 20 ms packet either
    // way.
    EXPECT_NEAR(duration, 1000.0, 40.0);
    const auto start = source.try_read(0, 500).value();
    // A negative or NaN start reads from 0.
    EXPECT_EQ(source.try_read(-250, 500).value(), start);
    EXPECT_EQ(source.try_read(std::nan(""), 500).value(), start);
    // Past the end: zeros for what no packet covers. The last packet ends
    // 10 ms minus the pre-skip after this start.
    const auto tail = source.try_read(duration - 10, 960).value();
    ASSERT_EQ(tail.size(), 960u * 2);
    // 10 ms is 480 frames, of which the final packet covers 480 less the pre-skip. Past that point
    // every value must be zero.
    const auto covered = 480 - static_cast<std::ptrdiff_t>(source.skip());
    ASSERT_GT(covered, 100);
    EXPECT_NE(std::count(tail.begin(), tail.begin() + 200, 0.0f), 200);
    EXPECT_EQ(std::count(tail.begin() + 2 * covered, tail.end(), 0.0f), 2 * (960 - covered));
    // read() rather than try_read(), and far past the end it gives 10 stereo frames of silence.
    const auto beyond = source.read(duration + 1000, 10);
    EXPECT_EQ(beyond, std::vector<float>(20, 0.0f));

    // The n-th audio track counts audio tracks only.
    EXPECT_EQ(AudioSource::open(shared(file_), 3).error().text, "no such audio track");
    // AAC is stored under the sample entry mp4a, which the reader names in its refusal.
    const auto aac = dir_ / "aac.mp4";
    ASSERT_EQ(orvelle_encode_test::run_program({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                                "sine=duration=0.2", "-c:a", "aac", aac.string()})
                  .status,
              0);
    EXPECT_EQ(AudioSource::open(shared(aac), 0).error().text, "unsupported audio codec 'mp4a'");
}

TEST_F(Audio, PreSkipComesFromTheOpusHeaderOr312) {
    const Bytes original = orvelle_encode_test::read_all(file_.string());
    const auto dops =
        orvelle_encode_test::find_all(original, "moov/trak/mdia/minf/stbl/stsd/Opus/dOps");
    ASSERT_FALSE(dops.empty());
    auto reference = AudioSource::open(shared(file_), 0).value();
    const std::uint32_t written = reference.skip();
    const auto stream = reference.try_read(0, 4000).value();

    // The byte after the 4-byte size is the first of the box type, so dOps is no longer found and
    // the default of 312 applies.
    Bytes shorter = original;  // the header's box renamed: no configuration
    shorter[dops[0].offset + 4] = 'x';
    Bytes moved = original;  // a pre-skip 100 frames larger
    // In dOps the pre-skip is a big-endian 16-bit value after the version and channel count bytes,
    // hence payload bytes 2 and 3.
    moved[dops[0].payload() + 2] = static_cast<std::uint8_t>((written + 100) >> 8);
    moved[dops[0].payload() + 3] = static_cast<std::uint8_t>(written + 100);
    struct Case {
        const char* name;
        const Bytes& bytes;
        std::uint32_t skip;
    };
    // Each case checks both the skip the source reports and that its samples line up with the
    // reference stream.
    for (const Case c : {Case{"no header", shorter, 312}, Case{"header", moved, written + 100}}) {
        SCOPED_TRACE(c.name);
        auto source = AudioSource::open(shared(c.bytes), 0).value();
        EXPECT_EQ(source.skip(), c.skip);
        // The samples are those of the stream shifted by the difference.
        const auto read = source.try_read(0, 1000).value();
        // Dropping shift more frames from the front makes frame 0 of this read equal frame shift
        // of the reference. In the header case that is 100 frames.
        const std::size_t shift = c.skip - written;
        EXPECT_TRUE(std::equal(read.begin(), read.end(), stream.begin() + shift * 2));
    }
}

}  // namespace
