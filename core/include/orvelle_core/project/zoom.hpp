#pragma once
// Zoom regions: stretches of source time during which the picture is magnified.

#include <optional>
#include <string>
#include <string_view>

#include "orvelle_core/json/record.hpp"
#include "orvelle_core/project/geometry.hpp"

namespace orvelle_core::project {

// Where a magnified view looks. JSON names: "follow-cursor", "manual".
enum class ZoomKind {
    FollowCursor,  // follows the pointer, or the caret while typing
    Manual,        // held on the region's manual target point
};

struct ZoomRegion {
    std::string id;     // empty by default
    double zoom = 2.0;  // magnification; below 1 acts as 1
    ZoomKind kind = ZoomKind::FollowCursor;
    Point manual_target_point{0.5, 0.5};  // normalised target of a manual region
    bool is_disabled = false;             // switched off: kept, no effect
    double source_start_ms = 0.0;         // included
    double source_end_ms = 0.0;           // excluded
    bool instant = false;                 // no easing at either end
    std::optional<double> ease_in_ms;     // none: the project's ease-in time
    std::optional<double> ease_out_ms;    // none: the project's ease-out time
    friend bool operator==(const ZoomRegion&, const ZoomRegion&) = default;
};

}  // namespace orvelle_core::project

// JSON forms: every key written in declaration order.

template <>
struct orvelle_core::json::Enum<orvelle_core::project::ZoomKind> {
    static constexpr std::string_view name = "ZoomKind";
    static constexpr std::array<Variant<orvelle_core::project::ZoomKind>, 2> variants{{
        {orvelle_core::project::ZoomKind::FollowCursor, "follow-cursor"},
        {orvelle_core::project::ZoomKind::Manual, "manual"},
    }};
};

template <>
struct orvelle_core::json::Record<orvelle_core::project::ZoomRegion> {
    using T = orvelle_core::project::ZoomRegion;
    static constexpr std::string_view name = "ZoomRegion";
    static constexpr Missing missing = Missing::FieldDefault;
    static constexpr auto fields = std::tuple{
        field("id", &T::id),
        field("zoom", &T::zoom),
        field("kind", &T::kind),
        field("manualTargetPoint", &T::manual_target_point),
        field("isDisabled", &T::is_disabled),
        field("sourceStartMs", &T::source_start_ms),
        field("sourceEndMs", &T::source_end_ms),
        field("instant", &T::instant),
        field("easeInMs", &T::ease_in_ms),
        field("easeOutMs", &T::ease_out_ms),
    };
};
