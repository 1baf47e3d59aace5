#pragma once
// The audio panel: the volumes of the recording's sound, the click and key
// sound effects with a preview of a newly chosen style, and the music clips'
// fades, volume and ducking.

#include "orvelle_panels/panels.hpp"

namespace orvelle::editor::panels::audio {

void show(EditorState& state, Painter& p);

}  // namespace orvelle::editor::panels::audio
