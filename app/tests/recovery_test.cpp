// Recordings whose process dies: killed with SIGKILL at moments spread over
// the start, the recording and the stop, and cut off by a simulated power
// failure (the package on a file system of its own whose device is copied
// as the disk holds it at the kill). After recovery each package holds at
// least every picture its journal had on disk, read by ffprobe and decoded
// by ffmpeg without a word, its sound tracks end within one frame of the
// video, and it opens in the editor.

#include "orvelle_engine/recovery.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orvelle_core/input/input_log.hpp"
#include "orvelle_editor/editor_state.hpp"
#include "orvelle_encode/journal.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_support/host.hpp"
#include "orvelle_testing/services.hpp"
#include "orvelle_testing/temp_dir.hpp"
#include "run_program.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace journal = orvelle_encode::journal;
namespace recovery = orvelle_engine::recovery;
using namespace std::chrono_literals;
using orvelle_encode_test::run_program;

// The recorder program, its standard output read line by line.
class Recorder {
  public:
    explicit Recorder(const fs::path& package, std::optional<int> stop_after_ms = std::nullopt) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> args{ORVELLE_KILL_RECORDER, package.native()};
        if (stop_after_ms)
            args.push_back(std::to_string(*stop_after_ms));
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        out_ = out[0];
    }
    ~Recorder() {
        kill();
        if (out_ >= 0)
            ::close(out_);
    }
    bool started() const { return pid_ > 0; }
    // Waits (at most `limit`) for the line `what`.
    bool said(const std::string& what, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
                const std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                if (line == what)
                    return true;
            }
            pollfd p{out_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0)
                continue;
            char chunk[256];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0)
                return false;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        return false;
    }
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// Video samples the screen journal holds on disk (0 without one).
std::size_t journalled_pictures(const fs::path& package) {
    auto replay = journal::read(package / recovery::screen_journal);
    if (!replay)
        return 0;
    return static_cast<std::size_t>(std::count_if(replay->samples.begin(), replay->samples.end(),
                                                  [](const auto& s) { return s.track == 0; }));
}

// Whether the screen file has its index (ffprobe reads it).
bool indexed(const fs::path& package) {
    return run_program({"ffprobe", "-v", "error", (package / "screen.mp4").native()}).status == 0;
}

// The checks every recovered (or completed) package passes; `pictures` is
// how many pictures its journal had on disk at the kill. Every sound track
// reaches the video's end within a frame; one whose index was `rebuilt`
// from the journal also ends within a frame after it (a stop that completed
// the file keeps the sound its microphone delivered past the last picture).
void expect_whole(const fs::path& package, std::size_t pictures, bool rebuilt) {
    for (const char* name :
         {recovery::screen_journal, recovery::camera_journal, recovery::input_journal})
        EXPECT_FALSE(fs::exists(package / name)) << name;
    EXPECT_TRUE(fs::exists(package / "input.json"));
    const fs::path screen = package / "screen.mp4";
    const auto frames =
        run_program({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                     "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", screen.native()});
    ASSERT_EQ(frames.status, 0) << frames.err;
    EXPECT_GE(std::stoul(frames.out), pictures);
    const auto decoded =
        run_program({"ffmpeg", "-v", "error", "-xerror", "-i", screen.native(), "-f", "null", "-"});
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(decoded.err, "");
    // Every sound track ends within one frame of the video.
    const auto streams =
        run_program({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type,duration", "-of",
                     "csv=p=0", screen.native()});
    ASSERT_EQ(streams.status, 0) << streams.err;
    std::istringstream lines(streams.out);
    double video = -1;
    std::vector<double> audio;
    for (std::string line; std::getline(lines, line);) {
        const auto comma = line.find(',');
        const double seconds = std::stod(line.substr(comma + 1));
        (line.starts_with("video") ? video : audio.emplace_back()) = seconds;
    }
    EXPECT_EQ(audio.size(), 2u) << streams.out;
    for (double a : audio) {
        EXPECT_GE(a, video - 1.0 / 30 - 0.001) << streams.out;
        if (rebuilt) {
            EXPECT_LE(a, video + 1.0 / 30 + 0.001) << streams.out;
        }
    }
    // The camera's file, where the project names it (one whose journal held
    // none of its pictures is left out of the project, and kept as it is).
    const auto project = orvelle_engine::package::Package(package).load_project();
    ASSERT_TRUE(project) << project.error();
    if (project->media.camera) {
        // Capture times vary: decoded in the file's own time base (see the
        // engine tests' media checks).
        const auto camera = run_program({"ffmpeg", "-v", "error", "-xerror", "-i",
                                         (package / "camera.mp4").native(), "-enc_time_base", "-1",
                                         "-f", "null", "-"});
        EXPECT_EQ(camera.status, 0) << camera.err;
    }
    const auto opened = orvelle_editor::EditorState::open(package, {});
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
}

class Recovery : public ::testing::Test {
  protected:
    void SetUp() override {
        ORVELLE_NEEDS_SERVICE(pulse);
        root = orvelle_testing::make_temp_dir("recovery");
        ASSERT_FALSE(root.empty());
    }
    void TearDown() override {
        if (!root.empty())
            fs::remove_all(root);
    }
    fs::path root;
};

// Twenty kills: during the start, while recording and during the stop, at
// moments drawn from a fixed seed (the seed and the moment are named when a
// check fails).
TEST_F(Recovery, KilledRecordingsAreRecoveredWhole) {
    std::mt19937 random(20261215);
    for (int i = 0; i < 20; ++i) {
        const int mode = i % 3;  // 0 start, 1 recording, 2 stop
        const fs::path package = root / ("Kill " + std::to_string(i) + ".orvelle");
        std::optional<int> stop_after;
        if (mode == 2)
            stop_after = std::uniform_int_distribution(300, 1500)(random);
        const int wait_ms = mode == 0   ? std::uniform_int_distribution(0, 1200)(random)
                            : mode == 1 ? std::uniform_int_distribution(200, 3000)(random)
                                        : std::uniform_int_distribution(0, 400)(random);
        SCOPED_TRACE("kill " + std::to_string(i) + ", mode " + std::to_string(mode) + ", " +
                     std::to_string(wait_ms) + " ms");
        Recorder recorder(package, stop_after);
        ASSERT_TRUE(recorder.started());
        if (mode == 1) {
            ASSERT_TRUE(recorder.said("started", 30s));
        } else if (mode == 2) {
            ASSERT_TRUE(recorder.said("stopping", 30s));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        const std::size_t pictures = journalled_pictures(package);
        recorder.kill();

        const bool rebuilt = fs::exists(package / "screen.mp4") && !indexed(package);
        auto outcome = recovery::recover(package);
        ASSERT_TRUE(outcome) << outcome.error();
        if (*outcome == recovery::Outcome::Nothing && !fs::exists(package / "project.json")) {
            // Killed before its journal had a picture, or before it existed.
            EXPECT_EQ(pictures, 0u);
            continue;
        }
        if (*outcome == recovery::Outcome::Empty || *outcome == recovery::Outcome::Unreadable) {
            // No screen picture journalled (the camera's may have been).
            EXPECT_EQ(pictures, 0u);
            EXPECT_TRUE(fs::exists(package / "project.json"));
            continue;
        }
        expect_whole(package, pictures, rebuilt);
    }
}

// A journal held by a running recording is not touched; the recording,
// stopped afterwards, is whole on its own.
TEST_F(Recovery, ARunningRecordingIsLeftAlone) {
    const fs::path package = root / "Running.orvelle";
    Recorder recorder(package, 1500);
    ASSERT_TRUE(recorder.said("started", 30s));
    EXPECT_EQ(recovery::recover(package), recovery::Outcome::Busy);
    const auto found = recovery::recover_all(root);
    EXPECT_TRUE(found.recovered.empty());
    EXPECT_TRUE(found.removed.empty());
    EXPECT_FALSE(fs::exists(package / "project.json"));
    ASSERT_TRUE(recorder.said("stopped", 30s));
    EXPECT_EQ(recovery::recover(package), recovery::Outcome::Nothing);
    expect_whole(package, 0, false);
}

// A package left with its journals by a recording that had a camera and
// input events, its media files complete: the camera keeps its offset to
// the screen (camera time = screen time + offset) and the input events are
// put on the screen's time, its first picture at 0 (events before it at 0).
TEST(RecoveryNotes, TheCameraOffsetAndInputTimesComeFromTheJournals) {
    const fs::path root = orvelle_testing::make_temp_dir("recovery-notes");
    ASSERT_FALSE(root.empty());
    const fs::path package = root / "Notes.orvelle";
    fs::create_directories(package);
    for (const char* name : {"screen.mp4", "camera.mp4"}) {
        const auto made = run_program({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                       "testsrc=size=64x48:rate=30", "-t", "1", "-c:v", "libx264",
                                       "-pix_fmt", "yuv420p", (package / name).native()});
        ASSERT_EQ(made.status, 0) << made.err;
    }
    recovery::Facts facts;
    facts.info.w = 64;
    facts.info.h = 48;
    facts.info.width = 64;
    facts.info.height = 48;
    {
        auto screen = journal::Journal::create(package / "screen.mp4").value();
        screen->note(recovery::facts_note(facts));
        screen->note(recovery::first_picture_note(2'000'000'000));
        ASSERT_TRUE(screen->flush());
        auto camera = journal::Journal::create(package / "camera.mp4").value();
        camera->note(recovery::first_picture_note(1'750'000'000));
        ASSERT_TRUE(camera->flush());
        auto input = journal::Journal::create_alone(package / recovery::input_journal).value();
        orvelle_core::input::InputLog events;
        events.moves.push_back({.t = 1500.0, .x = 5, .y = 6});
        events.clicks.push_back({.t = 2500.0, .x = 10, .y = 20, .down = true});
        events.keys.push_back({.t = 2600.0, .key = "49", .down = true, .mods = 0, .label = ""});
        input->note(events.serialize());
        ASSERT_TRUE(input->flush());
    }  // closed as a killed process leaves them

    ASSERT_EQ(recovery::recover(package), recovery::Outcome::Recovered);
    const auto project = orvelle_engine::package::Package(package).load_project();
    ASSERT_TRUE(project) << project.error();
    ASSERT_TRUE(project->media.camera);
    EXPECT_DOUBLE_EQ(project->media.camera_offset_ms, 250.0);
    std::ifstream in(package / "input.json");
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    const auto log = orvelle_core::input::InputLog::deserialize(text);
    ASSERT_TRUE(log);
    ASSERT_EQ(log->moves.size(), 1u);
    ASSERT_EQ(log->clicks.size(), 1u);
    ASSERT_EQ(log->keys.size(), 1u);
    EXPECT_DOUBLE_EQ(log->moves[0].t, 0.0);
    EXPECT_DOUBLE_EQ(log->clicks[0].t, 500.0);
    EXPECT_DOUBLE_EQ(log->keys[0].t, 600.0);
    EXPECT_EQ(log->clicks[0].x, 10.0);
    fs::remove_all(root);
}

// The start's sweep: a package in which nothing is whole goes (its journal
// names no picture), one made whole stays; the temporary files of ended
// processes of this machine go, those of this process, of another machine
// and of older programs (no host in the name) stay; an empty package folder
// from before the start goes, one made since and any other folder stay.
TEST(RecoveryLeftovers, TheStartRemovesWhatEndedProcessesLeftAndWhatHoldsNothing) {
    const fs::path root = orvelle_testing::make_temp_dir("recovery-leftovers");
    ASSERT_FALSE(root.empty());
    const fs::path empty = root / "Nothing.orvelle", kept = root / "Kept.orvelle";
    fs::create_directories(empty);
    fs::create_directories(kept);
    std::ofstream(empty / "screen.mp4") << "no picture here";
    const auto made = run_program({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                   "testsrc=size=64x48:rate=30", "-t", "1", "-c:v", "libx264",
                                   "-pix_fmt", "yuv420p", (kept / "screen.mp4").native()});
    ASSERT_EQ(made.status, 0) << made.err;
    for (const fs::path& package : {empty, kept}) {
        auto screen = journal::Journal::create(package / "screen.mp4").value();
        screen->note(recovery::facts_note({}));
        ASSERT_TRUE(screen->flush());
    }
    const auto found = recovery::recover_all(root);
    EXPECT_EQ(found.removed, std::vector<fs::path>{empty});
    EXPECT_EQ(found.recovered, std::vector<fs::path>{kept});
    EXPECT_FALSE(fs::exists(empty));
    EXPECT_TRUE(fs::exists(kept / "project.json"));

    const pid_t dead = ::fork();
    if (dead == 0)
        ::_exit(0);
    ASSERT_GT(dead, 0);
    ::waitpid(dead, nullptr, 0);
    const std::string host = orvelle_support::file_host_name();
    const auto temporary = [&](const std::string& owner, pid_t pid, int n) {
        return kept / ("project.json.tmp-" + owner + std::to_string(pid) + "-" + std::to_string(n));
    };
    const fs::path left = temporary(host + "-", dead, 0);
    const std::vector<fs::path> stay = {temporary(host + "-", ::getpid(), 1),
                                        temporary("elsewhere-", dead, 2), temporary("", dead, 3)};
    std::ofstream(left) << "{";
    for (const auto& path : stay)
        std::ofstream(path) << "{";
    const fs::path old_empty = root / "Recording old.orvelle",
                   new_empty = root / "Recording new.orvelle", other = root / "Other";
    for (const auto& folder : {old_empty, new_empty, other})
        fs::create_directories(folder);
    const auto now = fs::file_time_type::clock::now();
    fs::last_write_time(old_empty, now - std::chrono::hours(1));
    fs::last_write_time(other, now - std::chrono::hours(1));

    EXPECT_EQ(recovery::sweep_leftovers(root, host, now - std::chrono::minutes(1)), 2u);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_FALSE(fs::exists(old_empty));
    for (const auto& path : stay)
        EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::exists(new_empty));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(kept / "project.json"));
    fs::remove_all(root);
}

// A loop device and what it needs, undone in reverse order.
class Loop {
  public:
    explicit Loop(const fs::path& image) {
        const auto attached = run_program({"losetup", "--find", "--show", image.native()});
        if (attached.status == 0)
            device_ = attached.out.substr(0, attached.out.find('\n'));
        else
            why_ = attached.err;
    }
    ~Loop() {
        unmount();
        if (!device_.empty())
            run_program({"losetup", "-d", device_});
    }
    const std::string& device() const { return device_; }
    const std::string& why() const { return why_; }
    bool mount_at(const fs::path& where) {
        fs::create_directories(where);
        if (::mount(device_.c_str(), where.c_str(), "ext4", 0, nullptr) != 0)
            return false;
        mounted_ = where;
        return true;
    }
    // The file system can stay busy for a moment after the last file on it
    // was closed (seen once under the sanitizers): the unmount is tried
    // again until it takes, 10 s at most, and then detached, so the mount
    // point never outlives the test.
    void unmount() {
        if (mounted_.empty())
            return;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (::umount(mounted_.c_str()) != 0 && errno == EBUSY &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        if (::umount2(mounted_.c_str(), MNT_DETACH) != 0 && errno != EINVAL)
            ADD_FAILURE() << "the test's file system at " << mounted_ << " stays mounted";
        mounted_.clear();
    }

  private:
    std::string device_;
    std::string why_;
    fs::path mounted_;
};

// Copies the block device as the disk holds it: O_DIRECT reads, so pages
// the file system has not written yet are not in the copy.
bool copy_device(const std::string& device, const fs::path& to) {
    const int in = ::open(device.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    void* buffer = nullptr;
    bool ok = in >= 0 && out >= 0 && ::posix_memalign(&buffer, 4096, 1 << 20) == 0;
    while (ok) {
        const ssize_t n = ::read(in, buffer, 1 << 20);
        if (n == 0)
            break;
        ok = n > 0 && ::write(out, buffer, static_cast<std::size_t>(n)) == n;
    }
    std::free(buffer);
    if (in >= 0)
        ::close(in);
    if (out >= 0)
        ::close(out);
    return ok;
}

// The power cut: a recording on a file system of its own is killed, the
// file system's device copied as the disk holds it, and the copy (mounted,
// its own journal replayed) recovered: every picture its journal has on
// that disk is there.
TEST_F(Recovery, APowerCutKeepsWhatTheDiskHeld) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a loop device needs root";
    const fs::path image = root / "disk.img", copy = root / "copy.img";
    { std::ofstream create(image); }
    fs::resize_file(image, 256u << 20);
    ASSERT_EQ(run_program({"mkfs.ext4", "-q", "-F", image.native()}).status, 0);
    std::optional<Loop> disk(image);
    if (disk->device().empty())
        GTEST_SKIP() << "no loop device can be had here: " << disk->why();
    const fs::path mounted = root / "disk";
    if (!disk->mount_at(mounted))
        GTEST_SKIP() << "the loop device cannot be mounted here";
    const fs::path package = mounted / "Cut.orvelle";
    {
        Recorder recorder(package);
        ASSERT_TRUE(recorder.said("started", 30s));
        std::this_thread::sleep_for(2500ms);
        recorder.kill();
        ASSERT_TRUE(copy_device(disk->device(), copy));
    }
    disk.reset();

    Loop cut(copy);
    ASSERT_FALSE(cut.device().empty()) << cut.why();
    const fs::path after = root / "after";
    ASSERT_TRUE(cut.mount_at(after));
    const fs::path recovered = after / "Cut.orvelle";
    const std::size_t pictures = journalled_pictures(recovered);
    EXPECT_GT(pictures, 30u);  // about a second at least reached the disk
    auto outcome = recovery::recover(recovered);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, recovery::Outcome::Recovered);
    expect_whole(recovered, pictures, true);
    cut.unmount();
}

}  // namespace
