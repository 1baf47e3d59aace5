#pragma once
// The inspector column as the editor window lays it out, for pictures on the
// window host: a scroll area filling the frame, item spacing 8 across and 2
// down, the panel host drawing the editor's side tab into it.

#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "orvelle_panels/panels.hpp"
#include "orvelle_ui/window_host.hpp"
#include "orvelle_ui_testing/harness.hpp"

namespace panels_window_test {

inline void column(orvelle_editor::EditorState& editor,
                   orvelle::editor::panels::PanelsState& panels, orvelle_ui::Frame& f) {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(f.size());
    ImGui::Begin("inspector", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {8, 2});
    ImGui::BeginChild("panels", ImGui::GetContentRegionAvail());
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImVec2 size = ImGui::GetContentRegionAvail();
    orvelle::editor::panels::show(editor, panels, {at, {at.x + size.x, at.y + size.y}});
    ImGui::EndChild();
    ImGui::PopStyleVar();
    ImGui::End();
}

// Draws `editor`'s side tab as that column in window 1 of `host` (`size`, at
// the screen's top-left corner) until a settled frame is read back, and
// compares it with the checked-in picture tests/data/`name`: 3 per channel
// on 99.5 % of pixels.
inline void expect_column_picture(orvelle_ui::WindowHost& host, orvelle_editor::EditorState& editor,
                                  orvelle::editor::panels::PanelsState& panels, ImVec2 size,
                                  const std::string& name) {
    using namespace std::chrono_literals;
    std::optional<orvelle_ui::Image> picture;
    const auto until = std::chrono::steady_clock::now() + 30s;
    const std::uint64_t start = host.frames_drawn();
    while (!picture && std::chrono::steady_clock::now() < until) {
        host.repaint_handle().request_after(20ms);  // a bound on the wait
        host.wait();
        host.begin_frame();
        host.show(
            1, {.title = "Inspector", .size = size, .position = ImVec2{0, 0}, .resizable = false},
            [&](orvelle_ui::Frame& f) {
                column(editor, panels, f);
                f.request_read_back();
            });
        host.end_frame();
        // The first frames map the window; a later one is the settled picture.
        if (host.frames_drawn() >= start + 4)
            picture = host.take_read_back(1);
    }
    ASSERT_TRUE(picture) << name;
    const auto share = orvelle_ui_testing::compare_with_reference(
        *picture, std::string(ORVELLE_TEST_DATA) + "/tests/data/" + name,
        orvelle_ui_testing::artefact_path(name), 3);
    ASSERT_TRUE(share) << share.error();
    EXPECT_LE(*share, 0.005) << name;
}

}  // namespace panels_window_test
