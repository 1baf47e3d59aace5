#pragma once
// The anchor of the panel benchmarks: frames of `ImGui::ShowDemoWindow` in a
// window of `size` at the display's corner (what a stock ImGui program
// draws), the pointer at `pointer`, in the headless harness.

#include <benchmark/benchmark.h>
#include <imgui.h>

#include "orvelle_ui_testing/harness.hpp"

namespace bench {

inline void demo_window_frames(benchmark::State& state, ImVec2 size, ImVec2 pointer) {
    orvelle_ui_testing::Harness h(size);
    h.move(pointer);
    for (auto _ : state) {
        h.frame([&] {
            ImGui::SetNextWindowPos({0, 0});
            ImGui::SetNextWindowSize(size);
            ImGui::ShowDemoWindow();
        });
    }
}

}  // namespace bench
