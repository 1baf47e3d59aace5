/*
 * Holds the GPU side of Compositor::State: making and dropping its textures, buffers and programs,
 * and uploading what the frame program samples. A video picture goes up as a luma texture and an
 * interleaved Cb/Cr texture, and optionally in a packed form built from the same rows; layers and
 * the background picture go up whole. Program variants are linked on first use and cached by
 * define text. Changes to layer 0 or the background bump kept_static.inputs, and changes to layer
 * 2 bump reuse.top_inputs. A current GL context is needed throughout.
 */
#include "gpu_state.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "gpu_programs.hpp"
#include "gpu_shaders.hpp"
#include "orvelle_support/log.hpp"

namespace orvelle_render::gpu {

namespace {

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
        // Texels whose four bytes all lie inside the row are one memcpy each, and whole counts
        // them. Width 5 with 2 channels (10 bytes) gives whole = 4, and texel 4 then holds plane
        // texel 4 twice (bytes 8, 9, 8, 9); width 5 with 1 channel gives whole = 2, and texel 2
        // holds plane texels 2, 3, 4, 4. Output rows are width x 4 bytes with no padding.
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

}  // namespace

// Deletes every GL object the state holds and empties the slots, packs, layers and kept textures,
// so a later frame makes them again; the kept keys and the drawn flag are cleared too, so no
// dropped texture still counts as holding a frame's pixels.
void Compositor::State::release() {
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

// Storage is immutable (one level, fixed size), so a new size means a new texture, as in
// ensure_target; the texture is left bound to the active unit.
Texture Compositor::State::make_texture(GLenum internal_format, std::uint32_t width,
                                        std::uint32_t height) {
    Texture t{0, width, height};
    GLuint id = 0;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    glTexStorage2D(GL_TEXTURE_2D, 1, internal_format, gl_size(width), gl_size(height));
    t.id = id;
    ++counters.textures_created;
    return t;
}

void Compositor::State::write_texture(const Texture& t, GLenum format, const void* pixels,
                                      std::uint32_t row_pixels) {
    glBindTexture(GL_TEXTURE_2D, t.id);
    // Alignment 1 and a row length in pixels let the source rows be wider than the texture, as
    // with the luma stride; a row length of 0 means rows exactly the texture's width. Only the row
    // length is put back afterwards.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(row_pixels));
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, gl_size(t.width), gl_size(t.height), format,
                    GL_UNSIGNED_BYTE, pixels);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

GLuint Compositor::State::make_buffer(GLenum kind, std::size_t size, GLenum usage) {
    GLuint id = 0;
    glGenBuffers(1, &id);
    glBindBuffer(kind, id);
    glBufferData(kind, static_cast<GLsizeiptr>(size), nullptr, usage);
    glBindBuffer(kind, 0);
    ++counters.buffers_created;
    return id;
}

void Compositor::State::ensure_target(std::optional<Texture>& slot, std::uint32_t width,
                                      std::uint32_t height, GLenum format) {
    // A texture of the same size is kept as it is, contents included; only a size change drops and
    // remakes it, and remakes of the work slot are also counted separately.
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

void Compositor::State::write_planes(const Planes& planes, const std::uint8_t* y,
                                     std::size_t luma_stride, const std::uint8_t* u,
                                     const std::uint8_t* v, std::size_t chroma_stride) {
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

void Compositor::State::catch_up_planes() {
    for (std::size_t slot = 0; slot < planes_behind.size(); ++slot) {
        if (planes_behind[slot] && slots[slot]) {
            const PlanePixels& p = cpu.pixels[slot];
            // The CPU copies are tightly packed, so the luma stride is the width and each chroma
            // plane's stride is half of it; a slot's flag is cleared whether or not the slot has
            // textures.
            write_planes(*slots[slot], p.y.data(), p.width, p.u.data(), p.v.data(), p.width / 2);
        }
        planes_behind[slot] = false;
    }
}

BlurDip& Compositor::State::the_dip() {
    if (!dip) {
        dip = std::make_unique<BlurDip>(cpu_threads());
    }
    return *dip;
}

void Compositor::State::raster_ahead(const MainBlock& main) {
    std::optional<MainBlock> key = recording_key(main);
    const ShownPictures shown = shown_pictures(main);
    const bool kept = kept_recording.holds(key, shown);
    cpu.raster_ahead(main, std::move(key), pictures, shown, kept);
}

void Compositor::State::raster_recording(const MainBlock& main, std::uint32_t w, std::uint32_t h,
                                         const MainBlock& key, const ShownPictures& shown) {
    // The texture is made, or kept, at the target size before anything else, so it exists even
    // when nothing is written.
    ensure_target(kept_recording.texture, w, h, GL_RGB10_A2);
    // Waits for the work that raster_ahead started before the CPU state is used.
    cpu.ahead.wait();
    const std::optional<FrameBox> box = screen_box(main);
    if (!box || box->empty()) {
        return;
    }
    if (cpu.raster_recording(main, key, shown, *box, pictures)) {
        ++counters.recordings_ahead;
    }
    glBindTexture(GL_TEXTURE_2D, kept_recording.texture->id);
    // Only the screen box is uploaded, as packed 2-10-10-10 words matching GL_RGB10_A2, with
    // alignment 4 for the 32-bit words; pixels outside the box keep what the texture held.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexSubImage2D(GL_TEXTURE_2D, 0, box->x0, box->y0, box->x1 - box->x0, box->y1 - box->y0,
                    GL_RGBA, GL_UNSIGNED_INT_2_10_10_10_REV, cpu.words.data());
    ++counters.cpu_recordings;
}

void Compositor::State::bind_packs() {
    if (!packed) {
        return;
    }
    const GLint units[2][2] = {{unit_quads_y0, unit_pairs_uv0}, {unit_quads_y1, unit_pairs_uv1}};
    for (std::size_t i = 0; i < 2; ++i) {
        // A slot without a pack binds the fallback textures, so each of the four units has a
        // texture bound while packed is on.
        bind_texture(units[i][0], packs[i] ? packs[i]->quads : fallback_quads);
        bind_texture(units[i][1], packs[i] ? packs[i]->pairs : fallback_pairs);
    }
}

GLuint Compositor::State::variant(Stage stage, const std::string& defines) {
    auto& variants = stage == Stage::main   ? compose_variants
                     : stage == Stage::post ? post_variants
                                            : background_variants;
    if (auto found = variants.find(defines); found != variants.end()) {
        return found->second;
    }
    const std::string_view text = stage == Stage::main   ? shaders::main_frag
                                  : stage == Stage::post ? shaders::post_frag
                                                         : shaders::background_frag;
    auto made = link_program("orvelle-compose", splice_program(text, defines), "Main", main_binding,
                             main_units);
    // A failed link is logged, and the stage's base program (0 for the background stage) is cached
    // under these defines in its place, so the same text is not linked again on every frame.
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

void Compositor::State::empty_layer(std::size_t index) {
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

void Compositor::State::write_packed(Packed& p, const std::uint8_t* luma, std::size_t luma_stride) {
    constexpr std::size_t band = 64;
    // Rows go up in bands of 64, so the staging buffer holds width x 64 RGBA texels, not the whole
    // plane: a quads width of 1920 needs 491,520 bytes.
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
    // A layer that is empty in either dimension, or larger than the GL limit, is dropped instead
    // of uploaded, and that counts as a change when the slot held a layer.
    if (w == 0 || h == 0 || w > max || h > max) {
        orvelle_support::log("GPU layer of {} x {} left out", w, h);
        empty_layer(index);
        return;
    }
    std::optional<Layer>& layer = layers[index];
    // The texture is remade only on a size change; the swizzle is texture state, so it is set once
    // at creation and holds for later uploads.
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
    // The old texture is dropped and the change counted before the checks, so a rejected picture
    // leaves no background texture (id 0) while background_source still points at it.
    drop_texture(background);
    ++kept_static.inputs;
    background_source = picture;
    const std::uint32_t w = picture->width, h = picture->height;
    const auto max = static_cast<std::uint32_t>(max_texture_size);
    // Besides the size limit, the pixels must fill w x h RGBA bytes: 100 x 50 needs at least
    // 20,000.
    if (w == 0 || h == 0 || w > max || h > max || picture->rgba.size() < std::size_t{w} * h * 4) {
        orvelle_support::log("GPU background picture of {} x {} left out", w, h);
        return;
    }
    background = make_texture(GL_RGBA8, w, h);
    write_texture(background, GL_RGBA, picture->rgba.data());
}

}  // namespace orvelle_render::gpu
