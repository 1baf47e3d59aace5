#pragma once
// What the inspector panels keep between frames for one editor window: the
// page that shows and the appearance panel's wallpaper previews. The editor
// window holds it beside its editor state; nothing of it is saved.

#include <functional>
#include <map>
#include <string>

#include "orvelle_editor/editor_state.hpp"
#include "orvelle_ui/textures.hpp"

namespace orvelle::editor::panels {

// Wallpaper previews by wallpaper id, made on first sight.
using Swatches = std::map<std::string, orvelle_ui::Texture, std::less<>>;

struct PanelsState {
    orvelle_editor::SideTab tab = orvelle_editor::SideTab::Appearance;
    Swatches swatches;
};

// Shows the page the editor asked for (`EditorState::show_tab`) and clears
// the request.
inline void take_page_request(PanelsState& state, orvelle_editor::EditorState& editor) {
    if (editor.show_tab)
        state.tab = *std::exchange(editor.show_tab, std::nullopt);
}

}  // namespace orvelle::editor::panels
