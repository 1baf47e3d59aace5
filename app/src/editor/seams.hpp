#pragma once
// What the editor window calls of the inspector panels and the dialogs,
// until their components join: the panel of the current tab shows its name,
// the projects menu holds "Show in file manager".

#include "orvelle_app/editor_frame.hpp"

namespace orvelle::editor::panels {

// Draws the panel of the editor's side tab in the inspector's scroll area
// (`region`, window points; the ImGui cursor stands at its top-left).
void show(EditorState& editor, const orvelle_ui::Rect& region);

}  // namespace orvelle::editor::panels

namespace orvelle::editor::dialogs {

// Draws the top bar's menus and dialogs that are open.
void show(EditorState& editor, EditorWindow& window);

}  // namespace orvelle::editor::dialogs
