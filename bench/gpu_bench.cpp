// The compositor's frame cost as an export sees it: render a scene and read
// the frame back as RGBA, at 1920 x 1080 and 3840 x 2160, on the headless
// context (llvmpipe where there is no GPU). The anchor, run in the same
// program in the same context, is the floor of any GPU compositor on this
// machine: one pass that only copies a full-screen texture into a target of
// the same size, then the same read-back (pixel-pack buffer, fence, map,
// copy out). Divide the compositor's time by the floor's for the ratio.
//
// llvmpipe draws with LP_NUM_THREADS threads (default: every core); run the
// program once with LP_NUM_THREADS=2 and once without it. The value in force
// is printed in the context lines.
//
// The scene: a 1920 x 1080 recording in a rounded rectangle with padding and
// a soft shadow over a gradient, a camera box with border and shadow, and a
// half-transparent top layer; a second run adds a fade transition (the work
// texture and the post pass).

#include <EGL/egl.h>
#include <GLES3/gl3.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvelle_render/gpu.hpp"

namespace {

namespace gpu = orvelle_render::gpu;
using orvelle_encode::types::I420;
using orvelle_render::scene::Scene;

gpu::Compositor& compositor() {
    static auto* const c = [] {
        auto made = gpu::Compositor::headless();
        if (!made) {
            std::fprintf(stderr, "%s\n", made.error().c_str());
            std::exit(1);
        }
        return new gpu::Compositor(std::move(*made));
    }();
    return *c;
}

I420 picture(std::uint32_t w, std::uint32_t h) {
    I420 p = I420::new_(w, h);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            p.y[std::size_t{y} * w + x] = static_cast<std::uint8_t>(16 + (x ^ y) % 220);
        }
    }
    return p;
}

std::shared_ptr<const orvelle_render::skia::Pixmap> top_layer(std::uint32_t w, std::uint32_t h) {
    auto p = orvelle_render::skia::Pixmap::create(w, h);
    auto data = p->data();
    for (std::size_t i = 0; i < data.size(); i += 4) {
        const std::uint32_t word = (i / 4) % 7 == 0 ? 0x80402000u : 0u;
        std::memcpy(data.data() + i, &word, 4);
    }
    p->mark_dirty();
    return std::make_shared<const orvelle_render::skia::Pixmap>(std::move(*p));
}

Scene bench_scene(std::uint32_t w, std::uint32_t h) {
    const float fw = static_cast<float>(w), fh = static_cast<float>(h), pad = fh * 0.08f;
    Scene s;
    s.out_w = w;
    s.out_h = h;
    s.src_w = 1920;
    s.src_h = 1080;
    s.screen = {pad * 16 / 9, pad, fw - 2 * pad * 16 / 9, fh - 2 * pad};
    s.screen_now = s.screen;
    s.frame = s.screen;
    s.shadow_rect = s.screen;
    s.crop = {0, 0, 1, 1};
    s.radius = 20 * fh / 1080;
    s.shadow_radius = s.radius;
    s.shadow_strength = 0.5f;
    s.shadow_blur = 40 * fh / 1080;
    s.shadow_offset = {0, 10};
    s.bg_kind = orvelle_render::scene::bg_gradient;
    s.bg_from = {0.1f, 0.2f, 0.5f, 1};
    s.bg_to = {0.6f, 0.2f, 0.4f, 1};
    s.camera_on = 1;
    s.cam_rect = {fw * 0.78f, fh * 0.7f, fh * 0.25f, fh * 0.25f};
    s.cam_radius = fh * 0.125f;
    s.cam_alpha = 1;
    s.cam_shadow = 1;
    s.cam_border = 1;
    s.cam_border_color = {1, 1, 1, 1};
    s.layers.top = top_layer(w, h);
    return s;
}

void BM_RenderAndReadBack(benchmark::State& state) {
    const auto w = static_cast<std::uint32_t>(state.range(0));
    const auto h = static_cast<std::uint32_t>(state.range(1));
    gpu::Compositor& c = compositor();
    c.upload_slot(0, picture(1920, 1080));
    c.upload_slot(2, picture(1280, 720));
    Scene scene = bench_scene(w, h);
    if (state.range(2) != 0) {
        scene.transition = orvelle_render::scene::Transition{1, 0.4f};
    }
    // The first frame makes the textures and lets the driver build its
    // program variants; frames after it are what an export pays.
    c.render(scene);
    if (!c.read_rgba()) {
        state.SkipWithError("no first frame");
        return;
    }
    for (auto _ : state) {
        c.render(scene);
        auto rgba = c.read_rgba();
        if (!rgba) {
            state.SkipWithError(rgba.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(rgba->data());
    }
}
BENCHMARK(BM_RenderAndReadBack)
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->Args({3840, 2160, 0})
    ->Args({3840, 2160, 1})
    ->ArgNames({"w", "h", "transition"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// --- The anchor: copy one texture and read it back -----------------------------

const char* const copy_vertex = R"(#version 300 es
void main() {
    vec2 p = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);
    gl_Position = vec4(p, 0.0, 1.0);
})";
const char* const copy_fragment = R"(#version 300 es
precision highp float;
uniform highp sampler2D source;
layout(location = 0) out vec4 out_color;
void main() {
    out_color = texelFetch(source, ivec2(gl_FragCoord.xy), 0);
})";

GLuint copy_program() {
    const GLuint program = glCreateProgram();
    for (auto [kind, text] :
         {std::pair{GL_VERTEX_SHADER, copy_vertex}, std::pair{GL_FRAGMENT_SHADER, copy_fragment}}) {
        const GLuint shader = glCreateShader(kind);
        glShaderSource(shader, 1, &text, nullptr);
        glCompileShader(shader);
        glAttachShader(program, shader);
        glDeleteShader(shader);
    }
    glLinkProgram(program);
    return program;
}

void BM_CopyAndReadBackFloor(benchmark::State& state) {
    const auto w = static_cast<GLsizei>(state.range(0));
    const auto h = static_cast<GLsizei>(state.range(1));
    compositor().make_current();
    const std::size_t size = std::size_t(w) * std::size_t(h) * 4;
    GLuint textures[2], framebuffer = 0, buffer = 0, vertex_array = 0;
    glGenTextures(2, textures);
    for (GLuint t : textures) {
        glBindTexture(GL_TEXTURE_2D, t);
        glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, w, h);
    }
    const std::vector<std::uint8_t> pixels(size, 90);
    glBindTexture(GL_TEXTURE_2D, textures[0]);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, textures[1], 0);
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
    glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(size), nullptr, GL_STREAM_READ);
    glGenVertexArrays(1, &vertex_array);
    const GLuint program = copy_program();
    glViewport(0, 0, w, h);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    std::vector<std::uint8_t> out;
    bool first = true;
    for (auto _ : state) {
        if (first) {
            // As above: the driver builds its program variant on first use.
            state.PauseTiming();
            glUseProgram(program);
            glBindVertexArray(vertex_array);
            glBindTexture(GL_TEXTURE_2D, textures[0]);
            glDrawArrays(GL_TRIANGLES, 0, 3);
            glFinish();
            state.ResumeTiming();
            first = false;
        }
        glUseProgram(program);
        glBindVertexArray(vertex_array);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, textures[0]);
        glDrawArrays(GL_TRIANGLES, 0, 3);
        glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        glClientWaitSync(fence, GL_SYNC_FLUSH_COMMANDS_BIT, 10'000'000'000);
        glDeleteSync(fence);
        const void* mapped = glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0,
                                              static_cast<GLsizeiptr>(size), GL_MAP_READ_BIT);
        out.assign(static_cast<const std::uint8_t*>(mapped),
                   static_cast<const std::uint8_t*>(mapped) + size);
        glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
        benchmark::DoNotOptimize(out.data());
    }
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteProgram(program);
    glDeleteVertexArrays(1, &vertex_array);
    glDeleteBuffers(1, &buffer);
    glDeleteFramebuffers(1, &framebuffer);
    glDeleteTextures(2, textures);
}
BENCHMARK(BM_CopyAndReadBackFloor)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->ArgNames({"w", "h"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    compositor();
    const char* threads = std::getenv("LP_NUM_THREADS");
    benchmark::AddCustomContext("LP_NUM_THREADS", threads != nullptr ? threads : "(all cores)");
    const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    benchmark::AddCustomContext("GL_RENDERER", renderer != nullptr ? renderer : "?");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
