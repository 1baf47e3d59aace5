#pragma once
// The hover text of the item under the pointer, drawn as text.

#include <imgui.h>

#include <string_view>

namespace orvelle::editor {

inline void tooltip(std::string_view text) {
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::EndTooltip();
}

}  // namespace orvelle::editor
