#pragma once
// What the menus, the About dialog and the save prompt draw alike: the veil
// over the editor, a centred box with its frame and shadow, and Escape.

#include <imgui.h>

#include <functional>

#include "orvelle_ui/painter.hpp"
#include "orvelle_ui/theme.hpp"

namespace orvelle::editor::dialogs::detail {

// A foreground area `id` over the whole `size`, filled with `dim`, that takes
// every press beneath the box; paints `shadow` under the box `box_name` as it
// was laid out last frame. Returns whether the veil itself was clicked.
bool veil(const char* id, ImVec2 size, orvelle_ui::Color32 dim, orvelle_ui::Painter& p,
          const char* box_name, float radius, const orvelle_ui::theme::Shadow& shadow);

// The box's frame.
struct BoxLook {
    float width;
    ImVec2 margin;
    orvelle_ui::Color32 fill;
    orvelle_ui::Color32 border;
    float radius;
    ImVec2 item_spacing;
    bool scrolls = false;  // held 40 points shorter than the window, scrolled by the wheel
};
// A window `name` without decoration centred in `size`, drawn in front.
void box(const char* name, ImVec2 size, const BoxLook& look, orvelle_ui::Painter& p,
         const std::function<void()>& body);

// Whether Escape went down in this frame.
bool escape_pressed();

}  // namespace orvelle::editor::dialogs::detail
