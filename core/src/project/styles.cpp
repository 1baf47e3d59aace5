// The frame styling's value form for the style presets.

#include "orvelle_core/project/styles.hpp"

namespace orvelle_core::project {

json::Value Styles::to_value() const {
    return json::to_value(*this);
}
json::Result<Styles> Styles::from_value(const json::Value& value) {
    return json::from_value<Styles>(value);
}

}  // namespace orvelle_core::project
