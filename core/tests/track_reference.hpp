#pragma once
// The render track computed the plain way: every frame scans every clip,
// zoom region, layout region, cut and click, and every mark scans every
// clip. The library must give exactly the same track, faster.

#include "orvelle_core/track/render_track.hpp"

namespace orvelle_core::track::reference {

RenderTrack compute_track(const project::Project& project, const input::InputLog& log,
                          double frame_rate);

}  // namespace orvelle_core::track::reference
