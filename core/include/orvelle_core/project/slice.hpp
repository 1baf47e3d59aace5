#pragma once
// Clips of the timeline (Slice), the transition into a clip, and where clips
// fall on a timeline: a clip's output length and output start.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvelle_core/json/record.hpp"

namespace orvelle_core::project {

// The transition played at the cut into a clip, centred on the cut.
struct Transition {
    std::string kind =
        "fade";  // "fade", "flash", "blur", "slide", "zoom", "dissolve"; any text kept
    double duration_ms = 500.0;  // whole length in output ms, half before the cut, half after
    friend bool operator==(const Transition&, const Transition&) = default;
};

// One clip: a span of the screen recording played at its own speed.
// Source times are ms of the recording.
struct Slice {
    std::string id = "slice-0";
    double source_start_ms = 0.0;
    double source_end_ms = 0.0;
    double time_scale = 1.0;               // source ms played per output ms
    double volume = 1.0;                   // gain of the clip's recorded audio
    bool hide_cursor = false;              // the pointer fades out inside this clip
    bool disable_smooth_mouse = false;     // the pointer is drawn where recorded, unsmoothed
    bool freeze = false;                   // a freeze-frame clip
    bool ramp = false;                     // one step clip of a speed ramp
    bool disabled = false;                 // switched off (a jump cut): skipped in play and export
    std::optional<Transition> transition;  // none: a plain cut
    friend bool operator==(const Slice&, const Slice&) = default;
};

// Output ms a clip lasts: max(end - start, 0) / max(time_scale, 0.001).
// A reversed span lasts 0; a speed of 0, below 0.001 or negative counts as 0.001.
double output_length(const Slice& slice) noexcept;

// Output ms at which clip `index` starts: the sum of the lengths of the clips
// before it. An index at or past the end gives the whole timeline's length.
double output_start(std::span<const Slice> slices, std::size_t index) noexcept;

// Output length of all clips laid end to end.
double timeline_length(std::span<const Slice> slices) noexcept;

// The transition code the render track and the renderer use for a kind text
// (exact match): "fade" 1, "flash" 2, "blur" 3, "slide" 4, "zoom" 5,
// "dissolve" 6, any other text 0 (no effect).
std::uint8_t transition_code(std::string_view kind) noexcept;

}  // namespace orvelle_core::project

namespace orvelle_core::timeline {

// Copies of the clips that are not switched off, in their order.
std::vector<project::Slice> enabled(std::span<const project::Slice> slices);

}  // namespace orvelle_core::timeline

// JSON forms: every key written in declaration order.

template <>
struct orvelle_core::json::Record<orvelle_core::project::Transition> {
    using T = orvelle_core::project::Transition;
    static constexpr std::string_view name = "Transition";
    static constexpr Missing missing = Missing::FieldDefault;
    static constexpr auto fields = std::tuple{
        field("kind", &T::kind),
        field("durationMs", &T::duration_ms),
    };
};

template <>
struct orvelle_core::json::Record<orvelle_core::project::Slice> {
    using T = orvelle_core::project::Slice;
    static constexpr std::string_view name = "Slice";
    static constexpr Missing missing = Missing::FieldDefault;
    static constexpr auto fields = std::tuple{
        field("id", &T::id),
        field("sourceStartMs", &T::source_start_ms),
        field("sourceEndMs", &T::source_end_ms),
        field("timeScale", &T::time_scale),
        field("volume", &T::volume),
        field("hideCursor", &T::hide_cursor),
        field("disableSmoothMouse", &T::disable_smooth_mouse),
        field("freeze", &T::freeze),
        field("ramp", &T::ramp),
        field("disabled", &T::disabled),
        field("transition", &T::transition),
    };
};
