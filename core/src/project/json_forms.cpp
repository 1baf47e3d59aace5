// The entry points of the records' JSON forms, so the table templates for a
// whole project are instantiated once.

#include "orvelle_core/json/record.hpp"
#include "orvelle_core/project/project.hpp"

namespace orvelle_core::project {

json::Result<Project> Project::read(std::string_view text) {
    return json::read<Project>(text);
}

void Project::write_pretty(std::string& out) const {
    json::write_pretty(out, *this);
}

json::Value Styles::to_value() const {
    return json::to_value(*this);
}
json::Result<Styles> Styles::from_value(const json::Value& value) {
    return json::from_value<Styles>(value);
}

json::Value CursorConfig::to_value() const {
    return json::to_value(*this);
}
json::Result<CursorConfig> CursorConfig::from_value(const json::Value& value) {
    return json::from_value<CursorConfig>(value);
}

json::Value CameraConfig::to_value() const {
    return json::to_value(*this);
}
json::Result<CameraConfig> CameraConfig::from_value(const json::Value& value) {
    return json::from_value<CameraConfig>(value);
}

}  // namespace orvelle_core::project
