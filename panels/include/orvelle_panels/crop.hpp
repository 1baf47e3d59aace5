#pragma once
// The crop panel: the project's crop rectangle as the share cut away on each
// side, four sliders writing all four sides at once under one key, and a
// reset to the whole picture.

#include "orvelle_core/project/geometry.hpp"
#include "orvelle_panels/panels.hpp"

namespace orvelle::editor::panels::crop {

// Percent of the picture cut away on each side.
struct Sides {
    double left = 0, top = 0, right = 0, bottom = 0;
    friend bool operator==(const Sides&, const Sides&) = default;
};

// The sides a crop rectangle (fractions of the picture) cuts away.
Sides sides_of(const orvelle_core::project::Rect& crop);
// The rectangle of four sides: each held to 0..80 %, the picture kept at
// least a tenth wide and high.
orvelle_core::project::Rect rect_of(const Sides& sides);

// The slider ranges and the key all four share.
inline constexpr Range side_range{0, 60, 0.5};
inline constexpr std::string_view key = "crop";

void show(EditorState& state, Painter& p);

}  // namespace orvelle::editor::panels::crop
