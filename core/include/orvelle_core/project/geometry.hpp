#pragma once
// The rectangle and the point that several records hold. Plain values:
// equal when every coordinate compares equal (a NaN makes two values
// unequal; 0.0 equals -0.0). Neither has a default of its own: every key is
// required on reading, in the value form too.

#include <string>
#include <string_view>
#include <tuple>

#include "orvelle_core/json/record.hpp"

namespace orvelle_core::project {

// An axis-aligned rectangle; the unit and origin are those of the holding
// field.
struct Rect {
    double x = 0.0;
    double y = 0.0;
    double width = 0.0;
    double height = 0.0;

    bool operator==(const Rect&) const = default;
};

struct Point {
    double x = 0.0;
    double y = 0.0;

    bool operator==(const Point&) const = default;
};

}  // namespace orvelle_core::project

template <>
struct orvelle_core::json::Record<orvelle_core::project::Rect> {
    using T = orvelle_core::project::Rect;
    static constexpr std::string_view name = "Rect";
    static constexpr Missing missing = Missing::Required;
    static constexpr auto fields = std::tuple{
        field("x", &T::x),
        field("y", &T::y),
        field("width", &T::width),
        field("height", &T::height),
    };
};

template <>
struct orvelle_core::json::Record<orvelle_core::project::Point> {
    using T = orvelle_core::project::Point;
    static constexpr std::string_view name = "Point";
    static constexpr Missing missing = Missing::Required;
    static constexpr auto fields = std::tuple{
        field("x", &T::x),
        field("y", &T::y),
    };
};
