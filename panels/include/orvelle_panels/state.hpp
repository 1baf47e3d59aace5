#pragma once
// What the inspector panels keep between frames for one editor window: the
// page that shows, the appearance panel's wallpaper previews and the
// captions panel's choices for its speech-to-text runs. The editor window
// holds it beside its editor state; nothing of it is saved.

#include <functional>
#include <map>
#include <string>

#include "orvelle_editor/editor_state.hpp"
#include "orvelle_ui/textures.hpp"

namespace orvelle::editor::panels {

// Wallpaper previews by wallpaper id, made on first sight.
using Swatches = std::map<std::string, orvelle_ui::Texture, std::less<>>;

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
    CaptionChoices captions;
};

// Shows the page the editor asked for (`EditorState::show_tab`) and clears
// the request.
inline void take_page_request(PanelsState& state, orvelle_editor::EditorState& editor) {
    if (editor.show_tab)
        state.tab = *std::exchange(editor.show_tab, std::nullopt);
}

}  // namespace orvelle::editor::panels
