#pragma once
// What the inspector panels keep between frames for one editor window: the
// page that shows, the appearance panel's wallpaper previews, the pace
// panel's settings and result lines and the captions panel's choices for
// its speech-to-text runs. The editor window holds it beside its editor
// state; nothing of it is saved.

#include <functional>
#include <map>
#include <string>

#include "orvelle_editor/editor_state.hpp"
#include "orvelle_ui/textures.hpp"

namespace orvelle::editor::panels {

// Wallpaper previews by wallpaper id, made on first sight.
using Swatches = std::map<std::string, orvelle_ui::Texture, std::less<>>;

// The pace panel's settings of the pause and idle finders and the result
// lines it shows. The timeline's "Auto jump cuts" runs with the same
// settings and writes the same jump-cut line.
struct PaceOpts {
    std::string idle_result;   // the last idle speed-up or ease run, shown under its button
    std::string jump_result;   // the last jump-cut run, shown in the jump-cut section
    double idle_min_s = 2.5;   // the shortest stretch without activity that counts as idle
    double idle_speed = 4.0;   // the speed given to idle stretches
    double ease_s = 0.4;       // one speed ease, output seconds
    double hold_s = 1.5;       // an inserted freeze frame
    double silence_s = 0.45;   // the shortest pause in speech that becomes a jump cut
    double keep_s = 0.11;      // speech kept on each side of a pause
    double sensitivity = 0.5;  // of the pause finder, 0..1
    bool keep_talking = true;  // stretches with speech are never idle
};

// The model and language the captions panel's next speech-to-text run
// takes (`EditorState::start_captions`); the program sets the first model
// this build can run.
struct CaptionChoices {
    std::string model_id = "small.en";
    std::string language = "auto";  // "auto" or a code such as "en"
};

struct PanelsState {
    orvelle_editor::SideTab tab = orvelle_editor::SideTab::Appearance;
    Swatches swatches;
    PaceOpts pace;
    CaptionChoices captions;
};

// Shows the page the editor asked for (`EditorState::show_tab`) and clears
// the request.
inline void take_page_request(PanelsState& state, orvelle_editor::EditorState& editor) {
    if (editor.show_tab)
        state.tab = *std::exchange(editor.show_tab, std::nullopt);
}

}  // namespace orvelle::editor::panels
