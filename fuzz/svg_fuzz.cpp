// libFuzzer target for the icon reader: reads arbitrary bytes as an SVG
// document; a drawing it reads must keep to the reader's limits (elements,
// path commands, points near the grid, radii), and is then measured and
// drawn at two icon sizes, each picture exactly width x height x 4 bytes.
// Any crash, sanitizer report, leak, timeout, runaway allocation or drawing
// past the limits is a finding.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "orvelle_ui/svg.hpp"

namespace svg = orvelle_ui::svg;

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

void check_limits(const svg::Drawing& drawing) {
    check(drawing.shapes.size() <= svg::max_shapes);
    check(drawing.stroke_width > 0 && drawing.stroke_width <= svg::max_stroke_width);
    std::size_t segments = 0;
    for (const svg::Shape& shape : drawing.shapes) {
        segments += shape.path.size();
        check(shape.dashes.size() <= svg::max_dash_values);
        for (const svg::Segment& s : shape.path)
            check(std::fabs(s.x) <= svg::max_coordinate && std::fabs(s.y) <= svg::max_coordinate &&
                  s.rx <= svg::max_radius && s.ry <= svg::max_radius);
    }
    check(segments <= svg::max_segments);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto drawing = svg::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!drawing) {
        check(!drawing.error().empty());
        return 0;
    }
    check_limits(*drawing);
    (void)svg::ink_bounds(*drawing);
    for (const auto [width, height] : {std::pair{18, 18}, std::pair{48, 36}}) {
        const orvelle_ui::Image picture = svg::rasterize(*drawing, width, height);
        check(picture.width == width && picture.height == height &&
              picture.rgba.size() == static_cast<std::size_t>(width) * height * 4);
    }
    return 0;
}
