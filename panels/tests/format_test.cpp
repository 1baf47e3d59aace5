// The panels' value texts.

#include "orvelle_panels/format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

namespace panels = orvelle::editor::panels;

// px rounds halves away from zero: 12.5 gives 13, −0.5 gives −1, and −0.4 gives 0. pct scales by
// 100 and rounds, so 0.005 gives 1 %. pct1 takes a value already in percent, with one decimal. pt
// drops ".0" for 14 and 40 but keeps one decimal otherwise.
TEST(Format, Table) {
    struct Case {
        std::string (*format)(double);
        double value;
        const char* want;
    };
    const Case cases[] = {
        {panels::px, 12.5, "13 px"},
        {panels::px, 12, "12 px"},
        {panels::px, -0.5, "-1 px"},
        {panels::px, -0.4, "0 px"},
        {panels::pct, 0.42, "42%"},
        {panels::pct, 0.005, "1%"},
        {panels::deg, 134.5, "135\u00b0"},
        {panels::sec2, 0.35, "0.35 s"},
        {panels::sec2, 2, "2.00 s"},
        {panels::pct1, 12.5, "12.5%"},
        {panels::pct1, 0, "0.0%"},
        {panels::pt, 14, "14 pt"},
        {panels::pt, 14.5, "14.5 pt"},
        {panels::pt, 40, "40 pt"},
        {panels::pt, 0.1, "0.1 pt"},
        {panels::times1, 1.5, "1.5\u00d7"},
        {panels::sec1, 2.5, "2.5 s"},
        // Beyond what a whole number holds: the type's bounds; NaN as 0.
        {panels::px, 1e300, "9223372036854775807 px"},
        {panels::px, std::nan(""), "0 px"},
        {panels::pct, -std::numeric_limits<double>::infinity(), "-9223372036854775808%"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.format(c.value), c.want) << c.value;
}

// NaN, both infinities, huge values and the smallest denormal must give non-empty text from every
// formatter.
TEST(Format, EveryValueGivesAText) {
    const double odd[] = {std::nan(""), 1e300, -1e300, std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::denorm_min()};
    // For sec2(1e300), the count is 301 integer digits, plus ".00", plus " s".
    for (auto format : {panels::px, panels::pct, panels::deg, panels::sec2, panels::pct1,
                        panels::pt, panels::times1, panels::sec1})
        for (double v : odd)
            EXPECT_FALSE(format(v).empty()) << v;
    // A fixed precision prints every digit of a huge value.
    EXPECT_EQ(panels::sec2(1e300).size(), 301u + 3 + 2);
}

}  // namespace
