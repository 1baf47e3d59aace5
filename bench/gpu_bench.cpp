// The compositor's frame cost as an export sees it: render a scene and read
// the frame back as RGBA, at 1920 x 1080 and 3840 x 2160, on the headless
// context (llvmpipe where there is no GPU). The anchor, run in the same
// program in the same context, is the floor of any GPU compositor on this
// machine: one pass that only copies a full-screen texture into a target of
// the same size, then the same read-back (pixel-pack buffer, fence, map,
// copy out). Divide the compositor's time by the floor's for the ratio.
// `process_cpu_ms` is the CPU time of every thread of the process (llvmpipe's
// included) per frame: on a shared, busy machine it moves less with the load
// than the real time does. With ORVELLE_BENCH_FRAMES set to a folder, each
// benchmark writes its last warm-up frame there as raw RGBA (`<name>.rgba`),
// so two builds' pixels can be compared.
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
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvelle_render/gpu.hpp"

namespace {

namespace gpu = orvelle_render::gpu;
using orvelle_encode::types::I420;
using orvelle_render::scene::Scene;

// CPU time of every thread of the process, in milliseconds.
double process_cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Sets `process_cpu_ms` to the CPU time per iteration since `start`.
void count_cpu(benchmark::State& state, double start) {
    if (state.iterations() > 0)
        state.counters["process_cpu_ms"] =
            (process_cpu_ms() - start) / static_cast<double>(state.iterations());
}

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

// A grey picture of fine detail; `shift` moves its pattern, for a picture
// that differs from the one before.
I420 picture(std::uint32_t w, std::uint32_t h, std::uint32_t shift = 0) {
    I420 p = I420::new_(w, h);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            p.y[std::size_t{y} * w + x] = static_cast<std::uint8_t>(16 + ((x + shift) ^ y) % 220);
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

// A round camera box with border and shadow at the bottom right.
void add_camera(Scene& s) {
    const float fw = static_cast<float>(s.out_w), fh = static_cast<float>(s.out_h);
    s.camera_on = 1;
    s.cam_rect = {fw * 0.78f, fh * 0.7f, fh * 0.25f, fh * 0.25f};
    s.cam_radius = fh * 0.125f;
    s.cam_alpha = 1;
    s.cam_shadow = 1;
    s.cam_border = 1;
    s.cam_border_color = {1, 1, 1, 1};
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
    add_camera(s);
    s.layers.top = top_layer(w, h);
    return s;
}

// Writes `rgba` to `<ORVELLE_BENCH_FRAMES>/<name>.rgba` when that folder is set.
void keep_frame(const std::string& name, const std::vector<std::uint8_t>& rgba) {
    const char* folder = std::getenv("ORVELLE_BENCH_FRAMES");
    if (folder == nullptr || *folder == '\0')
        return;
    std::ofstream out(std::string(folder) + "/" + name + ".rgba", std::ios::binary);
    out.write(reinterpret_cast<const char*>(rgba.data()),
              static_cast<std::streamsize>(rgba.size()));
    if (!out)
        std::fprintf(stderr, "could not write the frame %s into %s\n", name.c_str(), folder);
}

// Renders and reads back `scene` once per iteration, after `before_frame`
// (when given) has uploaded that frame's pictures. The first ten frames
// make the textures and let the driver build its program variants (later
// frames of a scene draw with the layers and the sampled recording earlier
// ones kept, and every eighth frame of a changing picture keeps its sampled
// recording again, through programs of their own); frames after them are
// what an export pays. The second frame is kept under `name` (see
// keep_frame).
void render_frames(benchmark::State& state, gpu::Compositor& c, const Scene& scene,
                   const std::string& name, const std::function<void()>& before_frame = {}) {
    for (int warm = 0; warm < 10; ++warm) {
        if (before_frame)
            before_frame();
        c.render(scene);
        auto first = c.read_rgba();
        if (!first) {
            state.SkipWithError("no first frame");
            return;
        }
        if (warm == 1)
            keep_frame(name, *first);
    }
    // Read into one buffer, as the floor below does.
    std::vector<std::uint8_t> rgba;
    const double cpu = process_cpu_ms();
    for (auto _ : state) {
        if (before_frame)
            before_frame();
        c.render(scene);
        if (auto read = c.read_rgba_into(rgba); !read) {
            state.SkipWithError(read.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(rgba.data());
    }
    count_cpu(state, cpu);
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
    render_frames(state, c, scene,
                  "render-" + std::to_string(w) + "-transition-" + std::to_string(state.range(2)));
}
BENCHMARK(BM_RenderAndReadBack)
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->Args({3840, 2160, 0})
    ->Args({3840, 2160, 1})
    ->ArgNames({"w", "h", "transition"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// --- Scene profiles ------------------------------------------------------------
//
// plain: the recording on a solid colour, nothing else (shown at 0.88 of its
// size in a 1080p frame: 2 x 2 taps a pixel). large: the same with a
// 3840 x 2160 recording (3 x 3 taps a pixel in a 1080p frame). typical: the screen
// zoomed 1.8 times over a wallpaper (gradient and blobs), rounded corners, a
// soft shadow, the pointer and one click ripple. heavy: a blurred wallpaper
// with moving dust motes (the costliest motion), the camera, eight blur and
// pixelate regions on the screen and a blur-dip cut transition.

enum Profile : std::int64_t { plain = 0, typical = 1, heavy = 2, large = 3 };

// The size of the recording of a profile.
std::array<std::uint32_t, 2> source_size(Profile profile) {
    return profile == large ? std::array<std::uint32_t, 2>{3840, 2160}
                            : std::array<std::uint32_t, 2>{1920, 1080};
}

Scene profile_scene(Profile profile, std::uint32_t w, std::uint32_t h) {
    const float fw = static_cast<float>(w), fh = static_cast<float>(h), s = fh / 1080;
    const float pad = fh * 0.06f;
    Scene scene;
    scene.out_w = w;
    scene.out_h = h;
    scene.src_w = source_size(profile)[0];
    scene.src_h = source_size(profile)[1];
    scene.screen = {pad * 16 / 9, pad, fw - 2 * pad * 16 / 9, fh - 2 * pad};
    scene.screen_now = scene.frame = scene.shadow_rect = scene.screen;
    scene.crop = {0, 0, 1, 1};
    scene.bg_kind = orvelle_render::scene::bg_solid;
    scene.bg_from = scene.bg_to = {0.1f, 0.12f, 0.16f, 1};
    if (profile == plain || profile == large)
        return scene;

    scene.bg_kind = orvelle_render::scene::bg_wallpaper;
    scene.bg_from = {0.1f, 0.2f, 0.5f, 1};
    scene.bg_to = {0.6f, 0.2f, 0.4f, 1};
    scene.blobs = {{{0.2f, 0.3f, 0.3f}, {0.8f, 0.7f, 0.35f}, {0.5f, 0.1f, 0.25f}}};
    scene.blob_colors = {{{0.9f, 0.5f, 0.3f, 1}, {0.3f, 0.8f, 0.6f, 1}, {0.5f, 0.4f, 0.9f, 1}}};
    scene.radius = scene.shadow_radius = 18 * s;
    scene.shadow_strength = 0.6f;
    scene.shadow_blur = 60 * s;
    scene.shadow_offset = {0, 12 * s};
    scene.zoom = 1.8f;
    scene.view_center = {0.42f, 0.55f};
    scene.pt_px = scene.screen.h / 1080 * scene.zoom;
    scene.line_px = std::max(3 * s * scene.pt_px / 1.5f, 1.5f);
    scene.cursor = orvelle_render::scene::Cursor{0.45f, 0.58f, 24 * scene.pt_px, 0, 1, 1, 0, 0};
    scene.ripples = {{0.44f, 0.57f, 0.35f, true}};
    scene.time_s = 12.5f;
    if (profile == typical)
        return scene;

    scene.wallpaper_motion = 4;
    scene.bg_blur = 24 * s;
    add_camera(scene);
    for (std::uint32_t e = 0; e < 8; ++e) {
        const float x = scene.screen.x + scene.screen.w * (0.05f + 0.115f * static_cast<float>(e));
        scene.layers.effects.push_back({x, scene.screen.y + scene.screen.h * 0.3f,
                                        scene.screen.w * 0.1f, scene.screen.h * 0.25f,
                                        e % 2 == 0 ? 1u : 2u, (e % 2 == 0 ? 12 : 24) * s, 8 * s});
    }
    scene.transition = orvelle_render::scene::Transition{3, 0.4f};
    return scene;
}

// `new_picture` 0: the screen and camera pictures stay uploaded from frame to
// frame (a still recording, or a 30 fps one in a 60 fps export every other
// frame); 1: a different screen and camera picture is uploaded before every
// frame, as a recording whose every frame changes gives, the upload counted.
void BM_SceneProfile(benchmark::State& state) {
    const auto profile = static_cast<Profile>(state.range(0));
    const auto w = static_cast<std::uint32_t>(state.range(1));
    const auto h = static_cast<std::uint32_t>(state.range(2));
    const bool new_picture = state.range(3) != 0;
    gpu::Compositor& c = compositor();
    const auto [sw, sh] = source_size(profile);
    const std::array<I420, 2> screens = {picture(sw, sh), picture(sw, sh, 1)};
    const std::array<I420, 2> cameras = {picture(1280, 720), picture(1280, 720, 1)};
    c.upload_slot(0, screens[0]);
    if (profile == heavy) {
        c.upload_slot(2, cameras[0]);
    } else {
        c.empty_slot(2);
    }
    std::size_t frame = 0;
    const auto upload = [&] {
        ++frame;
        c.upload_slot(0, screens[frame % 2]);
        if (profile == heavy)
            c.upload_slot(2, cameras[frame % 2]);
    };
    const Scene scene = profile_scene(profile, w, h);
    const std::array<const char*, 4> names = {"plain", "typical", "heavy", "large"};
    render_frames(state, c, scene,
                  std::string(names[static_cast<std::size_t>(profile)]) + "-" + std::to_string(w) +
                      "-new-picture-" + std::to_string(new_picture),
                  new_picture ? std::function<void()>(upload) : nullptr);
}
BENCHMARK(BM_SceneProfile)
    ->ArgsProduct({{plain, typical, heavy, large}, {1920}, {1080}, {0, 1}})
    ->ArgsProduct({{plain, typical, heavy, large}, {3840}, {2160}, {0, 1}})
    ->ArgNames({"profile", "w", "h", "new_picture"})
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
    // As above: the driver builds its program variant on first use.
    glUseProgram(program);
    glBindVertexArray(vertex_array);
    glBindTexture(GL_TEXTURE_2D, textures[0]);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glFinish();
    const double cpu = process_cpu_ms();
    for (auto _ : state) {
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
    count_cpu(state, cpu);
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
