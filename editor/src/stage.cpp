// The stage's choices and geometry.

#include "orvelle_editor/stage.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "orvelle_editor/time_axis.hpp"

namespace orvelle_editor::stage {

namespace {

constexpr std::array<Choice, 8> aspects{{
    {"auto", "Auto"},
    {"16:9", "16:9 Wide"},
    {"9:16", "9:16 Vertical"},
    {"1:1", "1:1 Square"},
    {"4:3", "4:3"},
    {"3:4", "3:4"},
    {"4:5", "4:5"},
    {"21:9", "21:9 Cinema"},
}};
constexpr std::array<QualityChoice, 3> qualities{{
    {540, "Fast"},
    {720, "Balanced"},
    {1080, "Full"},
}};

// Margins of the picture's box inside the stage area, points.
constexpr float side_margin = 18.0f;
constexpr float top_margin = 50.0f;
constexpr float bottom_margin = 64.0f;

// Down to an even number, at least 2.
std::uint32_t even(double pixels) noexcept {
    // The negated test also sends NaN to 2, since NaN fails every comparison.
    if (!(pixels >= 2.0))
        return 2;
    const auto whole = static_cast<std::uint32_t>(std::min(pixels, 16384.0));
    // Clamping to 16384 before the cast keeps the value in range; clearing the low bit rounds down
    // to even. For example, 1279.6 becomes 1279 and then 1278.
    return std::max<std::uint32_t>(whole & ~1u, 2);
}

}  // namespace

std::span<const Choice> aspect_choices() noexcept {
    return aspects;
}
std::span<const QualityChoice> quality_choices() noexcept {
    return qualities;
}

std::string_view aspect_label(std::string_view value) noexcept {
    for (const auto& c : aspects)
        if (c.value == value)
            return c.label;
    // An unknown value shows as the first entry, "Auto".
    return aspects[0].label;
}

std::string_view quality_label(std::uint32_t lines) noexcept {
    for (const auto& q : qualities)
        if (q.lines == lines)
            return q.label;
    // An unknown line count shows as the middle entry, "Balanced".
    return qualities[1].label;
}

bool set_aspect(EditorState& editor, std::string_view value) {
    return editor.edit([&](Project& p) { p.config.output.aspect_ratio = std::string(value); });
}

std::uint64_t frame_index(double playhead_ms, std::uint64_t frame_count) noexcept {
    if (frame_count == 0 || !(playhead_ms > 0.0))
        return 0;
    // Playback runs at 60 frames a second, so a playhead at 25 ms gives 1.5, which rounds to frame
    // 2.
    const double f = std::round(playhead_ms * 60.0 / 1000.0);  // halves away from zero
    const auto last = static_cast<double>(frame_count - 1);
    // A playhead past the end stays on the last frame.
    return f >= last ? frame_count - 1 : static_cast<std::uint64_t>(f);
}

std::vector<std::uint64_t> playing_schedule(std::span<const orvelle_core::project::Slice> slices,
                                            double playhead_ms, double rate, double step_ms,
                                            std::size_t count, std::uint64_t frame_count) {
    std::vector<std::uint64_t> frames;
    frames.reserve(count);
    // Steps are taken in effective time, k steps of step_ms scaled by rate; each step is mapped
    // back to editing time before it becomes a frame. With a step of 16.67 ms and a rate of 2,
    // entry k lies 33.3·k ms ahead.
    const double from = effective_at(slices, playhead_ms);
    for (std::size_t k = 1; k <= count; ++k) {
        const double at = from + static_cast<double>(k) * step_ms * rate;
        frames.push_back(frame_index(editing_from_effective(slices, at), frame_count));
    }
    return frames;
}

std::optional<Placement> place_picture(RectPt area, float pixels_per_point,
                                       orvelle_core::project::FrameSize output) noexcept {
    const float scale = pixels_per_point > 0.0f ? pixels_per_point : 1.0f;
    const float box_w = area.w - 2.0f * side_margin;
    const float box_h = area.h - top_margin - bottom_margin;
    // The test is negated so that NaN sizes also fail. It gives no placement when the box is under
    // 2 device pixels either way or the output is empty.
    if (!(box_w * scale >= 2.0f && box_h * scale >= 2.0f) || output.width == 0 ||
        output.height == 0)
        return std::nullopt;
    const double aspect = static_cast<double>(output.width) / output.height;
    // Fit to the width first, then to the height if that overflows. For an area of 1000×600, the
    // box is 964×486. At 1920×1080 the height of 542.25 exceeds 486, so the picture becomes
    // 864×486, centred horizontally.
    double w = box_w, h = box_w / aspect;
    if (h > box_h) {
        h = box_h;
        w = box_h * aspect;
    }
    const RectPt picture{area.x + side_margin + static_cast<float>((box_w - w) / 2.0),
                         area.y + top_margin + static_cast<float>((box_h - h) / 2.0),
                         static_cast<float>(w), static_cast<float>(h)};
    // Composed at the picture's own pixels, in the output's shape, never
    // above the output size the preview quality gives.
    const double fit = std::min(1.0, w * scale / output.width);
    return Placement{picture, even(output.width * fit), even(output.height * fit)};
}

}  // namespace orvelle_editor::stage
