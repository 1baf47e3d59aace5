#pragma once
// The working state of the inspector panels, the top bar's menus and the
// export dialog that an editor holds. Only what the editor itself reads or
// sets is declared here; the panels and dialogs that own these records
// extend them.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "orvelle_desktop/updates.hpp"
#include "orvelle_captions/worker.hpp"
#include "orvelle_core/project/geometry.hpp"
#include "orvelle_editor/export_state.hpp"
#include "orvelle_support/channel.hpp"
#include "orvelle_ui/repaint.hpp"

namespace orvelle_editor {

// One caption the speech-to-text worker found (source ms).
struct Caption {
    std::string text;
    std::vector<double> word_starts;
    double start_ms = 0.0;
    double end_ms = 0.0;
    friend bool operator==(const Caption&, const Caption&) = default;
};
using CapEvent = orvelle_captions::speech::CapEvent;

// The captions panel's run of speech to text.
struct CapState {
    // Nothing yet, the captions found, or the failure's text.
    std::variant<std::monostate, std::vector<Caption>, std::string> result;
    // The events of the run being read; none when no run is read.
    std::optional<orvelle_support::channel::Receiver<CapEvent>> receiver;
    // Stops the run being read once no copy of it is left (a new run
    // replaced it, or the editor closed).
    std::shared_ptr<std::stop_source> run_stop;
    std::string model_id = "small.en";
    std::string language = "auto";
    std::string status;  // the latest status text of a running transcription
    bool busy = false;

    // Takes what the run sent, without waiting: a status replaces the status
    // text; a final event (the captions or an error) becomes the result, and
    // busy, the receiver and the status text are cleared. A queue that
    // closes without a final event gives the error "the caption worker
    // stopped unexpectedly". While busy it asks `repaint` for a frame in
    // 150 ms. Does nothing without a receiver; true when an event arrived.
    bool poll(const orvelle_ui::RepaintHandle& repaint);
};

// The pace panel's working values and result lines (never saved).
struct PaceOpts {
    std::string idle_result;  // the last idle speed-up or ease run, shown under its button
    std::string jump_result;  // the last jump-cut run, shown in the jump-cut section
    double idle_min_s = 2.5;  // the shortest stretch without activity that counts as idle
    double idle_speed = 4.0;  // the speed given to idle stretches
    double ease_s = 0.4;      // one speed ease, output seconds
    double hold_s = 1.5;      // an inserted freeze frame
    double silence_s = 0.45;  // the shortest pause in speech that becomes a jump cut
    double keep_s = 0.11;     // speech kept on each side of a pause
    double sensitivity = 0.5; // of the pause finder, 0..1
    bool keep_talking = true; // stretches with speech are never idle
};

// The inspector panels' working state, made with the editor for an opened
// project and dropped with it; nothing of it is saved. It also carries the
// editor's hold-Space gesture.
struct PanelState {
    CapState cap;
    PaceOpts pace;
    // When Space went down, while it is held.
    std::optional<std::chrono::steady_clock::time_point> hold_since;
    bool hold_fast = false;         // the held Space switched playback to double speed
    bool hold_was_playing = false;  // playback ran when Space went down

    // The state of a freshly opened project (every field at its default).
    static PanelState default_() { return {}; }
};

// The top bar's menus, the About dialog and the raw copy (the dialogs
// component draws them). A menu opens below its anchor (window points) while
// its flag is set; closing clears the flag.
struct Dialogs {
    bool projects_open = false;
    std::optional<orvelle_core::project::Rect> projects_anchor;
    bool presets_open = false;
    std::optional<orvelle_core::project::Rect> presets_anchor;
    bool presets_manage = false;  // the presets menu shows its rename view
    // The rename view's field texts by preset name, kept while edited.
    std::map<std::string, std::string> preset_names;
    std::optional<std::string> focus_preset;  // its field takes focus next frame
    bool raw_files_open = false;
    std::optional<orvelle_core::project::Rect> raw_files_anchor;

    // A raw copy on its worker: progress 0..1 and its outcome.
    struct RawCopy {
        std::shared_ptr<std::atomic<double>> progress;
        orvelle_support::channel::Receiver<std::expected<std::filesystem::path, std::string>> done;
    };
    std::optional<RawCopy> raw_copy;

    bool about_open = false;
    bool check_started = false;  // this opening has started its check
    bool checking = false;
    std::optional<orvelle_support::channel::Receiver<orvelle::updates::UpdateInfo>> check_rx;
    std::optional<orvelle::updates::UpdateInfo> update;
    std::optional<
        orvelle_support::channel::Receiver<std::expected<std::filesystem::path, std::string>>>
        download_rx;
    std::optional<orvelle_support::channel::Receiver<float>> progress_rx;
    bool downloading = false;
    float progress = 0;  // percent
    std::optional<std::string> download_note;
};

}  // namespace orvelle_editor
