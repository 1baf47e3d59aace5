#include "orvelle_panels/format.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "orvelle_support/saturate.hpp"

namespace orvelle::editor::panels {

namespace {

// snprintf into a string of the length it needs (a huge number with a fixed
// precision prints hundreds of digits).
template <typename... Args>
std::string print(const char* format, Args... args) {
    char small[64];
    const int n = std::snprintf(small, sizeof small, format, args...);
    if (n < 0)
        return {};
    if (static_cast<std::size_t>(n) < sizeof small)
        return std::string(small, static_cast<std::size_t>(n));
    std::string out(static_cast<std::size_t>(n), '\0');
    std::snprintf(out.data(), out.size() + 1, format, args...);
    return out;
}

std::string whole(double value, const char* unit) {
    return print("%" PRId64 "%s", orvelle_support::saturate_round<std::int64_t>(value), unit);
}

}  // namespace

std::string px(double value) {
    return whole(value, " px");
}

std::string pct(double value) {
    return whole(value * 100.0, "%");
}

std::string deg(double value) {
    return whole(value, "\u00b0");
}

std::string sec2(double value) {
    return print("%.2f s", value);
}

std::string pct1(double value) {
    return print("%.1f%%", value);
}

std::string pt(double value) {
    // The fewest significant digits that read back as the same number, so
    // 14 prints "14" and 14.5 "14.5".
    for (int digits = 1; digits < 17; ++digits) {
        std::string text = print("%.*g", digits, value);
        // "%g" turns 40 into "4e+01" at one digit: only plain decimals count.
        if (text.find('e') == std::string::npos && std::strtod(text.c_str(), nullptr) == value)
            return text + " pt";
    }
    return print("%.17g pt", value);
}

std::string times1(double value) {
    return print("%.1f\u00d7", value);
}

std::string sec1(double value) {
    return print("%.1f s", value);
}

}  // namespace orvelle::editor::panels
