#pragma once
// The painter's colour as Dear ImGui takes it: straight alpha, packed or as
// four floats.

#include <imgui.h>

#include "orvelle_ui/color.hpp"

namespace orvelle_ui {

// The colour as Dear ImGui's packed straight-alpha ABGR value.
constexpr ImU32 to_imgui(Color32 c) noexcept {
    const Color32 s = unpremultiplied(c);
    return IM_COL32(s.r, s.g, s.b, s.a);
}

inline ImVec4 to_imgui_vec4(Color32 c) noexcept {
    const Color32 s = unpremultiplied(c);
    return {s.r / 255.0f, s.g / 255.0f, s.b / 255.0f, s.a / 255.0f};
}

}  // namespace orvelle_ui
