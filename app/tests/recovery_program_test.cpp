// Interrupted recordings met by the `orvelle` program on the private X
// server: the bar shows while a package is recovered (at start, or opened at
// start), and SIGTERM ends the program during any recovery, however long the
// recording or however its journal was made.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "desktop_testing.hpp"
#include "orvelle_encode/journal.hpp"
#include "orvelle_engine/recovery.hpp"
#include "orvelle_testing/services.hpp"
#include "orvelle_testing/temp_dir.hpp"
// Last: it brings Xlib, whose macros clash with gtest.
#include "program_screen.hpp"

namespace {

namespace fs = std::filesystem;
namespace journal = orvelle_encode::journal;
namespace recovery = orvelle_engine::recovery;
using namespace std::chrono_literals;
using orvelle_desktop_testing::Program;

// A package left by a killed recording at `package`: "screen.mp4" of
// `samples` key pictures of `size` bytes each (zeros: the file is sparse)
// and a sound track without a packet, and its journal, the last picture's
// time `last_us`.
void interrupted_package(const fs::path& package, std::uint32_t samples, std::uint32_t size,
                         std::int64_t last_us) {
    fs::create_directories(package);
    const fs::path screen = package / "screen.mp4";
    { std::ofstream create(screen); }
    fs::resize_file(screen, 48 + std::uint64_t{samples} * size);
    const std::uint32_t crc = journal::crc32_of(std::vector<std::uint8_t>(size, 0));
    auto kept = journal::Journal::create(screen).value();
    orvelle_encode::types::VideoTrackInfo video;
    video.width = 64;
    video.height = 48;
    video.fps_num = 30;
    video.fps_den = 1;
    // A sound track that never got a packet: padded to the video's end.
    const orvelle_encode::types::AudioTrackInfo sound{48000, 312, 2};
    kept->set_up(video, std::span(&sound, 1));
    recovery::Facts facts;
    facts.info.w = facts.info.width = 64;
    facts.info.h = facts.info.height = 48;
    kept->note(recovery::facts_note(facts));
    for (std::uint32_t i = 0; i < samples; ++i)
        kept->sample({.track = 0,
                      .keyframe = true,
                      .size = size,
                      .time_us = i + 1 == samples ? last_us : std::int64_t{i} * 33'333,
                      .offset = 48 + std::uint64_t{i} * size,
                      .crc = crc});
    ASSERT_TRUE(kept->flush());
}  // the journal closed as a killed process leaves it

class RecoveryProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        ORVELLE_NEEDS_SERVICE(xvfb);
        home = orvelle_testing::make_temp_dir("recovery-program");
        ASSERT_FALSE(home.empty());
    }
    void TearDown() override { fs::remove_all(home); }

    fs::path home;
};

// Each case: a package in the recordings folder or opened at start; the bar
// shows while its journal is still there, then SIGTERM ends the program
// (the wait's deadline is a bound for failing, far above the two seconds it
// takes). A journal whose last picture is 30 years in (which once padded
// the sound up to there) and a recording of 64 GiB, far more than is read
// before the signal.
TEST_F(RecoveryProgram, TheBarShowsDuringARecoveryAndSigtermEndsIt) {
    struct Case {
        const char* name;
        bool opened;  // given on the command line, else found at start
        std::uint32_t samples, size;
        std::int64_t last_us;
    };
    const Case cases[] = {
        {"a last picture at 10^15 us, found at start", false, 3, 1024, 1'000'000'000'000'000},
        {"64 GiB, found at start", false, 1024, 64u << 20, 1023 * 33'333},
        {"64 GiB, opened at start", true, 1024, 64u << 20, 1023 * 33'333},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path package = (c.opened ? home / "Elsewhere" : home / "Videos" / "Orvelle") /
                                 (std::string(c.opened ? "Opened" : "Found") + ".orvelle");
        interrupted_package(package, c.samples, c.size, c.last_us);
        std::vector<std::string> args;
        if (c.opened)
            args.push_back(package.native());
        Program program(home, {}, args);
        ASSERT_TRUE(program.started());
        ASSERT_FALSE(orvelle_desktop_testing::window_of(program, "^Orvelle$", 60s).empty())
            << program.errors();
        if (c.size > 1u << 20) {
            // Still at work when the bar is there: it is not done in the frame.
            EXPECT_TRUE(fs::exists(package / recovery::screen_journal));
        }
        program.signal(SIGTERM);
        EXPECT_EQ(program.wait(30s), 0) << program.errors();
        if (c.size > 1u << 20) {
            // Left for the next start, as it was.
            EXPECT_TRUE(fs::exists(package / recovery::screen_journal));
        }
        fs::remove_all(package);
    }
}

}  // namespace
