#pragma once
// The panels in the headless harness: an editor on a fake clock, frames that
// move the clock on, and scripted input aimed at controls the probe names.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fake_clock.hpp"
#include "fake_output.hpp"
#include "orvelle_panels/panels.hpp"
#include "orvelle_ui_testing/harness.hpp"

namespace panels_test {

using editor_test::FakeClock;
using orvelle_core::project::Project;
using orvelle_editor::EditorState;
using orvelle_ui::ProbeEntry;
using orvelle_ui::ProbeKind;
namespace panels = orvelle::editor::panels;

inline Project one_clip(double length_ms = 10'000) {
    Project p;
    p.scene.slices = {editor_test::clip("slice-0", 0, length_ms)};
    return p;
}

// The point on a slider's rail whose value is `v` (the knob's travel is the
// rail less 7 points at each end).
inline ImVec2 slider_point(const ProbeEntry& rail, panels::Range r, double v) {
    const float u = static_cast<float>((v - r.min) / (r.max - r.min));
    return {rail.rect.min.x + 7 + u * (rail.rect.width() - 14), rail.rect.center().y};
}

// The labels of the controls of `kind` laid out in the last frame, in order.
inline std::vector<std::string> of_kind(const orvelle_ui_testing::Harness& h, ProbeKind kind) {
    std::vector<std::string> out;
    for (const ProbeEntry& e : h.probe().entries())
        if (e.kind == kind)
            out.push_back(e.label);
    return out;
}

struct Rig {
    explicit Rig(Project project = one_clip(), ImVec2 display = {320, 900},
                 std::shared_ptr<editor_test::FakeDevice> device = nullptr)
        : editor(make(std::move(project), device)), h(display) {}

    // One frame of `gui`, then the clock moves on by `frame_ms`.
    void frame() {
        h.frame([&] { gui(); });
        clock->advance_ms(frame_ms);
    }
    void frames(int n) {
        for (int i = 0; i < n; ++i)
            frame();
    }

    // The control of `kind` labelled `label` in the last frame (a frame is
    // drawn first when none was).
    const ProbeEntry& find(ProbeKind kind, std::string_view label) {
        if (h.frame_count() == 0)
            frame();
        const ProbeEntry* e = h.probe().find(kind, label);
        if (!e)
            ADD_FAILURE() << "no control labelled " << label;
        static const ProbeEntry none{ProbeKind::Label, "", {}, 0, ""};
        return e ? *e : none;
    }

    // Press on the control, release over it: three frames.
    // Fails the test, pressing nothing, when another item takes the pointer
    // at the control's centre.
    void click(ProbeKind kind, std::string_view label) {
        const ProbeEntry target = find(kind, label);
        h.move(target.rect.center());
        frame();
        if (auto took = h.hovers(target); !took) {
            ADD_FAILURE() << took.error();
            return;
        }
        h.press();
        frame();
        h.release();
        frame();
    }

    // Press the slider at `values[0]`, move through the rest one per frame,
    // release where the last one is.
    void drag(std::string_view label, panels::Range r, std::initializer_list<double> values) {
        const ProbeEntry rail = find(ProbeKind::Slider, label);
        bool first = true;
        for (double v : values) {
            h.move(slider_point(rail, r, v));
            if (first)
                h.press();
            first = false;
            frame();
        }
        h.release();
        frame();
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();  // before the editor
    EditorState editor;
    orvelle::editor::panels::PanelsState panels;  // the page, wallpaper previews
    orvelle_ui_testing::Harness h;
    std::function<void()> gui = [] {};
    double frame_ms = 1000.0 / 60;

  private:
    EditorState make(Project project, const std::shared_ptr<editor_test::FakeDevice>& device) {
        orvelle_editor::OpenOptions options = editor_test::with_clock(clock);
        if (device)
            options.audio_output = editor_test::fake_output(device);
        return EditorState::with_project(std::move(project), {}, "/tmp/none.orvelle",
                                         std::move(options));
    }
};

}  // namespace panels_test
