#pragma once
// The output shape (Output), the virtual camera's motion (Animations) with its
// two stored springs, and the output-size rule.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "orvelle_core/json/record.hpp"
#include "orvelle_core/project/geometry.hpp"

namespace orvelle_core::spring {

// Five damped-spring constants; stored only.
struct SpringConfig {
    double stiffness = 125.0;
    double damping = 12.0;
    double mass = 1.5;
    bool clamp = true;
    double precision = 0.0005;
    friend bool operator==(const SpringConfig&, const SpringConfig&) = default;
};

}  // namespace orvelle_core::spring

namespace orvelle_core::project {

using spring::SpringConfig;

struct Output {
    std::string aspect_ratio = "auto";  // see aspect_ratios(); other texts size as "16:9"
    std::uint32_t resolution = 1080;    // stored only
    std::uint32_t fps = 60;             // stored only
    std::string format = "mp4";         // stored only
    friend bool operator==(const Output&, const Output&) = default;
};

// Times are ms.
struct Animations {
    SpringConfig mouse_spring;        // stored only
    SpringConfig screen_spring;       // stored only
    double motion_blur = 1.0;         // blur spread of MP4/WebM exports, fraction of a frame
    double default_zoom = 2.0;        // factor of new zoom regions
    std::string follow = "center";    // "edge": dead-zone following; other texts centre
    double ease_in_ms = 500.0;        // zoom ease-in where a region has none
    double ease_out_ms = 500.0;       // zoom ease-out where a region has none
    double follow_smooth_ms = 450.0;  // view centre smoothing
    double cursor_smooth_ms = 120.0;  // drawn pointer smoothing
    double typing_smooth_ms = 160.0;  // view smoothing while following the caret
    friend bool operator==(const Animations&, const Animations&) = default;
};

// One value of Output::aspect_ratio, in the order of the editor's aspect menu.
// `ratio` is width / height; 0 for "auto", whose ratio comes from the recording.
struct AspectRatio {
    std::string_view value;
    std::string_view label;
    double ratio;
};

std::span<const AspectRatio> aspect_ratios() noexcept;

// Width / height of the output frame. "auto" gives the cropped recording's
// shape: (crop.width * media_width) / max(crop.height * media_height, 1); a
// text outside the table gives 16/9.
double output_ratio(std::string_view aspect_ratio, const Rect& crop, std::uint32_t media_width,
                    std::uint32_t media_height) noexcept;

struct FrameSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const FrameSize&, const FrameSize&) = default;
};

inline constexpr std::uint32_t min_frame_side = 2;
inline constexpr std::uint32_t max_frame_side = 16384;

// The output frame for a ratio and a base size in pixels: landscape (r >= 1)
// is E(base * r) x E(base), portrait E(base) x E(base / r), where E rounds to
// an even number (halves away from zero). A ratio that is 0, negative,
// infinite or NaN is taken as 16/9, and each side is kept within 2 to 16384.
FrameSize output_size(double ratio, double base) noexcept;

}  // namespace orvelle_core::project

// JSON forms: every key written in declaration order.

template <>
struct orvelle_core::json::Record<orvelle_core::spring::SpringConfig> {
    using T = orvelle_core::spring::SpringConfig;
    static constexpr std::string_view name = "SpringConfig";
    static constexpr Missing missing = Missing::FieldDefault;
    static constexpr auto fields = std::tuple{
        field("stiffness", &T::stiffness), field("damping", &T::damping),
        field("mass", &T::mass),           field("clamp", &T::clamp),
        field("precision", &T::precision),
    };
};

template <>
struct orvelle_core::json::Record<orvelle_core::project::Output> {
    using T = orvelle_core::project::Output;
    static constexpr std::string_view name = "Output";
    static constexpr Missing missing = Missing::FieldDefault;
    static constexpr auto fields = std::tuple{
        field("aspectRatio", &T::aspect_ratio),
        field("resolution", &T::resolution),
        field("fps", &T::fps),
        field("format", &T::format),
    };
};

template <>
struct orvelle_core::json::Record<orvelle_core::project::Animations> {
    using T = orvelle_core::project::Animations;
    static constexpr std::string_view name = "Animations";
    static constexpr Missing missing = Missing::FieldDefault;
    static constexpr auto fields = std::tuple{
        field("mouseSpring", &T::mouse_spring),
        field("screenSpring", &T::screen_spring),
        field("motionBlur", &T::motion_blur),
        field("defaultZoom", &T::default_zoom),
        field("follow", &T::follow),
        field("easeInMs", &T::ease_in_ms),
        field("easeOutMs", &T::ease_out_ms),
        field("followSmoothMs", &T::follow_smooth_ms),
        field("cursorSmoothMs", &T::cursor_smooth_ms),
        field("typingSmoothMs", &T::typing_smooth_ms),
    };
};
