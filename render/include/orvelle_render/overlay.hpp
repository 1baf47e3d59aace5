#pragma once
// The overlay of one output frame: everything the CPU draws that is not the
// recording, the background or the pointer. `build` returns three
// premultiplied pictures of the output size (the device frame under the
// screen; the annotations anchored to the recording, clipped to it; and on
// top the screen-anchored annotations, the watermark, the keystroke pill and
// the caption), the blur and pixelate regions for the GPU and the hit boxes
// of the annotations. The preview and every export build it the same way.
//
// Threads: `build` may run on several threads at once. Its process-wide
// caches (the last device frame layer; decoded watermark pictures) each have
// their own mutex and hand out shared pictures nobody changes afterwards.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvelle_core/project/project.hpp"
#include "orvelle_core/track/render_track.hpp"
#include "orvelle_render/annotations.hpp"
#include "orvelle_render/skia.hpp"

namespace orvelle_render::overlay {

using SharedPixmap = std::shared_ptr<const skia::Pixmap>;

struct Layers {
    SharedPixmap under;    // the device frame; absent without one
    SharedPixmap content;  // annotations anchored to the recording; absent when none shows
    SharedPixmap top;      // screen annotations, watermark, keystrokes, caption; absent when none
    std::vector<Effect> effects;  // blur and pixelate regions, in annotation order
    std::vector<Bound> bounds;    // content annotations first, then screen ones
};

// Draws the overlay of one frame. `combos` is sorted by time; `frame_rect`
// is the rectangle the device frame surrounds and `corner_radius` its corner
// radius, output pixels. Never fails: what cannot be drawn is left out.
Layers build(const orvelle_core::project::Project& project, const OverlayGeo& geo,
             std::span<const orvelle_core::track::ComboMark> combos, std::uint32_t out_w,
             std::uint32_t out_h, RectF frame_rect, float corner_radius);

// The device frame layer, from a one-entry process-wide cache keyed by the
// device name, the frame rectangle and output size in whole pixels and the
// corner radius in tenths. Absent for no frame or an impossible size.
SharedPixmap device_layer(std::string_view device, RectF frame_rect, std::uint32_t out_w,
                          std::uint32_t out_h, float corner_radius, float scale);

// The keystroke pill's text: the names of the set modifiers (Ctrl, Alt,
// Shift, Super in that order) and the label, joined by "+" ("Ctrl+Shift+Tab");
// the label alone without modifiers.
std::string combo_text(const orvelle_core::track::ComboMark& mark);

}  // namespace orvelle_render::overlay
