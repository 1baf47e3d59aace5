#pragma once
// The working state of the inspector panels, the top bar's menus and the
// export dialog that an editor holds. Only what the editor itself reads or
// sets is declared here; the panels and dialogs that own these records
// extend them.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvelle_core/project/geometry.hpp"

namespace orvelle_editor {

// One caption the speech-to-text worker found (source ms).
struct Caption {
    std::string text;
    std::vector<double> word_starts;
    double start_ms = 0.0;
    double end_ms = 0.0;
    friend bool operator==(const Caption&, const Caption&) = default;
};

// The captions panel's run of speech to text.
struct CapState {
    // Nothing yet, the captions found, or the failure's text.
    std::variant<std::monostate, std::vector<Caption>, std::string> result;
    std::string model_id = "small.en";
    std::string language = "auto";
    std::string status;  // the latest status text of a running transcription
    bool busy = false;
};

// The inspector panels' working values.
struct PanelState {
    // The pace panel's jump-cut controls, in seconds (callers pass ms on).
    double min_pause_s = 0.45;
    double kept_silence_s = 0.11;
    double sensitivity = 0.5;
    std::string jump_cut_result;  // the last run's outcome, shown under the controls
    CapState captions;
};

// The top bar's menus and the About dialog. A menu opens below its anchor
// (window points) while its flag is set; closing clears the flag.
struct Dialogs {
    bool projects_open = false;
    std::optional<orvelle_core::project::Rect> projects_anchor;
    bool presets_open = false;
    std::optional<orvelle_core::project::Rect> presets_anchor;
    bool raw_files_open = false;
    std::optional<orvelle_core::project::Rect> raw_files_anchor;
    bool about_open = false;
};

// The export dialog: shown while open.
struct ExportState {
    bool open = false;
};

}  // namespace orvelle_editor
