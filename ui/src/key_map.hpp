#pragma once
// ImGui 1.86 reads keys from `io.KeysDown[]` through `io.KeyMap`; we index
// that array by GLFW key code, in the host and in the test harness alike.

#include <imgui.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

namespace orvelle_ui {

inline void map_keys(ImGuiIO& io) {
    static_assert(GLFW_KEY_LAST < IM_ARRAYSIZE(ImGuiIO{}.KeysDown));
    int* m = io.KeyMap;
    m[ImGuiKey_Tab] = GLFW_KEY_TAB;
    m[ImGuiKey_LeftArrow] = GLFW_KEY_LEFT;
    m[ImGuiKey_RightArrow] = GLFW_KEY_RIGHT;
    m[ImGuiKey_UpArrow] = GLFW_KEY_UP;
    m[ImGuiKey_DownArrow] = GLFW_KEY_DOWN;
    m[ImGuiKey_PageUp] = GLFW_KEY_PAGE_UP;
    m[ImGuiKey_PageDown] = GLFW_KEY_PAGE_DOWN;
    m[ImGuiKey_Home] = GLFW_KEY_HOME;
    m[ImGuiKey_End] = GLFW_KEY_END;
    m[ImGuiKey_Insert] = GLFW_KEY_INSERT;
    m[ImGuiKey_Delete] = GLFW_KEY_DELETE;
    m[ImGuiKey_Backspace] = GLFW_KEY_BACKSPACE;
    m[ImGuiKey_Space] = GLFW_KEY_SPACE;
    m[ImGuiKey_Enter] = GLFW_KEY_ENTER;
    m[ImGuiKey_Escape] = GLFW_KEY_ESCAPE;
    m[ImGuiKey_KeyPadEnter] = GLFW_KEY_KP_ENTER;
    m[ImGuiKey_A] = GLFW_KEY_A;
    m[ImGuiKey_C] = GLFW_KEY_C;
    m[ImGuiKey_V] = GLFW_KEY_V;
    m[ImGuiKey_X] = GLFW_KEY_X;
    m[ImGuiKey_Y] = GLFW_KEY_Y;
    m[ImGuiKey_Z] = GLFW_KEY_Z;
}

}  // namespace orvelle_ui
