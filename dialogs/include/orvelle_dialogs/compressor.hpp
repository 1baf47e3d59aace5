#pragma once
// The compressor window: re-encodes an H.264 MP4 file into a smaller one.
//
//   compressor::Compressor c(services);
//   c.load("/videos/Demo.mp4");
//   while (c.show(host)) { ... next frame ... }   // false: the window closed
//
// [SECTION] Choices   (the preset table, resolutions and frame rates)
// [SECTION] Source    (a file's properties and their texts)
// [SECTION] Job       (the shared state of a running compression)
// [SECTION] Services  (engine, file chooser, worker set, repaint, reveal)
// [SECTION] Window    (Compressor and the card)
//
// The estimate and the job agree: the job hands the engine the quality whose
// planned video rate is the estimate's, capped at 98 % of the source's rate,
// so the file written is about the size the card shows.
//
// Threads: everything runs on the GUI thread but the compression itself,
// which runs on the application's worker set and talks to the window only
// through its `Job`. Closing the window cancels the job; quitting the
// program waits for it or stops it like the exports.

#include <imgui.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "orvelle_desktop/desktop.hpp"
#include "orvelle_engine/compress.hpp"
#include "orvelle_support/workers.hpp"
#include "orvelle_ui/painter.hpp"
#include "orvelle_ui/repaint.hpp"
#include "orvelle_ui/window_host.hpp"

namespace orvelle::compressor {

// [SECTION] Choices

struct Preset {
    std::string_view name;
    std::string_view subtitle;
    std::optional<std::uint32_t> height;
    std::optional<std::uint32_t> fps;  // none: the source's rate
    float quality;
};
inline constexpr std::array<Preset, 6> presets{{
    {"Fast 1080p30", "H.264 · quality 55", 1080, 30, 55},
    {"HQ 1080p30", "H.264 · quality 75", 1080, 30, 75},
    {"Super HQ 1080p60", "H.264 · quality 85", 1080, std::nullopt, 85},
    {"Fast 720p30", "H.264 · quality 50", 720, 30, 50},
    {"Very Fast 480p30", "H.264 · quality 40", 480, 30, 40},
    {"Tiny share", "H.264 · 720p · quality 30", 720, 30, 30},
}};

// One choice of a drop-down: its label and value (none: as the source).
struct Choice {
    std::string_view label;
    std::optional<std::uint32_t> value;
};
inline constexpr std::array<Choice, 7> resolutions{{{"Same as source", std::nullopt},
                                                    {"2160p (4K)", 2160},
                                                    {"1440p", 1440},
                                                    {"1080p", 1080},
                                                    {"720p", 720},
                                                    {"480p", 480},
                                                    {"360p", 360}}};
inline constexpr std::array<Choice, 5> frame_rates{{{"Same as source", std::nullopt},
                                                    {"60 fps", 60},
                                                    {"30 fps", 30},
                                                    {"24 fps", 24},
                                                    {"15 fps", 15}}};

// The label of the first choice holding `value`, else "Same as source".
template <std::size_t N>
std::string_view choice_label(const std::array<Choice, N>& choices,
                              std::optional<std::uint32_t> value) {
    for (const Choice& c : choices)
        if (c.value == value)
            return c.label;
    return "Same as source";
}

// [SECTION] Source

// A loaded file's properties.
struct Source {
    std::filesystem::path path;
    double fps = 30;
    double duration_s = 0.001;     // at least 0.001
    std::uint64_t size_bytes = 0;  // 0 when the file system could not tell
    double kbps = 0;               // the whole file's rate: size x 8 / duration / 1000
    std::uint32_t width = 0, height = 0;
    bool has_audio = false;
};

// What a file's reader tells about it, before the rules of `describe`.
struct Facts {
    std::size_t samples = 0;                 // of the first video track
    std::int64_t first_us = 0, last_us = 0;  // its first and last sample times
    std::int64_t duration_us = 0;            // the file's
    std::uint32_t width = 0, height = 0;
    bool has_audio = false;
    std::optional<std::uint64_t> size;  // none: unreadable
};
// The properties of a file: the frame rate from the sample times ((n - 1) x
// 1e6 / span, 30 below two samples), the duration at least 0.001 s, size 0
// and rate 0 when the size is unknown.
Source describe(std::filesystem::path path, const Facts& facts);
// Opens `path` with the MP4 reader: its properties, or the reason it cannot
// be compressed (the reader's text, or "no video track").
std::expected<Source, std::string> read_source(const std::filesystem::path& path);

// "9.88 MB" below 10,000,000 bytes, "12.3 MB" below 1,000,000,000, then "2.50 GB".
std::string size_text(double bytes);
// "1920×1080 · 60 fps · 1:30 · 12.3 MB · 1097 kbps" and " · audio" with sound.
std::string details(const Source& source);
// The file's name as text (invalid UTF-8 replaced).
std::string file_name(const std::filesystem::path& path);
// "{stem} (compressed).mp4".
std::string suggested_name(const std::filesystem::path& source);

// [SECTION] Job

// How a compression ended well: the file written and its size.
struct Done {
    std::filesystem::path output;
    std::uint64_t bytes = 0;
};
using Outcome = orvelle_engine::Result<Done>;

// The state a running compression shares with the window.
class Job {
  public:
    std::atomic<std::uint32_t> progress{0};  // per mille, written by the worker
    std::atomic<bool> cancel{false};         // set by the window

    // The worker's outcome, once.
    void finish(Outcome outcome);
    // The outcome, taken out of its slot; none while the worker runs.
    std::optional<Outcome> take();

  private:
    std::mutex mutex_;
    std::optional<Outcome> result_;
};

// The quality the engine is handed: `quality`, lowered where needed so that
// the planned video rate stays within 98 % of the source's `source_kbps`
// (no cap at 0), as the estimate does.
float job_quality(float quality, const orvelle_engine::compress::Plan& plan, double source_kbps);

// [SECTION] Services

struct Services {
    std::function<orvelle_engine::Result<std::uint64_t>(
        const orvelle_engine::compress::CompressOptions&,
        const orvelle_engine::compress::Progress&)>
        compress = [](const auto& options, const auto& progress) {
            return orvelle_engine::compress::compress_video(options, progress);
        };
    // "Choose file…" and the output's name. Without one, neither is asked.
    std::shared_ptr<desktop::FileDialog> files;
    // Starts the worker; throws std::system_error when it cannot.
    std::function<void(std::string name, std::function<void(std::stop_token)> work)> spawn =
        [](std::string name, std::function<void(std::stop_token)> work) {
            orvelle_support::app_workers().start(std::move(name), std::move(work));
        };
    orvelle_ui::RepaintHandle repaint;
    std::function<void(const std::filesystem::path&)> reveal;  // "Show in folder"
};

// [SECTION] Window

class Compressor {
  public:
    explicit Compressor(Services services);
    // Cancels a running job: its worker ends at the engine's next report.
    ~Compressor();
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // Reads the file's properties, or sets the message "Could not read that
    // file: {}" and keeps what was loaded.
    void load(std::filesystem::path path);
    // The estimated output bytes and video bit rate (bit/s); none without a file.
    std::optional<std::pair<double, double>> estimate() const;
    // Asks for the output's name; the answer starts the job (`begin`).
    void start();
    // Starts the compression of the loaded file into `output`.
    void begin(const std::filesystem::path& output);

    // One frame: the job check, then the window "Compress video". False once
    // the window is to close.
    bool show(orvelle_ui::WindowHost& host);
    // The window's content in its frame `f` (what `show` draws).
    bool draw(orvelle_ui::Frame& f);
    // The same inside the current ImGui window of `size`, for the window's
    // close request and Escape of this frame.
    bool frame(orvelle_ui::Painter& p, ImVec2 size, bool close_requested, bool escape);
    // The job check: takes a finished job's outcome into `message`.
    void check_job();
    // Takes the chooser's answer: a video to load, or the output's name,
    // which starts the job. Each frame does it after the job check.
    void take_file_answer();
    // Raises the window at its next frame.
    void raise() { raise_ = true; }

    static orvelle_ui::WindowId window_id();
    static orvelle_ui::WindowSpec window_spec();

    // ---- state ----
    std::optional<std::size_t> preset = 0;
    std::string message;
    std::optional<Source> source;
    std::optional<std::filesystem::path> last_output;
    std::optional<std::uint32_t> target_height = 1080;
    std::optional<std::uint32_t> target_fps = 30;
    float quality = 55;
    bool keep_audio = true;
    std::shared_ptr<Job> job;

  private:
    Services services_;
    // What the chooser was asked, while it shows.
    std::optional<desktop::FileRequest::Kind> asking_;
    bool raise_ = false;
};

// One card: a full-width box (fill #0F1520, border #1D2738, radius 9, 16 of
// margin) around what `content` lays out at its width. `key` keeps its
// height from frame to frame.
void card(orvelle_ui::Painter& p, std::string_view key, const std::function<void()>& content);

}  // namespace orvelle::compressor
