// A camera-only recording opened by the `orvelle` program on the private X
// server as one it has just finished (ORVELLE_OPEN with ORVELLE_FRESH): with
// nobody at the keyboard, the pauses of its voice are found on a worker, and
// the window wakes to switch them off and write the project.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "demo_package.hpp"
#include "desktop_testing.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_testing/services.hpp"
#include "orvelle_ui_testing/process.hpp"
// Last: it brings Xlib, whose macros clash with gtest.
#include "program_screen.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvelle_core::project::Project;
using orvelle_core::project::Slice;
using orvelle_desktop_testing::eventually;
using orvelle_desktop_testing::Program;

// The voice pauses for 2 s in the middle of every 10 s. Twenty minutes of
// it take long enough to read that the cuts land after the window has drawn
// its opening frames (some seconds on llvmpipe), while the program sits
// idle; with ten the two end at about the same time.
constexpr std::uint32_t length_s = 1200;
constexpr double period_ms = 10'000, pause_from_ms = 4'000, pause_to_ms = 6'000;

// Speech-like: a 220 Hz tone whose loudness wobbles; in the pauses the room's
// noise at about -60 dB.
float voice(std::size_t frame) {
    const double ms = static_cast<double>(frame) / 48.0;
    if (const double at = std::fmod(ms, period_ms); at >= pause_from_ms && at < pause_to_ms) {
        const std::uint32_t hash = static_cast<std::uint32_t>(frame) * 2654435761u;
        return 0.002f * (static_cast<float>(hash >> 8) / 16777216.0f - 0.5f);
    }
    const double t = static_cast<double>(frame) / 48'000.0;
    const double wobble = 0.8 + 0.2 * std::sin(2 * M_PI * 3.0 * t);
    return static_cast<float>(0.4 * wobble * std::sin(2 * M_PI * 220.0 * t));
}

class FreshCameraRecording : public ::testing::Test {
  protected:
    void SetUp() override {
        ORVELLE_NEEDS_SERVICE(xvfb);
        ORVELLE_NEEDS_DEV_HOOKS();
        orvelle_core::project::Media media;
        ASSERT_NO_FATAL_FAILURE(orvelle_desktop_testing::make_demo_package(
            "jump-cuts",
            {.width = 64, .height = 64, .fps = 1, .frames = length_s, .audio = {{1, 0.0, voice}}},
            home, package, media));
        media.has_microphone = true;
        media.mic_track = 0;
        const Project recorded = Project::talking_head("Talk", media);
        ASSERT_TRUE(orvelle_engine::package::Package(package).save_project(recorded).has_value());
    }
    void TearDown() override { fs::remove_all(home); }

    std::vector<Slice> switched_off() const {
        const auto p = orvelle_engine::package::Package(package).load_project();
        std::vector<Slice> off;
        if (p)
            std::ranges::copy_if(p->scene.slices, std::back_inserter(off),
                                 [](const Slice& s) { return s.disabled; });
        return off;
    }

    fs::path home, package;
};

TEST_F(FreshCameraRecording, ItsPausesAreSwitchedOffAndWrittenWithoutInput) {
    Program program(home, {{"ORVELLE_OPEN", package.native()}, {"ORVELLE_FRESH", "1"}});
    const std::string xid = orvelle_desktop_testing::window_of(program, "^Talk");
    ASSERT_FALSE(xid.empty()) << program.errors();

    // The program asks nothing and is sent nothing: the worker's answer
    // alone brings the frame that makes the cuts and writes them.
    std::vector<Slice> off;
    ASSERT_TRUE(eventually([&] { return (off = switched_off()).size() == length_s / 10; }, 90s))
        << off.size() << " pauses switched off\n"
        << program.errors();
    for (std::size_t i = 0; i < off.size(); ++i) {
        SCOPED_TRACE(i);
        // The pause less the kept silence on each side.
        EXPECT_NEAR(off[i].source_start_ms, double(i) * period_ms + pause_from_ms + 110, 40);
        EXPECT_NEAR(off[i].source_end_ms, double(i) * period_ms + pause_to_ms - 110, 40);
    }
    // Written as the recording's automatic edit: nothing left unsaved.
    EXPECT_EQ(orvelle_ui_testing::run({"xdotool", "getwindowname", xid}).out, "Talk\n");

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(30s), 0) << program.errors();
}

}  // namespace
