#pragma once
// The inspector column as the editor window lays it out, for the panels'
// tests on the window host: a scroll area filling the window, item spacing
// 8 across and 2 down, the panel host drawing into it.

#include <imgui.h>

#include "orvelle_panels/panels.hpp"
#include "orvelle_ui/window_host.hpp"

namespace panels_test {

inline void column(orvelle_editor::EditorState& editor, orvelle_ui::Frame& f) {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(f.size());
    ImGui::Begin("inspector", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, 2});
    ImGui::BeginChild("panels", ImGui::GetContentRegionAvail());
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImVec2 size = ImGui::GetContentRegionAvail();
    orvelle::editor::panels::show(editor, {at, {at.x + size.x, at.y + size.y}});
    ImGui::EndChild();
    ImGui::PopStyleVar();
    ImGui::End();
}

}  // namespace panels_test
