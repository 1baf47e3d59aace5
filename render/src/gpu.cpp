// The compositor on OpenGL ES 3.0: creation, uploads, the steps of a frame
// and the read-back. Its state and that state's upkeep are in gpu_state.*,
// its context in gpu_egl.*, the GL helpers in gpu_gl.*, the recording worked
// out on the CPU in cpu_sampling.* and the kept layers' bookkeeping in
// kept_layers.*.
//
// [SECTION] Compositor: creation, uploads
// [SECTION] Render: the steps of a frame
// [SECTION] Read-back and the rest
#include "orvelle_render/gpu.hpp"

#include <EGL/egl.h>
#include <GLES3/gl3.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "gpu_programs.hpp"
#include "gpu_shaders.hpp"
#include "gpu_state.hpp"
#include "orvelle_render/cursors.hpp"
#include "orvelle_render/gpu_uniforms.hpp"
#include "orvelle_support/log.hpp"
#include "orvelle_support/saturate.hpp"

namespace orvelle_render::gpu {

namespace {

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
}  // namespace

// [SECTION] Compositor: creation, uploads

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
