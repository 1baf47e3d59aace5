#pragma once
// Annotations: items drawn over the video for a span of the recording.

#include <string>

#include "orvelle_core/json/record.hpp"

namespace orvelle_core::project {

// Geometry is in fractions of the area `space` names ("content": the recording
// picture; "screen": the output frame). Sizes are pixels of a 1080-high output.
struct Annotation {
    std::string id;
    std::string kind = "text";     // "text", "arrow", "box", "ellipse", "highlight", "blur",
                                   // "pixelate", "spotlight"; any text kept
    std::string space = "screen";  // "content" or "screen"; empty counts as "screen"
    double source_start_ms = 0.0;  // inclusive
    double source_end_ms = 0.0;    // exclusive
    double x = 0.5;                // left edge (arrow: tail x)
    double y = 0.5;                // top edge (arrow: tail y)
    double w = 0.3;                // width (text: wrap width)
    double h = 0.12;               // height
    double x2 = 0.6;               // arrow head x
    double y2 = 0.6;               // arrow head y
    std::string text = "Text";
    std::string color = "#ffffff";   // empty: "#ffffff", for an arrow "#ff453a"
    std::string fill = "#000000aa";  // box behind text; empty or "none" is no box
    double font_size = 44.0;         // 0 or less reads as 44
    double thickness = 5.0;          // line width; 0 reads as 5
    double strength = 0.6;           // blur, pixelate, spotlight strength, 0..1
    std::string anim = "fade";       // "fade", "pop", "none"; any other text fades
    double anim_ms = 250.0;          // appearing and disappearing time; under 1 counts as 1
    friend bool operator==(const Annotation&, const Annotation&) = default;
};

}  // namespace orvelle_core::project

// JSON forms: every key written in declaration order.

template <>
struct orvelle_core::json::Record<orvelle_core::project::Annotation> {
    using T = orvelle_core::project::Annotation;
    static constexpr std::string_view name = "Annotation";
    static constexpr Missing missing = Missing::RecordDefault;
    static constexpr auto fields = std::tuple{
        field("id", &T::id),
        field("kind", &T::kind),
        field("space", &T::space),
        field("sourceStartMs", &T::source_start_ms),
        field("sourceEndMs", &T::source_end_ms),
        field("x", &T::x),
        field("y", &T::y),
        field("w", &T::w),
        field("h", &T::h),
        field("x2", &T::x2),
        field("y2", &T::y2),
        field("text", &T::text),
        field("color", &T::color),
        field("fill", &T::fill),
        field("fontSize", &T::font_size),
        field("thickness", &T::thickness),
        field("strength", &T::strength),
        field("anim", &T::anim),
        field("animMs", &T::anim_ms),
    };
};
