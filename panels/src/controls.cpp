// The drawing halves of the panel controls; the transactions are in the
// header, where the setters' types are known.

#include <string>

#include "orvelle_panels/panels.hpp"

namespace orvelle::editor::panels::detail {

namespace kit = orvelle_ui::kit;

std::optional<double> slider_moved(Painter& p, std::string_view label, Range range, double value,
                                   const Formatter& format) {
    double v = value;
    if (!kit::slider(p, label, v, range.min, range.max, range.step, format))
        return std::nullopt;
    return v;
}

std::optional<std::string> color_changed(Painter& p, std::string_view label,
                                         std::string_view current) {
    std::string text(current);
    if (!kit::color_row(p, label, text))
        return std::nullopt;
    return text;
}

std::optional<bool> toggle_flipped(Painter& p, std::string_view label,
                                   std::optional<std::string_view> hint, bool current) {
    bool v = current;
    if (!kit::toggle_row(p, label, hint, v))
        return std::nullopt;
    return v;
}

}  // namespace orvelle::editor::panels::detail
