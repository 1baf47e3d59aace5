#pragma once
// What a frame keeps for the frames after it, and when they read it instead
// of drawing it again: the static layer ("compose-static", what lies behind
// the screen), the recording ("compose-recording", the pictures through the
// view mapping) and the target itself, of which a frame that shows around
// its screen what the frame before showed draws only a box. Each decides
// here, from the frame's block and what was kept, whether a frame draws,
// keeps or reads; the compositor makes the textures and draws.

#include <array>
#include <cstdint>
#include <optional>

#include "cpu_sampling.hpp"
#include "gpu_frame.hpp"
#include "orvelle_render/gpu.hpp"
#include "orvelle_render/scene.hpp"

namespace orvelle_render::gpu {

// "compose-static": the static layer of the frames whose static key
// (`behind_screen`) is `key`, drawn when `drawn`. 8 bits a channel: outside
// the screen the frame shows it as stored, and where the screen's edge mixes
// it in, the storage moves it by at most half a level. `inputs` counts
// writes of the under layer and the background picture, which the key does
// not see; `key_inputs` is that count when the key was taken.
struct KeptStatic {
    std::optional<Texture> texture;
    std::optional<MainBlock> key;
    std::uint64_t inputs = 0, key_inputs = 0;
    bool drawn = false;

    // Whether a frame reads the kept layer (`keep`), which it draws first
    // when it is not drawn yet (`draw`). It is kept from the second frame on
    // that has the same key as the one before, so a scene that changes every
    // frame never pays for drawing it twice; a frame with another key takes
    // its key.
    struct Use {
        bool keep = false;
        bool draw = false;
    };
    Use use(const MainBlock& main);
};

// "compose-recording": the recording sampled at each screen pixel (10 bits a
// channel, within an eighth of an 8-bit level) by the last frame whose
// `recording_key` is `key`, from the pictures of slots 0 and 1 in
// `pictures`.
//
// Keeping it costs a little on every frame that does, which pictures that
// change with every frame never repay: after two kept recordings in a row
// that no frame read (`read`, `unread`), only every 8th frame keeps one
// (`skipped`), and a frame with the key and pictures of the frame before it
// (`last`, `last_pictures`).
struct KeptRecording {
    std::optional<Texture> texture;
    std::optional<MainBlock> key;
    ShownPictures pictures{};
    bool read = false;
    std::uint32_t unread = 0, skipped = 0;
    std::optional<MainBlock> last;
    ShownPictures last_pictures{};

    // Whether the texture holds the recording of this key and these
    // pictures.
    bool holds(const std::optional<MainBlock>& recording, const ShownPictures& shown) const;

    // Where a frame whose recording key is `recording` takes its recording
    // from, and whether it keeps what it samples (`keep`). A frame that
    // samples it uses the program that writes it, kept or not, so switching
    // between the two links nothing: without the second attachment the
    // writes go nowhere.
    struct Use {
        RecordingSource source = RecordingSource::sampled;
        bool keep = false;
    };
    Use use(const std::optional<MainBlock>& recording, const ShownPictures& shown);

    // After a frame's draws: it wrote the recording of `recording` and
    // `shown` into the texture (`written`), or read it from there (`source`
    // is the cache), which `counters` count.
    void drawn(std::optional<MainBlock> recording, const ShownPictures& shown, bool written,
               RecordingSource source, Counters& counters);
};

// What the target holds from the last frame, for a frame that may draw only
// where it differs from it (`Compositor::drawn_box`).
struct FrameReuse {
    // A drawn frame: whether it read a kept static layer and drew no
    // transition (`reusable`), its size, where its screen and camera picture
    // lay, and its top layer (by `top_inputs`).
    struct LastFrame {
        bool reusable = false;
        std::uint32_t width = 0, height = 0;
        scene::OutputBox screen, camera;
        std::uint64_t top_inputs = 0;
    };
    std::optional<LastFrame> last;
    std::uint64_t top_inputs = 0;  // writes and removals of layer 2
    scene::OutputBox drawn;        // where the last frame drew

    // Works out where the frame `now` draws (`drawn`) and takes it as the
    // last frame. A frame that shows around its screen what the last one
    // showed (both reusable, of one size and top layer) is drawn only where
    // the screen and the camera picture of either frame lie (true); what
    // moves with the view is drawn within the screen. Otherwise the whole
    // target.
    bool place(const LastFrame& now);
};

}  // namespace orvelle_render::gpu
