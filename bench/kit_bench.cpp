// The widget kit and the icons in the headless harness (no GL): one frame of
// a panel of 60 kit widgets next to 60 stock ImGui widgets of the same kinds,
// the first rasterisation of all icons at 2 pixels per point, and a cached
// icon paint next to ImGui's `AddImage` alone.
//
// Anchors: ImGui's own `Button`, `Checkbox`, `SliderFloat`, `Combo` and
// `Image` (what a stock ImGui program draws) and `ImDrawList::AddImage`.

#include <benchmark/benchmark.h>

#include "orvelle_ui/icons.hpp"
#include "orvelle_ui/kit.hpp"
#include "orvelle_ui_testing/harness.hpp"

namespace {

using namespace orvelle_ui;

struct PanelVars {
    bool toggles[12] = {};
    double sliders[12] = {};
    int segments[12] = {};
};

void kit_panel(Painter& p, PanelVars& v) {
    static constexpr std::pair<int, std::string_view> seg[] = {
        {0, "Auto"}, {1, "16:9"}, {2, "4:3"}};
    for (int i = 0; i < 12; ++i) {
        ImGui::PushID(i);
        kit::pill(p, "mic", "Microphone", i % 3 == 0, false, true);
        kit::toggle_row(p, "Show clicks", std::nullopt, v.toggles[i]);
        kit::slider(p, "Padding", v.sliders[i], 0, 60, 0.5, nullptr);
        kit::segmented<int>(p, std::nullopt, seg, v.segments[i]);
        kit::icon_btn_sized(p, "trash", "", true, 32, 18);
        ImGui::PopID();
    }
}

void stock_panel(PanelVars& v) {
    static const char* items[] = {"Auto", "16:9", "4:3"};
    float f = 0;
    for (int i = 0; i < 12; ++i) {
        ImGui::PushID(i);
        ImGui::Button("Microphone");
        ImGui::Checkbox("Show clicks", &v.toggles[i]);
        f = static_cast<float>(v.sliders[i]);
        ImGui::SliderFloat("Padding", &f, 0, 60);
        ImGui::Combo("Aspect", &v.segments[i], items, 3);
        ImGui::Image(reinterpret_cast<ImTextureID>(std::uintptr_t{1}), {18, 18});
        ImGui::PopID();
    }
}

void BM_Panel60Kit(benchmark::State& state) {
    orvelle_ui_testing::Harness h({360, 6000});
    PanelVars v;
    h.move({100, 100});
    for (auto _ : state) {
        h.frame([&] {
            DrawListPainter p(*ImGui::GetWindowDrawList(), h.fonts());
            kit_panel(p, v);
        });
    }
}
BENCHMARK(BM_Panel60Kit)->Unit(benchmark::kMicrosecond);

void BM_Panel60Stock(benchmark::State& state) {
    orvelle_ui_testing::Harness h({360, 6000});
    PanelVars v;
    h.move({100, 100});
    for (auto _ : state)
        h.frame([&] { stock_panel(v); });
}
BENCHMARK(BM_Panel60Stock)->Unit(benchmark::kMicrosecond);

// Every drawing at 18 points x 2 pixels per point, uncached.
void BM_RasteriseAllIcons(benchmark::State& state) {
    for (auto _ : state)
        for (std::string_view name : icons::names())
            benchmark::DoNotOptimize(icons::rasterize(name, theme::ICON, 36, 36));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(icons::names().size()));
}
BENCHMARK(BM_RasteriseAllIcons)->Unit(benchmark::kMillisecond);

// Paints in batches of 1,000 per harness frame (the frame's own cost is
// shared alike by both).
void BM_IconPaintCached(benchmark::State& state) {
    orvelle_ui_testing::Harness h;
    h.frame([&] {
        DrawListPainter p(*ImGui::GetWindowDrawList(), h.fonts());
        icons::paint(p, "check", {{0, 0}, {18, 18}}, theme::ICON);  // rasterised here, once
    });
    while (state.KeepRunningBatch(1000))
        h.frame([&] {
            DrawListPainter p(*ImGui::GetWindowDrawList(), h.fonts());
            for (int i = 0; i < 1000; ++i)
                icons::paint(p, "check", {{0, 0}, {18, 18}}, theme::ICON);
        });
}
BENCHMARK(BM_IconPaintCached)->Unit(benchmark::kNanosecond);

void BM_AddImageAlone(benchmark::State& state) {
    orvelle_ui_testing::Harness h;
    while (state.KeepRunningBatch(1000))
        h.frame([&] {
            ImDrawList* list = ImGui::GetWindowDrawList();
            for (int i = 0; i < 1000; ++i)
                list->AddImage(reinterpret_cast<ImTextureID>(std::uintptr_t{1}), {0, 0}, {18, 18});
        });
}
BENCHMARK(BM_AddImageAlone)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
