#pragma once
// The steps of an overlay build that draw on the top picture, and that
// picture, made only when a step first draws.

#include <cstdint>
#include <memory>
#include <span>

#include "orvelle_core/project/project.hpp"
#include "orvelle_core/track/render_track.hpp"
#include "orvelle_render/annotations.hpp"
#include "orvelle_render/skia.hpp"

namespace orvelle_render::overlay {

// A transparent picture of the output size (each side at least 1), made on
// first use; null when it cannot be made.
struct LazyPicture {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    std::shared_ptr<skia::Pixmap> picture;

    skia::Pixmap* get();
};

void watermark(const orvelle_core::project::Watermark& settings, const Ctx& ctx, LazyPicture& top);
void keystrokes(const orvelle_core::project::KeystrokeConfig& settings,
                std::span<const orvelle_core::track::ComboMark> combos, const Ctx& ctx,
                LazyPicture& top);
void subtitles(std::span<const orvelle_core::project::Subtitle> list,
               const orvelle_core::project::SubtitleStyle& style, const Ctx& ctx, LazyPicture& top);

}  // namespace orvelle_render::overlay
