#pragma once
// The value texts of the panels' sliders. Whole numbers are rounded half
// away from zero and print without a decimal point; every input, NaN and
// infinities included, gives a text.

#include <string>

namespace orvelle::editor::panels {

// "13 px": pixels to the nearest whole number.
std::string px(double value);
// "42%": a fraction (1 = 100 %) as a whole percentage.
std::string pct(double value);
// "135°": degrees to the nearest whole number.
std::string deg(double value);
// "0.35 s": seconds with two decimals.
std::string sec2(double value);

// The panels' own texts.
std::string pct1(double value);    // "12.5%": a percentage with one decimal
std::string pt(double value);      // "14 pt", "14.5 pt": the shortest exact text of the value
std::string times1(double value);  // "1.5×": a factor with one decimal
std::string sec1(double value);    // "2.5 s": seconds with one decimal

}  // namespace orvelle::editor::panels
