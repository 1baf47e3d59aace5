// The journal of an MP4 file being written, and the index rebuilt from it:
// a file whose writer stopped before its index, as a killed process leaves
// it, gets one from the journal over the samples that are whole; a sample
// cut short or damaged ends what is kept, audio is padded to the video's
// end, and a journal cut short or damaged is read as far as it is whole.

#include "orvelle_encode/journal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "media_files.hpp"
#include "orvelle_encode/pipeline.hpp"
#include "screen_frames.hpp"

namespace {

namespace journal = orvelle_encode::journal;
using orvelle_encode::pipeline::ExportConfig;
using orvelle_encode::pipeline::Msg;
using orvelle_encode::pipeline::ThreadedExporter;
using orvelle_encode::sink::FileSink;
using orvelle_encode::types::AudioConfig;
using orvelle_encode::types::VideoCodec;
using orvelle_encode::types::VideoConfig;
using namespace orvelle_encode_test;

constexpr int fps = 30;

std::vector<float> tone(std::size_t first, std::size_t count) {
    std::vector<float> s(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        const auto v = static_cast<float>(
            0.3 * std::sin(2.0 * std::numbers::pi * 440.0 * double(first + i) / 48000.0));
        s[2 * i] = s[2 * i + 1] = v;
    }
    return s;
}

using Journal = TempDir;

// Writes `frames` pictures with two sound tracks (with `quiet_second` the
// second stops after a fifth of them, as a microphone that went silent: the
// writer holds the pictures up to 2 s for it, then writes them on),
// flushes the journal, then drops the pipeline without finishing it: the
// file has no index, as a killed recording leaves it.
std::filesystem::path interrupted_file(const std::string& file, int frames,
                                       bool quiet_second = false) {
    const auto pictures = screen_frames::draw_all(160, 96, 10);
    auto sink = FileSink::create(file);
    EXPECT_TRUE(sink);
    auto kept = journal::Journal::create(file);
    EXPECT_TRUE(kept) << kept.error().to_string();
    ExportConfig config;
    config.audio = {AudioConfig{48000, 96, 2}, AudioConfig{48000, 96, 2}};
    config.video = VideoConfig{.threads = 1,
                               .width = 160,
                               .height = 96,
                               .fps_num = fps,
                               .fps_den = 1,
                               .kbps = 300,
                               .codec = VideoCodec::H264};
    config.journal = *kept;
    {
        auto exporter = ThreadedExporter::spawn(config, std::move(*sink));
        EXPECT_TRUE(exporter);
        for (int i = 0; i < frames; ++i) {
            EXPECT_TRUE(
                exporter->send(Msg::Video{pictures[i % pictures.size()], i * 1'000'000 / fps}));
            EXPECT_TRUE(exporter->send(Msg::Audio{0, tone(std::size_t(i) * 1600, 1600)}));
            if (!quiet_second || i < frames / 5) {
                EXPECT_TRUE(exporter->send(Msg::Audio{1, tone(std::size_t(i) * 1600, 1600)}));
            }
        }
    }  // dropped without finish: what was queued is written, no index
    EXPECT_TRUE((*kept)->flush());
    return journal::journal_path(file);
}

std::map<std::string, std::string> probe(const std::string& file, const std::string& stream) {
    const Ran ran =
        run_program({"ffprobe", "-v", "error", "-count_frames", "-count_packets", "-select_streams",
                     stream, "-show_entries", "stream=nb_read_frames,nb_read_packets,duration",
                     "-of", "default=nw=1", file});
    EXPECT_EQ(ran.status, 0) << ran.err;
    return fields(ran.out);
}

TEST_F(Journal, AFileWithoutItsIndexGetsOneFromItsJournal) {
    const std::string file = path("cut.mp4");
    const auto journal_file = interrupted_file(file, 150, true);
    ASSERT_NE(run_program({"ffprobe", "-v", "error", file}).status, 0);  // unreadable before

    auto replay = journal::read(journal_file);
    ASSERT_TRUE(replay) << replay.error().to_string();
    ASSERT_TRUE(replay->set_up);
    EXPECT_EQ(replay->set_up->audio.size(), 2u);
    std::int64_t last_us = -1, quiet_from_us = 0;
    std::uint64_t pictures = 0, quiet_packets = 0;
    for (const auto& s : replay->samples) {
        if (s.track == 0) {
            ++pictures;
            last_us = s.time_us;
        } else if (s.track == 2) {
            ++quiet_packets;
            quiet_from_us = s.time_us + 20'000;
        }
    }
    ASSERT_GT(pictures, 20u);
    // The journal goes on well past the second track's end, so it is padded.
    ASSERT_GT(last_us - quiet_from_us, 1'000'000);
    auto rebuilt = journal::rebuild(file, *replay);
    ASSERT_TRUE(rebuilt) << rebuilt.error().to_string();
    EXPECT_EQ(rebuilt->video_samples, pictures);
    EXPECT_EQ(rebuilt->duration_us, last_us + 1'000'000 / fps);
    EXPECT_GT(rebuilt->audio_samples.at(1), quiet_packets + 40);

    const auto v = probe(file, "v");
    EXPECT_EQ(v.at("nb_read_frames"), std::to_string(pictures));
    // Both sound tracks run to the video's end.
    for (const char* track : {"a:0", "a:1"})
        EXPECT_NEAR(std::stod(probe(file, track).at("duration")), std::stod(v.at("duration")),
                    1.0 / fps)
            << track;
    const Ran decoded =
        run_program({"ffmpeg", "-v", "error", "-xerror", "-i", file, "-f", "null", "-"});
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.err, "");
}

// A sample whose bytes never reached the disk (zeros, or the file cut
// short) ends what is kept: everything before it plays, nothing after.
TEST_F(Journal, TheFirstSampleThatIsNotWholeEndsTheRecording) {
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "file cut short" : "bytes lost");
        const std::string file = path(cut ? "short.mp4" : "zeros.mp4");
        auto replay = journal::read(interrupted_file(file, 60)).value();
        std::vector<journal::SampleRecord> video;
        for (const auto& s : replay.samples)
            if (s.track == 0)
                video.push_back(s);
        ASSERT_GT(video.size(), 20u);
        const std::size_t kept = video.size() / 2;
        const auto& damaged = video[kept];
        if (cut) {
            std::filesystem::resize_file(file, damaged.offset + damaged.size / 2);
        } else {
            const int fd = ::open(file.c_str(), O_WRONLY);
            const std::vector<char> zeros(damaged.size, 0);
            ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), off_t(damaged.offset)),
                      ssize_t(zeros.size()));
            ::close(fd);
        }
        auto rebuilt = journal::rebuild(file, replay);
        ASSERT_TRUE(rebuilt) << rebuilt.error().to_string();
        EXPECT_EQ(rebuilt->video_samples, kept);
        EXPECT_GT(rebuilt->samples_left_out, 0u);
        EXPECT_EQ(probe(file, "v").at("nb_read_frames"), std::to_string(kept));
        for (const char* track : {"a:0", "a:1"})
            EXPECT_NEAR(std::stod(probe(file, track).at("duration")), double(kept) / fps,
                        1.0 / fps);
        const Ran decoded =
            run_program({"ffmpeg", "-v", "error", "-xerror", "-i", file, "-f", "null", "-"});
        EXPECT_EQ(decoded.status, 0) << decoded.err;
    }
}

// Each sound track ends with the video, whatever its journal holds: a track
// that went quiet early is padded with silence, and sound recorded past the
// last picture is left out.
TEST_F(Journal, TheRebuiltSoundEndsWithThePictures) {
    for (const bool quiet : {true, false}) {
        SCOPED_TRACE(quiet ? "second track quiet" : "sound past the pictures");
        const std::string file = path(quiet ? "quiet.mp4" : "long.mp4");
        auto replay = journal::read(interrupted_file(file, 60)).value();
        std::vector<std::int64_t> video;
        for (const auto& s : replay.samples)
            if (s.track == 0)
                video.push_back(s.time_us);
        ASSERT_GT(video.size(), 20u);
        // The second track's records stop at the fourth picture, or the
        // last ten pictures' records are gone while their sound's stay.
        const std::int64_t cut = quiet ? video[3] : video[video.size() - 10];
        std::erase_if(replay.samples, [&](const journal::SampleRecord& s) {
            return quiet ? s.track == 2 && s.time_us >= cut : s.track == 0 && s.time_us >= cut;
        });
        const std::size_t pictures = quiet ? video.size() : video.size() - 10;
        auto rebuilt = journal::rebuild(file, replay);
        ASSERT_TRUE(rebuilt) << rebuilt.error().to_string();
        EXPECT_EQ(rebuilt->video_samples, pictures);
        EXPECT_EQ(rebuilt->duration_us, video[pictures - 1] + 1'000'000 / fps);
        if (!quiet) {
            EXPECT_GT(rebuilt->samples_left_out, 10u);
        }
        const double seconds = double(pictures) / fps;
        EXPECT_NEAR(std::stod(probe(file, "v").at("duration")), seconds, 0.5 / fps);
        for (const char* track : {"a:0", "a:1"})
            EXPECT_NEAR(std::stod(probe(file, track).at("duration")), seconds, 1.0 / fps) << track;
        const Ran decoded =
            run_program({"ffmpeg", "-v", "error", "-xerror", "-i", file, "-f", "null", "-"});
        EXPECT_EQ(decoded.status, 0) << decoded.err;
    }
}

// What no recording writes is refused or cut where it starts, in bounded
// time and memory: a frame rate no recording has or sound that is not 48 kHz
// Opus refuses the journal; a picture a day after the one before it, or a
// time before 0, ends the run before it. The file is left as it was when
// refused.
TEST_F(Journal, WhatNoRecordingWritesIsRefusedOrCutShort) {
    const std::string file = path("crafted.mp4");
    const auto whole = journal::read(interrupted_file(file, 30)).value();
    const auto before = std::filesystem::file_size(file);
    std::vector<std::size_t> video;
    for (std::size_t i = 0; i < whole.samples.size(); ++i)
        if (whole.samples[i].track == 0)
            video.push_back(i);
    ASSERT_GT(video.size(), 10u);

    struct Refused {
        const char* name;
        void (*craft)(journal::SetUp&);
        const char* says;
    };
    const Refused refused[] = {
        {"a frame a 4294967295th of a second long",
         [](journal::SetUp& s) { s.video.fps_den = 4294967295u; }, "frame rate"},
        {"10000 frames a second", [](journal::SetUp& s) { s.video.fps_num = 10000; }, "frame rate"},
        {"sound at 8 kHz", [](journal::SetUp& s) { s.audio[1].sample_rate = 8000; }, "48 kHz"},
        {"sound in 200 channels", [](journal::SetUp& s) { s.audio[0].channels = 200; }, "48 kHz"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        journal::Replay crafted = whole;
        r.craft(*crafted.set_up);
        auto rebuilt = journal::rebuild(file, crafted);
        ASSERT_FALSE(rebuilt);
        EXPECT_NE(rebuilt.error().to_string().find(r.says), std::string::npos)
            << rebuilt.error().to_string();
        EXPECT_EQ(std::filesystem::file_size(file), before);
    }

    // Cut: the picture at `at` gets `time_us`; what is kept ends before it.
    struct Cut {
        const char* name;
        std::size_t at;
        std::int64_t time_us;
    };
    const Cut cuts[] = {
        {"the last picture at 10^15 us", video.size() - 1, 1'000'000'000'000'000},
        {"a picture a day after the one before", video.size() / 2, 86'400'000'000},
        {"a picture before 0", 0, -33'333},
    };
    for (const auto& c : cuts) {
        SCOPED_TRACE(c.name);
        const std::string copy = path(("cut-" + std::to_string(c.at) + ".mp4").c_str());
        std::filesystem::copy_file(file, copy);
        journal::Replay crafted = whole;
        crafted.samples[video[c.at]].time_us = c.time_us;
        auto rebuilt = journal::rebuild(copy, crafted);
        if (c.at == 0) {
            EXPECT_FALSE(rebuilt);
            continue;
        }
        ASSERT_TRUE(rebuilt) << rebuilt.error().to_string();
        EXPECT_EQ(rebuilt->video_samples, c.at);
        EXPECT_EQ(rebuilt->duration_us, whole.samples[video[c.at - 1]].time_us + 1'000'000 / fps);
        const auto v = probe(copy, "v");
        EXPECT_EQ(v.at("nb_read_frames"), std::to_string(c.at));
        for (const char* track : {"a:0", "a:1"})
            EXPECT_NEAR(std::stod(probe(copy, track).at("duration")), std::stod(v.at("duration")),
                        1.0 / fps)
                << track;
    }
}

// A still screen for ten minutes while the sound has stopped (the recorder
// places a still picture again every ten seconds here): both sound tracks
// are padded with silence the whole way, and the file decodes.
TEST_F(Journal, SoundThatStoppedLongBeforeThePicturesIsPaddedToTheirEnd) {
    const std::string file = path("still.mp4");
    journal::Replay replay = journal::read(interrupted_file(file, 60)).value();
    std::int64_t picture = 0;
    for (auto& s : replay.samples)
        if (s.track == 0)
            s.time_us = 10'000'000 * picture++;
    ASSERT_GT(picture, 40);
    auto rebuilt = journal::rebuild(file, replay);
    ASSERT_TRUE(rebuilt) << rebuilt.error().to_string();
    const double seconds = double(rebuilt->duration_us) / 1e6;
    EXPECT_GT(seconds, 400.0);
    for (const std::uint64_t packets : rebuilt->audio_samples)
        EXPECT_EQ(packets, std::uint64_t(rebuilt->duration_us / 20'000));
    EXPECT_NEAR(std::stod(probe(file, "v").at("duration")), seconds, 0.01);
    for (const char* track : {"a:0", "a:1"})
        EXPECT_NEAR(std::stod(probe(file, track).at("duration")), seconds, 1.0 / fps) << track;
    const Ran decoded =
        run_program({"ffmpeg", "-v", "error", "-xerror", "-i", file, "-f", "null", "-"});
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_EQ(decoded.err, "");
}

// A journal is read as far as it is whole: a record cut short or with a
// wrong checksum, and everything after it, is left out; without a whole
// picture nothing is rebuilt and the file stays as it was.
TEST_F(Journal, AJournalIsReadAsFarAsItIsWhole) {
    const std::string file = path("j.mp4");
    const auto journal_file = interrupted_file(file, 30);
    const auto whole = journal::read(journal_file).value();
    ASSERT_GT(whole.samples.size(), 30u);
    const auto size = std::filesystem::file_size(journal_file);

    std::filesystem::resize_file(journal_file, size - 3);  // the last record cut
    EXPECT_EQ(journal::read(journal_file).value().samples.size(), whole.samples.size() - 1);
    {
        std::fstream f(journal_file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(size / 2));
        f.put('\x5a');
    }
    const auto damaged = journal::read(journal_file).value();
    EXPECT_LT(damaged.samples.size(), whole.samples.size() - 1);
    EXPECT_EQ(
        damaged.samples,
        std::vector(whole.samples.begin(),
                    whole.samples.begin() + static_cast<std::ptrdiff_t>(damaged.samples.size())));

    journal::Replay none = whole;
    none.samples.erase(none.samples.begin(), none.samples.end());
    // A first picture that is not a key frame: nothing of the video decodes.
    journal::Replay no_key = whole;
    for (auto& s : no_key.samples)
        if (s.track == 0) {
            s.keyframe = false;
            break;
        }
    const auto before = std::filesystem::file_size(file);
    EXPECT_FALSE(journal::rebuild(file, none));
    EXPECT_FALSE(journal::rebuild(file, no_key));
    EXPECT_EQ(std::filesystem::file_size(file), before);
    EXPECT_FALSE(journal::read(path("missing.journal")));
}

// A journal is made empty and given its head after: one cut within its head
// (the process killed in between) names nothing, while a file that starts
// otherwise is no journal.
TEST_F(Journal, AJournalCutWithinItsHeadNamesNothing) {
    const std::string file = path("head.mp4");
    const auto journal_file = interrupted_file(file, 30);
    std::string head(8, '\0');
    std::ifstream(journal_file, std::ios::binary).read(head.data(), 8);
    const auto write = [&](std::string_view bytes) {
        std::ofstream(journal_file, std::ios::binary | std::ios::trunc)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    };
    for (const std::size_t size : {0, 3, 4, 7}) {
        write(std::string_view(head).substr(0, size));
        const auto replay = journal::read(journal_file);
        ASSERT_TRUE(replay) << size << ": " << replay.error().message();
        EXPECT_FALSE(replay->set_up) << size;
        EXPECT_TRUE(replay->samples.empty()) << size;
    }
    write("ORVX");
    EXPECT_FALSE(journal::read(journal_file));
}

// A journal open for writing is locked; removing it (its file complete)
// releases it.
TEST_F(Journal, AWritersJournalIsLockedUntilRemoved) {
    const std::string file = path("locked.mp4");
    std::ofstream(file) << "x";
    auto kept = journal::Journal::create(file).value();
    EXPECT_TRUE(journal::locked(kept->path()));
    kept->note("a note");
    EXPECT_EQ(kept->queued(), 1u);
    ASSERT_TRUE(kept->flush());
    EXPECT_EQ(journal::read(kept->path()).value().notes, std::vector<std::string>{"a note"});
    EXPECT_FALSE(journal::Journal::create(file));  // one journal per file
    kept->remove();
    EXPECT_FALSE(std::filesystem::exists(kept->path()));
    EXPECT_FALSE(journal::locked(kept->path()));
}

}  // namespace
