#pragma once
// The GPU compositor on OpenGL ES 3.0: draws one
// `scene::Scene` into an RGBA target of the output size from four source
// slots of Y/U/V plane textures, three CPU-drawn overlay layers, an optional
// background picture and the cursor atlas, with its shader programs
// (GLSL ES 3.00 text under `render/shaders/`, compiled in by CMake and
// compiled by the driver when a compositor is made).
//
// Contexts: `Compositor::headless` makes its own context on the EGL
// surfaceless platform (Mesa; llvmpipe where there is no GPU), so exports and
// tests need no display. `Compositor::new_` works in a context that is
// already current (the editor's window context; a desktop GL context of 4.3 or
// later compiles the same `#version 300 es` text). The compositor never owns
// a context it did not make.
//
// Pictures in textures: every texture holds the top row of its picture at
// row 0 (GL's bottom row), as uploaded from the CPU, so the programs read
// and write pixel positions with y down and `read_rgba` needs no flip. Whoever
// draws the target texture into a window flips it vertically.
//
// Threads: a compositor and its GL objects belong to one thread at a time,
// the thread on which its context is current; every member function must be
// called there. A headless compositor makes its own context current on the
// calling thread whenever another is current there, so several headless
// compositors may take turns on one thread; to move one to another thread,
// call `release_current` on the old thread first. A compositor made with
// `new_` expects its user's context current whenever it is called. Nothing
// here blocks except `read_rgba`, which waits for the GPU.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvelle_encode/types.hpp"
#include "orvelle_render/images.hpp"
#include "orvelle_render/scene.hpp"
#include "orvelle_render/skia.hpp"

namespace orvelle_render::gpu {

inline constexpr std::size_t source_slots = 4;  // 0 screen, 1 other clip, 2 camera, 3 other camera
inline constexpr std::size_t layer_slots = 3;   // 0 under, 1 content, 2 top

// One GL texture the compositor made, with its size. `id` is the GL texture
// name (a `GLuint`); 0 means none.
struct Texture {
    std::uint32_t id = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The plane textures of one source slot: "plane-y", 8-bit single channel,
// w x h, and "plane-uv", Cb and Cr in two 8-bit channels, (w / 2) x (h / 2);
// w and h even.
struct Planes {
    Texture y, uv;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// One overlay layer texture ("overlay-layer"), premultiplied RGBA.
struct Layer {
    Texture texture;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// What `render` returns: the target texture ("compose-target", 8-bit RGBA,
// top row at GL row 0) that the read-backs read. Valid until the next
// `render` or the compositor's end. Where the CPU works out the recording
// (`set_cpu_sampling`), a frame with a blur dip holds it without the dip,
// which the read-backs add.
struct TargetView {
    std::uint32_t texture = 0;  // GL texture name
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Counts since the compositor was made, for tests and benchmarks: textures
// and buffers are re-created only when a size or the background picture's
// identity changes.
struct Counters {
    std::uint64_t textures_created = 0;       // every texture, the fixed ones of `new_` included
    std::uint64_t buffers_created = 0;        // uniform buffers and the read-back buffer
    std::uint64_t work_textures_created = 0;  // "compose-work"
    std::uint64_t work_frames = 0;            // frames that drew into "compose-work"
    std::uint64_t plane_uploads = 0;          // plane textures written
    std::uint64_t layer_uploads = 0;          // layer textures written
    std::uint64_t camera_passes = 0;          // "compose-camera" passes drawn
    std::uint64_t top_passes = 0;             // "compose-top" passes drawn
    std::uint64_t post_passes = 0;            // "compose-post" passes drawn
    std::uint64_t background_row_passes = 0;  // blurred backgrounds' row passes drawn
    std::uint64_t pixelate_block_passes = 0;  // passes filling the pixelate blocks
    std::uint64_t blur_row_passes = 0;        // passes filling the blur regions' row means
    std::uint64_t static_passes = 0;          // static layers drawn to be kept
    std::uint64_t recording_reuses = 0;       // frames that read the recording an earlier one kept
    std::uint64_t cpu_recordings = 0;         // recordings worked out on the CPU
    std::uint64_t cpu_dips = 0;               // blur dips left to the CPU at read-back
    std::uint64_t recordings_ahead = 0;       // of these, worked out ahead (`prepare`)
    std::uint64_t partial_frames = 0;         // frames drawn only where they differ (`drawn_box`)
    std::uint64_t programs_linked = 0;        // main and post program variants
    std::uint64_t frames = 0;                 // calls of `render`
};

class Compositor {
  public:
    // A compositor with its own EGL context on the surfaceless platform,
    // current on the calling thread when this returns. Fails with
    // "no GPU adapter: {}" when no EGL display or GLES 3 context can be made
    // and "GPU device: {}" when the context cannot be made current or the
    // programs do not compile.
    static std::expected<Compositor, std::string> headless();

    // A compositor in the context current on the calling thread (GLES 3.0,
    // or desktop GL 4.3 and later). Compiles the programs (the cursor
    // hotspots spliced into the main program), makes the uniform buffers,
    // the sampler, the cursor atlas, the clear layer and the fallback planes.
    // Fails with "GPU device: {}" without a current context or when a program
    // does not compile or link.
    static std::expected<Compositor, std::string> new_();

    // A moved-from compositor may only be destroyed or assigned to.
    Compositor(Compositor&&) noexcept;
    Compositor& operator=(Compositor&&) noexcept;
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;
    // Deletes the GL objects (in the compositor's context; a headless one
    // also ends its context).
    ~Compositor();

    // Source slot `slot` (0..3) takes `picture`, cut to its even size (a
    // 1281 x 721 picture fills 1280 x 720 and 640 x 360 planes, its rows read
    // with their full length). The plane textures are made when the slot is
    // empty or of another size. A picture smaller than 2 x 2 empties the slot.
    void upload_slot(std::size_t slot, const orvelle_encode::types::I420& picture);
    // Releases a source slot, which then reads as empty: slots 0 and 1 show
    // black (the fallback planes), an empty slot 2 switches the camera pass
    // off and an empty slot 3 the camera dissolve.
    void empty_slot(std::size_t slot);
    // The planes of a slot, or nothing when it is empty (or no slot).
    const std::optional<Planes>& slot(std::size_t slot) const;

    // Layer slot `index` (0 under, 1 content, 2 top) takes `layer`
    // (premultiplied; a `skia::Pixmap`'s own byte order), re-made when absent
    // or of another size. `render` does this itself for the scene's layers.
    void upload_layer(std::size_t index, const skia::Pixmap& layer);
    // Releases a layer slot; a missing layer shows nothing.
    void empty_layer(std::size_t index);
    const std::optional<Layer>& layer(std::size_t index) const;

    // Draws `scene` (main pass, camera pass, top-layer pass, transition pass) into the target, made
    // or re-made at the scene's output size, and returns it. Uploads the scene's layers (skipping
    // one it uploaded last time, by identity) and its background picture (by identity). The
    // commands are flushed before it returns. A scene with a zero output size draws nothing and
    // returns the current target.
    TargetView render(const scene::Scene& scene);
    // Announces the scene the next `render` will draw, with the pictures the
    // slots hold now, while the GL still draws this one: where the CPU works
    // out the recording (`set_cpu_sampling`), it starts on that scene's on a
    // thread of its own ("orvelle-ahead"), and the next `render` takes it
    // when its scene has the same recording. Uploading or emptying a slot
    // waits for it. Nothing else changes; a wrong guess costs only the work.
    void prepare(const scene::Scene& next);

    // The composed target as tightly packed RGBA rows (width x height x 4
    // bytes, top row first), waiting for the GPU. Fails with
    // "nothing rendered yet" before the first `render`, "GPU wait: {}" and
    // "GPU readback: {}".
    std::expected<std::vector<std::uint8_t>, std::string> read_rgba();
    // The same into `rgba`, which is sized to the target and keeps its
    // storage: a caller that reads every frame into one buffer neither
    // allocates nor clears memory per frame.
    std::expected<void, std::string> read_rgba_into(std::vector<std::uint8_t>& rgba);

    // Where the last `render` drew: outside this box the target holds, pixel
    // for pixel, what the render before it left there. A frame is drawn only
    // where its screen or camera picture, or those of the frame before, lie
    // when everything else is as it was (the output size, a kept static
    // layer of the same key, the top layer, no transition in either frame);
    // otherwise, and before the first `render`, the box is the whole target.
    scene::OutputBox drawn_box() const;
    // Reads only `box` (cut to the target) of the composed target into
    // `rgba`, sized and laid out as `read_rgba_into` makes it; its other
    // bytes stay as they were. Fails as `read_rgba_into` does.
    std::expected<void, std::string> read_rgba_box_into(std::vector<std::uint8_t>& rgba,
                                                        scene::OutputBox box);

    // Headless only: makes the compositor's context current on the calling
    // thread (false, with the reason logged, when it is current elsewhere),
    // and releases it from the calling thread. No-ops for `new_`.
    bool make_current();
    void release_current();

    // Whether the recording a frame shows is worked out on the CPU instead
    // of by the frame program's taps: on when the GL itself draws on the CPU
    // (llvmpipe, softpipe), where whole-row integer passes cost a fraction
    // of the taps; both give the same pixels to within a level. So is a
    // blur dip's, at read-back. Switching it on takes effect from the next
    // upload of each picture (and the next `render` for the dip).
    void set_cpu_sampling(bool on);

    const Counters& counters() const;

  private:
    struct State;
    explicit Compositor(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace orvelle_render::gpu
