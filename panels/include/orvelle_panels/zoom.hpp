#pragma once
// The zoom panel. With no zoom region selected it edits the project-wide
// defaults (zoom level and ease times of new regions) and offers to add a
// zoom at the playhead or to make the automatic ones again; with regions
// selected it edits all of them at once, showing the values of the region
// the selection names.

#include <string>
#include <string_view>

#include "orvelle_panels/panels.hpp"

namespace orvelle::editor::panels::zoom {

inline constexpr Range default_level_range{1.2, 4.0, 0.1};
inline constexpr Range level_range{1.1, 5.0, 0.05};
inline constexpr Range ease_range{0, 1.5, 0.05};  // seconds

// "2.50×": a zoom factor with two decimals.
std::string times2(double value);

void show(EditorState& state, Painter& p);

}  // namespace orvelle::editor::panels::zoom
