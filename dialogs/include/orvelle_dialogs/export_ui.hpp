#pragma once
// The export dialog of an editor window: the form with its size estimate,
// the save panel request, the launch of the export job and the progress and
// result views.
//
// [SECTION] Estimate     (duration, audio, sizes: the numbers the card shows)
// [SECTION] File names   (suggested name, render and compressed paths)
// [SECTION] Services     (engine, save panel, project writer, worker set)
// [SECTION] Launch       (the job and its thread)
// [SECTION] Dialog       (show, row, toggle, dialog_btn, bar)
// [SECTION] Finishing    (the exports still running when the program quits)
//
// The estimate takes its rates and sizes from the engine (`export_kbps`,
// `export_size`), so the card and the written file agree. The export thread
// belongs to the application's `Workers` set: the editor keeps only the
// shared `ExportJob`, so closing an editor window leaves its export running
// to the end, and quitting the program stops and joins it.
//
// Threads: everything here runs on the GUI thread but the export thread
// itself, which talks to the dialog only through the job.

#include <imgui.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "orvelle_core/project/project.hpp"
#include "orvelle_dialogs/export_state.hpp"
#include "orvelle_editor/editor_state.hpp"
#include "orvelle_engine/compress.hpp"
#include "orvelle_engine/export.hpp"
#include "orvelle_engine/gif.hpp"
#include "orvelle_support/workers.hpp"
#include "orvelle_ui/painter.hpp"
#include "orvelle_ui/repaint.hpp"

namespace orvelle::editor::export_ui {

using orvelle_core::project::Project;
using orvelle_editor::EditorState;
using orvelle_encode::types::VideoCodec;

// [SECTION] Estimate

std::string_view extension(ExportFormat format) noexcept;     // "mp4", "webm", "gif"
double quality_factor(ExportQuality quality) noexcept;        // 0.5, 1.0, 1.8, 3.0
std::uint8_t quality_effort(ExportQuality quality) noexcept;  // 2 for Small, else 1

// A compression preset's settings.
struct PresetSettings {
    float quality;
    std::optional<std::uint32_t> height_limit;
    std::uint32_t audio_kbps;
};
PresetSettings preset_settings(CompressPreset preset) noexcept;

// Output seconds of the clips that play: each clip's source span over its
// speed (a speed that is not a number, or below 0.001, counts as 0.001).
double duration_s(const Project& project) noexcept;
// Whether the export has a soundtrack.
bool has_audio(const Project& project) noexcept;

// The codec an export at these choices encodes with.
VideoCodec export_codec(const ExportState& state) noexcept;

// The one height the dialog offers for GIF: the tallest the GIF export makes
// (the video heights, 720 and up, would all come out at this one).
inline constexpr std::uint32_t gif_height = orvelle_engine::gif::max_height;
// The GIF estimate's bytes per pixel of every frame (15 frames a second).
// GIFs of screen-like 960 x 540 frames, each with a palette of its own and no
// dithering, measured 0.115 (a still screen, a moving pointer), 0.119 (text
// scrolling, a slow zoom), 0.123 (fast scrolling), 0.165 (with a noisy camera
// bubble) and 0.47 to 0.69 (noise of 3 to 12 levels over the whole window);
// this is the least-squares fit of the relative error over the still, the
// scrolling and the mildest noisy one. Noise defeats the LZW coding of a
// frame, so a noisy recording comes out 4 to 5 times the estimate.
inline constexpr double gif_factor = 0.127;
// The height an export at these choices is made at: `height` for MP4 and
// WebM, gif_height for GIF.
std::uint32_t export_height(const ExportState& state) noexcept;

// The numbers of the estimate card, in bytes.
struct Estimate {
    std::uint32_t width = 0, height = 0;  // the export's size
    std::uint32_t video_kbps = 0;         // V: the render's video rate (0 for GIF)
    double original = 0;                  // O
    std::optional<double> compressed;     // C, with compression
    std::int64_t saving_percent = 0;      // P, at least 0
};
Estimate estimate(const ExportState& state, const Project& project);

// The compression pass's quality: the preset's, lowered where needed so that
// its planned video rate stays at most 98 % of the render's `render_kbps` at
// the compressed size. The compressor caps its job the same way.
float capped_quality(float preset_quality, std::uint32_t fps, std::uint32_t width,
                     std::uint32_t height, double render_kbps);

// "9.99 MB" below 10,000,000 bytes, "10.0 MB" from there.
std::string size_text(double bytes);

// [SECTION] File names

// The project's name made safe for a file name ("/", ":", "\", NUL and
// control characters as "-", at most 200 bytes on a code point boundary,
// "Export" when nothing is left), a full stop and `ext`.
std::string suggested_name(std::string_view name, std::string_view ext);

// Where the first step writes: `chosen` itself, or with compression and
// without `both` a temporary "{stem} (uncompressed, temporary {host} {pid}).mp4"
// ("-2", "-3" after the pid where taken), a name that says what the file is
// should a killed program leave it, and on which machine its process ran.
std::filesystem::path render_path(const std::filesystem::path& chosen, bool compress, bool both,
                                  std::string_view host, std::uint32_t pid);
// The machine and the process in the name of such a temporary file; the host
// is empty in the names older programs wrote ("{stem} (uncompressed,
// temporary {pid}).mp4", "{stem}.ov-tmp-{pid}.mp4"). None for any other name.
struct RenderOwner {
    std::string host;
    std::uint32_t pid = 0;
    friend bool operator==(const RenderOwner&, const RenderOwner&) = default;
};
std::optional<RenderOwner> render_owner(std::string_view file_name);
// Removes from `folder` the temporary files of exports on `host` (this
// machine) whose process no longer runs (regular files of this user only),
// one line logged each. Another machine's, or one whose name has no host,
// stays: a folder may be shared between machines, and a process of another
// cannot be looked up. An export calls it before it writes into the folder.
void remove_stale_renders(const std::filesystem::path& folder, std::string_view host);
// The compressed file: "{chosen without extension} compressed.mp4", else
// " compressed 2.mp4", " 3", ... where taken.
std::filesystem::path compressed_path(const std::filesystem::path& chosen);

// [SECTION] Services

// The engine's exports, behind a seam so the launch tests with scripted fakes.
struct ExportEngine {
    std::function<orvelle_engine::Result<orvelle_engine::export_::ExportResult>(
        const std::filesystem::path& folder, const Project& project,
        const orvelle_engine::export_::ExportSettings& settings,
        const std::filesystem::path& output, const orvelle_engine::export_::Progress& progress)>
        video;
    std::function<orvelle_engine::Result<orvelle_engine::gif::GifResult>(
        const std::filesystem::path& folder, const Project& project, std::uint32_t height,
        const std::filesystem::path& output, const orvelle_engine::export_::Progress& progress)>
        gif;
    std::function<orvelle_engine::Result<std::uint64_t>(
        const orvelle_engine::compress::CompressOptions& options,
        const orvelle_engine::compress::Progress& progress)>
        compress;
};
// The real engine.
ExportEngine engine_exports();

// What the save panel is asked: a starting folder (empty: none), the
// suggested file name and one filter.
struct SaveRequest {
    std::filesystem::path folder;
    std::string name;
    std::string filter_name;  // "MP4"
    std::string extension;    // "mp4"
    friend bool operator==(const SaveRequest&, const SaveRequest&) = default;
};
// The system save panel: `ask` shows it without waiting; `try_answer` is
// none until it closed, then the chosen path or none (cancelled).
struct SavePanel {
    std::function<void(const SaveRequest&)> ask;
    std::function<std::optional<std::optional<std::filesystem::path>>()> try_answer;
};

using WriteProject = std::function<std::expected<void, std::string>(
    const std::filesystem::path& package, const Project& project)>;

// Starts a job's thread; throws std::system_error when it cannot.
using Spawn = std::function<void(std::string name, std::function<void(std::stop_token)> work)>;
// Starts jobs in `set`, which must outlive every call.
Spawn spawn_in(orvelle_support::Workers& set);

// Everything the dialog uses outside the editor.
struct Services {
    ExportEngine engine = engine_exports();
    SavePanel save;
    WriteProject write;
    Spawn spawn = spawn_in(orvelle_support::app_workers());
    orvelle_ui::RepaintHandle repaint;
    std::function<void(const std::filesystem::path&)> reveal;  // "Show in folder"
    // The settings' export folder, read on every "Export" click.
    std::function<std::optional<std::filesystem::path>()> export_dir;
    std::uint32_t pid = 0;  // 0: this process's id
    std::string host;       // empty: this machine's (orvelle_support::file_host_name)
};

// [SECTION] Launch

// Saves the project (a failure goes to the error message and keeps the
// unsaved flag; the export runs from the copy anyway), stops playback and
// starts the export of the editor's project to `chosen` on the worker set,
// installing the new job and closing the form. A thread that cannot start
// gives a failure outcome at once.
void launch(EditorState& editor, ExportState& state, const Services& services,
            const std::filesystem::path& chosen);

// [SECTION] Dialog

// One frame of the dialog over the editor window of `size` (points): the
// dimming area, the window with the form, progress or result, and what the
// buttons, the save panel's answer and Escape ask for.
void show(EditorState& editor, ExportState& state, const Services& services, ImVec2 size,
          orvelle_ui::Painter& p);

// One form row: the label (and hint) in a 270-point column, the control
// drawn by `control` from the right edge.
// `control_width` is what the control takes on one line: the label column
// gives way where 270 points would leave it too little.
void row(orvelle_ui::Painter& p, std::string_view label, std::optional<std::string_view> hint,
         const std::function<void()>& control, float control_width);
// The on/off switch; true when clicked (and flipped).
bool toggle(orvelle_ui::Painter& p, bool& value);
// A primary or pill button; true when clicked.
bool dialog_btn(orvelle_ui::Painter& p, std::string_view label, bool primary);
// The progress bar at fraction `f` (held to 0..1).
void bar(orvelle_ui::Painter& p, float f);

// [SECTION] Finishing

// The exports running in this process, whichever editor started them (its
// window may be closed): how many, and their mean progress in per mille.
// Safe from any thread; takes one mutex, no I/O.
struct Running {
    std::size_t count = 0;
    std::uint32_t per_mille = 0;
};
Running running_exports();

// The small window the program shows while it waits for its exports after
// its last window closed: "Finishing export... n%", the progress bar and
// "Stop and quit", as a window of its own over the whole `size`. True when
// "Stop and quit" was clicked.
bool finishing(orvelle_ui::Painter& p, ImVec2 size, std::uint32_t per_mille);

}  // namespace orvelle::editor::export_ui
