#pragma once
// What the dialogs of one editor window keep between frames: the menus and
// the About dialog with their workers' channels, the export dialog's form and
// job, the unsaved-changes prompt, and the requests they hand the program
// (a project to open, a recording to compress). The editor window holds it
// beside its editor state; nothing of it is saved.
//
// Threads: the GUI thread; workers answer through the channels held here.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvelle_core/project/geometry.hpp"
#include "orvelle_desktop/updates.hpp"
#include "orvelle_dialogs/export_state.hpp"
#include "orvelle_dialogs/presets.hpp"
#include "orvelle_support/channel.hpp"

namespace orvelle::editor::dialogs {

// One row of the projects menu: the package and its label.
struct ProjectRow {
    std::filesystem::path folder;
    std::string label;
};

// The top bar's menus, the About dialog and the raw copy. A menu opens below
// its anchor (window points) while its flag is set; closing clears the flag.
struct Menus {
    bool projects_open = false;
    std::optional<orvelle_core::project::Rect> projects_anchor;
    // The projects menu's rows, read on a worker once each time it opens
    // (the recordings folder and up to eight project files); none until they
    // arrive.
    std::optional<std::vector<ProjectRow>> projects;
    std::optional<orvelle_support::channel::Receiver<std::vector<ProjectRow>>> projects_rx;
    bool presets_open = false;
    std::optional<orvelle_core::project::Rect> presets_anchor;
    // The user's presets, read from "presets.json" on a worker once each
    // time the presets menu opens and kept as the menu changes them; none
    // until they arrive.
    std::optional<Presets> user_presets;
    std::optional<orvelle_support::channel::Receiver<Presets>> presets_rx;
    // "Save Preset" clicked before the presets arrived: the look captured at
    // the click, saved as a new preset once the list is read (the file is
    // never written from a list not read yet).
    std::optional<Value> preset_to_save;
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

// The unsaved-changes prompt: what waits for it and the answer of the frame
// it was given in.
enum class SaveAnswer : std::uint8_t { Save, DontSave, Cancel };
struct CloseRequest {
    friend bool operator==(const CloseRequest&, const CloseRequest&) = default;
};
// A close of the window, or another project to open in it.
using PendingRequest = std::variant<std::monostate, CloseRequest, std::filesystem::path>;
struct SavePrompt {
    PendingRequest pending;  // the prompt shows while this holds a request
    std::optional<SaveAnswer> answer;
};

// Everything the dialogs of one editor window keep.
struct DialogState {
    Menus menus;
    export_ui::ExportState export_ = export_ui::ExportState::default_();
    SavePrompt prompt;
    std::optional<std::filesystem::path> folder_to_open;    // the projects menu's choice
    std::optional<std::filesystem::path> file_to_compress;  // for the compressor window
};

}  // namespace orvelle::editor::dialogs
