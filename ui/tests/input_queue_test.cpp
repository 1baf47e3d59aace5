// The window's input queue cut into frames, fed to a headless context: a
// tap acts once, with the modifiers it was made with, however its events are
// split between the frames (the window takes what one poll brought, and a
// poll may end anywhere in a tap).

#include "../src/input_queue.hpp"

#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui_stdlib.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "orvelle_ui_testing/harness.hpp"

namespace {

using namespace orvelle_ui;
using orvelle_ui_testing::Harness;

constexpr int CTRL = GLFW_KEY_LEFT_CONTROL;

InputEvent key(int code, bool down, int mods = 0) {
    return {.kind = InputEvent::Kind::Key, .code = code, .mods = mods, .down = down};
}
InputEvent typed(char c) {
    return {.kind = InputEvent::Kind::Char, .code = c};
}
InputEvent button(bool down, int mods = 0) {
    return {.kind = InputEvent::Kind::MouseButton, .code = 0, .mods = mods, .down = down};
}
// A lowercase letter's key as GLFW reports it: the press, its character,
// the release.
std::vector<InputEvent> type(char c) {
    const int code = GLFW_KEY_A + (c - 'a');
    return {key(code, true), typed(c), key(code, false)};
}

// Hands `events` to the frames in batches, as polls would: bit i of `cuts`
// ends a batch after event i. Each batch runs frames of `gui` until the
// queue is empty, each laid out at the size its input was made in, as the
// window host does.
void play(Harness& h, const std::function<void()>& gui, const std::vector<InputEvent>& events,
          unsigned cuts) {
    std::deque<InputEvent> pending;
    std::vector<KeyEvent> keys;
    ImGui::SetCurrentContext(h.context());
    std::optional<ImVec2> size = ImGui::GetIO().DisplaySize;
    for (std::size_t i = 0; i < events.size(); ++i) {
        pending.push_back(events[i]);
        if (i + 1 < events.size() && (cuts >> i & 1) == 0)
            continue;
        bool more = true;
        while (more) {
            ImGui::SetCurrentContext(h.context());
            ImGuiIO& io = ImGui::GetIO();
            more = feed_input(pending, keys, size, io.DisplaySize);
            io.DisplaySize = *size;
            h.frame(gui);
        }
    }
}

// A text field holding "Your text", clicked after its end; then the keys of
// a case (each of its splits into polls), and what the field holds.
TEST(InputQueue, TapsInATextFieldActOnceWhereverPollsCutThem) {
    const int C = GLFW_MOD_CONTROL;
    const auto join = [](std::vector<std::vector<InputEvent>> parts) {
        std::vector<InputEvent> all;
        for (const auto& p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    struct Case {
        const char* name;
        std::vector<InputEvent> before;  // fed one event a poll
        std::vector<InputEvent> tap;     // split every way
        std::vector<InputEvent> after;   // fed one event a poll
        std::string want;
    };
    const std::vector<Case> cases = {
        // X's order for a synthetic tap: both keys down, then both up in the same order.
        {"Ctrl+A as X taps it",
         {},
         {key(CTRL, true), key(GLFW_KEY_A, true, C), key(CTRL, false, C), key(GLFW_KEY_A, false)},
         type('x'),
         "x"},
        {"Ctrl+A with Ctrl up last",
         {},
         {key(CTRL, true), key(GLFW_KEY_A, true, C), key(GLFW_KEY_A, false, C),
          key(CTRL, false, C)},
         type('x'),
         "x"},
        // Every character typed is an undo step: one undo takes the last.
        {"Ctrl+Z after two characters",
         join({type('a'), type('b')}),
         {key(CTRL, true), key(GLFW_KEY_Z, true, C), key(CTRL, false, C), key(GLFW_KEY_Z, false)},
         {},
         "Your texta"},
        {"Backspace",
         {},
         {key(GLFW_KEY_BACKSPACE, true), key(GLFW_KEY_BACKSPACE, false)},
         {},
         "Your tex"},
        // Ctrl goes down before the character's key comes up: still typed.
        {"a character, then Ctrl",
         {},
         {key(GLFW_KEY_Q, true), typed('q'), key(CTRL, true), key(GLFW_KEY_Q, false, C),
          key(CTRL, false, C)},
         {},
         "Your textq"},
    };
    for (const Case& c : cases) {
        for (unsigned cuts = 0; cuts < 1u << (c.tap.size() - 1); ++cuts) {
            SCOPED_TRACE(testing::Message()
                         << c.name << ", polls cut after events (bits) " << cuts);
            Harness h({400, 200});
            std::string text = "Your text";
            ImVec2 min, max;
            bool editing = false;
            const auto gui = [&] {
                ImGui::InputTextMultiline("##text", &text, {300, 64});
                min = ImGui::GetItemRectMin();
                max = ImGui::GetItemRectMax();
                editing = ImGui::IsItemActive();
            };
            h.frame(gui);
            h.click({max.x - 10, (min.y + max.y) / 2}, gui);  // the cursor after the text
            ASSERT_TRUE(editing);
            const unsigned each = ~0u;
            play(h, gui, c.before, each);
            play(h, gui, c.tap, cuts);
            play(h, gui, c.after, each);
            h.frames(2, gui);
            EXPECT_EQ(text, c.want);
        }
    }
}

// A click made with Ctrl held sees Ctrl, even when Ctrl comes up in the poll
// that brought the press.
TEST(InputQueue, AClickKeepsTheModifiersItWasMadeWith) {
    const int C = GLFW_MOD_CONTROL;
    const std::vector<InputEvent> events = {key(CTRL, true), button(true, C), key(CTRL, false, C),
                                            button(false)};
    for (unsigned cuts = 0; cuts < 1u << (events.size() - 1); ++cuts) {
        SCOPED_TRACE(testing::Message() << "polls cut after events (bits) " << cuts);
        Harness h;
        h.move({100, 100});
        std::vector<bool> ctrl_at_click;
        const auto gui = [&] {
            if (ImGui::IsMouseClicked(0))
                ctrl_at_click.push_back(ImGui::GetIO().KeyCtrl);
        };
        h.frame(gui);
        play(h, gui, events, cuts);
        EXPECT_EQ(ctrl_at_click, std::vector<bool>{true});
    }
}

// A window that grows upwards under a pointer at rest (a bar making room
// for a hover text above it): a click on the button drawn at its bottom
// lands, wherever the polls cut the resize and the click.
TEST(InputQueue, AClickRightAfterTheWindowGrewLandsOnWhatItNowShows) {
    const std::vector<InputEvent> events = {
        {.kind = InputEvent::Kind::Size, .x = 300, .y = 150},
        {.kind = InputEvent::Kind::MousePos, .x = 150, .y = 130},
        button(true),
        button(false)};
    for (unsigned cuts = 0; cuts < 1u << (events.size() - 1); ++cuts) {
        SCOPED_TRACE(testing::Message() << "polls cut after events (bits) " << cuts);
        Harness h({300, 100});
        int clicks = 0;
        const auto gui = [&] {
            ImGui::SetCursorPos({100, ImGui::GetIO().DisplaySize.y - 40});
            if (ImGui::Button("Record", {100, 30}))
                ++clicks;
        };
        h.move({150, 80});  // over the button at the old size
        h.frames(2, gui);
        play(h, gui, events, cuts);
        h.frames(2, gui);
        EXPECT_EQ(clicks, 1);
    }
}

}  // namespace
