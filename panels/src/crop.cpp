/*
 * Edits the crop rectangle as four side percentages. sides_of turns the stored rectangle into
 * left, top, right and bottom cuts, the sliders change a copy of those, and rect_of turns them
 * back, held in range, in one keyed edit. Reset restores the full frame.
 */
#include "orvelle_panels/crop.hpp"

#include <algorithm>
#include <array>

#include "orvelle_panels/format.hpp"

namespace orvelle::editor::panels::crop {

namespace kit = orvelle_ui::kit;
using orvelle_core::project::Rect;

Sides sides_of(const Rect& c) {
    // Left is x × 100, and right is what remains past x + width: x 0.1 with width 0.7 gives left
    // 10 and right 20.
    return {c.x * 100.0, c.y * 100.0, (1.0 - c.x - c.width) * 100.0,
            (1.0 - c.y - c.height) * 100.0};
}

Rect rect_of(const Sides& s) {
    // Held to 0..80: a side read from a file may lie beyond the sliders'
    // 60, and is kept up to 80. A NaN side counts as uncut.
    auto share = [](double percent) {
        return std::clamp(percent >= 0 ? percent : 0.0, 0.0, 80.0) / 100.0;
    };
    const double l = share(s.left), t = share(s.top), r = share(s.right), b = share(s.bottom);
    // Width and height keep at least 0.1, so left 70 with right 60 gives max(-0.3, 0.1) = 0.1.
    return {l, t, std::max(1.0 - l - r, 0.1), std::max(1.0 - t - b, 0.1)};
}

void show(EditorState& state, Painter& p) {
    kit::h3(p, "Crop", true);
    Sides sides = sides_of(state.project.config.crop);
    const std::array<std::pair<std::string_view, double*>, 4> rows = {{
        {"Left", &sides.left},
        {"Top", &sides.top},
        {"Right", &sides.right},
        {"Bottom", &sides.bottom},
    }};
    bool moved = false;
    // Using |= keeps every slider drawn after one moves, and all four sides are then written in
    // one edit.
    for (const auto& [label, value] : rows)
        moved |=
            kit::slider(p, label, *value, side_range.min, side_range.max, side_range.step, pct1);
    if (moved)
        state.edit_keyed(key, [&](Project& project) { project.config.crop = rect_of(sides); });
    if (kit::btn_line_w(p, "Reset crop", false, kit::available_width()).clicked)
        state.edit([](Project& project) { project.config.crop = Rect{0.0, 0.0, 1.0, 1.0}; });
}

}  // namespace orvelle::editor::panels::crop
