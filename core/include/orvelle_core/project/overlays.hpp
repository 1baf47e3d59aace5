#pragma once
// Overlays drawn on the finished frame: key combinations and a watermark.

#include <string>

#include "orvelle_core/json/record.hpp"
#include "orvelle_core/project/shared_text.hpp"

namespace orvelle_core::project {

struct KeystrokeConfig {
    bool enabled = false;
    std::string position = "bottom-center";  // read by its start (top) and end (left, right)
    double size = 30.0;                      // 0 or less is drawn as 30
    double hold_ms = 1400.0;                 // output ms on screen; 0 or less is 1400
    friend bool operator==(const KeystrokeConfig&, const KeystrokeConfig&) = default;
};

// Drawn only while enabled and image is not empty, so the default draws nothing.
struct Watermark {
    bool enabled = true;
    SharedText image;      // "data:...;base64,..." picture
    double x = 1.0;        // 0 left margin .. 1 right margin
    double y = 0.0;        // 0 top margin .. 1 bottom margin
    double size = 0.12;    // width / frame width; 0 or less is drawn as 0.12
    double opacity = 0.7;  // clamped to 0..1 when drawn
    friend bool operator==(const Watermark&, const Watermark&) = default;
};

}  // namespace orvelle_core::project

// JSON forms: every key written in declaration order.

template <>
struct orvelle_core::json::Record<orvelle_core::project::KeystrokeConfig> {
    using T = orvelle_core::project::KeystrokeConfig;
    static constexpr std::string_view name = "KeystrokeConfig";
    static constexpr Missing missing = Missing::FieldDefault;
    static constexpr auto fields = std::tuple{
        field("enabled", &T::enabled),
        field("position", &T::position),
        field("size", &T::size),
        field("holdMs", &T::hold_ms),
    };
};

template <>
struct orvelle_core::json::Record<orvelle_core::project::Watermark> {
    using T = orvelle_core::project::Watermark;
    static constexpr std::string_view name = "Watermark";
    static constexpr Missing missing = Missing::FieldDefault;
    static constexpr auto fields = std::tuple{
        field("enabled", &T::enabled),
        field("image", &T::image),
        field("x", &T::x),
        field("y", &T::y),
        field("size", &T::size),
        field("opacity", &T::opacity),
    };
};
