// Which H.264 settings a recording uses, chosen by measurement: a 1920 x 1080
// X screen (ORVELLE_BENCH_SCREEN for another size) painted with a working
// screen's content is recorded for 20 s at 30 fps by our recording with each
// candidate setting of libx264, and by SimpleScreenRecorder with its H.264
// settings (x264 "ultrafast" at rate factor 23, and its default "superfast"),
// the lightest recorder a user would pick instead, on the same screen in the
// same run. For each file: the recording process's CPU seconds per recorded
// second, the bit rate, and the mean PSNR (R, G, B) of its frames against the
// screen's own frames.
//
// The painter draws frame n as a function of n alone into memory (a
// wallpaper gradient, a page of text-like lines with one being typed, a
// panel sliding across, a scrolling log, and n as 16 black and white blocks
// across the top) and puts it on the screen whole, through shared memory,
// 60 times a second, so no recording can see half a frame. Each recorded
// frame is decoded by ffmpeg to RGB (with the colour matrix its file names,
// or BT.601 and BT.709 tried where it names none), its number read from the
// blocks, and compared with frame n drawn again here.
//
// Counters: per candidate "cpu_per_s", "kbps", "psnr_dB" and the process's
// "peak_MiB", and the same for
// "ssr_ultrafast" and "ssr_superfast", each the mean of the rounds (ours and
// theirs alternate, the second round in the opposite order); the label gives
// the machine's load average over the run.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "orvelle_encode/x264.hpp"
#include "orvelle_engine/recording.hpp"
#include "screen_frames.hpp"
#include "screen_window.hpp"
#include "side_by_side.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using screen_frames::mix;

constexpr int kSeconds = 20;
constexpr int kBits = 16;
constexpr int kBand = 64;  // height of the frame number's band

int width() {
    return bench_child::screen_size().first;
}
int height() {
    return bench_child::screen_size().second;
}

// [SECTION] The screen's frames

// A frame in memory: 4 bytes a pixel, blue, green, red and an unused byte.
struct Canvas {
    int w = 0, h = 0;
    std::vector<std::uint8_t> bgra;

    void fill(int x, int y, int rw, int rh, std::uint32_t rgb) {
        const int x0 = std::clamp(x, 0, w), x1 = std::clamp(x + rw, 0, w);
        const int y0 = std::clamp(y, 0, h), y1 = std::clamp(y + rh, 0, h);
        const std::uint8_t px[4] = {static_cast<std::uint8_t>(rgb),
                                    static_cast<std::uint8_t>(rgb >> 8),
                                    static_cast<std::uint8_t>(rgb >> 16), 0};
        for (int row = y0; row < y1; ++row) {
            std::uint8_t* p = bgra.data() + (std::size_t(row) * w + x0) * 4;
            for (int col = x0; col < x1; ++col, p += 4)
                std::memcpy(p, px, 4);
        }
    }
};

// Frame `n` of the painted screen, drawn into `c` (sized to the screen).
void draw(std::uint32_t n, Canvas& c) {
    const int w = c.w, h = c.h;
    // Wallpaper: a smooth diagonal gradient on the left, as photos and
    // gradients show on a desktop.
    const int wall = w / 5;
    for (int y = kBand; y < h; ++y) {
        std::uint8_t* p = c.bgra.data() + std::size_t(y) * w * 4;
        for (int x = 0; x < wall; ++x, p += 4) {
            const int t = (x * 255 / wall + (y - kBand) * 255 / (h - kBand)) / 2;
            p[0] = static_cast<std::uint8_t>(150 + t * 90 / 255);
            p[1] = static_cast<std::uint8_t>(60 + t * 120 / 255);
            p[2] = static_cast<std::uint8_t>(90 - t * 60 / 255);
            p[3] = 0;
        }
    }
    // A page of text-like lines; the line being typed grows 16 px a frame.
    const int page_x = wall, page_w = w * 3 / 5 - wall;
    c.fill(page_x, kBand, page_w, h - kBand, 0xf4f4f4);
    const int lines = (h - kBand - 60) / 30;
    const int typed_line = static_cast<int>(n / 90 % std::uint32_t(lines));
    for (int line = 0; line < lines; ++line) {
        const int y = kBand + 40 + line * 30;
        if (line == typed_line) {
            c.fill(page_x + 40, y, static_cast<int>(n % 90) * 8, 12, 0x202020);
            continue;
        }
        for (int x = page_x + 40, word = 0; x < page_x + page_w - 80; ++word) {
            const int len = 20 + int(mix(std::uint32_t(line * 131 + word)) % 9) * 10;
            const std::uint32_t ink =
                mix(std::uint32_t(line * 7 + word)) % 11 == 0 ? 0x1f5fbf : 0x202020;
            c.fill(x, y, len, 12, ink);
            x += len + 10;
        }
    }
    // A panel sliding across the page.
    const int panel_x = page_x + 60 + static_cast<int>(n * 4 % std::uint32_t(page_w - 360));
    c.fill(panel_x, kBand + 200, 260, 360, 0x3a6ea5);
    c.fill(panel_x + 20, kBand + 230, 220, 14, 0xffffff);
    c.fill(panel_x + 20, kBand + 260, 160, 14, 0xdde6f0);
    // A log scrolling up one line every 5 frames on the right.
    const int log_x = page_x + page_w;
    c.fill(log_x, kBand, w - log_x, h - kBand, 0x1e1e1e);
    const std::uint32_t first = n / 5;
    for (int row = 0; kBand + 10 + row * 18 < h - 18; ++row) {
        const std::uint32_t entry = first + std::uint32_t(row);
        const int len = 60 + int(mix(entry) % 300);
        const std::uint32_t colour = mix(entry * 3) % 5 == 0 ? 0xe0a040 : 0x9cdc9c;
        c.fill(log_x + 16, kBand + 10 + row * 18, std::min(len, w - log_x - 32), 10, colour);
    }
    // The frame number.
    for (int bit = 0; bit < kBits; ++bit)
        c.fill(bit * (w / kBits), 0, w / kBits, kBand,
               ((n >> (kBits - 1 - bit)) & 1) ? 0xffffff : 0x000000);
}

// The frame number shown by an RGB frame (3 bytes a pixel).
std::uint32_t number_of(const std::vector<std::uint8_t>& rgb, int w) {
    std::uint32_t n = 0;
    for (int bit = 0; bit < kBits; ++bit) {
        const std::size_t at = (std::size_t(kBand / 2) * w + bit * (w / kBits) + w / kBits / 2) * 3;
        const int level = rgb[at] + rgb[at + 1] + rgb[at + 2];
        n = (n << 1) | (level > 3 * 128 ? 1u : 0u);
    }
    return n;
}

// Covers the screen with a window and puts frame n on it 60 times a second,
// each frame whole, until killed.
pid_t start_painter() {
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    const auto [c, s, win] = bench_child::cover_screen(0);
    const int w = width(), h = height();
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, win, 0, nullptr);
    const std::size_t bytes = std::size_t(w) * h * 4;
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    auto* data = static_cast<std::uint8_t*>(shmat(id, nullptr, 0));
    const xcb_shm_seg_t seg = xcb_generate_id(c);
    xcb_shm_attach(c, seg, std::uint32_t(id), 0);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    shmctl(id, IPC_RMID, nullptr);
    Canvas canvas{w, h, std::vector<std::uint8_t>(bytes)};
    auto next = std::chrono::steady_clock::now();
    for (std::uint32_t n = 0;; ++n) {
        draw(n, canvas);
        std::memcpy(data, canvas.bgra.data(), bytes);
        xcb_shm_put_image(c, win, gc, std::uint16_t(w), std::uint16_t(h), 0, 0, std::uint16_t(w),
                          std::uint16_t(h), 0, 0, s->root_depth, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, seg,
                          0);
        // The server has read the segment once it answers.
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        next += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(next);
    }
}

// [SECTION] Quality

bool read_all(int fd, std::uint8_t* to, std::size_t size) {
    while (size > 0) {
        const ssize_t got = read(fd, to, size);
        if (got <= 0)
            return false;
        to += got;
        size -= std::size_t(got);
    }
    return true;
}

// The mean PSNR of R, G and B of the file's frames against the frames they
// show, decoded with `matrix` ("" for the file's own); 0 when it cannot be read.
double mean_psnr(const std::string& file, const std::string& matrix) {
    const int w = width(), h = height();
    std::vector<std::string> args{"ffmpeg", "-v", "error", "-nostdin", "-i", file};
    if (!matrix.empty())
        args.insert(args.end(), {"-vf", "scale=in_color_matrix=" + matrix + ":in_range=tv"});
    args.insert(args.end(), {"-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    bench_child::Reading reading = bench_child::spawn_reading(args);
    if (reading.pid < 0)
        return 0;
    std::vector<std::uint8_t> frame(std::size_t(w) * h * 3);
    Canvas canvas{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
    double sum = 0;
    std::size_t frames = 0;
    while (read_all(reading.fd, frame.data(), frame.size())) {
        draw(number_of(frame, w), canvas);
        double se = 0;
        for (std::size_t i = 0, j = 0; i < frame.size(); i += 3, j += 4) {
            for (int ch = 0; ch < 3; ++ch) {
                const double d = double(frame[i + ch]) - double(canvas.bgra[j + 2 - ch]);
                se += d * d;
            }
        }
        const double mse = se / double(frame.size());
        sum += mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
        ++frames;
    }
    close(reading.fd);
    if (bench_child::reap(reading.pid).cpu_s < 0 || frames == 0)
        return 0;
    return sum / double(frames);
}

// The file's length in seconds and whether it names its colour matrix.
std::pair<double, bool> probe(const std::string& file) {
    bench_child::Reading reading = bench_child::spawn_reading(
        {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
         "format=duration:stream=color_space", "-of", "default=noprint_wrappers=1", file});
    std::string text;
    char buf[256];
    for (ssize_t got; (got = read(reading.fd, buf, sizeof buf)) > 0;)
        text.append(buf, std::size_t(got));
    close(reading.fd);
    bench_child::reap(reading.pid);
    double seconds = 0;
    if (const auto at = text.find("duration="); at != std::string::npos)
        seconds = std::atof(text.c_str() + at + 9);
    const bool named = text.find("color_space=bt709") != std::string::npos ||
                       text.find("color_space=smpte170m") != std::string::npos ||
                       text.find("color_space=bt470bg") != std::string::npos;
    return {seconds, named};
}

// [SECTION] Recorders

struct Candidate {
    std::string name;
    orvelle_encode::x264::Settings settings;
    // On every thread the configuration allows, as recordings used to run,
    // instead of a recording's own count.
    bool all_threads = false;
};

struct Recorded {
    bench_child::Usage usage;
    std::string file;
};

// Our recording of the whole display with `settings`, in a child process.
Recorded record_ours(const fs::path& dir, const Candidate& candidate) {
    const fs::path package = dir / (candidate.name + ".orvelle");
    fs::remove_all(package);
    const pid_t pid = fork();
    if (pid == 0) {
        orvelle_engine::recorder::RecordOptions options;
        options.package = package;
        options.target = orvelle_capture::CaptureTarget::display();
        options.fps = 30;
        orvelle_engine::recorder::StartSettings start;
        const auto settings = candidate.settings;
        const bool all_threads = candidate.all_threads;
        start.make_encoder = [settings, all_threads](orvelle_encode::types::VideoConfig config) {
            config.live = config.live && !all_threads;
            return orvelle_encode::x264::create(config, settings);
        };
        auto recording = orvelle_engine::recorder::Recording::start(options, start);
        if (!recording) {
            std::fprintf(stderr, "recording: %s\n", recording.error().text.c_str());
            _exit(1);
        }
        std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
        if (!std::move(*recording).stop())
            _exit(1);
        _exit(0);
    }
    return {bench_child::reap(pid), (package / "screen.mp4").string()};
}

// SimpleScreenRecorder's settings file: the whole screen at 30 fps without
// the pointer or sound, H.264 at rate factor 23 with `preset` (its index in
// the recorder's list, 0 "ultrafast", 1 "superfast"), into an MP4 file.
void write_ssr_settings(const fs::path& settings, const fs::path& file, int preset) {
    std::ofstream out(settings);
    out << "[global]\nnvidia_disable_flipping=no\n"
        << "[input]\naudio_enabled=false\nvideo_area=fixed\nvideo_x=0\nvideo_y=0\n"
        << "video_w=" << width() << "\nvideo_h=" << height()
        << "\nvideo_frame_rate=30\nvideo_record_cursor=false\nvideo_scale=false\n"
        << "[output]\nadd_timestamp=false\ncontainer=mp4\nfile=" << file.string()
        << "\nseparate_files=false\nvideo_codec=h264\nvideo_h264_crf=23\n"
        << "video_h264_preset=" << preset << "\nvideo_allow_frame_skipping=true\n"
        << "[record]\nhotkey_enable=false\nshow_recording_area=false\n"
        << "sound_notifications_enable=false\n[welcome]\nskip_page=true\n";
}

// SimpleScreenRecorder recording from its start for 20 s, then told through
// its standard input to save and quit.
Recorded record_ssr(const fs::path& dir, int preset) {
    const fs::path home = dir / ("ssr-home-" + std::to_string(preset));
    fs::create_directories(home);
    const fs::path file = dir / ("ssr-" + std::to_string(preset) + ".mp4");
    fs::remove(file);
    const fs::path settings = home / "settings.conf";
    write_ssr_settings(settings, file, preset);
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[0], 0);
        close(fds[0]);
        close(fds[1]);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        const std::string settings_arg = "--settingsfile=" + settings.string();
        execlp("simplescreenrecorder", "simplescreenrecorder", settings_arg.c_str(), "--no-systray",
               "--start-hidden", "--start-recording", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[0]);
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    const std::string commands = "record-save\nquit\n";
    if (write(fds[1], commands.data(), commands.size()) != ssize_t(commands.size()))
        kill(pid, SIGTERM);
    close(fds[1]);
    return {bench_child::reap(pid), file.string()};
}

// Adds a recording's figures under `name` to `sums`.
bool report(std::map<std::string, double>& sums, const std::string& name, const Recorded& run) {
    const auto [seconds, named] = probe(run.file);
    if (run.usage.cpu_s < 0 || seconds <= 0)
        return false;
    double psnr = mean_psnr(run.file, "");
    if (!named)
        psnr = std::max({psnr, mean_psnr(run.file, "bt601"), mean_psnr(run.file, "bt709")});
    sums[name + "_cpu_per_s"] += run.usage.cpu_s / seconds;
    sums[name + "_kbps"] += double(fs::file_size(run.file)) * 8 / seconds / 1000;
    sums[name + "_psnr_dB"] += psnr;
    sums[name + "_peak_MiB"] += run.usage.peak_mib;
    return true;
}

void BM_RecordingSettings(benchmark::State& state) {
    bench_child::xvfb();
    const fs::path dir =
        fs::temp_directory_path() / ("orvelle-settings-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const pid_t painter = start_painter();
    std::this_thread::sleep_for(500ms);
    // "zl": "zerolatency" (slice threads, each picture out at once); "ft":
    // no tuning (frame threads, a few pictures of delay). Each runs on the
    // threads a recording of this size gets (`x264::live_threads`), but the
    // former settings ("_all") as they ran, on every thread.
    const std::vector<Candidate> candidates = {
        {"veryfast_zl_abr_all", {"veryfast", "zerolatency", std::nullopt, nullptr}, true},
        {"veryfast_zl_abr", {"veryfast", "zerolatency", std::nullopt, nullptr}},
        {"ultrafast_zl_abr", {"ultrafast", "zerolatency", std::nullopt, nullptr}},
        {"ultrafast_zl_crf23", {"ultrafast", "zerolatency", 23.0f, nullptr}},
        {"ultrafast_ft_crf23", {"ultrafast", nullptr, 23.0f, nullptr}},
        {"ultrafast_ft_crf20", {"ultrafast", nullptr, 20.0f, nullptr}},
        {"ultrafast_ft_cabac_crf20", {"ultrafast", nullptr, 20.0f, "cabac=1"}},
        // What recordings use.
        {"ultrafast_ft_cabac_crf18", orvelle_encode::x264::live_settings},
        {"superfast_ft_crf20", {"superfast", nullptr, 20.0f, nullptr}},
    };
    const double load_before = load_average();
    std::map<std::string, double> sums;
    int rounds = 0;
    for (auto _ : state) {
        // Each of ours next to one of theirs, the order turned each round.
        std::vector<std::pair<std::string, Recorded>> runs;
        const auto ours = [&](const Candidate& c) {
            runs.emplace_back(c.name, record_ours(dir, c));
        };
        const auto theirs = [&](int preset) {
            runs.emplace_back(preset == 0 ? "ssr_ultrafast" : "ssr_superfast",
                              record_ssr(dir, preset));
        };
        if (rounds % 2 == 0) {
            theirs(0);
            for (const auto& c : candidates)
                ours(c);
            theirs(1);
        } else {
            theirs(1);
            for (auto c = candidates.rbegin(); c != candidates.rend(); ++c)
                ours(*c);
            theirs(0);
        }
        bool failed = false;
        for (const auto& [name, run] : runs)
            failed = !report(sums, name, run) || failed;
        if (failed) {
            state.SkipWithError("a recording failed (is simplescreenrecorder installed?)");
            break;
        }
        ++rounds;
    }
    kill(painter, SIGKILL);
    waitpid(painter, nullptr, 0);
    for (const auto& [name, sum] : sums)
        state.counters[name] = sum / std::max(rounds, 1);
    fs::remove_all(dir);
    state.counters["load"] = (load_before + load_average()) / 2;
    state.SetLabel(std::to_string(width()) + "x" + std::to_string(height()));
}

BENCHMARK(BM_RecordingSettings)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // A 1080p screen unless the caller names another.
    setenv("ORVELLE_BENCH_SCREEN", "1920x1080", 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
