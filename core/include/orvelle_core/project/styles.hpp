#pragma once
// How the recorded screen is framed: margin, corners, drop shadow, inner
// border, background and device frame. Sizes are pixels of a 1080-high output.

#include <optional>
#include <string>

#include "orvelle_core/json/record.hpp"
#include "orvelle_core/project/shared_text.hpp"

namespace orvelle_core::project {

struct Shadow {
    double intensity = 0.3;   // 0..1; 0 or less draws none
    double distance = 25.0;   // how far the shadow is moved
    double angle = 45.0;      // degrees, 0 right, 90 down; only while directional
    double blur = 20.0;       // softness of the edge
    bool directional = true;  // false: moved straight down by 0.3 x distance
    friend bool operator==(const Shadow&, const Shadow&) = default;
};

// An inner border of the screen: stored, copied and compared; nothing draws it.
struct Inset {
    bool enabled = false;
    double size = 6.0;
    std::string color = "#000000";
    double alpha = 0.5;
    friend bool operator==(const Inset&, const Inset&) = default;
};

struct Background {
    std::string kind = "wallpaper";    // "wallpaper", "gradient", "color", "image"
    std::string wallpaper = "sunset";  // a wallpaper name; others draw as "aurora"
    std::string color = "#4776e6";     // flat colour of kind "color"
    std::string gradient_from = "#4776e6";
    std::string gradient_to = "#8e54e9";
    double gradient_angle = 135.0;    // degrees, 0 up, 90 right, clockwise
    std::optional<SharedText> image;  // "data:...;base64,..." picture of kind "image"
    double blur = 0.0;                // softening of wallpaper and picture
    std::string motion = "none";      // "none", "drift", "bokeh", "waves", "dust"
    friend bool operator==(const Background&, const Background&) = default;
};

struct Styles {
    double padding_ratio = 0.02;  // least margin, fraction of the output's smaller side
    double corner_radius = 16.0;  // screen corner radius
    Shadow shadow;
    Inset inset;
    Background background;
    std::string device = "none";  // "none", "laptop", "monitor", "tablet", "phone", "browser"
    friend bool operator==(const Styles&, const Styles&) = default;

    // The in-memory JSON value the style presets store (object keys sorted),
    // and the record read back from one under the same rules as from text.
    json::Value to_value() const;
    static json::Result<Styles> from_value(const json::Value& value);
};

}  // namespace orvelle_core::project

// JSON forms: every key written in declaration order.

template <>
struct orvelle_core::json::Record<orvelle_core::project::Shadow> {
    using T = orvelle_core::project::Shadow;
    static constexpr std::string_view name = "Shadow";
    static constexpr Missing missing = Missing::FieldDefault;
    static constexpr auto fields = std::tuple{
        field("intensity", &T::intensity),
        field("distance", &T::distance),
        field("angle", &T::angle),
        field("blur", &T::blur),
        field("directional", &T::directional),
    };
};

template <>
struct orvelle_core::json::Record<orvelle_core::project::Inset> {
    using T = orvelle_core::project::Inset;
    static constexpr std::string_view name = "Inset";
    static constexpr Missing missing = Missing::FieldDefault;
    static constexpr auto fields = std::tuple{
        field("enabled", &T::enabled),
        field("size", &T::size),
        field("color", &T::color),
        field("alpha", &T::alpha),
    };
};

template <>
struct orvelle_core::json::Record<orvelle_core::project::Background> {
    using T = orvelle_core::project::Background;
    static constexpr std::string_view name = "Background";
    static constexpr Missing missing = Missing::RecordDefault;
    static constexpr auto fields = std::tuple{
        field("kind", &T::kind),
        field("wallpaper", &T::wallpaper),
        field("color", &T::color),
        field("gradientFrom", &T::gradient_from),
        field("gradientTo", &T::gradient_to),
        field("gradientAngle", &T::gradient_angle),
        field("image", &T::image),
        field("blur", &T::blur),
        field("motion", &T::motion),
    };
};

template <>
struct orvelle_core::json::Record<orvelle_core::project::Styles> {
    using T = orvelle_core::project::Styles;
    static constexpr std::string_view name = "Styles";
    static constexpr Missing missing = Missing::RecordDefault;
    static constexpr auto fields = std::tuple{
        field("paddingRatio", &T::padding_ratio),
        field("cornerRadius", &T::corner_radius),
        field("shadow", &T::shadow),
        field("inset", &T::inset),
        field("background", &T::background),
        field("device", &T::device),
    };
};
