#pragma once
// What the editor window calls of the dialogs until their component joins:
// the projects menu holds "Show in file manager".

#include "orvelle_app/editor_frame.hpp"
#include "orvelle_panels/panels.hpp"

namespace orvelle::editor::dialogs {

// Draws the top bar's menus and dialogs that are open.
void show(EditorState& editor, EditorWindow& window);

}  // namespace orvelle::editor::dialogs
