// Audio capture against the private PulseAudio server of scripts/test (a null
// sink "orvelle_null" as the default output, a 440 Hz sine source
// "orvelle_sine" as the default input), and against a second server this
// test starts and kills.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvelle_audio/capture.hpp"
#include "orvelle_audio/device_layer.hpp"
#include "orvelle_audio/devices.hpp"
#include "orvelle_testing/services.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace orvelle_audio;
using namespace std::chrono_literals;
using capture::AudioBlock;
using capture::AudioCapture;
using capture::CaptureConfig;
using capture::Source;
using Receiver = orvelle_support::channel::Receiver<AudioBlock>;

CaptureConfig config(bool microphone, bool system_audio,
                     std::optional<std::string> mic_device = std::nullopt) {
    CaptureConfig c;
    c.microphone = microphone;
    c.system_audio = system_audio;
    c.mic_device = std::move(mic_device);
    return c;
}

// A folder removed with everything in it at the end of the test.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "orvelle-audio.XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Runs a program with an argument vector (and extra environment entries);
// its standard error goes to `log`.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
            const fs::path& log) {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_store(extra_env);
    for (char** e = environ; *e; ++e)
        env_store.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_store)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// A 16-bit stereo WAVE file of a sine tone.
void write_tone(const fs::path& path, double amplitude, double seconds) {
    const std::uint32_t rate = 48000;
    const auto frames = static_cast<std::uint32_t>(seconds * rate);
    std::vector<std::int16_t> samples;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double v = amplitude * std::sin(2 * std::numbers::pi * 1000.0 * i / rate);
        const auto s = static_cast<std::int16_t>(std::lround(v * 32767));
        samples.insert(samples.end(), {s, s});
    }
    const std::uint32_t data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + data_bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(rate);
    u32(rate * 4);
    u16(4);
    u16(16);
    out.write("data", 4);
    u32(data_bytes);
    out.write(reinterpret_cast<const char*>(samples.data()), data_bytes);
}

// Receives blocks until `duration` of audio has arrived (or 10 s pass).
// With a clock, each block after the stream's first half second is checked
// to be stamped no later than its first sample can have been captured, its
// receipt minus its length, give or take 5 ms: blocks continue the stream's
// first one, which may itself have come late until the first half second
// shows by how much.
std::vector<AudioBlock> collect(const Receiver& rx, std::chrono::milliseconds duration,
                                const orvelle_support::StartClock* clock = nullptr) {
    std::vector<AudioBlock> blocks;
    std::uint64_t frames = 0;
    std::optional<std::uint64_t> first_arrival;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto b = rx.recv_for(500ms);
        if (!b)
            continue;
        const std::uint64_t block_frames =
            b->samples.size() / std::max<std::uint16_t>(b->channels, 1);
        if (clock) {
            const std::uint64_t length_ns =
                block_frames * 1'000'000'000 / std::max<std::uint32_t>(b->sample_rate, 1);
            const std::uint64_t now = clock->elapsed_ns();
            if (!first_arrival)
                first_arrival = now;
            if (now > *first_arrival + 600'000'000) {
                EXPECT_LE(b->time_ns + length_ns, now + 5'000'000);
            }
        }
        frames += block_frames;
        blocks.push_back(std::move(*b));
        if (frames * 1000 / std::max<std::uint32_t>(blocks.back().sample_rate, 1) >=
            static_cast<std::uint64_t>(duration.count()))
            break;
    }
    return blocks;
}

float peak(const std::vector<AudioBlock>& blocks) {
    float p = 0;
    for (const auto& b : blocks)
        for (float s : b.samples)
            p = std::max(p, std::abs(s));
    return p;
}

TEST(PulseCapture, ToneInTheNullSinkArrivesFromItsMonitor) {
    ORVELLE_NEEDS_SERVICE(pulse);
    const auto clock = orvelle_support::start_clock_now();
    auto [tx, rx] = orvelle_support::channel::unbounded<AudioBlock>();
    auto capture = AudioCapture::start(config(false, true), clock, std::move(tx));
    ASSERT_TRUE(capture) << capture.error();
    ASSERT_TRUE(capture->system_format());
    EXPECT_EQ(capture->system_format()->sample_rate, 48000u);
    EXPECT_EQ(capture->system_format()->channels, 2u);

    const auto quiet = collect(rx, 200ms);  // nothing plays yet: silence
    ASSERT_FALSE(quiet.empty());
    EXPECT_LT(peak(quiet), 0.01f);

    TempDir dir;
    write_tone(dir.path / "tone.wav", 0.5, 1.0);
    const pid_t player = spawn({"paplay", (dir.path / "tone.wav").string()}, {}, dir.path / "log");
    ASSERT_GT(player, 0);
    const auto blocks = collect(rx, 1500ms, clock.get());
    int status = 0;
    waitpid(player, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "paplay failed";

    ASSERT_FALSE(blocks.empty());
    EXPECT_NEAR(peak(blocks), 0.5f, 0.03f);
    // Each stamp is the arrival time minus the block's length (never in the
    // future: checked in `collect`). So stamps advance with the audio: never
    // back by much more than a block, and over the whole run by as much as
    // the audio lasts. A stalled delivery makes stamps late, never early, so
    // only the lower bound is firm on a loaded machine.
    std::uint64_t frames = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const AudioBlock& b = blocks[i];
        EXPECT_EQ(b.sample_rate, 48000u);
        EXPECT_EQ(b.channels, 2u);
        EXPECT_EQ(b.source, Source::System);
        if (i > 0) {
            EXPECT_GT(b.time_ns + 50'000'000, blocks[i - 1].time_ns) << "block " << i;
        }
        if (i + 1 < blocks.size())
            frames += b.samples.size() / 2;
    }
    EXPECT_GE(frames / 48.0, 1000.0);  // the whole tone is there
    const double span_ms = (blocks.back().time_ns - blocks.front().time_ns) / 1e6;
    EXPECT_GT(span_ms, frames / 48.0 - 250.0);
    EXPECT_GT(blocks.front().time_ns, quiet.back().time_ns);
}

TEST(PulseCapture, BlocksAreAsLongAsAsked) {
    ORVELLE_NEEDS_SERVICE(pulse);
    // A recording's 10 ms blocks, and a meter's 40 ms: the median block of
    // each (the server joins blocks that a loaded reader took late).
    for (const std::uint32_t block_us : {10'000u, 40'000u}) {
        SCOPED_TRACE(block_us);
        auto asked = config(false, true);
        asked.block_us = block_us;
        auto [tx, rx] = orvelle_support::channel::unbounded<AudioBlock>();
        auto capture =
            AudioCapture::start(asked, orvelle_support::start_clock_now(), std::move(tx));
        ASSERT_TRUE(capture) << capture.error();
        const auto blocks = collect(rx, 800ms);
        ASSERT_GE(blocks.size(), 5u);
        std::vector<double> ms;
        for (const AudioBlock& b : blocks)
            ms.push_back(double(b.samples.size() / b.channels) * 1000.0 / b.sample_rate);
        std::ranges::sort(ms);
        const double median = ms[ms.size() / 2];
        EXPECT_GE(median, block_us / 1000.0 * 0.75);
        EXPECT_LE(median, block_us / 1000.0 * 2.0);
    }
}

TEST(PulseCapture, ListsTheDevices) {
    ORVELLE_NEEDS_SERVICE(pulse);
    const auto list = devices::list_devices();
    auto find = [&](std::string_view id) {
        return std::ranges::find_if(list, [&](const auto& d) { return d.id == id; });
    };
    const auto monitor = find("pulse:orvelle_null.monitor");
    const auto sine = find("pulse:orvelle_sine");
    ASSERT_NE(monitor, list.end());
    ASSERT_NE(sine, list.end());
    EXPECT_TRUE(monitor->monitor);
    EXPECT_FALSE(monitor->default_);
    EXPECT_FALSE(sine->monitor);
    EXPECT_TRUE(sine->default_);
    EXPECT_FALSE(sine->name.empty());
    // The default output's monitor is the first monitor.
    EXPECT_EQ(std::ranges::find_if(list, [](const auto& d) { return d.monitor; }), monitor);
}

TEST(PulseCapture, MissingMicrophoneFallsBackToTheDefault) {
    ORVELLE_NEEDS_SERVICE(pulse);
    auto [tx, rx] = orvelle_support::channel::unbounded<AudioBlock>();
    auto capture = AudioCapture::start(config(true, false, "pulse:unplugged"),
                                       orvelle_support::start_clock_now(), std::move(tx));
    ASSERT_TRUE(capture) << capture.error();
    const auto blocks = collect(rx, 300ms);
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks.front().source, Source::Microphone);
    EXPECT_EQ(blocks.front().sample_rate, 48000u);
    EXPECT_EQ(blocks.front().channels, 1u);  // the sine source is mono
    EXPECT_GT(peak(blocks), 0.05f);          // and not silent
}

// Where no server answers, that is what the errors say, and a capture that
// may go without its sources starts with none.
TEST(PulseCapture, NoServerIsSaidAsSuch) {
    const auto unreachable = [] { return device_layer::pulse_layer("unix:/nonexistent/native"); };
    for (const auto& [mic, system] : {std::pair{true, false}, {false, true}, {true, true}}) {
        auto [tx, rx] = orvelle_support::channel::unbounded<AudioBlock>();
        auto failed = AudioCapture::start(config(mic, system), orvelle_support::start_clock_now(),
                                          tx, unreachable());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), "no sound server found");

        auto cfg = config(mic, system);
        cfg.go_without = true;
        auto capture =
            AudioCapture::start(cfg, orvelle_support::start_clock_now(), tx, unreachable());
        ASSERT_TRUE(capture) << capture.error();
        EXPECT_EQ(capture->stream_count(), 0u);
        const std::optional<std::string> why = "no sound server found";
        EXPECT_EQ(capture->left_out(Source::Microphone), mic ? why : std::nullopt);
        EXPECT_EQ(capture->left_out(Source::System), system ? why : std::nullopt);
    }
}

// Reads what is written to standard error while it lives.
class StderrPipe {
  public:
    StderrPipe() {
        if (pipe(fds_) != 0)
            return;
        fcntl(fds_[0], F_SETFL, O_NONBLOCK);
        std::fflush(stderr);
        saved_ = dup(2);
        dup2(fds_[1], 2);
    }
    ~StderrPipe() {
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        close(fds_[0]);
        close(fds_[1]);
    }
    // Everything written so far, waiting up to `timeout` for a first line.
    std::string read(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (text_.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{fds_[0], POLLIN, 0};
            poll(&p, 1, 100);
            drain();
        }
        drain();
        return text_;
    }

  private:
    void drain() {
        char buf[512];
        ssize_t n;
        while ((n = ::read(fds_[0], buf, sizeof buf)) > 0)
            text_.append(buf, n);
    }
    int fds_[2] = {-1, -1};
    int saved_ = -1;
    std::string text_;
};

TEST(PulseCapture, ServerKilledMidCaptureReportsOnce) {
    ORVELLE_NEEDS_SERVICE(pulse);
    // A server of this test's own, so the shared one stays up.
    TempDir dir;
    fs::create_directories(dir.path / "run");
    fs::create_directories(dir.path / "home");
    fs::permissions(dir.path / "run", fs::perms::owner_all);
    std::ofstream(dir.path / "server.pa")
        << "load-module module-native-protocol-unix auth-anonymous=1 auth-cookie-enabled=0\n"
           "load-module module-null-sink sink_name=doomed rate=48000 channels=2\n"
           "set-default-sink doomed\n";
    const std::string d = dir.path.string();
    const pid_t server = spawn(
        {"pulseaudio", "-n", "-F", d + "/server.pa", "--daemonize=no", "--exit-idle-time=-1",
         "--disallow-exit", "--use-pid-file=no", "--log-target=stderr", "--log-level=error"},
        {"HOME=" + d + "/home", "XDG_CONFIG_HOME=" + d + "/home/.config",
         "XDG_RUNTIME_DIR=" + d + "/run", "PULSE_RUNTIME_PATH=" + d + "/run",
         "PULSE_STATE_PATH=" + d + "/state", "DBUS_SESSION_BUS_ADDRESS=disabled:", "DISPLAY="},
        dir.path / "server.log");
    ASSERT_GT(server, 0);
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaper{server};

    const std::string address = "unix:" + d + "/run/native";
    std::shared_ptr<device_layer::DeviceLayer> layer;
    for (int i = 0; i < 100 && !layer; ++i) {
        auto candidate = device_layer::pulse_layer(address);
        if (!candidate->input_devices().empty())
            layer = candidate;
        else
            std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(layer) << "the test's own PulseAudio did not start";

    auto [tx, rx] = orvelle_support::channel::unbounded<AudioBlock>();
    auto capture =
        AudioCapture::start(config(false, true), orvelle_support::start_clock_now(), tx, layer);
    ASSERT_TRUE(capture) << capture.error();
    ASSERT_FALSE(collect(rx, 100ms).empty());

    std::string text;
    {
        StderrPipe err;
        kill(server, SIGKILL);
        text = err.read(10s);
        capture = std::expected<AudioCapture, std::string>(std::unexpected("stopped"));
        text = err.read(0ms);  // anything the shutdown added
    }
    EXPECT_EQ(text, "[orvelle] audio stream error (System): Connection terminated\n");
}

}  // namespace
