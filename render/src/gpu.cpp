// The compositor on OpenGL ES 3.0: its state, creation, uploads, the steps
// of a frame and the read-back. Its context is in gpu_egl.*, the GL helpers
// in gpu_gl.*, the recording worked out on the CPU in cpu_sampling.* and the
// kept layers' bookkeeping in kept_layers.*.
//
// [SECTION] Compositor: state, creation, uploads
// [SECTION] Render: the steps of a frame
// [SECTION] Read-back and the rest
#include "orvelle_render/gpu.hpp"

#include <EGL/egl.h>
#include <GLES3/gl3.h>
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "blur_dip.hpp"
#include "cpu_sampling.hpp"
#include "gpu_egl.hpp"
#include "gpu_frame.hpp"
#include "gpu_gl.hpp"
#include "gpu_programs.hpp"
#include "gpu_shaders.hpp"
#include "kept_layers.hpp"
#include "orvelle_render/cursors.hpp"
#include "orvelle_render/gpu_uniforms.hpp"
#include "orvelle_support/log.hpp"
#include "orvelle_support/saturate.hpp"

namespace orvelle_render::gpu {

namespace {

// Uniform buffer binding points.
constexpr GLuint main_binding = 0;
constexpr GLuint camera_binding = 1;

// Texture units: the binding numbers of the programs' resources.
constexpr GLint unit_y0 = 1, unit_uv0 = 2, unit_atlas = 4;
constexpr GLint unit_y1 = 6, unit_uv1 = 7;
constexpr GLint unit_under = 9, unit_content = 10, unit_bg = 11, unit_work = 12;
constexpr GLint unit_bg_source = 13, unit_dip_rows = 14, unit_bg_rows = 15, unit_blocks = 5;
constexpr GLint unit_static = 0, unit_blur = 3, unit_blur_bands = 8;
constexpr GLint cam_unit_y0 = 1, cam_unit_uv0 = 2;
constexpr GLint cam_unit_y1 = 5, cam_unit_uv1 = 6;
constexpr GLint blit_unit = 0;
constexpr GLint units_used = 16;
// The screen pictures' luma quads and chroma pairs (see Packed), on units
// past the 16 every GL offers, where there are 20.
constexpr GLint unit_quads_y0 = 16, unit_pairs_uv0 = 17, unit_quads_y1 = 18, unit_pairs_uv1 = 19;
constexpr GLint units_with_packed = 20;

constexpr Unit main_units[] = {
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
constexpr Unit camera_units[] = {
    {"cam_y0", cam_unit_y0},
    {"cam_uv0", cam_unit_uv0},
    {"cam_y1", cam_unit_y1},
    {"cam_uv1", cam_unit_uv1},
};
constexpr Unit blit_units[] = {{"layer", blit_unit}};

// Whether two layers hold the same pixels: the overlay draws each frame's
// layers anew, and most of them show what the frame before showed.
bool same_layer(const overlay::SharedPixmap& a, const overlay::SharedPixmap& b) {
    if (a == b) {
        return true;
    }
    if (!a || !b || a->width() != b->width() || a->height() != b->height()) {
        return false;
    }
    const auto x = a->data(), y = b->data();
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size()) == 0;
}

// Pixel columns x0 .. x1 - 1, rows y0 .. y1 - 1 of the target (rows from its
// top row, as the scissor counts them).
struct PixelBox {
    GLint x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
};

// Whole pixels of a w x h target whose centres may lie within `margin` of
// the rectangle.
PixelBox around(const overlay::RectF& r, double margin, std::uint32_t w, std::uint32_t h) {
    const auto clamp_to = [](double v, std::uint32_t limit) {
        return orvelle_support::saturate_cast<GLint>(
            std::clamp(std::isnan(v) ? 0.0 : v, 0.0, static_cast<double>(limit)));
    };
    return {clamp_to(std::floor(r.x - margin), w), clamp_to(std::floor(r.y - margin), h),
            clamp_to(std::ceil(double{r.x} + r.w + margin), w),
            clamp_to(std::ceil(double{r.y} + r.h + margin), h)};
}

// Where the camera pass can leave colour: the box, its border ring and its
// shadow (28 s around the box, moved down by 8 s, s = h / 1080).
PixelBox camera_box(const scene::Scene& scene, std::uint32_t w, std::uint32_t h) {
    return around(scene.cam_rect, 36.0 * (h / 1080.0) + 2.0, w, h);
}

// Texels of the rows of an 8-bit plane (`channels` bytes a texel, `width`
// texels a row, rows `stride` bytes apart) as RGBA8 texels that each hold
// 4 / channels texels of the plane side by side, texel x the plane's x,
// x + 1, ... of its row (the last texel repeated past the row's end).
void pack_rows(const std::uint8_t* rows, std::size_t stride, std::size_t width,
               std::size_t channels, std::size_t count, std::uint8_t* out) {
    const std::size_t row_bytes = width * channels;
    for (std::size_t r = 0; r < count; ++r) {
        const std::uint8_t* in = rows + r * stride;
        std::uint8_t* o = out + r * width * 4;
        const std::size_t whole = row_bytes >= 4 ? (row_bytes - 4) / channels + 1 : 0;
        for (std::size_t x = 0; x < whole; ++x) {
            std::memcpy(o + x * 4, in + x * channels, 4);
        }
        for (std::size_t x = whole; x < width; ++x) {
            for (std::size_t k = 0; k < 4; ++k) {
                const std::size_t texel = std::min(x + k / channels, width - 1);
                o[x * 4 + k] = in[texel * channels + k % channels];
            }
        }
    }
}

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

}  // namespace

// [SECTION] Compositor: state, creation, uploads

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
    void release() {
        for (auto& s : slots) {
            if (s) {
                drop_texture(s->y);
                drop_texture(s->uv);
            }
            s.reset();
        }
        for (auto& p : packs) {
            if (p) {
                drop_texture(p->quads);
                drop_texture(p->pairs);
            }
            p.reset();
        }
        for (Texture* t : {&fallback_quads, &fallback_pairs}) {
            if (t->id != 0) {
                drop_texture(*t);
            }
        }
        for (auto& l : layers) {
            if (l) {
                drop_texture(l->texture);
            }
            l.reset();
        }
        for (Texture* t : {&atlas, &clear_layer, &fallback_y, &fallback_uv, &background}) {
            drop_texture(*t);
        }
        if (target) {
            drop_texture(*target);
        }
        if (work) {
            drop_texture(*work);
        }
        kept_static.key.reset();
        kept_static.drawn = false;
        reuse.last.reset();
        kept_recording.key.reset();
        for (auto* t : {&unblurred, &dip_rows, &background_rows, &blocks, &blur, &blur_bands,
                        &kept_static.texture, &kept_recording.texture}) {
            if (*t) {
                drop_texture(**t);
            }
            t->reset();
        }
        target.reset();
        work.reset();
        for (GLuint* p : {&compose, &post, &camera, &blit, &motes}) {
            if (*p != 0) {
                glDeleteProgram(*p);
            }
            *p = 0;
        }
        for (auto* variants : {&compose_variants, &post_variants, &background_variants}) {
            for (const auto& [defines, program] : *variants) {
                if (program != compose && program != post) {
                    glDeleteProgram(program);
                }
            }
            variants->clear();
        }
        for (GLuint* b : {&main_uniform, &camera_uniform}) {
            if (*b != 0) {
                glDeleteBuffers(1, b);
            }
            *b = 0;
        }
        if (vertex_array != 0) {
            glDeleteVertexArrays(1, &vertex_array);
        }
        for (GLuint* id : {&sampler, &nearest}) {
            if (*id != 0) {
                glDeleteSamplers(1, id);
            }
            *id = 0;
        }
        if (framebuffer != 0) {
            glDeleteFramebuffers(1, &framebuffer);
        }
        vertex_array = sampler = framebuffer = 0;
    }

    Texture make_texture(GLenum internal_format, std::uint32_t width, std::uint32_t height) {
        Texture t{0, width, height};
        GLuint id = 0;
        glGenTextures(1, &id);
        glBindTexture(GL_TEXTURE_2D, id);
        glTexStorage2D(GL_TEXTURE_2D, 1, internal_format, gl_size(width), gl_size(height));
        t.id = id;
        ++counters.textures_created;
        return t;
    }

    // Writes a whole texture from rows of `row_pixels` pixels (0: its width).
    static void write_texture(const Texture& t, GLenum format, const void* pixels,
                              std::uint32_t row_pixels = 0) {
        glBindTexture(GL_TEXTURE_2D, t.id);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(row_pixels));
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, gl_size(t.width), gl_size(t.height), format,
                        GL_UNSIGNED_BYTE, pixels);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    }

    GLuint make_buffer(GLenum kind, std::size_t size, GLenum usage) {
        GLuint id = 0;
        glGenBuffers(1, &id);
        glBindBuffer(kind, id);
        glBufferData(kind, static_cast<GLsizeiptr>(size), nullptr, usage);
        glBindBuffer(kind, 0);
        ++counters.buffers_created;
        return id;
    }

    // The target or the work texture at the given size, made when absent or
    // of another size.
    void ensure_target(std::optional<Texture>& slot, std::uint32_t width, std::uint32_t height,
                       GLenum format = GL_RGBA8) {
        if (slot && slot->width == width && slot->height == height) {
            return;
        }
        if (slot) {
            drop_texture(*slot);
        }
        slot = make_texture(format, width, height);
        if (&slot == &work) {
            ++counters.work_textures_created;
        }
    }

    // Writes a picture's planes (cut to the textures' size) into a slot's.
    void write_planes(const Planes& planes, const std::uint8_t* y, std::size_t luma_stride,
                      const std::uint8_t* u, const std::uint8_t* v, std::size_t chroma_stride) {
        write_texture(planes.y, GL_RED, y, static_cast<std::uint32_t>(luma_stride));
        // Cb and Cr side by side: one fetch of the frame program reads both.
        const std::size_t cw = planes.width / 2, ch = planes.height / 2;
        if (chroma_size < cw * ch * 2) {
            chroma_size = cw * ch * 2;
            chroma = std::make_unique_for_overwrite<std::uint8_t[]>(chroma_size);
        }
        for (std::size_t row = 0; row < ch; ++row) {
            const std::uint8_t* u_row = u + row * chroma_stride;
            const std::uint8_t* v_row = v + row * chroma_stride;
            std::uint8_t* out = chroma.get() + row * cw * 2;
            for (std::size_t x = 0; x < cw; ++x) {
                out[2 * x] = u_row[x];
                out[2 * x + 1] = v_row[x];
            }
        }
        write_texture(planes.uv, GL_RG, chroma.get());
        counters.plane_uploads += 2;
    }

    // Writes the GL planes of slots 0 and 1 that lag behind their pictures,
    // from the copies (binds them to the active unit).
    void catch_up_planes() {
        for (std::size_t slot = 0; slot < planes_behind.size(); ++slot) {
            if (planes_behind[slot] && slots[slot]) {
                const PlanePixels& p = cpu.pixels[slot];
                write_planes(*slots[slot], p.y.data(), p.width, p.u.data(), p.v.data(),
                             p.width / 2);
            }
            planes_behind[slot] = false;
        }
    }

    // The blur dip's threads, made on first use.
    BlurDip& the_dip() {
        if (!dip) {
            dip = std::make_unique<BlurDip>(cpu_threads());
        }
        return *dip;
    }

    // The pictures a frame's recording shows: slot 0's, and slot 1's during
    // a dissolve (each by its upload; 0 for none).
    ShownPictures shown_pictures(const MainBlock& main) const {
        return {pictures[0], dissolves(main) ? pictures[1] : 0};
    }

    // Starts working out, on the thread ahead, the recording of a frame
    // whose block is `main`, unless it is the kept one or cannot be rastered
    // now.
    void raster_ahead(const MainBlock& main) {
        std::optional<MainBlock> key = recording_key(main);
        const ShownPictures shown = shown_pictures(main);
        const bool kept = kept_recording.holds(key, shown);
        cpu.raster_ahead(main, std::move(key), pictures, shown, kept);
    }

    // Works out the recording of a frame of w x h into "compose-recording"
    // (made or re-made at that size, bound to the active unit), over the
    // pixels the screen may cover, or takes it from the thread ahead when
    // that worked it out for this key and these pictures.
    void raster_recording(const MainBlock& main, std::uint32_t w, std::uint32_t h,
                          const MainBlock& key, const ShownPictures& shown) {
        ensure_target(kept_recording.texture, w, h, GL_RGB10_A2);
        cpu.ahead.wait();
        const std::optional<FrameBox> box = screen_box(main);
        if (!box || box->empty()) {
            return;
        }
        if (cpu.raster_recording(main, key, shown, *box, pictures)) {
            ++counters.recordings_ahead;
        }
        glBindTexture(GL_TEXTURE_2D, kept_recording.texture->id);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glTexSubImage2D(GL_TEXTURE_2D, 0, box->x0, box->y0, box->x1 - box->x0, box->y1 - box->y0,
                        GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV, cpu.words.data());
        ++counters.cpu_recordings;
    }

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
    void bind_packs() {
        if (!packed) {
            return;
        }
        const GLint units[2][2] = {{unit_quads_y0, unit_pairs_uv0},
                                   {unit_quads_y1, unit_pairs_uv1}};
        for (std::size_t i = 0; i < 2; ++i) {
            bind_texture(units[i][0], packs[i] ? packs[i]->quads : fallback_quads);
            bind_texture(units[i][1], packs[i] ? packs[i]->pairs : fallback_pairs);
        }
    }

    // Writes "plane-quads" and "plane-pairs" of a screen picture from its
    // luma rows and interleaved chroma (`chroma`), in bands of rows.
    void write_packed(Packed& p, const std::uint8_t* luma, std::size_t luma_stride);

    const Texture& layer_or_clear(std::size_t index) const {
        return layers[index] ? layers[index]->texture : clear_layer;
    }

    // A stage of the main program compiled with `defines`; for the main and
    // post stages the program with every feature when that variant does not
    // build (logged), 0 for the background stage.
    GLuint variant(Stage stage, const std::string& defines) {
        auto& variants = stage == Stage::main   ? compose_variants
                         : stage == Stage::post ? post_variants
                                                : background_variants;
        if (auto found = variants.find(defines); found != variants.end()) {
            return found->second;
        }
        const std::string_view text = stage == Stage::main   ? shaders::main_frag
                                      : stage == Stage::post ? shaders::post_frag
                                                             : shaders::background_frag;
        auto made = link_program("orvelle-compose", splice_program(text, defines), "Main",
                                 main_binding, main_units);
        GLuint program = stage == Stage::main ? compose : stage == Stage::post ? post : 0;
        if (made) {
            program = *made;
            ++counters.programs_linked;
        } else {
            orvelle_support::log("GPU program variant unused: {}", made.error());
        }
        variants.emplace(defines, program);
        return program;
    }

    void draw_triangle() {
        glBindVertexArray(vertex_array);
        glDrawArrays(GL_TRIANGLES, 0, 3);
    }

    void upload_layer(std::size_t index, const skia::Pixmap& pixmap);
    void empty_layer(std::size_t index) {
        // (Only a layer that was there changes what lies behind the screen.)
        if (index == 0 && layers[index]) {
            ++kept_static.inputs;
        }
        if (index == 2 && layers[index]) {
            ++reuse.top_inputs;
        }
        if (layers[index]) {
            drop_texture(layers[index]->texture);
        }
        layers[index].reset();
        layer_sources[index].reset();
    }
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

void Compositor::State::write_packed(Packed& p, const std::uint8_t* luma, std::size_t luma_stride) {
    constexpr std::size_t band = 64;
    const std::size_t bytes = std::size_t{p.quads.width} * band * 4;
    if (packing_size < bytes) {
        packing_size = bytes;
        packing = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    const struct {
        const Texture& texture;
        const std::uint8_t* rows;
        std::size_t stride, channels;
    } planes[2] = {{p.quads, luma, luma_stride, 1},
                   {p.pairs, chroma.get(), std::size_t{p.pairs.width} * 2, 2}};
    for (const auto& plane : planes) {
        glBindTexture(GL_TEXTURE_2D, plane.texture.id);
        for (std::size_t row = 0; row < plane.texture.height; row += band) {
            const std::size_t count = std::min<std::size_t>(band, plane.texture.height - row);
            pack_rows(plane.rows + row * plane.stride, plane.stride, plane.texture.width,
                      plane.channels, count, packing.get());
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, static_cast<GLint>(row),
                            gl_size(plane.texture.width), static_cast<GLsizei>(count), GL_RGBA,
                            GL_UNSIGNED_BYTE, packing.get());
        }
    }
}

void Compositor::State::upload_layer(std::size_t index, const skia::Pixmap& pixmap) {
    const std::uint32_t w = pixmap.width(), h = pixmap.height();
    const auto max = static_cast<std::uint32_t>(max_texture_size);
    if (w == 0 || h == 0 || w > max || h > max) {
        orvelle_support::log("GPU layer of {} x {} left out", w, h);
        empty_layer(index);
        return;
    }
    std::optional<Layer>& layer = layers[index];
    if (!layer || layer->width != w || layer->height != h) {
        if (layer) {
            drop_texture(layer->texture);
        }
        Texture t = make_texture(GL_RGBA8, w, h);
        // A Pixmap holds native-endian 32-bit words with alpha on top: B, G,
        // R, A bytes on a little-endian machine, A, R, G, B on a big-endian
        // one. The texture takes the bytes as they are and the swizzle puts
        // the channels in place.
        if constexpr (std::endian::native == std::endian::little) {
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_R, GL_BLUE);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_B, GL_RED);
        } else {
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_R, GL_GREEN);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_G, GL_BLUE);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_B, GL_ALPHA);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_A, GL_RED);
        }
        layer = Layer{t, w, h};
    }
    write_texture(layer->texture, GL_RGBA, pixmap.data().data());
    if (index == 0) {
        ++kept_static.inputs;
    } else if (index == 2) {
        ++reuse.top_inputs;
    }
    layer_sources[index].reset();
    ++counters.layer_uploads;
}

void Compositor::State::upload_background(
    const std::shared_ptr<const overlay::DecodedImage>& picture) {
    drop_texture(background);
    ++kept_static.inputs;
    background_source = picture;
    const std::uint32_t w = picture->width, h = picture->height;
    const auto max = static_cast<std::uint32_t>(max_texture_size);
    if (w == 0 || h == 0 || w > max || h > max || picture->rgba.size() < std::size_t{w} * h * 4) {
        orvelle_support::log("GPU background picture of {} x {} left out", w, h);
        return;
    }
    background = make_texture(GL_RGBA8, w, h);
    write_texture(background, GL_RGBA, picture->rgba.data());
}

Compositor::Compositor(std::unique_ptr<State> state) : state_(std::move(state)) {}
Compositor::Compositor(Compositor&&) noexcept = default;
Compositor& Compositor::operator=(Compositor&& other) noexcept {
    if (this != &other) {
        if (state_) {
            make_current();
        }
        state_ = std::move(other.state_);
    }
    return *this;
}
Compositor::~Compositor() {
    if (state_) {
        // The GL objects go in the compositor's own context; the EGL context
        // (a member) ends after them.
        make_current();
    }
}

std::expected<Compositor, std::string> Compositor::headless() {
    auto egl = make_egl_context();
    if (!egl) {
        return std::unexpected(egl.error());
    }
    auto made = new_();
    if (!made) {
        return std::unexpected(made.error());
    }
    made->state_->egl.emplace(std::move(*egl));
    return made;
}

std::expected<Compositor, std::string> Compositor::new_() {
    if (eglGetCurrentContext() == EGL_NO_CONTEXT && glGetString(GL_VERSION) == nullptr) {
        return std::unexpected(std::string("GPU device: no current GL context"));
    }
    drain_gl_errors();
    auto state = std::make_unique<State>();
    State& s = *state;
    StateGuard guard;

    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &s.max_texture_size);
    if (const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) {
        const std::string_view name = renderer;
        s.cpu.on = name.starts_with("llvmpipe") || name.starts_with("softpipe");
    }
    s.float_targets = float_targets();
    GLint fragment_units = 0, combined_units = 0;
    glGetIntegerv(GL_MAX_TEXTURE_IMAGE_UNITS, &fragment_units);
    glGetIntegerv(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &combined_units);
    s.packed = fragment_units >= units_with_packed && combined_units >= units_with_packed;
    // The main and post programs with every feature, so a program that does
    // not compile shows now; the variants that leave out what a frame does
    // not use follow when a frame needs them.
    auto compose = link_program("orvelle-compose", splice_program(shaders::main_frag), "Main",
                                main_binding, main_units);
    if (!compose) {
        return std::unexpected(compose.error());
    }
    s.compose = *compose;
    auto post = link_program("orvelle-compose", splice_program(shaders::post_frag), "Main",
                             main_binding, main_units);
    if (!post) {
        return std::unexpected(post.error());
    }
    s.post = *post;
    auto motes = link_program("orvelle-compose", splice_program(shaders::motes_frag), "Main",
                              main_binding, {}, splice_program(shaders::motes_vert));
    if (!motes) {
        return std::unexpected(motes.error());
    }
    s.motes = *motes;
    auto camera = link_program("orvelle-camera", std::string(shaders::camera_frag), "Camera",
                               camera_binding, camera_units);
    if (!camera) {
        return std::unexpected(camera.error());
    }
    s.camera = *camera;
    auto blit =
        link_program("orvelle-blit", std::string(shaders::blit_frag), nullptr, 0, blit_units);
    if (!blit) {
        return std::unexpected(blit.error());
    }
    s.blit = *blit;

    glGenVertexArrays(1, &s.vertex_array);
    glGenFramebuffers(1, &s.framebuffer);
    glGenSamplers(1, &s.sampler);
    glSamplerParameteri(s.sampler, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(s.sampler, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glSamplerParameteri(s.sampler, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glSamplerParameteri(s.sampler, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glGenSamplers(1, &s.nearest);
    glSamplerParameteri(s.nearest, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glSamplerParameteri(s.nearest, GL_TEXTURE_MAG_FILTER, GL_NEAREST);

    s.main_uniform = s.make_buffer(GL_UNIFORM_BUFFER, sizeof(MainBlock), GL_DYNAMIC_DRAW);
    s.camera_uniform = s.make_buffer(GL_UNIFORM_BUFFER, sizeof(CameraBlock), GL_DYNAMIC_DRAW);

    const cursors::Atlas atlas = cursors::build_atlas();
    s.atlas = s.make_texture(GL_RGBA8, atlas.width, atlas.height);
    State::write_texture(s.atlas, GL_RGBA, atlas.rgba.data());

    const std::uint8_t clear[4] = {0, 0, 0, 0};
    s.clear_layer = s.make_texture(GL_RGBA8, 1, 1);
    State::write_texture(s.clear_layer, GL_RGBA, clear);

    const std::uint8_t black_y[4] = {16, 16, 16, 16};
    const std::uint8_t black_c[2] = {128, 128};
    s.fallback_y = s.make_texture(GL_R8, 2, 2);
    State::write_texture(s.fallback_y, GL_RED, black_y);
    s.fallback_uv = s.make_texture(GL_RG8, 1, 1);
    State::write_texture(s.fallback_uv, GL_RG, black_c);
    if (s.packed) {
        const std::uint8_t black_quad[4] = {16, 16, 16, 16};
        const std::uint8_t black_pair[4] = {128, 128, 128, 128};
        s.fallback_quads = s.make_texture(GL_RGBA8, 1, 1);
        State::write_texture(s.fallback_quads, GL_RGBA, black_quad);
        s.fallback_pairs = s.make_texture(GL_RGBA8, 1, 1);
        State::write_texture(s.fallback_pairs, GL_RGBA, black_pair);
    }
    glBindTexture(GL_TEXTURE_2D, 0);

    const GLenum error = glGetError();
    if (error != GL_NO_ERROR) {
        return std::unexpected(fmt::format("GPU device: {}", gl_error_text(error)));
    }
    return Compositor(std::move(state));
}

void Compositor::upload_slot(std::size_t slot, const orvelle_encode::types::I420& picture) {
    if (slot >= source_slots || !make_current()) {
        return;
    }
    State& s = *state_;
    // (The raster may be reading the pictures ahead.)
    s.cpu.ahead.wait();
    const std::uint32_t w = picture.width & ~1u, h = picture.height & ~1u;
    const std::size_t luma_stride = picture.width, chroma_stride = picture.width / 2;
    const auto max = static_cast<std::uint32_t>(s.max_texture_size);
    // Rows are read with the picture's own row length and cut to the even
    // width, so an odd last column is left out instead of skewing every row.
    const bool fits = w >= 2 && h >= 2 && w <= max && h <= max &&
                      picture.y.size() >= luma_stride * (h - 1) + w &&
                      picture.u.size() >= chroma_stride * (h / 2 - 1) + w / 2 &&
                      picture.v.size() >= chroma_stride * (h / 2 - 1) + w / 2;
    if (!fits) {
        if (w >= 2 && h >= 2) {
            orvelle_support::log("GPU picture of {} x {} left out", picture.width, picture.height);
        }
        empty_slot(slot);
        return;
    }
    std::optional<Planes>& planes = s.slots[slot];
    if (!planes || planes->width != w || planes->height != h) {
        empty_slot(slot);
        planes = Planes{s.make_texture(GL_R8, w, h), s.make_texture(GL_RG8, w / 2, h / 2), w, h};
    }
    s.pictures[slot] = ++s.uploads;
    if (s.cpu.on && slot < s.cpu.pixels.size()) {
        // The CPU works out the recording from a copy; the GL planes are
        // written only for a frame whose draws sample them.
        s.cpu.keep_pixels(slot, picture, w, h, s.pictures[slot]);
        s.planes_behind[slot] = true;
    } else {
        s.write_planes(*planes, picture.y.data(), luma_stride, picture.u.data(), picture.v.data(),
                       chroma_stride);
    }
    if (slot < s.packs.size() && s.packed && s.packs_wanted) {
        std::optional<Packed>& packs = s.packs[slot];
        if (packs && (packs->quads.width != w || packs->quads.height != h)) {
            drop_texture(packs->quads);
            drop_texture(packs->pairs);
            packs.reset();
        }
        if (!packs) {
            packs = Packed{s.make_texture(GL_RGBA8, w, h), s.make_texture(GL_RGBA8, w / 2, h / 2)};
        }
        s.write_packed(*packs, picture.y.data(), luma_stride);
        s.packed_pictures[slot] = s.pictures[slot];
        s.counters.plane_uploads += 2;
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    report_gl_errors("picture upload");
}

void Compositor::empty_slot(std::size_t slot) {
    if (slot >= source_slots || !state_->slots[slot] || !make_current()) {
        return;
    }
    state_->cpu.ahead.wait();
    Planes& p = *state_->slots[slot];
    drop_texture(p.y);
    drop_texture(p.uv);
    state_->slots[slot].reset();
    if (slot < state_->packs.size() && state_->packs[slot]) {
        drop_texture(state_->packs[slot]->quads);
        drop_texture(state_->packs[slot]->pairs);
        state_->packs[slot].reset();
    }
    state_->pictures[slot] = 0;
    if (slot < state_->planes_behind.size()) {
        state_->planes_behind[slot] = false;
    }
}

const std::optional<Planes>& Compositor::slot(std::size_t slot) const {
    static const std::optional<Planes> none;
    return slot < source_slots ? state_->slots[slot] : none;
}

void Compositor::upload_layer(std::size_t index, const skia::Pixmap& layer) {
    if (index >= layer_slots || !make_current()) {
        return;
    }
    state_->upload_layer(index, layer);
    glBindTexture(GL_TEXTURE_2D, 0);
    report_gl_errors("layer upload");
}

void Compositor::empty_layer(std::size_t index) {
    if (index >= layer_slots || !make_current()) {
        return;
    }
    state_->empty_layer(index);
}

const std::optional<Layer>& Compositor::layer(std::size_t index) const {
    static const std::optional<Layer> none;
    return index < layer_slots ? state_->layers[index] : none;
}

// [SECTION] Render: the steps of a frame

// A frame's steps, each a function of the state below in this order: the
// target, the scene's layers and background picture, the uniform blocks, the
// kept static layer and the box the frame draws, the background drawn once
// for the frame, where the recording comes from, the frame's draws, the
// background's row pass, the main pass, the camera and top layer over it,
// the cut transition, and the hand-over to the GPU.
TargetView Compositor::render(const scene::Scene& scene) {
    State& s = *state_;
    if (!make_current() || !s.frame_fits(scene)) {
        return s.target_view();
    }
    StateGuard guard;
    ++s.counters.frames;
    FramePlan f(scene);

    s.ensure_target(s.target, f.w, f.h);
    s.upload_scene_layers(scene);
    s.upload_scene_background(scene);
    s.write_uniform_blocks(f);
    f.kept_static = s.kept_static.use(f.main);
    s.place_drawn_box(f);
    s.draw_background_source(f);
    s.choose_recording(f);
    f.draws = frame_draws(f.main, f.background_source, f.row_program != 0, f.kept_static.keep,
                          f.recording);
    s.draw_background_rows(f);
    s.draw_main_pass(f);
    s.draw_over_frame(f);
    s.draw_transition(f);
    s.finish_frame();
    return s.target_view();
}

TargetView Compositor::State::target_view() const {
    return target ? TargetView{target->id, target->width, target->height} : TargetView{};
}

bool Compositor::State::frame_fits(const scene::Scene& scene) const {
    const std::uint32_t w = scene.out_w, h = scene.out_h;
    const auto max = static_cast<std::uint32_t>(max_texture_size);
    if (w == 0 || h == 0 || w > max || h > max) {
        if (w != 0 && h != 0) {
            orvelle_support::log("GPU frame of {} x {} is larger than {} pixels", w, h, max);
        }
        return false;
    }
    return true;
}

// A layer the scene shares with the last one, or one of the same pixels, is
// not written again.
void Compositor::State::upload_scene_layers(const scene::Scene& scene) {
    const std::array<const overlay::SharedPixmap*, layer_slots> scene_layers = {
        &scene.layers.under, &scene.layers.content, &scene.layers.top};
    for (std::size_t i = 0; i < layer_slots; ++i) {
        const overlay::SharedPixmap& layer = *scene_layers[i];
        if (!layer) {
            empty_layer(i);
        } else if (!layers[i] || !same_layer(layer, layer_sources[i])) {
            upload_layer(i, *layer);
            layer_sources[i] = layer;
        } else {
            layer_sources[i] = layer;
        }
    }
}

// The background picture, compared by identity; a scene without one leaves
// the last texture bound.
void Compositor::State::upload_scene_background(const scene::Scene& scene) {
    if (scene.bg_image && scene.bg_image != background_source) {
        upload_background(scene.bg_image);
    }
}

// The main block with the frame's own values, the place of the pixelate
// blocks and blur bands in it, the camera block, and the GL state every
// pass shares. A blur dip the CPU works out is left to the read-backs; a cut
// transition the GL draws goes through the work texture.
void Compositor::State::write_uniform_blocks(FramePlan& f) {
    const auto max = static_cast<std::uint32_t>(max_texture_size);
    f.main = main_block(f.scene);
    add_frame_values(f.main);
    f.cpu_dip = f.transition && cpu.on && blur_dip(f.main);
    f.gl_transition = f.transition && !f.cpu_dip;
    if (f.gl_transition) {
        ensure_target(work, f.w, f.h);
    }
    dip_pending.reset();
    if (f.cpu_dip) {
        dip_pending = dip_shape(f.main);
        ++counters.cpu_dips;
    }
    f.blocks_size = place_pixelate_blocks(f.main, max);
    if (float_targets) {
        const auto rows = [&](std::size_t slot) {
            const std::optional<Planes>& p = slots[slot];
            return std::array<std::uint32_t, 2>{p ? p->height : fallback_y.height,
                                                p ? p->height / 2 : fallback_uv.height};
        };
        const auto [luma0, chroma0] = rows(0);
        const auto [luma1, chroma1] = rows(1);
        f.blur_bands = place_blur_bands(f.main, {luma0, chroma0, luma1, chroma1}, max);
    }
    glBindBuffer(GL_UNIFORM_BUFFER, main_uniform);
    glBufferSubData(GL_UNIFORM_BUFFER, 0, sizeof(f.main), f.main.data());
    const std::optional<Planes>& cam = slots[2];
    f.camera = cam.has_value() && f.scene.camera_on == 1;
    if (f.camera) {
        std::optional<PictureSize> second;
        if (slots[3]) {
            second = PictureSize{slots[3]->width, slots[3]->height};
        }
        const CameraBlock block =
            camera_block(f.scene, PictureSize{cam->width, cam->height}, second);
        glBindBuffer(GL_UNIFORM_BUFFER, camera_uniform);
        glBufferSubData(GL_UNIFORM_BUFFER, 0, sizeof(block), block.data());
    }
    glBindBuffer(GL_UNIFORM_BUFFER, 0);
    glBindBufferBase(GL_UNIFORM_BUFFER, main_binding, main_uniform);
    glBindBufferBase(GL_UNIFORM_BUFFER, camera_binding, camera_uniform);
    for (GLint unit = 0; unit < units(); ++unit) {
        glBindSampler(static_cast<GLuint>(unit), sampler);
    }
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_STENCIL_TEST);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_CULL_FACE);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

// A frame that shows what the last one showed around its screen (the same
// kept static layer, top layer and size, no transition in either) is drawn
// only where the screen and the camera picture of either frame lie: the
// target holds the rest. What moves with the view (the recording, the
// regions, the pointer and its effects, the content layer) is drawn within
// the screen.
void Compositor::State::place_drawn_box(const FramePlan& f) {
    const auto output_box = [](const auto& box) {
        return scene::OutputBox{static_cast<std::uint32_t>(std::max(box.x0, 0)),
                                static_cast<std::uint32_t>(std::max(box.y0, 0)),
                                static_cast<std::uint32_t>(std::max(box.x1, 0)),
                                static_cast<std::uint32_t>(std::max(box.y1, 0))};
    };
    FrameReuse::LastFrame this_frame{
        f.kept_static.keep && !f.transition, f.w, f.h, {}, {}, reuse.top_inputs};
    if (const std::optional<FrameBox> box = screen_box(f.main)) {
        this_frame.screen = output_box(*box);
    }
    if (f.camera) {
        this_frame.camera = output_box(camera_box(f.scene, f.w, f.h));
    }
    if (reuse.place(this_frame)) {
        ++counters.partial_frames;
    }
}

bool Compositor::State::scissor_within(GLint x, GLint y, GLint w, GLint h) const {
    const auto& d = reuse.drawn;
    const GLint x0 = std::max(x, static_cast<GLint>(d.x0));
    const GLint y0 = std::max(y, static_cast<GLint>(d.y0));
    const GLint x1 = std::min(x + w, static_cast<GLint>(d.x1));
    const GLint y1 = std::min(y + h, static_cast<GLint>(d.y1));
    if (x1 <= x0 || y1 <= y0) {
        return false;
    }
    glScissor(x0, y0, x1 - x0, y1 - y0);
    return true;
}

// A blurred background, or a wallpaper with a motion, is drawn once for the
// frame with a margin (its discs or motes blended over it one by one), and
// the main and post passes read it with texture taps. Such a background is
// not drawn while the kept static layer holds it (its time is then in the
// static key), unless a slide or zoom transition shows it. A blurred one's
// row pass is chosen here (see `draw_background_rows`).
void Compositor::State::draw_background_source(FramePlan& f) {
    const auto max = static_cast<std::uint32_t>(max_texture_size);
    const bool background_needed = !f.kept_static.keep || f.kept_static.draw ||
                                   (f.transition && get(f.main, slots::transition_kind) > 3.5f);
    if (const auto size = background_source_size(f.main);
        background_needed && size && (*size)[0] <= max && (*size)[1] <= max) {
        if (const GLuint program = variant(Stage::background, background_defines(f.main))) {
            ensure_target(unblurred, (*size)[0], (*size)[1]);
            attach(*unblurred);
            glDisable(GL_BLEND);
            glUseProgram(program);
            bind_texture(unit_bg, background.id != 0 ? background : clear_layer);
            draw_triangle();
            if (const std::int32_t count = gpu::motes(f.main); count > 0) {
                // Each disc or mote mixes its colour in by its weight, in order.
                glEnable(GL_BLEND);
                glBlendEquation(GL_FUNC_ADD);
                glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ZERO, GL_ONE);
                glUseProgram(motes);
                glBindVertexArray(vertex_array);
                glDrawArraysInstanced(GL_TRIANGLES, 0, 6, count);
                glDisable(GL_BLEND);
            }
            f.background_source = true;
        }
    }
    if (f.background_source) {
        if (const auto defines = background_row_defines(f.main)) {
            f.row_program = variant(Stage::background, *defines);
        }
    }
}

// The recording as the last frame with the same pictures and mapping
// sampled it, or sampled now and kept for the next; where the CPU works it
// out, the frame reads it as a kept one.
void Compositor::State::choose_recording(FramePlan& f) {
    f.recording_key = recording_key(f.main);
    f.recording_pictures = shown_pictures(f.main);
    const KeptRecording::Use use = kept_recording.use(f.recording_key, f.recording_pictures);
    f.recording = use.source;
    f.keep_recording = use.keep;
    f.rastered =
        f.recording == RecordingSource::kept && cpu.pixels_ready(pictures, dissolves(f.main));
    if (f.rastered) {
        f.recording = RecordingSource::cache;
        f.keep_recording = false;
    }
}

// A blurred background's row sums, from it, for the 5 taps per pixel of the
// main pass, drawn where the frame's draws show the background (and the
// blur's reach above and below). The transition pass, which may show the
// background anywhere, takes its 25 taps.
void Compositor::State::draw_background_rows(const FramePlan& f) {
    if (f.row_program != 0) {
        const auto size = *background_source_size(f.main);
        // (Making a texture binds it to the active unit: before binding.)
        ensure_target(background_rows, size[0], size[1]);
        bind_texture(unit_bg_source, *unblurred);
        attach(*background_rows);
        glDisable(GL_BLEND);
        glUseProgram(f.row_program);
        const auto margin = static_cast<GLint>(get(f.main, slots::bg_margin));
        const auto reach = static_cast<GLint>(std::ceil(get(f.main, slots::bg_blur))) + 1;
        glEnable(GL_SCISSOR_TEST);
        for (const FrameDraw& draw : f.draws) {
            if (draw.background) {
                glScissor(draw.x + margin, std::max(draw.y + margin - reach, 0), draw.w,
                          draw.h + 2 * reach);
                draw_triangle();
            }
        }
        glDisable(GL_SCISSOR_TEST);
        ++counters.background_row_passes;
    }
    bind_texture(unit_bg_source, f.background_source ? *unblurred : clear_layer);
    bind_texture(unit_bg_rows, f.row_program != 0 ? *background_rows : clear_layer);
}

// The main pass into the work texture during a transition, else the
// target; first the static layer when it is to be kept, and the pixelate
// regions' blocks and the blur regions' row means.
void Compositor::State::draw_main_pass(const FramePlan& f) {
    glDisable(GL_BLEND);
    prepare_main_inputs(f);
    bind_main_inputs(f);
    if (f.kept_static.draw) {
        draw_static_layer(f);
    }
    if (f.kept_static.keep) {
        bind_texture(unit_static, *kept_static.texture);
    }
    if (f.blocks_size) {
        draw_pixelate_blocks(*f.blocks_size);
    }
    if (f.blur_bands) {
        draw_blur_rows(*f.blur_bands);
    }
    draw_frame(f);
}

// The textures the main pass draws into or reads that the frame makes or
// fills first: the kept layers, the recording worked out on the CPU, the GL
// planes the draws sample, the pixelate blocks and the blur bands.
void Compositor::State::prepare_main_inputs(const FramePlan& f) {
    // (Making a texture binds it to the active unit: one bound again below,
    // not the background's, bound above.)
    glActiveTexture(GL_TEXTURE0 + unit_blocks);
    if (f.kept_static.draw) {
        ensure_target(kept_static.texture, f.w, f.h);
    }
    if (f.keep_recording) {
        ensure_target(kept_recording.texture, f.w, f.h, GL_RGB10_A2);
    }
    if (f.rastered) {
        raster_recording(f.main, f.w, f.h, *f.recording_key, f.recording_pictures);
    }
    // Draws that sample the pictures: the recording where the CPU did not
    // work it out, and the blur and pixelate regions.
    if (f.recording != RecordingSource::cache || get(f.main, slots::effect_count) > 0.5f) {
        catch_up_planes();
    }
    if (f.blocks_size) {
        const auto [columns, rows] = *f.blocks_size;
        if (!blocks || blocks->width < columns || blocks->height < rows) {
            ensure_target(blocks, std::max(columns, blocks ? blocks->width : 0u),
                          std::max(rows, blocks ? blocks->height : 0u), GL_RGB10_A2);
        }
    }
    if (const std::optional<BlurBands>& bands = f.blur_bands) {
        if (!blur || blur->width < bands->columns || blur->height < bands->rows) {
            ensure_target(blur, std::max(bands->columns, blur ? blur->width : 0u),
                          std::max(bands->rows, blur ? blur->height : 0u), GL_RGBA16F);
        }
        if (!blur_bands) {
            blur_bands = make_texture(GL_RGBA32F, BlurBands::texels, 8);
        }
        glBindTexture(GL_TEXTURE_2D, blur_bands->id);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, BlurBands::texels, 8, GL_RGBA, GL_FLOAT,
                        bands->params.data());
    }
}

void Compositor::State::bind_main_inputs(const FramePlan& f) {
    bind_planes(unit_y0, unit_uv0, slots[0]);
    bind_texture(unit_atlas, atlas);
    bind_planes(unit_y1, unit_uv1, slots[1]);
    bind_packs();
    bind_texture(unit_under, layer_or_clear(0));
    bind_texture(unit_bg, background.id != 0 ? background : clear_layer);
    bind_texture(unit_blocks, clear_layer);
    bind_texture(unit_static, clear_layer);
    bind_texture(unit_blur, clear_layer);
    bind_texture(unit_blur_bands, f.blur_bands ? *blur_bands : clear_layer);
    glBindSampler(static_cast<GLuint>(unit_blur_bands), nearest);
}

void Compositor::State::draw_static_layer(const FramePlan& f) {
    attach(*kept_static.texture);
    glUseProgram(variant(Stage::main, static_pass_defines(f.main)));
    glEnable(GL_SCISSOR_TEST);
    for (const FrameDraw& draw : f.draws) {
        if (draw.background) {
            glScissor(draw.x, draw.y, draw.w, draw.h);
            draw_triangle();
        }
    }
    glDisable(GL_SCISSOR_TEST);
    kept_static.drawn = true;
    ++counters.static_passes;
}

// The pixelate regions' blocks, one texel each.
void Compositor::State::draw_pixelate_blocks(const std::array<std::uint32_t, 2>& size) {
    attach(*blocks);
    glEnable(GL_SCISSOR_TEST);
    glScissor(0, 0, gl_size(size[0]), gl_size(size[1]));
    glUseProgram(variant(Stage::main, "#define ORV_BLOCKS_PASS 1\n"));
    draw_triangle();
    glDisable(GL_SCISSOR_TEST);
    bind_texture(unit_blocks, *blocks);
    ++counters.pixelate_block_passes;
}

// Each plane's rows of each blur region, with the program that reads that
// plane.
void Compositor::State::draw_blur_rows(const BlurBands& bands) {
    attach(*blur);
    glEnable(GL_SCISSOR_TEST);
    for (const BlurBands::Draw& draw : bands.draws) {
        glUseProgram(variant(Stage::main, fmt::format("#define ORV_BLUR_PASS {}\n", draw.plane)));
        glScissor(0, draw.y, draw.w, draw.h);
        draw_triangle();
    }
    glDisable(GL_SCISSOR_TEST);
    bind_texture(unit_blur, *blur);
    ++counters.blur_row_passes;
}

// Each part of the frame with the program variant that holds what shows
// there, within the drawn box; the screen's draws write the recording they
// sample beside the frame when it is to be kept.
void Compositor::State::draw_frame(const FramePlan& f) {
    const Texture& frame = f.gl_transition ? *work : *target;
    if (f.gl_transition) {
        ++counters.work_frames;
    }
    attach(frame);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glEnable(GL_SCISSOR_TEST);
    if (scissor_within(0, 0, gl_size(f.w), gl_size(f.h))) {
        glClear(GL_COLOR_BUFFER_BIT);
    }
    glDisable(GL_SCISSOR_TEST);
    bind_texture(unit_content, layer_or_clear(1));
    // (The frame stage reads the kept recording on the work texture's unit.)
    bind_texture(unit_work,
                 f.recording == RecordingSource::cache ? *kept_recording.texture : clear_layer);
    if (f.keep_recording) {
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D,
                               kept_recording.texture->id, 0);
        const GLenum both[] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
        glDrawBuffers(2, both);
    }
    // A 2 x 2 or 3 x 3 box filter reads the packed planes where they hold
    // the pictures shown; uploads pack them while frames have one.
    const int taps = box_taps(f.main);
    const bool packed_filter = taps == 2 || taps == 3;
    const auto packed_now = [&](std::size_t slot) {
        return pictures[slot] == 0 || packed_pictures[slot] == pictures[slot];
    };
    const bool use_packs = packed && packed_filter && packed_now(0) &&
                           (get(f.main, slots::dissolve) <= 0.003f || packed_now(1));
    packs_wanted = packed_filter && !cpu.on;
    glEnable(GL_SCISSOR_TEST);
    for (const FrameDraw& draw : f.draws) {
        if (!scissor_within(draw.x, draw.y, draw.w, draw.h)) {
            continue;
        }
        glUseProgram(variant(Stage::main,
                             use_packs ? "#define ORV_PACKED 1\n" + draw.defines : draw.defines));
        draw_triangle();
    }
    glDisable(GL_SCISSOR_TEST);
    if (f.keep_recording) {
        const GLenum first = GL_COLOR_ATTACHMENT0;
        glDrawBuffers(1, &first);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D, 0, 0);
    }
    kept_recording.drawn(f.recording_key, f.recording_pictures, f.keep_recording || f.rastered,
                         f.recording, counters);
}

// The camera and the top layer: premultiplied colour over the frame, for
// colour and alpha alike.
void Compositor::State::draw_over_frame(const FramePlan& f) {
    glEnable(GL_BLEND);
    glBlendEquation(GL_FUNC_ADD);
    glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    if (f.camera) {
        draw_camera_pass(f);
    }
    if (layers[2]) {
        draw_top_layer(f);
    }
    glDisable(GL_BLEND);
}

// The camera pass, drawn only where it can leave colour: the box, its border
// ring and its shadow (28 s around the box, moved down by 8 s).
void Compositor::State::draw_camera_pass(const FramePlan& f) {
    const PixelBox box = camera_box(f.scene, f.w, f.h);
    glEnable(GL_SCISSOR_TEST);
    // Rows count from the target's row 0, the frame's top row.
    if (scissor_within(box.x0, box.y0, box.x1 - box.x0, box.y1 - box.y0)) {
        glUseProgram(camera);
        bind_planes(cam_unit_y0, cam_unit_uv0, slots[2]);
        bind_planes(cam_unit_y1, cam_unit_uv1, slots[3]);
        draw_triangle();
    }
    glDisable(GL_SCISSOR_TEST);
    ++counters.camera_passes;
}

void Compositor::State::draw_top_layer(const FramePlan& f) {
    glEnable(GL_SCISSOR_TEST);
    if (scissor_within(0, 0, gl_size(f.w), gl_size(f.h))) {
        glUseProgram(blit);
        bind_texture(blit_unit, layers[2]->texture);
        draw_triangle();
    }
    glDisable(GL_SCISSOR_TEST);
    ++counters.top_passes;
}

// The cut transition from the work texture into the target. The blur dip
// first sums its taps along the rows into "compose-dip".
void Compositor::State::draw_transition(const FramePlan& f) {
    if (!f.gl_transition) {
        return;
    }
    std::string defines = post_defines(f.main, f.background_source);
    if (blur_dip(f.main)) {
        // (Making a texture binds it to the active unit: before binding.)
        ensure_target(dip_rows, f.w, f.h);
        bind_texture(unit_work, *work);
        attach(*dip_rows);
        glUseProgram(variant(Stage::post, defines + "#define ORV_DIP_PASS 1\n"));
        draw_triangle();
        bind_texture(unit_dip_rows, *dip_rows);
        defines += "#define ORV_DIP_ROWS 1\n";
    }
    attach(*target);
    glClear(GL_COLOR_BUFFER_BIT);
    glUseProgram(variant(Stage::post, defines));
    bind_planes(unit_y0, unit_uv0, slots[0]);
    bind_texture(unit_atlas, atlas);
    bind_planes(unit_y1, unit_uv1, slots[1]);
    bind_texture(unit_under, layer_or_clear(0));
    bind_texture(unit_content, layer_or_clear(1));
    bind_texture(unit_bg, background.id != 0 ? background : clear_layer);
    bind_texture(unit_work, *work);
    draw_triangle();
    ++counters.post_passes;
}

// Hands the commands to the GPU; leaves no texture of ours bound to the
// framebuffer or a unit.
void Compositor::State::finish_frame() {
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    for (GLint unit = units() - 1; unit >= 0; --unit) {
        glActiveTexture(static_cast<GLenum>(GL_TEXTURE0 + unit));
        glBindTexture(GL_TEXTURE_2D, 0);
        glBindSampler(static_cast<GLuint>(unit), 0);
    }
    glUseProgram(0);
    glBindVertexArray(0);
    glFlush();
    report_gl_errors("render");
}

// [SECTION] Read-back and the rest

std::expected<std::vector<std::uint8_t>, std::string> Compositor::read_rgba() {
    std::vector<std::uint8_t> rgba;
    if (auto read = read_rgba_into(rgba); !read) {
        return std::unexpected(std::move(read.error()));
    }
    return rgba;
}

std::expected<void, std::string> Compositor::read_rgba_into(std::vector<std::uint8_t>& rgba) {
    return read_rgba_box_into(rgba, {0, 0, std::numeric_limits<std::uint32_t>::max(),
                                     std::numeric_limits<std::uint32_t>::max()});
}

void Compositor::prepare(const scene::Scene& next) {
    State& s = *state_;
    if (!s.cpu.on) {
        return;
    }
    MainBlock main = main_block(next);
    add_frame_values(main);
    s.raster_ahead(main);
}

scene::OutputBox Compositor::drawn_box() const {
    const State& s = *state_;
    return s.reuse.last ? s.reuse.drawn
                        : scene::OutputBox{0, 0, s.target ? s.target->width : 0,
                                           s.target ? s.target->height : 0};
}

std::expected<void, std::string> Compositor::read_rgba_box_into(std::vector<std::uint8_t>& rgba,
                                                                scene::OutputBox box) {
    State& s = *state_;
    if (!s.target) {
        return std::unexpected(std::string("nothing rendered yet"));
    }
    if (!make_current()) {
        return std::unexpected(std::string("GPU wait: the compositor's context is in use"));
    }
    StateGuard guard;
    drain_gl_errors();
    const Texture& t = *s.target;
    const std::size_t size = std::size_t{t.width} * t.height * 4;

    // The frame's drawing is waited for through a fence first, in steps of
    // one second, 30 at most, so a lost GPU cannot hang an export for ever;
    // the pixels are then read straight into `rgba`, which on llvmpipe is
    // one copy of the finished texture (a pixel-pack buffer would add a
    // packing pass and a second copy).
    GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    if (fence == nullptr) {
        return std::unexpected(fmt::format("GPU wait: {}", gl_error_text(glGetError())));
    }
    GLenum waited = GL_TIMEOUT_EXPIRED;
    for (int i = 0; i < 30 && waited == GL_TIMEOUT_EXPIRED; ++i) {
        waited = glClientWaitSync(fence, GL_SYNC_FLUSH_COMMANDS_BIT, 1'000'000'000);
    }
    glDeleteSync(fence);
    if (waited != GL_ALREADY_SIGNALED && waited != GL_CONDITION_SATISFIED) {
        return std::unexpected(fmt::format("GPU wait: {}", waited == GL_TIMEOUT_EXPIRED
                                                               ? std::string("timed out after 30 s")
                                                               : gl_error_text(glGetError())));
    }
    rgba.resize(size);
    box.x1 = std::min(box.x1, t.width);
    box.y1 = std::min(box.y1, t.height);
    if (box.empty()) {
        return {};
    }
    // Reads `from` of the target into a frame-sized buffer.
    const auto read = [&](std::uint8_t* into, const scene::OutputBox& from) {
        glReadPixels(gl_size(from.x0), gl_size(from.y0), gl_size(from.x1 - from.x0),
                     gl_size(from.y1 - from.y0), GL_RGBA, GL_UNSIGNED_BYTE,
                     into + (std::size_t{from.y0} * t.width + from.x0) * 4);
    };
    glBindFramebuffer(GL_READ_FRAMEBUFFER, s.framebuffer);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, t.id, 0);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ROW_LENGTH, gl_size(t.width));
    if (s.dip_pending) {
        // The dip's taps reach beyond the box: the frame is read whole.
        s.dip_frame.resize(size);
        read(s.dip_frame.data(), {0, 0, t.width, t.height});
    } else {
        read(rgba.data(), box);
    }
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    if (const GLenum error = glGetError(); error != GL_NO_ERROR) {
        return std::unexpected(fmt::format("GPU readback: {}", gl_error_text(error)));
    }
    if (s.dip_pending) {
        const auto edge = [](std::uint32_t v) { return static_cast<std::int32_t>(v); };
        s.the_dip().draw(s.dip_frame.data(), t.width, t.height, *s.dip_pending,
                         {edge(box.x0), edge(box.y0), edge(box.x1), edge(box.y1)}, rgba.data());
    }
    return {};
}

bool Compositor::make_current() {
    if (!state_ || !state_->egl) {
        return state_ != nullptr;
    }
    EglContext& egl = *state_->egl;
    if (egl.current()) {
        return true;
    }
    if (eglMakeCurrent(egl.display, EGL_NO_SURFACE, EGL_NO_SURFACE, egl.context) != EGL_TRUE) {
        orvelle_support::log("GPU context not made current: {}", egl_failure("eglMakeCurrent"));
        return false;
    }
    return true;
}

void Compositor::release_current() {
    if (state_ && state_->egl && state_->egl->current()) {
        eglMakeCurrent(state_->egl->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
}

void Compositor::set_cpu_sampling(bool on) {
    State& s = *state_;
    s.cpu.ahead.wait();
    s.cpu.ahead_key.reset();
    s.cpu.on = on;
    if (!on && make_current()) {
        s.catch_up_planes();
        glBindTexture(GL_TEXTURE_2D, 0);
    }
    if (!on) {
        s.cpu.drop();
    }
}

const Counters& Compositor::counters() const {
    return state_->counters;
}

}  // namespace orvelle_render::gpu
