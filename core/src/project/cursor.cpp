// The cursor settings' value form for the style presets.

#include "orvelle_core/project/cursor.hpp"

namespace orvelle_core::project {

json::Value CursorConfig::to_value() const {
    return json::to_value(*this);
}
json::Result<CursorConfig> CursorConfig::from_value(const json::Value& value) {
    return json::from_value<CursorConfig>(value);
}

}  // namespace orvelle_core::project
