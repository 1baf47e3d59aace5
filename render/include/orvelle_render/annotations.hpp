#pragma once
// The project's annotations for one output frame and one anchor: boxes,
// ellipses, highlights, arrows, text labels and spotlights drawn into a
// premultiplied picture of the output size, blur and pixelate regions for the
// GPU, and the hit boxes the editor selects and drags by.
//
// The overlay draws each frame's annotations twice: anchor "content" (they
// move with zoom and pan and are clipped to the rounded screen rectangle)
// and anchor "screen" (fixed on the output frame).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvelle_core/project/annotation.hpp"
#include "orvelle_render/skia.hpp"
#include "orvelle_render/text.hpp"

namespace orvelle_render::overlay {

struct RectF {
    float x = 0.0f, y = 0.0f, w = 0.0f, h = 0.0f;
};

// Where the recording is in one output frame.
struct OverlayGeo {
    RectF screen;            // the recording's rectangle in this frame, output pixels
    RectF frame;             // the recording's rectangle at rest (only its width is read)
    RectF view;              // the part of the recording shown, fractions 0..1
    double source_ms = 0.0;  // source time of the frame in the screen recording
    double output_ms = 0.0;  // output time of the frame
    float out_w = 0.0f;      // output size
    float out_h = 0.0f;
    float zoom = 1.0f;           // current zoom factor
    float corner_radius = 0.0f;  // of the screen rectangle, output pixels
    float screen_alpha = 1.0f;   // opacity of the screen content, 0..1
};

// One blur or pixelate region for the GPU, output pixels.
struct Effect {
    float x = 0.0f, y = 0.0f, w = 0.0f, h = 0.0f;
    std::uint32_t kind = 1;  // 1 blur, 2 pixelate
    float amount = 2.0f;     // blur radius or block size, at least 2
    float radius = 0.0f;     // corner radius of the region
    friend bool operator==(const Effect&, const Effect&) = default;
};

// One annotation's hit box as drawn, output pixels.
struct Bound {
    std::string id;
    float x = 0.0f, y = 0.0f, w = 0.0f, h = 0.0f;  // box, ellipse, highlight keep their signs
    std::optional<std::pair<skia::Point, skia::Point>> arrow;  // arrows: from and to as placed
};

// What one overlay build works with: its faces (either may be missing), the
// output scale (output height / 1080) and the frame's geometry.
struct Ctx {
    std::optional<text::Font> regular;  // weight 400
    std::optional<text::Font> bold;     // weight 600
    float scale = 1.0f;
    OverlayGeo geo;
};

// The faces at 400 and 600 from the process's fonts and the scale of `geo`.
Ctx make_ctx(const OverlayGeo& geo);

// Draws the visible annotations of `anchor` ("content" or "screen"), in list
// order, appending their hit boxes to `bounds` and, for "content", their
// blur and pixelate regions to `effects`. The picture is absent when nothing
// was painted. Never fails: what cannot be drawn is left out.
std::shared_ptr<skia::Pixmap> annotations(
    const std::vector<orvelle_core::project::Annotation>& list, const Ctx& ctx,
    std::string_view anchor, std::vector<Bound>& bounds, std::vector<Effect>& effects);

// Visibility of an annotation at source time `t`: 0 before it starts and
// from its end on, rising and falling over `animMs` (smoothstep) unless its
// animation is "none".
float visibility(const orvelle_core::project::Annotation& a, double t);

}  // namespace orvelle_render::overlay
