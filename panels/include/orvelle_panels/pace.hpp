#pragma once
// The pace panel: jump cuts, the idle speed-up, speed ramps, freeze frames
// and the transition at the start of the selected clip. The first four work
// through the editor's commands, each its own undo step; the transition
// controls write the clip through the panel controls. The working values
// (pause length, idle speed, ease length, ...) live in the panels' state
// (`PaceOpts`), never in the project.

#include <span>
#include <string>

#include "orvelle_core/project/slice.hpp"
#include "orvelle_panels/panels.hpp"

namespace orvelle::editor::panels::pace {

// Output ms of `slices` laid end to end, each max(end - start, 0) /
// max(speed, 0.001).
double output_ms(std::span<const orvelle_core::project::Slice> slices);

// The transition "Length" slider and its key for clip `id`.
inline constexpr Range transition_range{0.2, 1.5, 0.1};
std::string transition_key(std::string_view clip_id);

// "Find and speed up": the idle stretches sped up by `opts.idle_speed` as
// one transaction (every new piece under a fresh id), then eased as a
// second one; writes `opts.idle_result` and clears the selection.
void speed_up_idle(EditorState& state, PaceOpts& opts);

// The jump-cut section (the panel's first).
void jump_cuts(EditorState& state, Painter& p, PaceOpts& opts);

void show(EditorState& state, PaceOpts& opts, Painter& p);

}  // namespace orvelle::editor::panels::pace
