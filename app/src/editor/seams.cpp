#include "editor/seams.hpp"

#include <imgui.h>
#include <imgui_internal.h>

namespace orvelle::editor::dialogs {

namespace {

// The projects menu below its anchor: one entry that shows the package in
// the file manager. A click elsewhere (but on its button) closes it.
void projects_menu(EditorState& editor, EditorWindow& window) {
    auto& d = editor.dialogs;
    const ImVec2 at =
        d.projects_anchor
            ? ImVec2{static_cast<float>(d.projects_anchor->x),
                     static_cast<float>(d.projects_anchor->y + d.projects_anchor->height + 4)}
            : ImVec2{8, 52};
    ImGui::SetNextWindowPos(at);
    ImGui::Begin("##projects-menu", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove);
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    bool close = false;
    if (ImGui::Selectable("Show in file manager")) {
        if (window.opener)
            window.opener->reveal(editor.package_path);
        close = true;
    }
    const ImVec2 min = ImGui::GetWindowPos();
    const ImVec2 max{min.x + ImGui::GetWindowWidth(), min.y + ImGui::GetWindowHeight()};
    ImGui::End();

    const ImGuiIO& io = ImGui::GetIO();
    const auto inside = [&](ImVec2 a, ImVec2 b) {
        return io.MousePos.x >= a.x && io.MousePos.y >= a.y && io.MousePos.x < b.x &&
               io.MousePos.y < b.y;
    };
    if (io.MouseClicked[0] && !inside(min, max)) {
        const auto& r = d.projects_anchor;
        const bool on_button = r && inside({static_cast<float>(r->x), static_cast<float>(r->y)},
                                           {static_cast<float>(r->x + r->width),
                                            static_cast<float>(r->y + r->height)});
        close = close || !on_button;
    }
    if (close) {
        d.projects_open = false;
        d.projects_anchor.reset();
    }
}

}  // namespace

void show(EditorState& editor, EditorWindow& window) {
    auto& d = editor.dialogs;
    if (d.projects_open)
        projects_menu(editor, window);
    // The presets and raw-files menus come with the dialogs: nothing stays
    // open that nothing draws.
    d.presets_open = false;
    d.presets_anchor.reset();
    d.raw_files_open = false;
    d.raw_files_anchor.reset();
}

}  // namespace orvelle::editor::dialogs
