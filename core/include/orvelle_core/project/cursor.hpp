#pragma once
// How the recorded pointer is shown, with the effect drawn at button presses.

#include <optional>
#include <string>
#include <string_view>

#include "orvelle_core/json/record.hpp"

namespace orvelle_core::project {

// JSON names "none", "circle", "ripple"; codes 0, 1, 2.
enum class ClickEffect {
    None = 0,
    Circle = 1,  // a filled disc that shrinks as it fades
    Ripple = 2,  // two rings growing from the press point
};

struct CursorConfig {
    bool hide = false;                                  // no pointer and no halo
    double size = 28.0;                                 // pointer height in screen points
    std::string style = "macos";                        // "macos", "light", "accent", "dot"
    bool always_use_pointer = false;                    // stored only
    std::optional<double> hide_not_moving_after_ms;     // fade out after resting this long
    std::optional<double> loop_position_before_end_ms;  // stored only
    ClickEffect click_effect = ClickEffect::None;
    std::string click_effect_color = "#ffffff";
    std::optional<std::string> click_sound;  // stored only
    double click_sound_volume = 0.25;        // stored only
    bool rotate_with_velocity = false;       // stored only
    bool highlight = false;                  // halo around the pointer
    double highlight_size = 36.0;            // halo radius in screen points
    std::string highlight_color = "#ffd84a";
    double highlight_opacity = 0.35;
    friend bool operator==(const CursorConfig&, const CursorConfig&) = default;

    // The in-memory JSON value the style presets store (object keys sorted),
    // and the record read back from one under the same rules as from text.
    json::Value to_value() const;
    static json::Result<CursorConfig> from_value(const json::Value& value);
};

}  // namespace orvelle_core::project

// JSON forms: every key written in declaration order.

template <>
struct orvelle_core::json::Enum<orvelle_core::project::ClickEffect> {
    static constexpr std::string_view name = "ClickEffect";
    static constexpr std::array<Variant<orvelle_core::project::ClickEffect>, 3> variants{{
        {orvelle_core::project::ClickEffect::None, "none"},
        {orvelle_core::project::ClickEffect::Circle, "circle"},
        {orvelle_core::project::ClickEffect::Ripple, "ripple"},
    }};
};

template <>
struct orvelle_core::json::Record<orvelle_core::project::CursorConfig> {
    using T = orvelle_core::project::CursorConfig;
    static constexpr std::string_view name = "CursorConfig";
    static constexpr Missing missing = Missing::RecordDefault;
    static constexpr auto fields = std::tuple{
        field("hide", &T::hide),
        field("size", &T::size),
        field("style", &T::style),
        field("alwaysUsePointer", &T::always_use_pointer),
        field("hideNotMovingAfterMs", &T::hide_not_moving_after_ms),
        field("loopPositionBeforeEndMs", &T::loop_position_before_end_ms),
        field("clickEffect", &T::click_effect),
        field("clickEffectColor", &T::click_effect_color),
        field("clickSound", &T::click_sound),
        field("clickSoundVolume", &T::click_sound_volume),
        field("rotateWithVelocity", &T::rotate_with_velocity),
        field("highlight", &T::highlight),
        field("highlightSize", &T::highlight_size),
        field("highlightColor", &T::highlight_color),
        field("highlightOpacity", &T::highlight_opacity),
    };
};
