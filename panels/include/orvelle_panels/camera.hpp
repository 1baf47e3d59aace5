#pragma once
// The camera panel: the project-wide camera bubble while the project has no
// camera layout block, the add grid of layouts, and one block's layout and
// bubble once it is selected; and the twelve bubble controls both views share.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "orvelle_core/project/camera.hpp"
#include "orvelle_panels/panels.hpp"

namespace orvelle::editor::panels::camera {

using orvelle_core::project::CameraConfig;

// Layout ids in the add grid's order and in the "Layout" chooser's order.
inline constexpr std::array<std::string_view, 6> add_order = {
    "bubble", "side-right", "side-left", "camera", "large", "hidden",
};
inline constexpr std::array<std::string_view, 6> layout_order = {
    "bubble", "hidden", "large", "camera", "side-right", "side-left",
};

// The bubble's shapes: their cells and exact width / height ratios.
inline constexpr std::array<std::string_view, 4> shape_labels = {"Square", "4:3", "16:9", "3:4"};
inline constexpr std::array<double, 4> shape_ratios = {1.0, 4.0 / 3.0, 16.0 / 9.0, 3.0 / 4.0};

// The shape cell nearest to `aspect_ratio`; on a tie the earlier cell.
// Nothing for a ratio that is not a number.
std::optional<std::size_t> shape_cell(double aspect_ratio);
// Roundness as "{}%" of the ratio x 200 (0.5 shows "100%").
std::string roundness(double ratio);
// Padding rounded to two decimals without trailing zeros ("0.35", "1").
std::string padding(double ratio);

// Where the bubble controls' changes go: `config.camera` when absent, else
// the own settings of the block with this id. A block without settings of
// its own takes no change, unless `seed`: then the change first gives it a
// copy of `config.camera`, inside the same transaction.
struct Target {
    std::string block_id;
    bool seed = false;
};

// The twelve controls over `settings` (the caller's start-of-frame copy).
// Each change is one transaction keyed `key_prefix` + the control's suffix.
void bubble_controls(EditorState& state, Painter& p, const CameraConfig& settings,
                     const std::optional<Target>& target, std::string_view key_prefix);

void show(EditorState& state, Painter& p);

}  // namespace orvelle::editor::panels::camera
