/*
 * Decides each frame whether it reads, writes or redraws the kept static layer and the kept
 * recording, and how much of the target it must draw. `KeptRecording::use` runs before a frame's
 * draws and `drawn` after them. Between them, `use` tracks the last frame's key and `drawn` tracks
 * what the texture holds.
 */
#include "kept_layers.hpp"

#include <algorithm>
#include <utility>

namespace orvelle_render::gpu {

// Frame 1 with key A only takes A. Frame 2 with key A keeps, and draws first while `drawn` is
// false. Frame 3 with key B takes B again.
KeptStatic::Use KeptStatic::use(const MainBlock& main) {
    // An empty key never keeps, and it clears `key` so the next frame cannot match.
    std::optional<MainBlock> now = behind_screen(main);
    const bool keep = now && key == now && key_inputs == inputs;
    const bool draw = keep && !drawn;
    if (!keep) {
        key = std::move(now);
        key_inputs = inputs;
        drawn = false;
    }
    return {keep, draw};
}

bool KeptRecording::holds(const std::optional<MainBlock>& recording,
                          const ShownPictures& shown) const {
    return texture && key == recording && pictures == shown;
}

KeptRecording::Use KeptRecording::use(const std::optional<MainBlock>& recording,
                                      const ShownPictures& shown) {
    Use use;
    if (recording) {
        use.source = holds(recording, shown) ? RecordingSource::cache : RecordingSource::kept;
        if (use.source == RecordingSource::kept) {
            // Kept recordings that no frame read are counted, up to 2.
            if (key && !read) {
                unread = std::min(unread + 1, 2u);
            }
            const bool repeated = last == recording && last_pictures == shown;
            // Once `unread` is 2, a frame that differs from the last one keeps only when `skipped`
            // reaches a multiple of 8.
            use.keep = repeated || unread < 2 || ++skipped % 8 == 0;
        }
        last = recording;
        last_pictures = shown;
    }
    return use;
}

void KeptRecording::drawn(std::optional<MainBlock> recording, const ShownPictures& shown,
                          bool written, RecordingSource source, Counters& counters) {
    if (written) {
        key = std::move(recording);
        pictures = shown;
        read = false;
    } else if (source == RecordingSource::cache) {
        read = true;
        unread = 0;
        ++counters.recording_reuses;
    }
}

bool FrameReuse::place(const LastFrame& now) {
    bool partial = false;
    // The whole target is drawn unless the last frame allows a partial draw.
    drawn = {0, 0, now.width, now.height};
    if (now.reusable && last && last->reusable && last->width == now.width &&
        last->height == now.height && last->top_inputs == top_inputs) {
        drawn = scene::unite(scene::unite(now.screen, last->screen),
                             scene::unite(now.camera, last->camera));
        partial = true;
    }
    last = now;
    return partial;
}

}  // namespace orvelle_render::gpu
