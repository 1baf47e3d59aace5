// The caption style presets.

#include "orvelle_core/project/subtitle.hpp"

namespace orvelle_core::project {

namespace {
constexpr CaptionPreset presets[] = {
    {"tiktok", "TikTok"}, {"classic", "Classic"}, {"minimal", "Minimal"}};
}  // namespace

std::span<const CaptionPreset> caption_presets() noexcept {
    return presets;
}

void apply_caption_preset(SubtitleStyle& style, std::string_view preset_id) {
    if (preset_id == "tiktok") {
        style = SubtitleStyle{};  // the default look is the "tiktok" preset, y and width included
        return;
    }
    const bool classic = preset_id == "classic";
    style.style = classic ? "classic" : "minimal";
    style.size = classic ? 46.0 : 42.0;
    style.color = "#ffffff";
    style.outline_color = "#000000";
    style.outline_width = classic ? 0.0 : 3.0;
    style.background = classic ? "#000000b3" : "";
    style.uppercase = false;
    style.pop = false;
    style.highlight = "";
}

}  // namespace orvelle_core::project
