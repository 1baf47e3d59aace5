#pragma once
// A window's input as the GLFW callbacks queue it, and how much of the queue
// one frame takes. ImGui 1.86 samples input once a frame (a key or button is
// up or down, Ctrl is held or not), so the queue is cut wherever one frame
// could not show what happened in the order it happened.

#include <imgui.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "orvelle_ui/window_host.hpp"

namespace orvelle_ui {

struct InputEvent {
    enum class Kind : std::uint8_t {
        MousePos,
        MouseButton,
        Scroll,
        Key,
        Char,
        Focus,
        Leave,
        Size  // the window's new size (x, y), in the order of the input around it
    };
    Kind kind;
    int code = 0;  // button, key, character or focus flag
    int mods = 0;
    bool down = false;
    double x = 0, y = 0;
};

// Feeds the front of `pending` to the current ImGui context, as much as one
// frame takes, and removes it from the queue. `keys` becomes the frame's key
// changes; a resize fed sets `input_size`. `laid_out` is the size the last
// frame was laid out at. Returns whether input is left for the next frame.
bool feed_input(std::deque<InputEvent>& pending, std::vector<KeyEvent>& keys,
                std::optional<ImVec2>& input_size, ImVec2 laid_out);

}  // namespace orvelle_ui
