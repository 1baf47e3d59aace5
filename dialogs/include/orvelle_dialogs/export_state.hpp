#pragma once
// The export dialog's record: the choices of its form, the running export's
// shared values (`ExportJob`) and the outcome waiting to be dismissed. The
// dialog (`export_ui.hpp`) draws and acts on it; the editor window keeps it
// beside its editor for as long as the window is open.
//
// Threads: `ExportState` belongs to the GUI thread. A `Job` is shared with
// the export thread: progress and cancel are atomics, the status text and
// the outcome slot sit behind their own mutexes, each held only to replace,
// copy or take the value.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "orvelle_encode/types.hpp"
#include "orvelle_ui/repaint.hpp"

namespace orvelle::editor::export_ui {

enum class ExportFormat : std::uint8_t { Mp4 = 0, WebM = 1, Gif = 2 };
enum class ExportQuality : std::uint8_t { Small = 0, Balanced = 1, High = 2, Max = 3 };
enum class CompressPreset : std::uint8_t { Balanced = 0, Smaller = 1, Smallest = 2 };

// What an export ended with: a failure's text, or the file to show and the
// message about it.
struct ExportFailure {
    std::string text;
    friend bool operator==(const ExportFailure&, const ExportFailure&) = default;
};
struct ExportSuccess {
    std::filesystem::path path;
    std::string message;
    friend bool operator==(const ExportSuccess&, const ExportSuccess&) = default;
};
using ExportOutcome = std::variant<ExportFailure, ExportSuccess>;

// The values an export thread and its dialog share.
class ExportJob {
  public:
    static constexpr std::uint32_t per_mille_max = 1000;

    // Progress in per mille, held to 0..1000.
    void set_progress(std::uint32_t per_mille) noexcept {
        progress_.store(per_mille > per_mille_max ? per_mille_max : per_mille,
                        std::memory_order_relaxed);
    }
    std::uint32_t progress() const noexcept { return progress_.load(std::memory_order_relaxed); }

    void set_status(std::string text) {
        std::lock_guard lock(status_mutex_);
        status_ = std::move(text);
    }
    std::string status() const {
        std::lock_guard lock(status_mutex_);
        return status_;
    }

    void cancel() noexcept { cancel_.store(true, std::memory_order_relaxed); }
    bool cancelled() const noexcept { return cancel_.load(std::memory_order_relaxed); }

    // The thread stores its outcome once; the GUI takes it.
    void finish(ExportOutcome outcome) {
        std::lock_guard lock(result_mutex_);
        result_ = std::move(outcome);
    }
    std::optional<ExportOutcome> take() {
        std::lock_guard lock(result_mutex_);
        return std::exchange(result_, std::nullopt);
    }

  private:
    std::atomic<std::uint32_t> progress_{0};
    std::atomic<bool> cancel_{false};
    mutable std::mutex status_mutex_;
    std::string status_ = "Preparing…";
    std::mutex result_mutex_;
    std::optional<ExportOutcome> result_;
};

// One editor's export dialog. The defaults are those of a freshly opened
// project; the choices survive closing and reopening the dialog.
struct ExportState {
    std::optional<ExportOutcome> result;  // the last outcome not yet dismissed
    std::shared_ptr<ExportJob> job;       // the running export, or null
    std::uint32_t height = 1080;          // 720, 1080, 1440 or 2160
    std::uint32_t fps = 60;               // 30 or 60
    bool open = false;                    // the form was asked for
    bool motion_blur = true;
    bool compress = false;  // "Compress after export" (MP4 only)
    bool both = false;      // keep the full-size file beside the compressed one
    ExportFormat format = ExportFormat::Mp4;
    orvelle_encode::types::VideoCodec codec = orvelle_encode::types::VideoCodec::H264;
    CompressPreset cpreset = CompressPreset::Balanced;
    ExportQuality quality = ExportQuality::Balanced;
    // The save panel was asked and has not answered: the form is inert.
    bool save_pending = false;

    static ExportState default_() { return {}; }

    // Whether the dialog shows this frame.
    bool visible() const { return open || job || result; }

    // Takes a finished job's outcome (dropping the job). No I/O.
    void poll();
    // Once per frame, by the window: poll(), and while the job runs a frame
    // again within 100 ms. The job asks for a frame at each progress step
    // and at its end too, but the dialog never depends on one request alone
    // to leave its progress view.
    void poll(const orvelle_ui::RepaintHandle& repaint);
};

}  // namespace orvelle::editor::export_ui
