#pragma once
// The painter's colour: 8-bit red, green, blue and alpha with the colour
// channels premultiplied by alpha, as the theme's palette and the colour
// texts of the kit give them. Dear ImGui takes straight alpha, so the painter
// converts at the draw call (`to_imgui`, in `imgui_color.hpp`). No ImGui here:
// models that name colours (the timeline's blocks) build without it.

#include <cstdint>

namespace orvelle_ui {

struct Color32 {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;  // premultiplied

    // A colour from straight 8-bit channels, premultiplied with rounding to
    // the nearest integer.
    static constexpr Color32 straight(std::uint8_t r, std::uint8_t g, std::uint8_t b,
                                      std::uint8_t a = 255) noexcept {
        return {premultiply(r, a), premultiply(g, a), premultiply(b, a), a};
    }
    // The same colour at `alpha` times its opacity (0..1).
    constexpr Color32 faded(float alpha) const noexcept {
        auto scale = [alpha](std::uint8_t c) {
            const float v = static_cast<float>(c) * (alpha < 0 ? 0 : alpha > 1 ? 1 : alpha);
            return static_cast<std::uint8_t>(v + 0.5f);
        };
        return {scale(r), scale(g), scale(b), scale(a)};
    }

    friend constexpr bool operator==(Color32, Color32) = default;

    static constexpr std::uint8_t premultiply(std::uint8_t c, std::uint8_t a) noexcept {
        return static_cast<std::uint8_t>((c * a + 127) / 255);
    }
};

// Straight-alpha channels of a premultiplied colour (0 when fully transparent).
constexpr Color32 unpremultiplied(Color32 c) noexcept {
    if (c.a == 0)
        return {0, 0, 0, 0};
    auto un = [a = c.a](std::uint8_t v) {
        const int s = (v * 255 + a / 2) / a;
        return static_cast<std::uint8_t>(s > 255 ? 255 : s);
    };
    return {un(c.r), un(c.g), un(c.b), c.a};
}

}  // namespace orvelle_ui
