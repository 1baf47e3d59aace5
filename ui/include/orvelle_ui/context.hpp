#pragma once
// What a window's ImGui context carries for us beside ImGui's own state,
// reached through `ImGuiIO::UserData` (set by the window host, and by the
// test harness for its headless context).

#include <imgui.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace orvelle_ui {

// Pointer shapes a widget may ask for. GLFW 3.3 has no not-allowed or grab
// shapes; the host takes those from the X cursor font.
enum class Cursor : std::uint8_t {
    Arrow,
    Text,
    Hand,
    Crosshair,
    ResizeEW,
    ResizeNS,
    ResizeNESW,
    ResizeNWSE,
    Move,
    NotAllowed,
    Grab,
    Grabbing,
};

namespace icons {
class Cache;
}
namespace theme {
class FontSet;
}
class Probe;
class TextureMaker;

// Where the widget kit's layout adapter stands in the current window.
struct KitLayout {
    bool horizontal = false;  // inside a kit::Row
    bool right_to_left = false;
    bool justified = false;  // inside a kit::Column
    float row_y = 0, row_height = 0, tallest = 0;
    float left = 0, right = 0;  // next free x from each side
    float start_x = 0;
};

struct ContextSlots {
    // The shape asked for in this frame; none leaves ImGui's own choice.
    std::optional<Cursor> cursor;
    // The icon textures of this window's host (shared by every window).
    icons::Cache* icons = nullptr;
    float pixels_per_point = 1;
    KitLayout layout;
    // This window's fonts, for code that paints without being handed a
    // painter (the editor's inspector panels).
    const theme::FontSet* fonts = nullptr;
    // Makes the textures content keeps beyond the frame (textures.hpp).
    std::shared_ptr<TextureMaker> textures;
    // Set by tests: every kit widget of the frame records itself here.
    Probe* probe = nullptr;
};

// The slots of the current context, or null outside a host or harness frame.
inline ContextSlots* context_slots() {
    ImGuiContext* ctx = ImGui::GetCurrentContext();
    return ctx ? static_cast<ContextSlots*>(ImGui::GetIO().UserData) : nullptr;
}

// Asks for a pointer shape in the current frame (the last call wins).
inline void request_cursor(Cursor c) {
    if (ContextSlots* s = context_slots())
        s->cursor = c;
}

// ImGui's own cursor choice in our terms.
Cursor cursor_from_imgui(ImGuiMouseCursor c);

}  // namespace orvelle_ui
