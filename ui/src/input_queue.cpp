#include "input_queue.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <bitset>
#include <cfloat>

namespace orvelle_ui {

namespace {

bool is_modifier(int key) {
    return key >= GLFW_KEY_LEFT_SHIFT && key <= GLFW_KEY_RIGHT_SUPER;
}

}  // namespace

// A second change of a key or button already changed in this frame waits for
// the next one, and so does a move after a button change: the frame sees one
// pointer position, and a press or release must happen where it was made.
// The frame has one set of modifiers, those held at its end, so they must be
// the ones its keys, typing and clicks were made with: a change of Ctrl,
// Shift, Alt or Super after another key's change, a character or a button
// change waits (a tapped Ctrl+A whose Ctrl comes up before the A, as X
// delivers a synthetic tap, is still Ctrl+A), and so does any key change
// after a wheel step (Ctrl released right after a notch must not turn a zoom
// into a scroll). A button change also waits for a frame laid out at the size
// it was made in, once the last frame had that size too: ImGui finds the
// window under the pointer from the last frame's rectangles, so in the first
// frame after a resize a press or release beyond the old size (a bar that
// grew upwards for a hover text) would hit nothing and be lost.
bool feed_input(std::deque<InputEvent>& pending, std::vector<KeyEvent>& keys,
                std::optional<ImVec2>& input_size, ImVec2 laid_out) {
    ImGuiIO& io = ImGui::GetIO();
    std::bitset<5> buttons;
    std::bitset<GLFW_KEY_LAST + 1> changed;
    bool scrolled = false;
    bool read_modifiers = false;  // a key, character or button in this frame
    keys.clear();
    while (!pending.empty()) {
        const InputEvent& e = pending.front();
        switch (e.kind) {
            case InputEvent::Kind::MousePos:
                if (buttons.any())
                    goto later;
                io.MousePos = {static_cast<float>(e.x), static_cast<float>(e.y)};
                break;
            case InputEvent::Kind::Leave:
                if (buttons.any())
                    goto later;
                io.MousePos = {-FLT_MAX, -FLT_MAX};
                break;
            case InputEvent::Kind::MouseButton:
                if (e.code < 0 || e.code >= 5)
                    break;
                if (buttons[e.code] ||
                    (input_size && (input_size->x != laid_out.x || input_size->y != laid_out.y)))
                    goto later;
                buttons[e.code] = true;
                read_modifiers = true;
                io.MouseDown[e.code] = e.down;
                break;
            case InputEvent::Kind::Scroll:
                io.MouseWheelH += static_cast<float>(e.x);
                io.MouseWheel += static_cast<float>(e.y);
                scrolled = true;
                break;
            case InputEvent::Kind::Key: {
                const bool modifier = is_modifier(e.code);
                if (changed[e.code] || scrolled || (modifier && read_modifiers))
                    goto later;
                changed[e.code] = true;
                read_modifiers = read_modifiers || !modifier;
                io.KeysDown[e.code] = e.down;
                keys.push_back({e.code, e.mods, e.down});
                break;
            }
            case InputEvent::Kind::Char:
                read_modifiers = true;
                io.AddInputCharacter(static_cast<unsigned int>(e.code));
                break;
            case InputEvent::Kind::Focus:
                io.AddFocusEvent(e.code != 0);
                break;
            case InputEvent::Kind::Size:
                // Input made before a resize is laid out at the old size.
                if (buttons.any())
                    goto later;
                input_size = ImVec2{static_cast<float>(e.x), static_cast<float>(e.y)};
                break;
        }
        pending.pop_front();
    }
later:
    io.KeyCtrl = io.KeysDown[GLFW_KEY_LEFT_CONTROL] || io.KeysDown[GLFW_KEY_RIGHT_CONTROL];
    io.KeyShift = io.KeysDown[GLFW_KEY_LEFT_SHIFT] || io.KeysDown[GLFW_KEY_RIGHT_SHIFT];
    io.KeyAlt = io.KeysDown[GLFW_KEY_LEFT_ALT] || io.KeysDown[GLFW_KEY_RIGHT_ALT];
    io.KeySuper = io.KeysDown[GLFW_KEY_LEFT_SUPER] || io.KeysDown[GLFW_KEY_RIGHT_SUPER];
    return !pending.empty();
}

}  // namespace orvelle_ui
