// Recordings whose disk fills up, whose X server dies, or whose area cannot
// be recorded: whatever was recorded stays a package that opens, and nothing
// ends the process.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "full_disk.hpp"
#include "media_check.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_engine/recording.hpp"
#include "orvelle_testing/services.hpp"
#include "private_x.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orvelle_engine::recorder;
using namespace orvelle_engine_test;
using orvelle_capture::CaptureTarget;

class RecordingFaults : public TempDirTest {};

// Every file of a package is there and opens; nothing temporary is left.
void expect_whole_package(const fs::path& package, bool camera) {
    const auto project = orvelle_engine::package::Package(package).load_project();
    ASSERT_TRUE(project) << project.error();
    EXPECT_GT(project->media.duration_ms, 0.0);
    EXPECT_TRUE(fs::exists(package / "input.json"));
    const auto screen = (package / "screen.mp4").string();
    const auto video = probe(screen, "v", "stream=codec_name,nb_read_frames", true);
    ASSERT_EQ(video.size(), 1u);
    EXPECT_GT(std::stoi(video[0].at("nb_read_frames")), 0);
    expect_decodes_cleanly(screen);
    if (camera) {
        EXPECT_EQ(project->media.camera, std::optional<std::string>("camera.mp4"));
        expect_decodes_cleanly((package / "camera.mp4").string());
    }
    for (const auto& entry : fs::directory_iterator(package))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    const auto listed = orvelle_engine::package::list_packages(package.parent_path());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].package.path(), package);
}

// A 1080p recording of noise at the highest bit rate, with system sound, the
// microphone and a camera, on a 20 MB file system of its own: it fills up
// within seconds.
TEST_F(RecordingFaults, AFullDiskEndsTheRecordingWithAWholePackage) {
    ORVELLE_NEEDS_SERVICE(pulse);
    const fs::path package = dir_ / "Full.orvelle";
    std::string why;
    const auto disk = FullDisk::mount(20 << 10, why);
    if (!disk)
        GTEST_SKIP() << why;
    const auto ran =
        run_program({ORVELLE_FULL_DISK_RECORDER, (disk->path() / "Full.orvelle").string(),
                     (dir_ / "result").string()});
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
    fs::copy(disk->path() / "Full.orvelle", package, fs::copy_options::recursive);
    std::ifstream result(dir_ / "result");
    std::string disk_full, stop, no_space;
    std::getline(result, disk_full);
    std::getline(result, stop);
    std::getline(result, no_space);
    EXPECT_EQ(disk_full, "disk_full=1");  // shown while recording
    EXPECT_EQ(stop, "stop=i/o error: No space left on device");
    EXPECT_EQ(no_space, "stop_no_space=1");
    expect_whole_package(package, true);
    const auto audio = probe((package / "screen.mp4").string(), "a", "stream=index");
    EXPECT_EQ(audio.size(), 2u);
}

// The display the recording's connections open, for one test.
class DisplayFor {
  public:
    explicit DisplayFor(const std::string& display) {
        if (const char* was = std::getenv("DISPLAY"))
            was_ = was;
        setenv("DISPLAY", display.c_str(), 1);
    }
    ~DisplayFor() {
        if (was_)
            setenv("DISPLAY", was_->c_str(), 1);
        else
            unsetenv("DISPLAY");
    }

  private:
    std::optional<std::string> was_;
};

// Xlib's own answer to a lost server is to end the process: the input
// tracker's connections must end only their threads, and the recording stop
// with what it has.
TEST_F(RecordingFaults, AnXServerKilledMidRecordingEndsOnlyTheSource) {
    PrivateX x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    DisplayFor display(x.display());
    RecordOptions options;
    options.package = dir_ / "Lost.orvelle";
    options.target = CaptureTarget::display();
    auto recording = Recording::start(options);
    ASSERT_TRUE(recording) << recording.error();
    std::this_thread::sleep_for(2s);
    x.kill();
    std::this_thread::sleep_for(500ms);
    auto finished = std::move(*recording).stop();
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_GT(finished->frames, 0u);
    expect_whole_package(options.package, false);
}

TEST_F(RecordingFaults, AreasThatCannotBeRecordedAreRefusedBeforeAnythingStarts) {
    ORVELLE_NEEDS_SERVICE(xvfb);
    struct Case {
        orvelle_capture::PointRect area;
        const char* error;
    };
    const Case cases[] = {
        {{NAN, 0, 640, 480}, "the area to record is not a finite rectangle"},
        {{0, 0, INFINITY, 480}, "the area to record is not a finite rectangle"},
        {{0, 0, 0, 0}, "the area to record is too small: 0 x 0 pixels, the least is 16 x 16"},
        {{100, 100, -50, -50},
         "the area to record is too small: 0 x 0 pixels, the least is 16 x 16"},
    };
    for (const Case& c : cases) {
        RecordOptions options;
        options.package = dir_ / "Refused.orvelle";
        options.target = CaptureTarget::region(std::nullopt, c.area);
        auto recording = Recording::start(options);
        ASSERT_FALSE(recording);
        EXPECT_EQ(recording.error().text, c.error);
        EXPECT_FALSE(fs::exists(options.package));  // nothing is left behind
    }

    // An area far beyond the screen records the screen's part of it.
    RecordOptions options;
    options.package = dir_ / "Huge.orvelle";
    options.target = CaptureTarget::region(std::nullopt, {0, 0, 100000, 100000});
    auto recording = Recording::start(options);
    ASSERT_TRUE(recording) << recording.error();
    EXPECT_EQ(recording->width(), 1920u);
    EXPECT_EQ(recording->height(), 1080u);
    std::this_thread::sleep_for(300ms);
    auto finished = std::move(*recording).stop();
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(finished->project.media.bounds.width, 1920.0);
    expect_whole_package(options.package, false);
}

}  // namespace
