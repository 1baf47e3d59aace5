// Recordings started and stopped with scripted screens and cameras; the
// sound comes from the test run's private PulseAudio server.

#include "orvelle_engine/recording.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "media_check.hpp"
#include "orvelle_audio/device_layer.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_support/log.hpp"
#include "orvelle_testing/services.hpp"
#include "recording_fakes.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orvelle_engine::recorder;
using namespace orvelle_engine_test;
using namespace recording_fakes;
using orvelle_capture::CaptureInfo;
using orvelle_capture::CaptureTarget;
using orvelle_capture::camera::CameraHub;
using orvelle_core::project::Project;

// Reads the file in binary so its bytes come back unchanged, letting tests compare exact contents
// and read the kernel's per-thread name files.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Log lines while it lives.
class LogCapture {
  public:
    // The sink may be called from the recording's own threads while the test calls has(), so every
    // append and every search takes the same mutex.
    LogCapture() {
        orvelle_support::set_log_sink([this](orvelle_support::LogLevel, std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    // Putting back an empty sink matters: without it, a later log line would call into this
    // destroyed object's captured this.
    ~LogCapture() { orvelle_support::set_log_sink({}); }
    // Matches a substring against every line captured so far, so the text need not be a whole
    // line.
    bool has(std::string_view text) {
        std::lock_guard lock(mutex_);
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The names of this process's threads.
std::vector<std::string> thread_names() {
    // Each entry under the process's task folder is one thread, and its comm file holds that
    // thread's name followed by a newline, which is removed so names compare exactly.
    std::vector<std::string> names;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string name = read_file(task.path() / "comm");
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        names.push_back(name);
    }
    return names;
}

// Each test gets its own temporary folder in dir_, so package paths built from it never collide
// between tests.
class RecordingTest : public TempDirTest {
  protected:
    // Defaults to 30 fps; the default name only has to be a valid package name, and callers pass
    // distinct names when one test records several packages.
    RecordOptions options(std::string name = "Recording 2026-12-12 17.06.33.orvelle") const {
        RecordOptions o;
        o.package = dir_ / name;
        o.fps = 30;
        return o;
    }
    // Sets how long a start waits for the first screen frame and for the camera's first picture,
    // so a silent camera gets 300 ms before it is left out.
    static StartSettings quick() {
        StartSettings s;
        s.first_frame_wait = 2000ms;
        s.camera_waits.first_picture = 300ms;
        return s;
    }
    // Without a log, FakeScreen makes its own, which the test then cannot read; tests that check
    // what the screen did pass a shared one.
    static std::unique_ptr<FakeScreen> screen(ScreenScript script = {},
                                              std::shared_ptr<ScreenLog> log = nullptr) {
        return std::make_unique<FakeScreen>(script, std::move(log));
    }
};

// The expected values include 1500 for 640 x 360 and 100000 for 5120 x 2880 at 60, the rule's
// bounds, and fps 0 still gives a non-zero rate, 2191.
TEST(RecordingKbps, FollowsTheRuleWithItsBounds) {
    struct Case {
        std::uint32_t w, h, fps, kbps;
    };
    for (const Case c :
         {Case{1920, 1080, 30, 12000}, Case{1280, 720, 24, 4770}, Case{640, 360, 30, 1500},
          Case{3840, 2160, 60, 67882}, Case{5120, 2880, 60, 100000}, Case{1920, 1080, 0, 2191}}) {
        EXPECT_EQ(recording_kbps(c.w, c.h, c.fps), c.kbps) << c.w << " x " << c.h << " @ " << c.fps;
    }
}

// recorded_media numbers audio tracks in order, system sound first and then the microphone, and
// turns a camera offset into a camera file; recorded_project derives name and identity from the
// path and a time.
TEST(RecordedProject, NameIdentityTracksAndKind) {
    RecordOptions both;
    both.system_audio = true;
    both.microphone = true;
    RecordOptions mic_only;
    mic_only.microphone = true;
    CaptureInfo info;
    info.x = 1920;
    info.y = 0;
    info.w = 1280;
    info.h = 720;
    info.width = 1280;
    info.height = 720;

    auto media = recorded_media(both, info, 2500.0, 12.5);
    EXPECT_EQ(media.system_track, 0u);
    EXPECT_EQ(media.mic_track, 1u);
    EXPECT_EQ(media.camera, "camera.mp4");
    EXPECT_EQ(media.camera_offset_ms, 12.5);
    EXPECT_EQ(media.bounds, (orvelle_core::project::Rect{1920, 0, 1280, 720}));
    EXPECT_EQ(media.width, 1280u);
    EXPECT_EQ(media.duration_ms, 2500.0);
    EXPECT_TRUE(media.has_system_audio && media.has_microphone);

    // The microphone alone is track 0; a camera whose recorder failed leaves
    // no camera behind.
    media = recorded_media(mic_only, info, 1000.0, std::nullopt);
    EXPECT_EQ(media.system_track, std::nullopt);
    EXPECT_EQ(media.mic_track, 0u);
    EXPECT_EQ(media.camera, std::nullopt);
    EXPECT_EQ(media.camera_offset_ms, 0.0);
    // With neither sound switch on, there is no microphone track at all, not a track 0.
    EXPECT_EQ(recorded_media(RecordOptions{}, info, 1.0, {}).mic_track, std::nullopt);

    // The name is the package's file name without ".orvelle", and created_at is the whole-second
    // part of the time in decimal while id is the same number in hex: 255.9 gives "255" and "ff",
    // 4096.0 gives "4096" and "1000".
    auto project = recorded_project("/r/Recording 2026-12-12 17.06.33 2.orvelle",
                                    CaptureTarget::display(), media, 255.9);
    EXPECT_EQ(project.name, "Recording 2026-12-12 17.06.33 2");
    EXPECT_EQ(project.created_at, "255");
    EXPECT_EQ(project.id, "ff");
    EXPECT_FALSE(project.media.camera_only);
    // A trailing slash does not empty the name: "/r/Take.orvelle/" still yields "Take".
    project = recorded_project("/r/Take.orvelle/", CaptureTarget::camera(false), media, 4096.0);
    EXPECT_EQ(project.name, "Take");
    EXPECT_EQ(project.created_at, "4096");
    EXPECT_EQ(project.id, "1000");
    EXPECT_TRUE(project.media.camera_only);
    // A path with no file name falls back to "Recording", and a negative time gives id "0".
    EXPECT_EQ(recorded_project("/", CaptureTarget::display(), media, -5.0).name, "Recording");
    EXPECT_EQ(recorded_project("/", CaptureTarget::display(), media, -5.0).id, "0");
}

// A camera target with no camera choice is refused before any folder is made, so no empty package
// stays behind.
TEST_F(RecordingTest, CameraTargetWithoutCameraFailsBeforeMakingAnything) {
    auto o = options();
    o.target = CaptureTarget::camera(false);
    auto started = Recording::start(o, quick());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text, "turn the camera on to record a talking-head video");
    EXPECT_FALSE(fs::exists(o.package));
}

// Each switch gives its tracks in "screen.mp4" and the project.
TEST_F(RecordingTest, AudioSwitchesGiveTheirTracks) {
    // The sound tracks come from the private PulseAudio server, so this test requires it.
    ORVELLE_NEEDS_SERVICE(pulse);
    struct Case {
        bool system, mic;
        std::size_t streams;
    };
    // The expected stream count is the number of switches turned on.
    for (const Case c :
         {Case{true, true, 2}, Case{false, true, 1}, Case{true, false, 1}, Case{false, false, 0}}) {
        SCOPED_TRACE(testing::Message() << "system " << c.system << ", microphone " << c.mic);
        // Each case needs its own package: starting into a package that already holds a recording
        // is refused.
        auto o = options(fmt::format("R {} {}.orvelle", c.system, c.mic));
        o.system_audio = c.system;
        o.microphone = c.mic;
        auto recording = Recording::start_with(o, screen(), quick());
        ASSERT_TRUE(recording) << recording.error();
        std::this_thread::sleep_for(400ms);
        auto finished = std::move(*recording).stop();
        ASSERT_TRUE(finished) << finished.error();
        const auto& media = finished->project.media;
        // With both switches on, system sound is track 0 and the microphone track 1; alone, the
        // microphone is track 0.
        EXPECT_EQ(media.system_track, c.system ? std::optional<std::uint32_t>(0) : std::nullopt);
        EXPECT_EQ(media.mic_track,
                  c.mic ? std::optional<std::uint32_t>(c.system ? 1 : 0) : std::nullopt);
        const auto file = (o.package / "screen.mp4").string();
        const auto audio = probe(file, "a", "stream=codec_name,sample_rate,channels");
        ASSERT_EQ(audio.size(), c.streams);
        for (auto& stream : audio) {
            EXPECT_EQ(stream.at("codec_name"), "opus");
            EXPECT_EQ(stream.at("channels"), "2");
        }
        EXPECT_EQ(finished->encoder, "x264");
        // The width and the bounds 10, 20, 64, 48 are the ones FakeScreen's start reports in its
        // CaptureInfo.
        EXPECT_EQ(media.width, 64u);
        EXPECT_EQ(media.bounds, (orvelle_core::project::Rect{10, 20, 64, 48}));
        // The project returned by stop must be the one written to the package, field for field.
        EXPECT_EQ(finished->project, *orvelle_engine::package::Package(o.package).load_project());
    }
}

// The encoder gets the frame rate's key-frame interval and the bit rate asked for.
TEST_F(RecordingTest, VideoSettingsFollowTheOptions) {
    // Both cases fit a key-frame interval of half the frame rate rounded down (3 gives 1, 30 gives
    // 15); with no kbps given, 64 x 48 at 3 fps gets the rule's floor of 1500.
    struct Case {
        std::uint32_t fps;
        std::optional<std::uint32_t> kbps;
        std::uint32_t keyframes, expected_kbps;
    };
    for (const Case c : {Case{3, std::nullopt, 1, 1500}, Case{30, 5000, 15, 5000}}) {
        auto o = options(fmt::format("R {}.orvelle", c.fps));
        o.fps = c.fps;
        o.kbps = c.kbps;
        // Shared so the test can still read the configs after the factory lambda is copied into
        // the settings and called by the recording.
        auto seen = std::make_shared<std::vector<orvelle_encode::types::VideoConfig>>();
        auto settings = quick();
        settings.make_encoder = [seen](const orvelle_encode::types::VideoConfig& config) {
            seen->push_back(config);
            return orvelle_encode::codec::create_video_encoder(config);
        };
        auto recording = Recording::start_with(o, screen(), settings);
        ASSERT_TRUE(recording) << recording.error();
        // One encoder, whose name the recording reports: a second one opened
        // only for its name would hold up the first picture.
        ASSERT_EQ(seen->size(), 1u);
        EXPECT_EQ(recording->encoder(), "x264");
        for (const auto& config : *seen) {
            EXPECT_EQ(config.keyframe_interval, c.keyframes) << c.fps;
            EXPECT_EQ(config.kbps, c.expected_kbps) << c.fps;
            EXPECT_EQ(config.fps_num, c.fps);
            EXPECT_EQ(config.width, 64u);
        }
        ASSERT_TRUE(std::move(*recording).stop());
    }
}

// An encoder that holds its first picture until let go, as one starved of
// processor time would: the pictures the screen delivers meanwhile wait in
// front of it only up to the capture queue's room, the rest are dropped,
// and the recording then ends whole.
TEST_F(RecordingTest, PicturesWaitingForAStalledEncoderStayWithinTheQueuesRoom) {
    // entered tells the test that the encoder now holds the first picture; open lets it go.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;  // guarded by mutex
        bool open = false;     // guarded by mutex
    };
    class Held final : public orvelle_encode::codec::VideoEncoder {
      public:
        Held(std::unique_ptr<VideoEncoder> inner, std::shared_ptr<Gate> gate)
            : inner_(std::move(inner)), gate_(std::move(gate)) {}
        std::string_view name() const override { return inner_->name(); }
        orvelle_encode::types::Bytes extradata() const override { return inner_->extradata(); }
        orvelle_encode::error::Result<std::vector<orvelle_encode::types::Packet>> encode(
            const orvelle_encode::types::SharedI420& picture, std::int64_t pts_us) override {
            // Marks entry and notifies before waiting, so the test sees the stall begin; the lock
            // is dropped before the real encode so the test can take the gate's mutex again.
            std::unique_lock lock(gate_->mutex);
            gate_->entered = true;
            gate_->changed.notify_all();
            gate_->changed.wait(lock, [&] { return gate_->open; });
            lock.unlock();
            return inner_->encode(picture, pts_us);
        }
        orvelle_encode::error::Result<std::vector<orvelle_encode::types::Packet>> flush() override {
            return inner_->flush();
        }

      private:
        std::unique_ptr<VideoEncoder> inner_;
        std::shared_ptr<Gate> gate_;
    };
    auto gate = std::make_shared<Gate>();
    auto settings = quick();
    // A failed inner encoder is returned unchanged, so an encoder error still reaches start.
    settings.make_encoder = [gate](const orvelle_encode::types::VideoConfig& config)
        -> orvelle_encode::error::Result<std::unique_ptr<orvelle_encode::codec::VideoEncoder>> {
        auto inner = orvelle_encode::codec::create_video_encoder(config);
        if (!inner)
            return inner;
        return std::make_unique<Held>(std::move(*inner), gate);
    };
    auto o = options();
    o.fps = 30;
    auto log = std::make_shared<ScreenLog>();
    // One picture a slot, 1.5 s of them.
    auto recording =
        Recording::start_with(o, screen({.interval = 34ms, .pictures = 45}, log), settings);
    ASSERT_TRUE(recording) << recording.error();
    {
        std::unique_lock lock(gate->mutex);
        // Waits until the first picture is stuck in encode, so everything delivered afterwards has
        // to queue.
        ASSERT_TRUE(gate->changed.wait_for(lock, 30s, [&] { return gate->entered; }));
    }
    {
        std::unique_lock lock(log->mutex);
        // Once every picture has been offered, no further try_send can happen and delivered is
        // final.
        ASSERT_TRUE(log->changed.wait_for(lock, 30s, [&] { return log->offered_all; }));
    }
    // The capture queue's room and besides it the picture in the encoder,
    // two in the pipeline's channel, one the worker is sending and one the
    // pacer holds.
    EXPECT_LE(log->delivered.load(), orvelle_capture::kCaptureQueueCapacity + 5);
    // Fewer than all 45 proves that some pictures were dropped rather than queued without limit.
    EXPECT_LT(log->delivered.load(), 45);
    {
        std::lock_guard lock(gate->mutex);
        // Opening the gate before stop lets the held picture and the queued ones drain, so the
        // file can be finished whole.
        gate->open = true;
    }
    gate->changed.notify_all();
    auto finished = std::move(*recording).stop();
    ASSERT_TRUE(finished) << finished.error();
}

// A finished package holds no room kept ahead for its files: the blocks
// reserved while recording go back to the disk, on ext4 (the test's folder
// here) and on tmpfs alike.
TEST_F(RecordingTest, AFinishedPackageKeepsNoReservedBlocks) {
    // The test's folder, plus a folder of the same name on /dev/shm when that is tmpfs, so both
    // kinds of file system are checked.
    std::vector<fs::path> places{dir_};
    struct statfs shm {};
    if (statfs("/dev/shm", &shm) == 0 && shm.f_type == TMPFS_MAGIC)
        places.push_back(fs::path("/dev/shm") / dir_.filename());
    for (const fs::path& place : places) {
        struct statfs where {};
        fs::create_directories(place);
        // Acts as a scope guard run at the end of each loop pass: the place is removed only when
        // nothing has failed, so failing files stay for inspection.
        const std::unique_ptr<const fs::path, void (*)(const fs::path*)> removed(
            &place, [](const fs::path* p) {
                if (!testing::Test::HasFailure())
                    fs::remove_all(*p);
            });
        ASSERT_EQ(statfs(place.c_str(), &where), 0);
        SCOPED_TRACE(testing::Message()
                     << place << ", file system type 0x" << std::hex << where.f_type);
        auto o = options();
        o.package = place / "Short.orvelle";
        auto recording = Recording::start_with(o, screen(), quick());
        ASSERT_TRUE(recording) << recording.error();
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(std::move(*recording).stop());
        for (const char* name : {"screen.mp4", "input.json", "project.json"}) {
            struct stat st {};
            ASSERT_EQ(stat((o.package / name).c_str(), &st), 0) << name;
            // st_blocks counts 512-byte units; allocation may exceed the file's size by at most 64
            // KiB, so 1 MiB still reserved behind a 20 KB file fails.
            EXPECT_LE(st.st_blocks * 512, st.st_size + (64 << 10))
                << name << ": " << st.st_size << " bytes in " << st.st_blocks * 512;
        }
    }
}

TEST_F(RecordingTest, SourceWithoutPicturesFailsAndLeavesNothingItMade) {
    // A folder this start makes goes again; a folder made before stays,
    // without "screen.mp4".
    auto made = orvelle_engine::package::Package::create_in(dir_, "2026-12-12 17.06.33");
    // A package folder made before the start, to check that a failing start leaves folders it did
    // not make.
    ASSERT_TRUE(made);
    for (const fs::path& package : {dir_ / "new.orvelle", made->path()}) {
        const bool existed = fs::exists(package);
        auto o = options();
        o.package = package;
        auto settings = quick();
        settings.first_frame_wait = 300ms;
        ScreenScript never;
        never.never = true;
        const auto before = std::chrono::steady_clock::now();
        auto started = Recording::start_with(o, screen(never), settings);
        ASSERT_FALSE(started);
        // The failure comes only after the whole 300 ms first-frame wait has passed, not at once.
        EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
        EXPECT_EQ(started.error().text,
                  "screen capture produced no frames (check that the display or window to record "
                  "is shown on the X server)");
        EXPECT_FALSE(fs::exists(package / "screen.mp4"));
        // The fresh path is removed again and the earlier folder stays, so existence after the
        // start matches existence before it.
        EXPECT_EQ(fs::exists(package), existed) << package;
    }
}

TEST_F(RecordingTest, StartIntoARecordedPackageLeavesItUntouched) {
    auto o = options();
    fs::create_directories(o.package);
    // Files with known contents, so any write by the refused start would show up as changed
    // contents.
    for (const char* name : {"screen.mp4", "project.json", "input.json"})
        std::ofstream(o.package / name) << "earlier " << name;
    auto log = std::make_shared<ScreenLog>();
    auto started = Recording::start_with(o, screen({}, log), quick());
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().text.find("already holds a recording"), std::string::npos)
        << started.error();
    for (const char* name : {"screen.mp4", "project.json", "input.json"})
        EXPECT_EQ(read_file(o.package / name), std::string("earlier ") + name);
    // stops counts every stop() call, including the one FakeScreen's destructor makes.
    EXPECT_GE(log->stops.load(), 1);  // the capture was stopped again
}

// Sets an environment variable while it lives.
class ScopedEnv {
  public:
    // Saves any earlier value so the destructor can restore it, or unset the variable when there
    // was none; name_ is kept as a pointer, so the name must outlive the object.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        ::setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // Not copyable, so the variable is restored exactly once.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// Sound sources that cannot be opened are left out, and the recording goes
// on without their tracks: no sound server at all, or a server with a
// microphone but no monitor to take the system sound from.
TEST_F(RecordingTest, ASoundSourceThatCannotBeOpenedIsLeftOut) {
    // A microphone that starts and delivers nothing, and no monitor.
    class MicOnly final : public orvelle_audio::device_layer::DeviceLayer {
        // One input device that is also the default, while default_output_monitor gives nothing,
        // so only the system sound can fail here.
        std::vector<orvelle_audio::device_layer::Device> input_devices() override {
            return {{"pulse:mic", "Microphone"}};
        }
        std::optional<std::string> default_input() override { return "pulse:mic"; }
        std::optional<std::string> default_output_monitor() override { return std::nullopt; }
        std::expected<orvelle_audio::device_layer::StreamConfig,
                      orvelle_audio::device_layer::DeviceError>
        default_config(const std::string&) override {
            return orvelle_audio::device_layer::StreamConfig{
                48000, 2, orvelle_audio::device_layer::SampleFormat::F32};
        }
        std::expected<std::unique_ptr<orvelle_audio::device_layer::InputStream>,
                      orvelle_audio::device_layer::DeviceError>
        build_stream(const std::string&, const orvelle_audio::device_layer::StreamConfig&,
                     orvelle_audio::device_layer::DataCallback,
                     orvelle_audio::device_layer::ErrorCallback) override {
            // A stream whose play succeeds but never calls the data callback: the microphone opens
            // and stays silent.
            struct Quiet final : orvelle_audio::device_layer::InputStream {
                std::expected<void, orvelle_audio::device_layer::DeviceError> play() override {
                    return {};
                }
            };
            return std::make_unique<Quiet>();
        }
    };
    struct Case {
        const char* name;
        bool system, mic;
        bool no_server;  // else the microphone-only layer
        std::optional<std::string> system_out, mic_out;
        std::size_t audio_tracks;
    };
    const std::string no_server = "no sound server found";
    const std::string no_monitor = "no system-audio loopback device on this platform";
    // One for every case: a line said again soon after is not repeated.
    LogCapture lines;
    for (const Case& c : {
             Case{"system audio, no server", true, false, true, no_server, std::nullopt, 0},
             Case{"both, no server", true, true, true, no_server, no_server, 0},
             Case{"both, no monitor", true, true, false, no_monitor, std::nullopt, 1},
         }) {
        SCOPED_TRACE(c.name);
        // Set only in the no-server cases; pointing PULSE_SERVER at a socket path that does not
        // exist means no sound server can be reached.
        std::optional<ScopedEnv> server;
        auto settings = quick();
        if (c.no_server)
            server.emplace("PULSE_SERVER", "unix:/nonexistent/native");
        else
            settings.audio_layer = std::make_shared<MicOnly>();
        auto o = options(fmt::format("{}.orvelle", c.name));
        o.system_audio = c.system;
        o.microphone = c.mic;
        auto recording = Recording::start_with(o, screen(), settings);
        ASSERT_TRUE(recording) << recording.error();
        EXPECT_EQ(recording->system_audio_left_out(), c.system_out);
        EXPECT_EQ(recording->microphone_left_out(), c.mic_out);
        // Every case asks for system sound and expects it left out, so system_out always holds a
        // value here.
        EXPECT_TRUE(lines.has("system audio not recorded: " + *c.system_out));
        std::this_thread::sleep_for(300ms);
        auto finished = std::move(*recording).stop();
        ASSERT_TRUE(finished) << finished.error();
        const auto& media = finished->project.media;
        EXPECT_FALSE(media.has_system_audio);
        EXPECT_EQ(media.system_track, std::nullopt);
        // The microphone is recorded only when it was asked for and was not left out.
        EXPECT_EQ(media.has_microphone, !c.mic_out && c.mic);
        EXPECT_EQ(media.mic_track,
                  media.has_microphone ? std::optional<std::uint32_t>(0) : std::nullopt);
        const auto file = (o.package / "screen.mp4").string();
        EXPECT_EQ(probe(file, "a", "stream=codec_name").size(), c.audio_tracks);
        EXPECT_EQ(probe(file, "v", "stream=codec_name").size(), 1u);
        EXPECT_EQ(finished->project, *orvelle_engine::package::Package(o.package).load_project());
    }
}

// A hub with no publisher delivers no pictures, so the camera is left out after its first-picture
// wait and the screen alone is recorded.
TEST_F(RecordingTest, SilentCameraIsLeftOutAndTheScreenRecorded) {
    LogCapture lines;
    auto o = options();
    o.camera = CameraChoice{"cam", std::make_shared<CameraHub>()};
    auto recording = Recording::start_with(o, screen(), quick());
    ASSERT_TRUE(recording) << recording.error();
    EXPECT_TRUE(lines.has("camera not recorded: the camera delivered no pictures"));
    auto finished = std::move(*recording).stop();
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(finished->project.media.camera, std::nullopt);
    EXPECT_FALSE(fs::exists(o.package / "camera.mp4"));
}

TEST_F(RecordingTest, CameraBesideTheScreenIsRecordedWithItsOffset) {
    auto hub = std::make_shared<CameraHub>();
    auto log = std::make_shared<ScreenLog>();
    // Given the screen's log, the publisher stamps its first picture 100 ms after the recording's
    // start on that clock.
    CameraPublisher publisher(hub, log);
    auto o = options();
    o.camera = CameraChoice{std::nullopt, hub};
    ScreenScript script;
    // With the screen's first picture at 400 ms, the camera runs 400 - 100 = 300 ms ahead, the
    // offset expected within 5 ms.
    script.first = 400ms;  // after the camera recorder has subscribed
    auto recording = Recording::start_with(o, screen(script, log), quick());
    ASSERT_TRUE(recording) << recording.error();
    std::this_thread::sleep_for(500ms);
    auto finished = std::move(*recording).stop();
    ASSERT_TRUE(finished) << finished.error();
    const auto& media = finished->project.media;
    EXPECT_EQ(media.camera, "camera.mp4");
    const double head_start = 400.0 - CameraPublisher::scripted_first.count();
    EXPECT_NEAR(media.camera_offset_ms, head_start, 5.0);
    EXPECT_FALSE(probe((o.package / "camera.mp4").string(), "v", "stream=codec_name").empty());
}

// A camera target records the hub's pictures as the screen: a talking-head
// project without a camera file or input.
TEST_F(RecordingTest, CameraTargetGivesATalkingHeadProject) {
    auto hub = std::make_shared<CameraHub>();
    // Unscripted, the publisher stamps each 64 x 48 picture with the present every 20 ms, whether
    // or not anyone subscribes.
    CameraPublisher publisher(hub);
    auto o = options();
    o.target = CaptureTarget::camera(false);
    o.camera = CameraChoice{"cam", hub};
    auto recording = Recording::start(o, quick());
    ASSERT_TRUE(recording) << recording.error();
    EXPECT_EQ(recording->width(), 64u);
    std::this_thread::sleep_for(300ms);
    auto finished = std::move(*recording).stop();
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_TRUE(finished->project.media.camera_only);
    EXPECT_EQ(finished->project.media.camera, std::nullopt);
    EXPECT_FALSE(fs::exists(o.package / "camera.mp4"));
    // A camera target tracks no input, so input.json holds just an empty input log.
    EXPECT_EQ(read_file(o.package / "input.json"), orvelle_core::input::InputLog{}.serialize());
}

// A full disk under "screen.mp4": stop returns the encoder's own error,
// keeps the camera's file and the input log, and saves no project.
TEST_F(RecordingTest, StopAfterWorkerFailureReturnsItsTextAndKeepsTheRest) {
    auto hub = std::make_shared<CameraHub>();
    CameraPublisher publisher(hub);
    auto o = options();
    o.camera = CameraChoice{std::nullopt, hub};
    auto settings = quick();
    settings.make_encoder = [](const orvelle_encode::types::VideoConfig& config)
        -> orvelle_encode::error::Result<std::unique_ptr<orvelle_encode::codec::VideoEncoder>> {
        auto inner = orvelle_encode::codec::create_video_encoder(config);
        if (!inner)
            return std::unexpected(inner.error());
        // Five pictures pass through, then the sixth fails with ENOSPC; at 33 ms intervals from 40
        // ms that is near 40 + 5 x 33 = 205 ms, well inside the 600 ms wait.
        return std::make_unique<FullDiskEncoder>(std::move(*inner), 5);
    };
    auto recording = Recording::start_with(o, screen(), settings);
    ASSERT_TRUE(recording) << recording.error();
    std::this_thread::sleep_for(600ms);
    auto finished = std::move(*recording).stop();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().text, "i/o error: No space left on device");
    // The error keeps its kind as well as its text, so callers can tell a full disk apart from
    // other failures.
    EXPECT_EQ(finished.error().kind, orvelle_engine::Failure::Kind::NoSpace);
    EXPECT_FALSE(probe((o.package / "camera.mp4").string(), "v", "stream=codec_name").empty());
    struct stat st {};
    ASSERT_EQ(::stat((o.package / "input.json").c_str(), &st), 0);
    // The input log is kept readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(o.package / "project.json"));
}

// Nine pictures and then the screen's end event: stop after the source has ended must still
// succeed and save the project.
TEST_F(RecordingTest, StopAfterTheSourceEndedSucceeds) {
    auto log = std::make_shared<ScreenLog>();
    ScreenScript script;
    script.pictures = 9;
    auto o = options();
    auto recording = Recording::start_with(o, screen(script, log), quick());
    ASSERT_TRUE(recording) << recording.error();
    // The screen thread has sent its end event when this returns.
    log->wait_ended();
    std::this_thread::sleep_for(100ms);  // the worker finishes the file meanwhile
    auto finished = std::move(*recording).stop();
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_GE(finished->frames, 9u);
    EXPECT_LE(finished->frames, 10u);
    // Duration is derived from the frame count at 30 fps: 9 frames give 9 x 1000 / 30 = 300 ms.
    EXPECT_DOUBLE_EQ(finished->duration_ms, static_cast<double>(finished->frames) * 1000.0 / 30);
    EXPECT_TRUE(fs::exists(o.package / "project.json"));
}

// The recording is dropped at the end of the block without stop, so its destructor alone has to
// end the threads.
TEST_F(RecordingTest, DroppingARunningRecordingStopsEveryThread) {
    auto hub = std::make_shared<CameraHub>();
    CameraPublisher publisher(hub);
    auto o = options();
    o.camera = CameraChoice{std::nullopt, hub};
    {
        auto recording = Recording::start_with(o, screen(), quick());
        ASSERT_TRUE(recording) << recording.error();
        std::this_thread::sleep_for(200ms);
    }
    for (const auto& name : thread_names()) {
        EXPECT_NE(name, "orvelle-record");
        EXPECT_NE(name, "orvelle-encode");
        // rfind with position 0 is a starts-with test; Linux keeps at most 15 characters of a
        // thread name, and "orvelle-camera-" is exactly 15, so only this prefix can show.
        EXPECT_NE(name.rfind("orvelle-camera-", 0), 0u) << name;
        EXPECT_NE(name, "orvelle-input");
    }
    // Dropping a recording finishes neither the camera file nor the project.
    EXPECT_FALSE(fs::exists(o.package / "camera.mp4"));
    EXPECT_FALSE(fs::exists(o.package / "project.json"));
}

}  // namespace
