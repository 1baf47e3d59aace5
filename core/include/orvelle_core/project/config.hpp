#pragma once
// Config: every project-wide setting of a project.

#include "orvelle_core/json/record.hpp"
#include "orvelle_core/project/audio.hpp"
#include "orvelle_core/project/camera.hpp"
#include "orvelle_core/project/cursor.hpp"
#include "orvelle_core/project/geometry.hpp"
#include "orvelle_core/project/motion.hpp"
#include "orvelle_core/project/overlays.hpp"
#include "orvelle_core/project/styles.hpp"
#include "orvelle_core/project/subtitle.hpp"

namespace orvelle_core::project {

// Every member defaults to its own record's default.
struct Config {
    Rect crop{0.0, 0.0, 1.0, 1.0};  // shown part of the picture, normalised; whole picture
    CursorConfig cursor;
    CameraConfig camera;
    Styles styles;
    Output output;
    Animations animations;
    AudioConfig audio;
    KeystrokeConfig keystrokes;
    SubtitleStyle subtitles;
    Watermark watermark;
    friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace orvelle_core::project

// JSON forms: every key written in declaration order.

template <>
struct orvelle_core::json::Record<orvelle_core::project::Config> {
    using T = orvelle_core::project::Config;
    static constexpr std::string_view name = "Config";
    static constexpr Missing missing = Missing::RecordDefault;
    static constexpr auto fields = std::tuple{
        field("crop", &T::crop),           field("cursor", &T::cursor),
        field("camera", &T::camera),       field("styles", &T::styles),
        field("output", &T::output),       field("animations", &T::animations),
        field("audio", &T::audio),         field("keystrokes", &T::keystrokes),
        field("subtitles", &T::subtitles), field("watermark", &T::watermark),
    };
};
