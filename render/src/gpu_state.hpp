#pragma once
// The compositor's state, private to its files: its GL objects and what
// they hold (the programs and their variants, the source planes and their
// packed copies, the layers, the target and the textures a frame works
// through, the kept layers), the CPU side it drives, and the steps of a
// frame (defined in gpu.cpp). The members that touch GL need the
// compositor's context current; gpu_state.cpp defines the state's upkeep.

#include <GLES3/gl3.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blur_dip.hpp"
#include "cpu_sampling.hpp"
#include "gpu_egl.hpp"
#include "gpu_frame.hpp"
#include "gpu_gl.hpp"
#include "kept_layers.hpp"
#include "orvelle_render/gpu.hpp"
#include "orvelle_render/gpu_uniforms.hpp"

namespace orvelle_render::gpu {

// Uniform buffer binding points.
inline constexpr GLuint main_binding = 0;
inline constexpr GLuint camera_binding = 1;

// Texture units: the binding numbers of the programs' resources.
inline constexpr GLint unit_y0 = 1, unit_uv0 = 2, unit_atlas = 4;
inline constexpr GLint unit_y1 = 6, unit_uv1 = 7;
inline constexpr GLint unit_under = 9, unit_content = 10, unit_bg = 11, unit_work = 12;
inline constexpr GLint unit_bg_source = 13, unit_dip_rows = 14, unit_bg_rows = 15, unit_blocks = 5;
inline constexpr GLint unit_static = 0, unit_blur = 3, unit_blur_bands = 8;
inline constexpr GLint cam_unit_y0 = 1, cam_unit_uv0 = 2;
inline constexpr GLint cam_unit_y1 = 5, cam_unit_uv1 = 6;
inline constexpr GLint blit_unit = 0;
inline constexpr GLint units_used = 16;
// The screen pictures' luma quads and chroma pairs (see Packed), on units
// past the 16 every GL offers, where there are 20.
inline constexpr GLint unit_quads_y0 = 16, unit_pairs_uv0 = 17, unit_quads_y1 = 18,
                       unit_pairs_uv1 = 19;
inline constexpr GLint units_with_packed = 20;

inline constexpr Unit main_units[] = {
    {"plane_y0", unit_y0},
    {"plane_uv0", unit_uv0},
    {"atlas", unit_atlas},
    {"plane_y1", unit_y1},
    {"plane_uv1", unit_uv1},
    {"layer_under", unit_under},
    {"layer_content", unit_content},
    {"bg_image", unit_bg},
    {"work", unit_work},
    {"bg_source", unit_bg_source},
    {"dip_rows", unit_dip_rows},
    {"bg_rows", unit_bg_rows},
    {"fx_blocks", unit_blocks},
    {"static_cache", unit_static},
    {"fx_blur", unit_blur},
    {"fx_blur_bands", unit_blur_bands},
    {"rec_cache", unit_work},
    {"quads_y0", unit_quads_y0},
    {"pairs_uv0", unit_pairs_uv0},
    {"quads_y1", unit_quads_y1},
    {"pairs_uv1", unit_pairs_uv1},
};
inline constexpr Unit camera_units[] = {
    {"cam_y0", cam_unit_y0},
    {"cam_uv0", cam_unit_uv0},
    {"cam_y1", cam_unit_y1},
    {"cam_uv1", cam_unit_uv1},
};
inline constexpr Unit blit_units[] = {{"layer", blit_unit}};

// A screen picture's planes once more, for the frame program's 2 x 2 and
// 3 x 3 box filters, which fetch 4 luma or 2 chroma texels of a row at a
// time: "plane-quads", each RGBA texel the luma of texels x .. x + 3 of its
// row, and "plane-pairs", Cb, Cr of texels x and x + 1 (at the size of the
// planes).
struct Packed {
    Texture quads, pairs;
};

// One frame as `render` works it out, step by step, for the steps after:
// its block with the frame's own values; whether the GL draws its cut
// transition through "compose-work" (`gl_transition`) or the read-backs add
// a blur dip the CPU works out (`cpu_dip`); whether the camera pass is
// drawn; the pixelate blocks and blur bands placed in the block; how the
// kept static layer is used; whether the background is drawn once for the
// frame (`background_source`) and the program of its row pass; where the
// recording comes from, whether it is kept, or worked out on the CPU
// (`rastered`); and the frame's draws.
struct FramePlan {
    explicit FramePlan(const scene::Scene& of)
        : scene(of), w(of.out_w), h(of.out_h), transition(of.transition.has_value()) {}

    const scene::Scene& scene;
    std::uint32_t w = 0, h = 0;
    bool transition = false;
    MainBlock main{};
    bool cpu_dip = false, gl_transition = false;
    bool camera = false;
    std::optional<std::array<std::uint32_t, 2>> blocks_size;
    std::optional<BlurBands> blur_bands;
    KeptStatic::Use kept_static;
    bool background_source = false;
    GLuint row_program = 0;
    std::optional<MainBlock> recording_key;
    ShownPictures recording_pictures{};
    RecordingSource recording = RecordingSource::sampled;
    bool keep_recording = false, rastered = false;
    std::vector<FrameDraw> draws;
};

struct Compositor::State {
    std::optional<EglContext> egl;  // headless only

    GLuint compose = 0, post = 0, camera = 0, blit = 0;  // programs
    GLuint motes = 0;  // bokeh discs and dust motes over "compose-background"
    // Variants of the main, post and background programs by their feature
    // switches (made on first use; "compose" and "post" above have every
    // feature).
    enum class Stage { main, post, background };
    std::map<std::string, GLuint, std::less<>> compose_variants, post_variants, background_variants;
    GLuint vertex_array = 0;
    GLuint sampler = 0;
    GLuint nearest = 0;  // for "compose-blur-bands", 32-bit floats
    // Colour targets of 16-bit floats can be drawn into ("compose-blur").
    bool float_targets = false;
    GLuint main_uniform = 0, camera_uniform = 0;  // "compose-uniform", "camera-uniform"
    GLuint framebuffer = 0;
    GLint max_texture_size = 0;

    Texture atlas;        // "cursor-atlas"
    Texture clear_layer;  // one transparent black pixel
    Texture fallback_y, fallback_uv;
    // The chroma of the last picture uploaded, interleaved (grows only).
    std::unique_ptr<std::uint8_t[]> chroma;
    std::size_t chroma_size = 0;

    std::array<std::optional<Planes>, source_slots> slots;
    // Slots 0 and 1 packed, where the GL has the units for them (`packed`),
    // on upload while the last frame drawn had a 2 x 2 or 3 x 3 box filter
    // (`packs_wanted`); `packed_pictures`: the picture of each (see
    // `pictures`).
    bool packed = false, packs_wanted = false;
    std::array<std::optional<Packed>, 2> packs;
    std::array<std::uint64_t, 2> packed_pictures{};
    Texture fallback_quads, fallback_pairs;
    // Rows being packed for "plane-quads" and "plane-pairs" (grows only).
    std::unique_ptr<std::uint8_t[]> packing;
    std::size_t packing_size = 0;
    std::array<std::optional<Layer>, layer_slots> layers;
    // The scene layer each layer slot was last written from by `render`
    // (held, so its address cannot be reused); empty after a direct upload.
    std::array<overlay::SharedPixmap, layer_slots> layer_sources;
    Texture background;  // "bg-image"
    std::shared_ptr<const overlay::DecodedImage> background_source;
    std::optional<Texture> target;  // "compose-target"
    std::optional<Texture> work;    // "compose-work"
    // "compose-background": the background of a frame whose background is
    // blurred or moves, unblurred, with a margin; made only for such frames.
    std::optional<Texture> unblurred;
    std::optional<Texture> dip_rows;  // "compose-dip": the blur dip's row sums
    // "compose-background-rows": the blurred background's row sums.
    std::optional<Texture> background_rows;
    // "compose-blocks": the pixelate regions' block colours, 10 bits a
    // channel (stored to within an eighth of an 8-bit level); grows only.
    std::optional<Texture> blocks;
    // "compose-blur": the blur regions' row means (16-bit floats, to within
    // 2^-12 of 0..1), grows only; "compose-blur-bands": where each region's
    // are (3 x 8 texels of four 32-bit floats).
    std::optional<Texture> blur;
    std::optional<Texture> blur_bands;
    KeptStatic kept_static;  // "compose-static"
    // Each source slot's picture, by the upload that put it there (0: empty).
    SlotPictures pictures{};
    std::uint64_t uploads = 0;
    KeptRecording kept_recording;  // "compose-recording"
    // On a GL that draws on the CPU (`cpu.on`: llvmpipe, softpipe), the
    // recording of a frame that cannot reuse the kept one is worked out by
    // `cpu` into "compose-recording", and the frame reads it as a kept one.
    CpuSampling cpu;
    // Whether the GL planes of slots 0 and 1 lag behind the copies (see
    // `catch_up_planes`).
    std::array<bool, 2> planes_behind{};

    // What the target holds from the last frame.
    FrameReuse reuse;

    // Where the CPU works out the recording it also works out a blur dip:
    // the target then holds the frame without it (`dip_pending`), and each
    // read-back reads it whole into `dip_frame` and dips what it reads.
    std::optional<DipShape> dip_pending;
    std::unique_ptr<BlurDip> dip;
    std::vector<std::uint8_t> dip_frame;

    Counters counters;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // The GL objects go with the context that holds them when it is not
    // current here (a headless compositor dropped on another thread).
    ~State() {
        if (!egl || egl->current()) {
            release();
        }
    }

    // Deletes every GL object; the compositor's context must be current.
    void release();

    Texture make_texture(GLenum internal_format, std::uint32_t width, std::uint32_t height);

    // Writes a whole texture from rows of `row_pixels` pixels (0: its width).
    static void write_texture(const Texture& t, GLenum format, const void* pixels,
                              std::uint32_t row_pixels = 0);

    GLuint make_buffer(GLenum kind, std::size_t size, GLenum usage);

    // The target or the work texture at the given size, made when absent or
    // of another size.
    void ensure_target(std::optional<Texture>& slot, std::uint32_t width, std::uint32_t height,
                       GLenum format = GL_RGBA8);

    // Writes a picture's planes (cut to the textures' size) into a slot's.
    void write_planes(const Planes& planes, const std::uint8_t* y, std::size_t luma_stride,
                      const std::uint8_t* u, const std::uint8_t* v, std::size_t chroma_stride);

    // Writes the GL planes of slots 0 and 1 that lag behind their pictures,
    // from the copies (binds them to the active unit).
    void catch_up_planes();

    // The blur dip's threads, made on first use.
    BlurDip& the_dip();

    // The pictures a frame's recording shows: slot 0's, and slot 1's during
    // a dissolve (each by its upload; 0 for none).
    ShownPictures shown_pictures(const MainBlock& main) const {
        return {pictures[0], dissolves(main) ? pictures[1] : 0};
    }

    // Starts working out, on the thread ahead, the recording of a frame
    // whose block is `main`, unless it is the kept one or cannot be rastered
    // now.
    void raster_ahead(const MainBlock& main);

    // Works out the recording of a frame of w x h into "compose-recording"
    // (made or re-made at that size, bound to the active unit), over the
    // pixels the screen may cover, or takes it from the thread ahead when
    // that worked it out for this key and these pictures.
    void raster_recording(const MainBlock& main, std::uint32_t w, std::uint32_t h,
                          const MainBlock& key, const ShownPictures& shown);

    void attach(const Texture& t) {
        glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t.id, 0);
        glViewport(0, 0, gl_size(t.width), gl_size(t.height));
    }

    void bind_planes(GLint y, GLint uv, const std::optional<Planes>& planes) {
        bind_texture(y, planes ? planes->y : fallback_y);
        bind_texture(uv, planes ? planes->uv : fallback_uv);
    }

    // Slots 0 and 1 packed, for the frame program (nothing without `packed`).
    void bind_packs();

    // Writes "plane-quads" and "plane-pairs" of a screen picture from its
    // luma rows and interleaved chroma (`chroma`), in bands of rows.
    void write_packed(Packed& p, const std::uint8_t* luma, std::size_t luma_stride);

    const Texture& layer_or_clear(std::size_t index) const {
        return layers[index] ? layers[index]->texture : clear_layer;
    }

    // A stage of the main program compiled with `defines`; for the main and
    // post stages the program with every feature when that variant does not
    // build (logged), 0 for the background stage.
    GLuint variant(Stage stage, const std::string& defines);

    void draw_triangle() {
        glBindVertexArray(vertex_array);
        glDrawArrays(GL_TRIANGLES, 0, 3);
    }

    void upload_layer(std::size_t index, const skia::Pixmap& pixmap);
    void empty_layer(std::size_t index);
    void upload_background(const std::shared_ptr<const overlay::DecodedImage>& picture);

    // The steps of `render`, in order (see there).
    TargetView target_view() const;
    bool frame_fits(const scene::Scene& scene) const;
    void upload_scene_layers(const scene::Scene& scene);
    void upload_scene_background(const scene::Scene& scene);
    void write_uniform_blocks(FramePlan& f);
    void place_drawn_box(const FramePlan& f);
    void draw_background_source(FramePlan& f);
    void choose_recording(FramePlan& f);
    void draw_background_rows(const FramePlan& f);
    void draw_main_pass(const FramePlan& f);
    void prepare_main_inputs(const FramePlan& f);
    void bind_main_inputs(const FramePlan& f);
    void draw_static_layer(const FramePlan& f);
    void draw_pixelate_blocks(const std::array<std::uint32_t, 2>& size);
    void draw_blur_rows(const BlurBands& bands);
    void draw_frame(const FramePlan& f);
    void draw_over_frame(const FramePlan& f);
    void draw_camera_pass(const FramePlan& f);
    void draw_top_layer(const FramePlan& f);
    void draw_transition(const FramePlan& f);
    void finish_frame();

    // The scissor box of a draw over target pixels (x, y, w, h) within what
    // this frame draws (`reuse.drawn`); false when they do not meet.
    bool scissor_within(GLint x, GLint y, GLint w, GLint h) const;

    // The texture units the frame's programs read.
    GLint units() const { return packed ? units_with_packed : units_used; }
};

}  // namespace orvelle_render::gpu
