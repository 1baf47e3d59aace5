// Whole recordings of the test run's private X server and PulseAudio: a
// client draws numbered pictures, XTest moves and clicks the pointer, sines
// play into the null sink and come from a microphone source of their own.
// What we wrote is read back with ffprobe and ffmpeg.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media_check.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_engine/recording.hpp"
#include "orvelle_support/log.hpp"
#include "orvelle_testing/services.hpp"
#include "temp_dir.hpp"
#include "xtest_pointer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orvelle_engine::recorder;
using namespace orvelle_engine_test;

constexpr int kBits = 16;
// An audio track ends within 20 ms (one Opus packet) of the video.
constexpr double kTrackSlack = 0.020 + 1e-6;

// A child process covering the screen with a window that shows its frame
// number (16 black and white blocks across the top half, bit 15 first) and
// a moving square below, redrawn 30 times a second until killed.
class NumberedClient {
  public:
    NumberedClient() {
        pid_ = fork();
        if (pid_ == 0)
            run();
        // Drawn at least once before the recording starts.
        std::this_thread::sleep_for(300ms);
    }
    ~NumberedClient() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }

  private:
    [[noreturn]] static void run() {
        // Goes with the test, also when it dies.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c))
            _exit(1);
        const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const std::uint16_t w = s->width_in_pixels;
        const std::uint16_t h = s->height_in_pixels;
        const xcb_window_t win = xcb_generate_id(c);
        const std::uint32_t values[] = {0x303030, 1};
        xcb_create_window(c, std::uint8_t{XCB_COPY_FROM_PARENT}, win, s->root, 0, 0, w, h, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c, win);
        auto gc = [&](std::uint32_t rgb) {
            const xcb_gcontext_t g = xcb_generate_id(c);
            xcb_create_gc(c, g, win, XCB_GC_FOREGROUND, &rgb);
            return g;
        };
        const xcb_gcontext_t white = gc(0xffffff), black = gc(0x000000), grey = gc(0x303030);
        const auto block = static_cast<std::int16_t>(w / kBits);
        for (std::uint32_t n = 0;; ++n) {
            for (int bit = 0; bit < kBits; ++bit) {
                const xcb_rectangle_t r{static_cast<std::int16_t>(bit * block), 0,
                                        static_cast<std::uint16_t>(block),
                                        static_cast<std::uint16_t>(h / 2)};
                xcb_poly_fill_rectangle(c, win, ((n >> (kBits - 1 - bit)) & 1) ? white : black, 1,
                                        &r);
            }
            const xcb_rectangle_t lower{0, static_cast<std::int16_t>(h / 2), w,
                                        static_cast<std::uint16_t>(h - h / 2)};
            xcb_poly_fill_rectangle(c, win, grey, 1, &lower);
            const xcb_rectangle_t square{static_cast<std::int16_t>((n * 12) % (w - 100)),
                                         static_cast<std::int16_t>(h / 2 + 100), 100, 100};
            xcb_poly_fill_rectangle(c, win, white, 1, &square);
            std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            std::this_thread::sleep_for(33ms);
        }
    }

    pid_t pid_ = -1;
};

// A PulseAudio module loaded for the test, unloaded again at the end.
class PulseModule {
  public:
    explicit PulseModule(std::vector<std::string> args) {
        args.insert(args.begin(), {"pactl", "load-module"});
        const auto ran = run_program(args);
        EXPECT_EQ(ran.status, 0) << ran.err;
        index_ = ran.out.substr(0, ran.out.find('\n'));
    }
    ~PulseModule() { unload(); }
    void unload() {
        if (!index_.empty())
            (void)run_program({"pactl", "unload-module", index_});
        index_.clear();
    }

  private:
    std::string index_;
};

// The number the numbered client showed in the picture at `seconds`.
std::uint32_t number_at(const std::string& file, double seconds) {
    constexpr int w = 256, h = 144;
    const auto ran = run_program({"ffmpeg", "-v", "error", "-ss", std::to_string(seconds), "-i",
                                  file, "-frames:v", "1", "-vf", "scale=256:144", "-f", "rawvideo",
                                  "-pix_fmt", "gray", "-"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    if (ran.out.size() < std::size_t{w} * h)
        return 0;
    std::uint32_t number = 0;
    for (int bit = 0; bit < kBits; ++bit) {
        const int x = bit * (w / kBits) + w / kBits / 2;
        const auto y = static_cast<unsigned char>(ran.out[std::size_t{h / 4} * w + x]);
        number = (number << 1) | (y > 128 ? 1u : 0u);
    }
    return number;
}

constexpr std::size_t kWindow = 4800;  // 100 ms at 48 kHz

float window_peak(const std::vector<float>& samples, std::size_t from) {
    float peak = 0.0f;
    for (std::size_t i = from; i < from + kWindow; ++i)
        peak = std::max(peak, std::fabs(samples[i]));
    return peak;
}

// The frequency of the tone in a 48 kHz track: the median over the 100 ms
// windows where it sounds of the mean period between rising crossings (with
// hysteresis, so coding noise near zero is ignored). A loaded machine can
// leave gaps in a device's sound; the windows they cut are outliers.
double tone_hz(const std::vector<float>& samples) {
    constexpr std::size_t window = kWindow;
    std::vector<double> found;
    for (std::size_t from = 0; from + window <= samples.size(); from += window) {
        const float peak = window_peak(samples, from);
        if (peak < 0.05f)
            continue;
        int rises = 0;
        bool low = false;
        std::size_t first = 0, last = 0;
        for (std::size_t i = from; i < from + window; ++i) {
            if (samples[i] < -0.3f * peak) {
                low = true;
            } else if (low && samples[i] > 0.3f * peak) {
                low = false;
                if (rises++ == 0)
                    first = i;
                last = i;
            }
        }
        if (rises >= 2)
            found.push_back((rises - 1) * 48000.0 / static_cast<double>(last - first));
    }
    if (found.empty())
        return 0.0;
    std::nth_element(found.begin(), found.begin() + found.size() / 2, found.end());
    return found[found.size() / 2];
}

// Every 100 ms window of a 48 kHz track, from the source's first sound to
// its last, carries the tone: no silence was put in for blocks that came
// late or together, and none of them was dropped as an overlap.
void expect_tone_throughout(const std::vector<float>& samples, double hz, const char* what) {
    std::vector<bool> sounds;
    for (std::size_t from = 0; from + kWindow <= samples.size(); from += kWindow)
        sounds.push_back(window_peak(samples, from) >= 0.05f);
    const auto first = std::find(sounds.begin(), sounds.end(), true);
    ASSERT_NE(first, sounds.end()) << what << ": no tone at all";
    const auto last = std::find(sounds.rbegin(), sounds.rend(), true).base();
    for (auto w = first; w != last; ++w) {
        EXPECT_TRUE(*w) << what << ": silent 100 ms at " << (w - sounds.begin()) * 0.1 << " s of "
                        << sounds.size() * 0.1 << " s";
    }
    EXPECT_GE(last - first, 10) << what << ": the tone lasts only " << (last - first) * 0.1 << " s";
    EXPECT_NEAR(tone_hz(samples), hz, hz * 0.02) << what;
}

double stream_seconds(const std::string& file, const std::string& select) {
    const auto streams = probe(file, select, "stream=duration");
    return streams.empty() ? -1.0 : std::stod(streams[0].at("duration"));
}

class RecordingEndToEnd : public TempDirTest {
  protected:
    // A 320 x 240 region recorded into package `name` with the microphone
    // `source` (a PulseAudio source name).
    RecordOptions region_with_microphone(const std::string& name, const std::string& source) {
        RecordOptions options;
        options.package = dir_ / name;
        options.target = orvelle_capture::CaptureTarget::region(std::nullopt, {0, 0, 320, 240});
        options.microphone = true;
        options.mic_device = "pulse:" + source;
        return options;
    }
};

TEST_F(RecordingEndToEnd, DisplayWithSoundAndInput) {
    ORVELLE_NEEDS_SERVICE(xvfb);
    ORVELLE_NEEDS_SERVICE(pulse);
    NumberedClient client;
    PulseModule system_tone({"module-sine", "sink=orvelle_null", "frequency=440"});
    PulseModule mic(
        {"module-sine-source", "source_name=orvelle_mic1k", "rate=48000", "frequency=1000"});
    xtest_pointer::Pointer pointer;
    pointer.move(50, 50);

    auto package = orvelle_engine::package::Package::create_in(dir_, "2026-12-12 17.06.33");
    ASSERT_TRUE(package);
    RecordOptions options;
    options.package = package->path();
    options.target = orvelle_capture::CaptureTarget::display();
    options.fps = 30;
    options.system_audio = true;
    options.microphone = true;
    options.mic_device = "pulse:orvelle_mic1k";
    auto recording = Recording::start(options);
    ASSERT_TRUE(recording) << recording.error();
    const auto started = std::chrono::steady_clock::now();
    for (int i = 1; i <= 5; ++i) {
        std::this_thread::sleep_for(100ms);
        pointer.move(100 * i, 60 * i);
    }
    std::this_thread::sleep_for(100ms);
    pointer.left(true);
    std::this_thread::sleep_for(50ms);
    pointer.left(false);
    std::this_thread::sleep_until(started + 3s);
    auto finished = std::move(*recording).stop();
    const int width = pointer.screen_width();
    ASSERT_TRUE(finished) << finished.error();

    const auto file = (options.package / "screen.mp4").string();
    const auto video =
        probe(file, "v", "stream=codec_name,profile,width,height,nb_read_frames", true);
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0].at("codec_name"), "h264");
    // The recording's settings use no tool of High that Main lacks.
    EXPECT_EQ(video[0].at("profile"), "Main");
    EXPECT_EQ(video[0].at("width"), std::to_string(width));
    const double duration_ms = finished->duration_ms;
    // From the first picture, which the capture took while the encoders
    // were still being made, to the stop.
    EXPECT_GE(duration_ms, 3000.0);
    EXPECT_LT(duration_ms, 6000.0);
    EXPECT_NEAR(std::stod(video[0].at("nb_read_frames")), duration_ms * 30 / 1000, 1.0);
    const auto audio = probe(file, "a", "stream=codec_name,sample_rate,channels");
    ASSERT_EQ(audio.size(), 2u);
    const double video_s = stream_seconds(file, "v");
    for (int track = 0; track < 2; ++track) {
        EXPECT_EQ(audio[track].at("codec_name"), "opus");
        EXPECT_EQ(audio[track].at("sample_rate"), "48000");
        EXPECT_EQ(audio[track].at("channels"), "2");
        // Each track spans the video and ends with it, though the private
        // server's null-sink monitor starts delivering about a second late
        // and the sine source renders 2 s ahead of the clock, its blocks
        // placed by its own sample clock.
        const double audio_s = stream_seconds(file, "a:" + std::to_string(track));
        EXPECT_NEAR(audio_s, video_s, kTrackSlack) << track;
    }
    expect_decodes_cleanly(file);

    const auto n0 = number_at(file, 0.5), n1 = number_at(file, 1.5), n2 = number_at(file, 2.5);
    EXPECT_LT(n0, n1);
    EXPECT_LT(n1, n2);
    // The system sound comes from the null sink's monitor in blocks of about
    // 10 ms; the microphone's sine source hands over 2 s at once.
    expect_tone_throughout(decode_track(file, 0), 440.0, "system sound (monitor)");
    expect_tone_throughout(decode_track(file, 1), 1000.0, "microphone (bursts)");

    const auto& media = finished->project.media;
    const auto read = orvelle_engine::package::Package(options.package).load_project();
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, finished->project);
    EXPECT_EQ(read->media.system_track, 0u);
    EXPECT_EQ(read->media.mic_track, 1u);
    EXPECT_EQ(media.width, static_cast<std::uint32_t>(width));
    EXPECT_EQ(media.bounds.x, 0.0);
    EXPECT_EQ(media.bounds.width, static_cast<double>(width));
    EXPECT_EQ(read->name, "Recording 2026-12-12 17.06.33");
    EXPECT_EQ(finished->encoder, "x264");

    struct stat st {};
    ASSERT_EQ(::stat((options.package / "input.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto log = orvelle_engine::package::Package(options.package).load_input(*read);
    bool reached = false;
    for (const auto& m : log.moves)
        reached = reached || (m.x == 500 && m.y == 300);
    EXPECT_TRUE(reached) << log.moves.size() << " moves";
    bool pressed = false;
    for (const auto& c : log.clicks)
        pressed = pressed || (c.down && c.button == orvelle_core::input::Button::Left);
    EXPECT_TRUE(pressed);

    const auto listed = orvelle_engine::package::list_packages(dir_);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].package.path(), options.package);
}

// 19 s from PulseAudio's sine source, which hands over about two seconds at
// once ahead of the clock: the microphone's track ends with the video, and
// its tone goes on to the end rather than being cut short and padded. The
// stop falls in the middle of a burst: at the end of one, the next may come
// some tens of milliseconds late on a busy machine and the stop would find
// the source behind, while in the middle the sound held back past the
// video's end is half a burst, which a stop that dropped it would lose.
TEST_F(RecordingEndToEnd, ABurstyMicrophoneEndsWithTheVideo) {
    ORVELLE_NEEDS_SERVICE(xvfb);
    ORVELLE_NEEDS_SERVICE(pulse);
    PulseModule mic(
        {"module-sine-source", "source_name=orvelle_mic_long", "rate=48000", "frequency=440"});
    const RecordOptions options = region_with_microphone("Long.orvelle", "orvelle_mic_long");
    auto recording = Recording::start(options);
    ASSERT_TRUE(recording) << recording.error();
    std::this_thread::sleep_for(19s);
    auto finished = std::move(*recording).stop();
    ASSERT_TRUE(finished) << finished.error();
    const auto file = (options.package / "screen.mp4").string();
    const double video_s = stream_seconds(file, "v");
    EXPECT_GE(video_s, 18.5);
    EXPECT_NEAR(stream_seconds(file, "a:0"), video_s, kTrackSlack);
    const auto samples = decode_track(file, 0);
    EXPECT_NEAR(double(samples.size()) / 48000.0, video_s, kTrackSlack);
    std::size_t last = samples.size();
    while (last > 0 && std::fabs(samples[last - 1]) < 0.05f)
        --last;
    // The sound is held to the video written so far, whose last picture
    // starts a frame before the video's end: the tone runs at least that far.
    const double frame_s = 1.0 / options.fps;
    EXPECT_GE(double(last) / 48000.0, video_s - frame_s - 0.005) << "the tone ends early";
    EXPECT_LE(double(last) / 48000.0, video_s + 0.005) << "the tone runs past the video";
    expect_tone_throughout(samples, 440.0, "microphone (bursts)");
}

// The private daemon has nowhere to move a stream whose source goes away:
// the microphone falls silent and its track is padded to the video's end.
TEST_F(RecordingEndToEnd, MicrophoneUnloadedWhileRecording) {
    ORVELLE_NEEDS_SERVICE(xvfb);
    ORVELLE_NEEDS_SERVICE(pulse);
    std::mutex mutex;
    std::vector<std::string> lines;
    orvelle_support::set_log_sink([&](orvelle_support::LogLevel, std::string_view line) {
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
    });
    PulseModule mic(
        {"module-sine-source", "source_name=orvelle_mic_gone", "rate=48000", "frequency=1000"});
    const RecordOptions options = region_with_microphone("Gone.orvelle", "orvelle_mic_gone");
    StartSettings settings;
    settings.stalls.audio = 500ms;
    auto recording = Recording::start(options, settings);
    ASSERT_TRUE(recording) << recording.error();
    std::this_thread::sleep_for(1s);
    mic.unload();
    // The sine source has rendered up to 2 s ahead of the clock when it goes:
    // its silence begins after that, and the recording says so once it has
    // waited out the stall time (a busy machine can take many seconds).
    const auto said = [&] {
        std::lock_guard lock(mutex);
        for (const auto& l : lines)
            if (l.find("Microphone audio stopped at") != std::string::npos)
                return true;
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!said() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    auto finished = std::move(*recording).stop();
    orvelle_support::set_log_sink({});
    ASSERT_TRUE(finished) << finished.error();
    const auto file = (options.package / "screen.mp4").string();
    // Padded to the video's end, and no further.
    EXPECT_NEAR(stream_seconds(file, "a:0"), stream_seconds(file, "v"), kTrackSlack);
    std::string heard;
    for (const auto& l : lines)
        heard += l + "\n";
    EXPECT_TRUE(said()) << "logged:\n" << heard;
}

}  // namespace
