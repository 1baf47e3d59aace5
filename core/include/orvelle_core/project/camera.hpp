#pragma once
// The camera box's look (CameraConfig) and the camera layout regions that
// change the layout, and optionally the look, for a span of the recording.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orvelle_core/json/record.hpp"
#include "orvelle_core/project/geometry.hpp"

namespace orvelle_core::project {

struct CameraConfig {
    bool hide = false;                     // no box in the "bubble" and "large" layouts
    bool mirror = true;                    // flip the picture left to right
    double aspect_ratio = 1.0;             // box width / height; 0 or less is drawn as 1
    double size_ratio = 0.3;               // shorter side / the frame's shorter side
    Point position{1.0, 1.0};              // place in the free space, 0..1 per axis (bottom right)
    double padding_ratio = 0.5;            // distance from the frame's edges
    bool edge_flush = false;               // sit on the edges, ignoring the padding
    double corner_radius_ratio = 0.25;     // corner radius / the box's shorter side
    double zoomed_scale = 0.7;             // size factor when zoomed in fully
    bool shadow = true;                    // drop shadow under the box
    bool border = false;                   // thin border line around the box
    std::string border_color = "#ffffff";  // empty is drawn as "#ffffff"
    friend bool operator==(const CameraConfig&, const CameraConfig&) = default;

    // The in-memory JSON value the style presets store (object keys sorted),
    // and the record read back from one under the same rules as from text.
    json::Value to_value() const;
    static json::Result<CameraConfig> from_value(const json::Value& value);
};

// A span of source time shown in a layout of its own. Applies when
// source_start_ms <= t < source_end_ms; the latest region in the list wins.
struct CameraLayoutRegion {
    std::string id;
    double source_start_ms = 0.0;
    double source_end_ms = 0.0;
    std::string layout = "bubble";         // a layout id; any text is kept
    std::optional<CameraConfig> settings;  // replaces the project's camera settings whole
    friend bool operator==(const CameraLayoutRegion&, const CameraLayoutRegion&) = default;
};

// One camera layout, in the order the editor lists them.
struct CameraLayout {
    std::string_view id;
    std::string_view label;
    std::uint8_t code;
};

// "bubble" 0, "hidden" 1, "large" 2, "camera" 3, "side-right" 4, "side-left" 5.
std::span<const CameraLayout> camera_layouts() noexcept;

// The layout code of a layout text (exact match); any other text is 0, as "bubble".
std::uint8_t layout_code(std::string_view layout) noexcept;

}  // namespace orvelle_core::project

// JSON forms: every key written in declaration order.

template <>
struct orvelle_core::json::Record<orvelle_core::project::CameraConfig> {
    using T = orvelle_core::project::CameraConfig;
    static constexpr std::string_view name = "CameraConfig";
    static constexpr Missing missing = Missing::FieldDefault;
    static constexpr auto fields = std::tuple{
        field("hide", &T::hide),
        field("mirror", &T::mirror),
        field("aspectRatio", &T::aspect_ratio),
        field("sizeRatio", &T::size_ratio),
        field("position", &T::position),
        field("paddingRatio", &T::padding_ratio),
        field("edgeFlush", &T::edge_flush),
        field("cornerRadiusRatio", &T::corner_radius_ratio),
        field("zoomedScale", &T::zoomed_scale),
        field("shadow", &T::shadow),
        field("border", &T::border),
        field("borderColor", &T::border_color),
    };
};

template <>
struct orvelle_core::json::Record<orvelle_core::project::CameraLayoutRegion> {
    using T = orvelle_core::project::CameraLayoutRegion;
    static constexpr std::string_view name = "CameraLayoutRegion";
    static constexpr Missing missing = Missing::FieldDefault;
    static constexpr auto fields = std::tuple{
        field("id", &T::id),
        field("sourceStartMs", &T::source_start_ms),
        field("sourceEndMs", &T::source_end_ms),
        field("layout", &T::layout),
        field("settings", &T::settings),
    };
};
