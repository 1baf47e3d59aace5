// The camera layouts the layout menu offers, and the camera settings' value
// form for the style presets.

#include "orvelle_core/project/camera.hpp"

namespace orvelle_core::project {

namespace {
constexpr CameraLayout layouts[] = {
    {"bubble", "Bubble", 0},           {"hidden", "Camera off", 1},
    {"large", "Large bubble", 2},      {"camera", "Camera only", 3},
    {"side-right", "Side by side", 4}, {"side-left", "Side by side ◂", 5},
};
}  // namespace

std::span<const CameraLayout> camera_layouts() noexcept {
    return layouts;
}

std::uint8_t layout_code(std::string_view layout) noexcept {
    for (const auto& entry : layouts) {
        if (entry.id == layout)
            return entry.code;
    }
    return 0;
}

json::Value CameraConfig::to_value() const {
    return json::to_value(*this);
}
json::Result<CameraConfig> CameraConfig::from_value(const json::Value& value) {
    return json::from_value<CameraConfig>(value);
}

}  // namespace orvelle_core::project
