// The compositor on the EGL surfaceless platform: no display needed.
#include "orvelle_render/gpu.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "gpu_frame.hpp"
#include "gpu_programs.hpp"
#include "orvelle_render/gpu_uniforms.hpp"

namespace {

using orvelle_encode::types::I420;
using orvelle_render::gpu::Compositor;
using orvelle_render::gpu::Slot;
using orvelle_render::scene::Scene;
using orvelle_render::skia::Pixmap;
namespace gpu = orvelle_render::gpu;

using Bytes = std::vector<std::uint8_t>;

// A scene of `w` x `h` showing a `src_w` x `src_h` recording over the whole
// frame on a solid background, with nothing else.
Scene plain_scene(std::uint32_t w, std::uint32_t h, std::uint32_t src_w, std::uint32_t src_h) {
    Scene s;
    s.out_w = w;
    s.out_h = h;
    s.src_w = src_w;
    s.src_h = src_h;
    // The recording fills the whole output, and the frame and shadow share that rectangle, so no
    // margin or offset shows.
    s.screen = {0.0f, 0.0f, static_cast<float>(w), static_cast<float>(h)};
    s.screen_now = s.screen;
    s.frame = s.screen;
    s.shadow_rect = s.screen;
    // The crop is the full unit square, so the whole source picture is used.
    s.crop = {0.0f, 0.0f, 1.0f, 1.0f};
    s.bg_kind = orvelle_render::scene::bg_solid;
    // As bytes this colour is 51, 102, 153, the background value the tests below expect.
    s.bg_from = {0.2f, 0.4f, 0.6f, 1.0f};
    s.bg_to = s.bg_from;
    return s;
}

// A picture of one colour in limited range.
I420 flat_picture(std::uint32_t w, std::uint32_t h, std::uint8_t y, std::uint8_t u,
                  std::uint8_t v) {
    I420 p = I420::new_(w, h);
    std::fill(p.y.begin(), p.y.end(), y);
    std::fill(p.u.begin(), p.u.end(), u);
    std::fill(p.v.begin(), p.v.end(), v);
    return p;
}

// A premultiplied layer of one colour.
std::shared_ptr<const Pixmap> flat_layer(std::uint32_t w, std::uint32_t h, std::uint8_t r,
                                         std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    auto p = Pixmap::create(w, h);
    // A failed create is recorded as a test failure, but the dereference below still runs.
    EXPECT_TRUE(p.has_value());
    auto data = p->data();
    for (std::size_t i = 0; i < data.size(); i += 4) {
        // Native-endian words with alpha on top: B, G, R, A in memory here.
        const std::uint32_t word =
            std::uint32_t{a} << 24 | std::uint32_t{r} << 16 | std::uint32_t{g} << 8 | b;
        std::memcpy(data.data() + i, &word, 4);
    }
    // The bytes were written straight through data(), and this call comes before the layer is
    // shared.
    p->mark_dirty();
    // The layer is moved into a shared pointer. A scene that keeps this same pointer from frame to
    // frame is what the unchanged-scene test counts as not re-uploaded.
    return std::make_shared<const Pixmap>(std::move(*p));
}

struct Rgb {
    int r, g, b;
};

Rgb pixel(const Bytes& rgba, std::uint32_t w, std::uint32_t x, std::uint32_t y) {
    // Rows are w * 4 bytes with no padding, and alpha is ignored. For example, with w 37, pixel
    // (36, 0) starts at byte 144.
    const std::size_t i = (std::size_t{y} * w + x) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2]};
}

void expect_near_rgb(Rgb got, Rgb want, int tol, const std::string& where) {
    EXPECT_NEAR(got.r, want.r, tol) << where;
    EXPECT_NEAR(got.g, want.g, tol) << where;
    EXPECT_NEAR(got.b, want.b, tol) << where;
}

int to_byte(double v) {
    // The value is clamped to 0..1 and rounded to nearest, so 0.5 gives lround(127.5) = 128, and
    // 1.0981 clamps to 255.
    return static_cast<int>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
}

class GpuTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test gets a fresh headless compositor, so counters and slots start empty. A failure
        // to create one stops the test with the compositor's message.
        auto made = Compositor::headless();
        ASSERT_TRUE(made.has_value()) << made.error();
        gpu_ = std::make_unique<Compositor>(std::move(*made));
    }

    Bytes render_and_read(const Scene& scene) {
        gpu_->render(scene);
        auto rgba = gpu_->read_rgba();
        EXPECT_TRUE(rgba.has_value()) << rgba.error();
        // If reading back fails, the failure is recorded and an empty vector is returned, so any
        // size check that follows fails instead of indexing.
        return rgba.value_or(Bytes{});
    }

    std::unique_ptr<Compositor> gpu_;
};

TEST_F(GpuTest, ReadsBackOnlyAfterARenderAndTightlyPacked) {
    auto before = gpu_->read_rgba();
    // Reading back before any render is an error with a fixed message, not an empty buffer.
    ASSERT_FALSE(before.has_value());
    EXPECT_EQ(before.error(), "nothing rendered yet");

    const Bytes one = render_and_read(plain_scene(1, 1, 2, 2));
    ASSERT_EQ(one.size(), 4u);
    EXPECT_EQ(one[3], 255);  // opaque

    // A width whose rows are not a multiple of any padding, top row first:
    // the top half of the frame is covered by a layer, the bottom is not.
    Scene s = plain_scene(37, 10, 2, 2);
    // With screen alpha 0 the recording is hidden, so only the layer and the background reach the
    // output.
    s.screen_alpha = 0.0f;
    auto top = Pixmap::create(37, 10);
    ASSERT_TRUE(top.has_value());
    // In the word layout used by flat_layer this is alpha 255 and red 255: opaque red,
    // premultiplied.
    const std::uint32_t red = 0xffff0000u;
    // Only rows 0..4 are filled. The rows below stay transparent and show the background.
    for (std::uint32_t y = 0; y < 5; ++y) {
        for (std::uint32_t x = 0; x < 37; ++x) {
            std::memcpy(top->data().data() + (y * 37 + x) * 4, &red, 4);
        }
    }
    top->mark_dirty();
    s.layers.top = std::make_shared<const Pixmap>(std::move(*top));
    const Bytes rgba = render_and_read(s);
    ASSERT_EQ(rgba.size(), 37u * 10 * 4);
    // Red in the top row proves the rows come back top row first. Column 36 is the last one in a
    // 148-byte row.
    expect_near_rgb(pixel(rgba, 37, 36, 0), {255, 0, 0}, 0, "top row");
    expect_near_rgb(pixel(rgba, 37, 0, 9), {51, 102, 153}, 1, "bottom row");

    // Into a caller's buffer: the same bytes, sized to the target, in the
    // storage the buffer had once it is large enough.
    Bytes into(3, 7);
    ASSERT_TRUE(gpu_->read_rgba_into(into).has_value());
    EXPECT_EQ(into, rgba);
    const std::uint8_t* storage = into.data();
    ASSERT_TRUE(gpu_->read_rgba_into(into).has_value());
    // Once the buffer is large enough, a second read into it keeps the same storage.
    EXPECT_EQ(into.data(), storage);
    EXPECT_EQ(into, rgba);
}

TEST_F(GpuTest, OddPictureFillsTheEvenPlanesWithoutSkew) {
    // Both dimensions are odd. The planes must come out even, at 1280 x 720, with chroma at 640 x
    // 360.
    const std::uint32_t w = 1281, h = 721;
    // I420 pictures are even by rule; this one is built by hand the way an
    // odd producer would: luma rows of the full width, chroma rows of w / 2.
    I420 p;
    p.width = w;
    p.height = h;
    p.y.resize(std::size_t{w} * h);
    // 1281 * 721 / 4 = 230900 chroma bytes, more than the 640 * 360 = 230400 that the even planes
    // read.
    p.u.assign(std::size_t{w} * h / 4, 128);
    p.v.assign(std::size_t{w} * h / 4, 128);
    const auto luma = [](std::uint32_t x, std::uint32_t y) {
        // (x + 3y) mod 220 puts luma on 16..235, the whole limited range. It changes along both
        // axes, so a row read with the wrong stride would shift the pattern.
        return static_cast<std::uint8_t>(16 + (x + 3 * y) % 220);
    };
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            // Luma rows are laid out with the full odd width of 1281, so the upload must step 1281
            // bytes per row while keeping only 1280 texels.
            p.y[std::size_t{y} * w + x] = luma(x, y);
        }
    }
    gpu_->upload_slot(0, p);
    const auto& planes = gpu_->slot(0);
    ASSERT_TRUE(planes.has_value());
    EXPECT_EQ(planes->width, 1280u);
    EXPECT_EQ(planes->height, 720u);
    EXPECT_EQ(planes->y.width, 1280u);
    EXPECT_EQ(planes->y.height, 720u);
    EXPECT_EQ(planes->uv.width, 640u);
    EXPECT_EQ(planes->uv.height, 360u);

    // One output pixel per source pixel: each shows its luma texel as grey.
    const Bytes rgba = render_and_read(plain_scene(1280, 720, 1280, 720));
    ASSERT_EQ(rgba.size(), 1280u * 720 * 4);
    int wrong = 0;
    for (std::uint32_t y = 0; y < 720; ++y) {
        for (std::uint32_t x = 0; x < 1280; ++x) {
            // Limited-range luma maps to (Y - 16) / 219: luma 16 gives 0, 235 gives 255, and 126
            // gives 0.502, which is byte 128.
            const int want = to_byte((luma(x, y) - 16) / 219.0);
            const Rgb got = pixel(rgba, 1280, x, y);
            if (std::abs(got.r - want) > 1 || std::abs(got.g - want) > 1 ||
                std::abs(got.b - want) > 1) {
                // Only the first four mismatches are printed. The count is still checked at the
                // end.
                if (++wrong < 5) {
                    ADD_FAILURE() << "pixel " << x << ", " << y << ": " << got.r << " for " << want;
                }
            }
        }
    }
    EXPECT_EQ(wrong, 0);

    // Chroma rows: 8 x 8 blocks of blue and red difference, probed at block
    // centres.
    for (std::uint32_t y = 0; y < h / 2; ++y) {
        for (std::uint32_t x = 0; x < w / 2; ++x) {
            // The blocks are 8 x 8 chroma samples, which is 16 x 16 output pixels, in a
            // checkerboard. V stays 128, so red is unchanged.
            const bool odd = ((x / 8) + (y / 8)) % 2 == 1;
            p.u[std::size_t{y} * (w / 2) + x] = odd ? 200 : 128;
        }
    }
    std::fill(p.y.begin(), p.y.end(), std::uint8_t{126});
    gpu_->upload_slot(0, p);
    const Bytes chroma = render_and_read(plain_scene(1280, 720, 1280, 720));
    // The probes step 7 block rows and 9 block columns through the 45 x 80 blocks. Each sits at a
    // block centre, bx * 16 + 8, away from filtered edges.
    for (std::uint32_t by = 0; by < 45; by += 7) {
        for (std::uint32_t bx = 0; bx < 80; bx += 9) {
            const bool odd = (bx + by) % 2 == 1;
            // Pb = (200 - 128) / 224 = 0.321 in odd blocks. With Y at 0.502, blue is 0.502 +
            // 1.8556 * 0.321 = 1.098, which clamps to 255, and green falls to 0.442.
            const double yy = (126 - 16) / 219.0, pb = odd ? 72 / 224.0 : 0.0;
            const Rgb want{to_byte(yy), to_byte(yy - 0.1873 * pb), to_byte(yy + 1.8556 * pb)};
            expect_near_rgb(pixel(chroma, 1280, bx * 16 + 8, by * 16 + 8), want, 2,
                            "block " + std::to_string(bx) + ", " + std::to_string(by));
        }
    }
}

TEST_F(GpuTest, EmptySlotsShowBlackAndTinyPicturesEmptyTheSlot) {
    // Luma 235 with neutral chroma is full white in limited range.
    gpu_->upload_slot(0, flat_picture(8, 8, 235, 128, 128));
    Bytes rgba = render_and_read(plain_scene(8, 8, 8, 8));
    expect_near_rgb(pixel(rgba, 8, 4, 4), {255, 255, 255}, 1, "white picture");

    gpu_->empty_slot(0);
    EXPECT_FALSE(gpu_->slot(0).has_value());
    rgba = render_and_read(plain_scene(8, 8, 8, 8));
    // A slot with no picture shows black where the recording sits, not the background.
    expect_near_rgb(pixel(rgba, 8, 4, 4), {0, 0, 0}, 1, "empty slot");

    gpu_->upload_slot(1, flat_picture(8, 8, 235, 128, 128));
    // Uploading a 1 x 1 picture empties the slot, dropping the valid picture it held before.
    gpu_->upload_slot(1, I420::new_(1, 1));
    EXPECT_FALSE(gpu_->slot(1).has_value());
}

TEST_F(GpuTest, WorkTextureOnlyForFramesWithATransition) {
    gpu_->upload_slot(0, flat_picture(16, 16, 235, 128, 128));
    Scene s = plain_scene(16, 16, 16, 16);
    render_and_read(s);
    // A frame without a transition or effects makes no work texture and runs no post pass.
    EXPECT_EQ(gpu_->counters().work_textures_created, 0u);
    EXPECT_EQ(gpu_->counters().work_frames, 0u);
    EXPECT_EQ(gpu_->counters().post_passes, 0u);

    // A fade half-way: every channel at ease(0.5) = 0.5 toward black.
    s.transition = orvelle_render::scene::Transition{1, -0.5f};
    Bytes rgba = render_and_read(s);
    EXPECT_EQ(gpu_->counters().work_textures_created, 1u);
    EXPECT_EQ(gpu_->counters().work_frames, 1u);
    EXPECT_EQ(gpu_->counters().post_passes, 1u);
    // White faded half-way is 255 * 0.5 = 127.5, which rounds to 128.
    expect_near_rgb(pixel(rgba, 16, 8, 8), {128, 128, 128}, 1, "faded");

    // Eight effects fill slot 44 with the eighth one's parameters; the post
    // pass still reads the fade (a pixelate kind read as the transition kind
    // would flash toward white instead).
    for (int i = 0; i < 8; ++i) {
        // Slot 44 holds the eighth effect's kind and parameters, and slot 45 holds the transition.
        // The post pass must read slot 45.
        s.layers.effects.push_back({0.0f, 0.0f, 1.0f, 1.0f, 2, 4.0f, 0.0f});
    }
    rgba = render_and_read(s);
    expect_near_rgb(pixel(rgba, 16, 8, 8), {128, 128, 128}, 1, "faded with eight effects");

    s.transition.reset();
    s.layers.effects.clear();
    rgba = render_and_read(s);
    // After the cut the existing work texture is kept rather than created again. work_frames stays
    // at 2, the two earlier frames that had a transition.
    EXPECT_EQ(gpu_->counters().work_textures_created, 1u);
    EXPECT_EQ(gpu_->counters().work_frames, 2u);
    expect_near_rgb(pixel(rgba, 16, 8, 8), {255, 255, 255}, 1, "after the cut");
}

TEST_F(GpuTest, LayersBlendAndADroppedTopLayerLeavesNoTrace) {
    Scene s = plain_scene(20, 10, 2, 2);
    s.screen_alpha = 0.0f;
    // Half-transparent premultiplied green over the background.
    s.layers.top = flat_layer(20, 10, 0, 128, 0, 128);
    Bytes rgba = render_and_read(s);
    expect_near_rgb(pixel(rgba, 20, 10, 5), {25, 179, 76}, 1, "green over the background");
    EXPECT_EQ(gpu_->counters().top_passes, 1u);
    // Layer 2 is the one holding the top layer's texture here.
    EXPECT_TRUE(gpu_->layer(2).has_value());

    s.layers.top.reset();
    rgba = render_and_read(s);
    // Dropping the top layer releases its texture and skips the top pass, so top_passes stays at 1
    // and every pixel below is pure background.
    EXPECT_FALSE(gpu_->layer(2).has_value());
    EXPECT_EQ(gpu_->counters().top_passes, 1u);
    for (std::uint32_t y = 0; y < 10; ++y) {
        for (std::uint32_t x = 0; x < 20; ++x) {
            expect_near_rgb(pixel(rgba, 20, x, y), {51, 102, 153}, 1, "background only");
        }
    }

    // The under layer sits below the recording's rectangle: visible where the
    // screen is transparent (here: everywhere, with screen_alpha 0).
    s.layers.under = flat_layer(20, 10, 255, 0, 0, 255);
    rgba = render_and_read(s);
    expect_near_rgb(pixel(rgba, 20, 3, 3), {255, 0, 0}, 0, "under layer");
}

TEST_F(GpuTest, UnchangedScenesCreateNoTextures) {
    auto bg = std::make_shared<orvelle_render::overlay::DecodedImage>();
    bg->width = 4;
    bg->height = 3;
    // A 4 x 3 background picture, every byte 200.
    bg->rgba.assign(4 * 3 * 4, 200);
    Scene s = plain_scene(64, 36, 32, 18);
    s.bg_kind = orvelle_render::scene::bg_picture;
    s.bg_image = bg;
    // All three layers are transparent but present, so each one's upload and pass is exercised.
    s.layers.under = flat_layer(64, 36, 0, 0, 0, 0);
    s.layers.content = flat_layer(64, 36, 0, 0, 0, 0);
    s.layers.top = flat_layer(64, 36, 0, 0, 0, 0);
    s.camera_on = 1;
    s.cam_rect = {4.0f, 4.0f, 16.0f, 16.0f};
    s.cam_alpha = 1.0f;
    // Together with the camera this gives a frame that uses the background picture, every layer,
    // the camera pass and a post pass.
    s.transition = orvelle_render::scene::Transition{2, 0.3f};
    const I420 screen = flat_picture(32, 18, 100, 120, 140);
    const I420 camera = flat_picture(16, 12, 150, 110, 130);

    std::uint64_t textures = 0, buffers = 0, layer_uploads = 0, programs = 0;
    for (int frame = 1; frame <= 100; ++frame) {
        // The same picture objects are uploaded every frame, so any texture made after frame 2
        // would come from re-creating storage.
        gpu_->upload_slot(0, screen);
        gpu_->upload_slot(2, camera);
        gpu_->render(s);
        ASSERT_TRUE(gpu_->read_rgba().has_value());
        // The second frame of an unchanged scene also makes the texture
        // that keeps what sits behind the screen, and its programs.
        if (frame == 2) {
            textures = gpu_->counters().textures_created;
            buffers = gpu_->counters().buffers_created;
            layer_uploads = gpu_->counters().layer_uploads;
            programs = gpu_->counters().programs_linked;
        }
    }
    // Across frames 3..100 no texture, buffer or program is created and no layer is written again.
    EXPECT_EQ(gpu_->counters().textures_created, textures);
    EXPECT_EQ(gpu_->counters().buffers_created, buffers);
    EXPECT_EQ(gpu_->counters().programs_linked, programs);
    // The same shared layers are not written again.
    EXPECT_EQ(gpu_->counters().layer_uploads, layer_uploads);
    // Passes are not cached: the camera and post passes run on every one of the 100 frames.
    EXPECT_EQ(gpu_->counters().camera_passes, 100u);
    EXPECT_EQ(gpu_->counters().post_passes, 100u);

    // A new picture (even with the same pixels) is a new texture.
    s.bg_image = std::make_shared<orvelle_render::overlay::DecodedImage>(*bg);
    gpu_->render(s);
    EXPECT_EQ(gpu_->counters().textures_created, textures + 1);
}

TEST_F(GpuTest, CompositorsTakeTurnsOnOneThread) {
    auto other = Compositor::headless();
    ASSERT_TRUE(other.has_value()) << other.error();
    other->upload_slot(0, flat_picture(4, 4, 235, 128, 128));
    gpu_->upload_slot(0, flat_picture(4, 4, 16, 128, 128));
    // The other compositor renders first. The second one then renders and reads, and only after
    // that does the first read back, so each must keep its own output.
    other->render(plain_scene(4, 4, 4, 4));
    const Bytes mine = render_and_read(plain_scene(4, 4, 4, 4));
    auto theirs = other->read_rgba();
    ASSERT_TRUE(theirs.has_value());
    // Luma 16 is black and luma 235 is white. If the outputs were crossed, these two values would
    // swap.
    EXPECT_EQ(pixel(mine, 4, 1, 1).r, 0);
    EXPECT_EQ(pixel(*theirs, 4, 1, 1).r, 255);
}

// --- The camera program against a CPU reference -----------------------------

// Bilinear sampling of one plane as GL does it: clamp to edge, texel
// centres at (i + 0.5) / size.
double sample_plane(const orvelle_encode::types::Plane& plane, std::uint32_t w, std::uint32_t h,
                    double u, double v) {
    // Texel i covers u in [i / w, (i + 1) / w], so subtracting 0.5 puts texel centres at integers.
    // With u 0.5 and w 4, x = 1.5, which mixes texels 1 and 2 equally.
    const double x = u * w - 0.5, y = v * h - 0.5;
    const double fx = std::floor(x), fy = std::floor(y);
    const auto at = [&](double xi, double yi) {
        // Clamping the index repeats the edge texel. With u 0, x = -0.5, both taps land on texel
        // 0, and the result is that texel unchanged.
        const auto cx = static_cast<std::uint32_t>(std::clamp(xi, 0.0, w - 1.0));
        const auto cy = static_cast<std::uint32_t>(std::clamp(yi, 0.0, h - 1.0));
        return plane[std::size_t{cy} * w + cx] / 255.0;
    };
    const double ax = x - fx, ay = y - fy;
    return (at(fx, fy) * (1 - ax) + at(fx + 1, fy) * ax) * (1 - ay) +
           (at(fx, fy + 1) * (1 - ax) + at(fx + 1, fy + 1) * ax) * ay;
}

struct Rgbd {
    double r = 0, g = 0, b = 0;
};

Rgbd sample_picture(const I420& p, double u, double v) {
    const double y = sample_plane(p.y, p.width, p.height, u, v) * 255.0;
    // The chroma planes are half size but sampled at the same u and v, so each chroma texel spans
    // 2 x 2 luma texels.
    const double cb = sample_plane(p.u, p.width / 2, p.height / 2, u, v) * 255.0;
    const double cr = sample_plane(p.v, p.width / 2, p.height / 2, u, v) * 255.0;
    // BT.709 in limited range: luma over 219 from 16, chroma over 224 from 128, and each channel
    // clamped to 0..1.
    const double yy = (y - 16) / 219, pb = (cb - 128) / 224, pr = (cr - 128) / 224;
    return {std::clamp(yy + 1.5748 * pr, 0.0, 1.0),
            std::clamp(yy - 0.1873 * pb - 0.4681 * pr, 0.0, 1.0),
            std::clamp(yy + 1.8556 * pb, 0.0, 1.0)};
}

double sd_round_rect(double qx, double qy, double hx, double hy, double r) {
    // The radius is capped at the half extents. The result is negative inside: with half sizes 50
    // and r 6, the centre gives -44 - 6 = -50.
    const double rr = std::min({r, hx, hy});
    const double dx = std::abs(qx) - hx + rr, dy = std::abs(qy) - hy + rr;
    return std::hypot(std::max(dx, 0.0), std::max(dy, 0.0)) + std::min(std::max(dx, dy), 0.0) - rr;
}

double smoothstep(double a, double b, double x) {
    // Hermite smoothstep: 0 at or below a, 1 at or above b, and 0.5 half-way.
    const double t = std::clamp((x - a) / (b - a), 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

// The camera layer over an opaque background colour at pixel (x, y).
Rgbd camera_reference(const Scene& s, const I420& cam, const I420* second, const Rgbd& below,
                      std::uint32_t x, std::uint32_t y) {
    // Distances are measured at pixel centres, the way fragments are.
    const double px = x + 0.5, py = y + 0.5;
    const auto& b = s.cam_rect;
    const double cx = b.x + b.w / 2.0, cy = b.y + b.h / 2.0;
    // The size-dependent terms scale with output height relative to 1080. At a height of 180 the
    // factor is 1/6.
    const double scale = s.out_h / 1080.0;
    const double d = sd_round_rect(px - cx, py - cy, b.w / 2.0, b.h / 2.0, s.cam_radius);
    // Coverage ramps over one pixel across the edge: 1 for d at or below -0.5, 0.5 on the edge and
    // 0 from d 0.5 outward.
    const double cov = std::clamp(0.5 - d, 0.0, 1.0);
    double r = 0, g = 0, bl = 0, a = 0;
    if (s.cam_shadow > 0.01) {
        const double ds =
            sd_round_rect(px - cx, py - cy - 8 * scale, b.w / 2.0, b.h / 2.0, s.cam_radius);
        // The shadow is offset 8 * scale downward, fades over plus or minus 28 * scale, peaks at
        // 0.45 and shows only where the box does not cover.
        a = (1 - smoothstep(-28 * scale, 28 * scale, ds)) * 0.45 * s.cam_shadow * (1 - cov);
    }
    if (cov > 0) {
        double m = s.cam_mirror;
        if (std::abs(m) < 0.02) {
            // |m| is kept at least 0.02 so the division below is finite. A mirror of 0.01 becomes
            // 0.02, which squeezes the picture into about two pixels around the centre.
            m = m < 0 ? -0.02 : 0.02;
        }
        const double lx = (px - cx) / m;
        Rgbd pic;
        // Outside the squeezed picture the box stays black but still covers what is below it.
        if (std::abs(lx) <= b.w / 2.0) {
            const double bx = lx / b.w + 0.5, by = (py - b.y) / b.h;
            const double box_aspect = b.w / b.h;
            const auto cover = [&](const I420& p) {
                const double va = static_cast<double>(p.width) / p.height;
                // Cover crop: a 64 x 48 picture in a square box has aspect 1.333, so fw = 0.75 and
                // the sides are cut. A 48 x 64 picture gets fh = 0.75 instead.
                const double fw = va > box_aspect ? box_aspect / va : 1.0;
                const double fh = va > box_aspect ? 1.0 : va / box_aspect;
                return sample_picture(p, 0.5 + (bx - 0.5) * fw, 0.5 + (by - 0.5) * fh);
            };
            pic = cover(cam);
            // The dissolve blends toward the second picture only when one exists and the dissolve
            // exceeds 0.003, so a dissolve without a second picture shows the first one unchanged.
            if (second != nullptr && s.cam_dissolve > 0.003) {
                const Rgbd other = cover(*second);
                const double k = s.cam_dissolve;
                pic = {pic.r + (other.r - pic.r) * k, pic.g + (other.g - pic.g) * k,
                       pic.b + (other.b - pic.b) * k};
            }
        }
        // The picture goes over the shadow as premultiplied over, weighted by coverage.
        r = pic.r * cov + r * (1 - cov);
        g = pic.g * cov + g * (1 - cov);
        bl = pic.b * cov + bl * (1 - cov);
        a = cov + a * (1 - cov);
    }
    if (s.cam_border > 0.01) {
        // The border is a ring around d = 0 about 1.5 * scale wide, with a half-pixel ramp. At
        // scale 1/6 it is nonzero for |d| < 0.75.
        const double ring = std::clamp(1.5 * scale + 0.5 - std::abs(d), 0.0, 1.0) * s.cam_border;
        const auto& c = s.cam_border_color;
        r = c.r * ring + r * (1 - ring);
        g = c.g * ring + g * (1 - ring);
        bl = c.b * ring + bl * (1 - ring);
        a = ring + a * (1 - ring);
    }
    // Camera alpha scales colour, shadow and border together, and the result goes over the opaque
    // colour below.
    r *= s.cam_alpha;
    g *= s.cam_alpha;
    bl *= s.cam_alpha;
    a *= s.cam_alpha;
    return {r + below.r * (1 - a), g + below.g * (1 - a), bl + below.b * (1 - a)};
}

// A 4:3 camera picture with a luma ramp left to right, chroma bands top to
// bottom, so crops and mirrors show.
I420 camera_picture(std::uint32_t w, std::uint32_t h, int shift) {
    I420 p = I420::new_(w, h);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            // Luma ramps from 30 toward 220 left to right. For a width of 64 the last column is 30
            // + 187 = 217.
            p.y[std::size_t{y} * w + x] = static_cast<std::uint8_t>(30 + (x * 190) / w);
        }
    }
    for (std::uint32_t y = 0; y < h / 2; ++y) {
        for (std::uint32_t x = 0; x < w / 2; ++x) {
            // U rises down the rows, offset by shift, and V falls. The bands therefore show
            // vertical crops and distinguish the two pictures.
            p.u[std::size_t{y} * (w / 2) + x] =
                static_cast<std::uint8_t>(90 + (y * 80) / h + shift);
            p.v[std::size_t{y} * (w / 2) + x] = static_cast<std::uint8_t>(170 - (y * 60) / h);
        }
    }
    return p;
}

TEST_F(GpuTest, CameraProgramMatchesTheReference) {
    const std::uint32_t w = 320, h = 180;
    const I420 cam = camera_picture(64, 48, 0);
    // The second picture is portrait and its U is shifted by 40, so a dissolve toward it changes
    // both the crop and the colour.
    const I420 second = camera_picture(48, 64, 40);
    // The same colour as plain_scene's background, because the screen is hidden.
    const Rgbd below{0.2, 0.4, 0.6};

    struct Case {
        const char* name;
        float mirror, border, shadow, dissolve, radius;
        bool with_second;
    };
    const Case cases[] = {
        {"cover crop", 1.0f, 0.0f, 0.0f, 0.0f, 6.0f, false},
        {"mirror", -1.0f, 0.0f, 0.0f, 0.0f, 6.0f, false},
        {"mirror through zero", 0.01f, 0.0f, 0.0f, 0.0f, 0.0f, false},
        {"border and shadow", 1.0f, 1.0f, 1.0f, 0.0f, 20.0f, false},
        {"dissolve without a second picture", 1.0f, 0.0f, 0.0f, 0.7f, 6.0f, false},
        {"dissolve", -1.0f, 0.0f, 0.0f, 0.7f, 6.0f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene s = plain_scene(w, h, 2, 2);
        s.screen_alpha = 0.0f;
        s.camera_on = 1;
        // A 100 x 100 box at (150, 40). The probe grid below reaches 20 pixels past each side,
        // taking in the shadow and the border.
        s.cam_rect = {150.0f, 40.0f, 100.0f, 100.0f};
        s.cam_radius = c.radius;
        s.cam_alpha = 0.9f;
        s.cam_mirror = c.mirror;
        s.cam_border = c.border;
        s.cam_shadow = c.shadow;
        s.cam_border_color = {1.0f, 0.8f, 0.0f, 1.0f};
        s.cam_dissolve = c.dissolve;
        gpu_->upload_slot(2, cam);
        if (c.with_second) {
            gpu_->upload_slot(3, second);
        } else {
            // Slot 3 is emptied for single-picture cases so that a second picture left by the
            // previous case cannot leak in.
            gpu_->empty_slot(3);
        }
        const Bytes rgba = render_and_read(s);
        int wrong = 0;
        for (std::uint32_t y = 20; y < 170; y += 3) {
            for (std::uint32_t x = 130; x < 270; x += 3) {
                const Rgbd want =
                    camera_reference(s, cam, c.with_second ? &second : nullptr, below, x, y);
                const Rgb got = pixel(rgba, w, x, y);
                // Sampling on the GPU carries fixed-point filter weights.
                if (std::abs(got.r - to_byte(want.r)) > 3 ||
                    std::abs(got.g - to_byte(want.g)) > 3 ||
                    std::abs(got.b - to_byte(want.b)) > 3) {
                    if (++wrong < 4) {
                        ADD_FAILURE() << "pixel " << x << ", " << y << ": " << got.r << " " << got.g
                                      << " " << got.b << " for " << to_byte(want.r) << " "
                                      << to_byte(want.g) << " " << to_byte(want.b);
                    }
                }
            }
        }
        EXPECT_EQ(wrong, 0);
    }

    // Without a camera picture the camera pass is left out.
    gpu_->empty_slot(2);
    const auto passes = gpu_->counters().camera_passes;
    Scene s = plain_scene(w, h, 2, 2);
    s.camera_on = 1;
    gpu_->render(s);
    EXPECT_EQ(gpu_->counters().camera_passes, passes);
}

// --- The uniform blocks -----------------------------------------------------

// Every named value lies inside the block, no two share a component unless
// they belong to different background kinds, and the programs get each name
// at the same place.
TEST(GpuUniforms, SlotTableNamesEachComponentOnceForBothSides) {
    // For each of the 48 slots and 4 components, owner holds the naming entry's kind + 1, or 0
    // when unnamed. shared records that the name came from a background-kind entry.
    std::array<std::array<int, 4>, 48> owner{};  // background kind + 1 of the user, or 0
    std::array<std::array<bool, 4>, 48> shared{};
    const std::string glsl = gpu::main_block_glsl();
    for (const auto& f : gpu::slots::all) {
        SCOPED_TRACE(std::string(f.name));
        ASSERT_GE(f.count, 1);
        ASSERT_LE(f.first + f.count, 4);
        ASSERT_LE(f.slot + f.length, 48);
        for (std::size_t i = 0; i < f.length; ++i)
            for (std::size_t c = f.first; c < f.first + f.count; ++c) {
                auto& used = owner[f.slot + i][c];
                const bool both_kinds = f.kind != 0 && shared[f.slot + i][c];
                // A component may be named twice only when both names belong to background kinds
                // and those kinds differ.
                EXPECT_TRUE(used == 0 || (both_kinds && used != f.kind + 1))
                    << "slot " << f.slot + i << " component " << c << " is named twice";
                used = f.kind + 1;
                shared[f.slot + i][c] = f.kind != 0;
            }
        std::string name(f.name);
        for (char& c : name)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Entries covering all four components use no swizzle. The others append the entry's
        // swizzle after a dot.
        const std::string swizzle = f.count == 4 ? "" : "." + std::string(f.swizzle);
        // Arrays become a macro taking an index added to the base slot, and single values index
        // the slot directly. Either line must appear followed by a newline.
        const std::string line =
            f.length > 1
                ? "#define " + name + "(i) u[" + std::to_string(f.slot) + " + (i)]" + swizzle
                : "#define " + name + " u[" + std::to_string(f.slot) + "]" + swizzle;
        EXPECT_NE(glsl.find(line + "\n"), std::string::npos) << line;
    }
    // Named values and the writer agree: a component the writer fills is named.
    Scene s = plain_scene(64, 36, 64, 36);
    gpu::MainBlock block = gpu::main_block(s);
    gpu::add_frame_values(block);
    // Every nonzero component that main_block and add_frame_values write must have a name, so the
    // writer never fills an unnamed place.
    for (std::size_t slot = 0; slot < 48; ++slot) {
        for (std::size_t c = 0; c < 4; ++c) {
            if (block[slot][c] != 0.0f) {
                EXPECT_NE(owner[slot][c], 0) << "slot " << slot << " component " << c;
            }
        }
    }
}

TEST(GpuUniforms, MainBlockFollowsTheSlotTable) {
    Scene s;
    s.out_w = 1920;
    s.out_h = 1080;
    s.src_w = 2560;
    s.src_h = 1440;
    s.screen = {10, 20, 300, 400};
    s.radius = 12;
    s.shadow_blur = 30;
    s.shadow_strength = 0.5f;
    s.time_s = 2.5f;
    s.shadow_offset = {3, 4};
    s.shadow_radius = 14;
    s.view_center = {0.25f, 0.75f};
    s.zoom = 2;
    s.crop = {0.1f, 0.2f, 0.7f, 0.6f};
    s.bg_kind = 2;
    s.gradient_angle = 1.5f;
    s.drift = true;
    s.bg_from = {0.1f, 0.2f, 0.3f, 1};
    s.bg_to = {0.4f, 0.5f, 0.6f, 1};
    s.blobs = {{{0.1f, 0.2f, 0.3f}, {0.4f, 0.5f, 0.6f}, {0.7f, 0.8f, 0.9f}}};
    s.blob_colors = {{{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}}};
    s.cursor = orvelle_render::scene::Cursor{0.3f, 0.4f, 50, 0.1f, 0.8f, 0.9f, 2, 3};
    s.halo_radius = 40;
    s.halo_strength = 0.6f;
    s.halo_color = {1, 1, 0, 1};
    s.ripples = {{0.5f, 0.6f, 0.2f, true}, {0.7f, 0.8f, 0.9f, false}};
    s.ripple_color = {0, 1, 1, 1};
    s.pt_px = 1.5f;
    s.line_px = 3;
    s.shadow_rect = {5, 6, 7, 8};
    s.screen_alpha = 1;
    s.dissolve = 0.4f;
    s.wallpaper_motion = 3;
    s.bg_blur = 9;
    auto bg = std::make_shared<orvelle_render::overlay::DecodedImage>();
    bg->width = 640;
    bg->height = 480;
    s.bg_image = bg;
    s.layers.content = flat_layer(2, 2, 0, 0, 0, 0);
    // Nine effects are given, but only eight fit in slots 29..44, so the ninth is not written.
    for (int i = 0; i < 9; ++i) {
        const float f = static_cast<float>(i);
        s.layers.effects.push_back({f, f + 1, f + 2, f + 3, i % 2 == 0 ? 1u : 2u, 4 + f, f / 2});
    }
    s.transition = orvelle_render::scene::Transition{4, -0.25f};

    const gpu::MainBlock block = gpu::main_block(s);
    std::array<Slot, 48> want{};
    want[0] = {1920, 1080, 2560, 1440};
    want[1] = {10, 20, 300, 400};
    // Slot 2 holds the radius, the shadow blur and strength, and the time.
    want[2] = {12, 30, 0.5f, 2.5f};
    want[3] = {3, 4, 14, 0};
    want[4] = {0.25f, 0.75f, 2, 0};
    want[5] = {0.1f, 0.2f, 0.7f, 0.6f};
    want[6] = {2, 1.5f, 1, 0};
    want[7] = {0.1f, 0.2f, 0.3f, 0};
    want[8] = {0.4f, 0.5f, 0.6f, 0};
    want[9] = {0.1f, 0.2f, 0.3f, 0};
    want[10] = {0.4f, 0.5f, 0.6f, 0};
    want[11] = {0.7f, 0.8f, 0.9f, 0};
    want[12] = {1, 0, 0, 0};
    want[13] = {0, 1, 0, 0};
    want[14] = {0, 0, 1, 0};
    want[15] = {0.3f, 0.4f, 50, 0.1f};
    want[16] = {0.8f, 0.9f, 2, 3};
    want[17] = {40, 0.6f, 0, 0};
    want[18] = {1, 1, 0, 0};
    want[19] = {0.5f, 0.6f, 0.2f, 1};
    want[20] = {0.7f, 0.8f, 0.9f, 2};
    // The two ripple places with no ripple hold -1 in their third component rather than zero.
    want[21] = {0, 0, -1, 0};
    want[22] = {0, 0, -1, 0};
    want[23] = {0, 1, 1, 0};
    want[24] = {1.5f, 3, 0, 0};
    want[25] = {5, 6, 7, 8};
    want[26] = {1, 0.4f, 3, 9};
    want[27] = {0, 1, 0, 8};
    want[28] = {640, 480, 0, 0};
    for (int e = 0; e < 8; ++e) {
        const float f = static_cast<float>(e);
        want[29 + e] = {f, f + 1, f + 2, f + 3};
        // Each effect's second slot holds its kind, 4 + f and f / 2, with the fourth component 0.
        want[37 + e] = {e % 2 == 0 ? 1.0f : 2.0f, 4 + f, f / 2, 0};
    }
    want[45] = {4, -0.25f, 0, 0};
    for (std::size_t i = 0; i < 48; ++i) {
        EXPECT_EQ(block[i], want[i]) << "slot " << i;
    }
    // The bytes the GPU reads: 48 std140 vec4s, 768 bytes, no padding.
    ASSERT_EQ(sizeof(block), 768u);
    EXPECT_EQ(std::memcmp(block.data(), want.data(), 768), 0);

    // No cursor, transition or picture: their slots are 0.
    s.cursor.reset();
    s.transition.reset();
    s.bg_image.reset();
    const gpu::MainBlock bare = gpu::main_block(s);
    // A missing cursor, transition or background picture writes zeros in its slots.
    EXPECT_EQ(bare[15], (Slot{0, 0, 0, 0}));
    EXPECT_EQ(bare[16], (Slot{0, 0, 0, 0}));
    EXPECT_EQ(bare[28], (Slot{0, 0, 0, 0}));
    EXPECT_EQ(bare[45], (Slot{0, 0, 0, 0}));
}

TEST(GpuUniforms, CameraBlockWithAndWithoutTheSecondPicture) {
    Scene s;
    s.out_w = 1280;
    s.out_h = 720;
    s.cam_rect = {1, 2, 3, 4};
    s.cam_radius = 5;
    s.cam_alpha = 0.5f;
    s.cam_shadow = 1;
    s.cam_border = 0.25f;
    s.cam_border_color = {0.1f, 0.2f, 0.3f, 1};
    s.cam_mirror = -1;
    s.cam_dissolve = 0.6f;
    const gpu::CameraBlock with = gpu::camera_block(s, {640, 480}, gpu::PictureSize{320, 240});
    // Slot 4 ends with the second picture's width, 320, and slot 5 starts with its height, 240.
    // The scale is 720 / 1080.
    const std::array<Slot, 8> want{{{1280, 720, 640, 480},
                                    {1, 2, 3, 4},
                                    {5, 0.5f, 1, 0.25f},
                                    {0.1f, 0.2f, 0.3f, 1},
                                    {-1, 720.0f / 1080.0f, 0.6f, 320},
                                    {240, 0, 0, 0},
                                    {0, 0, 0, 0},
                                    {0, 0, 0, 0}}};
    EXPECT_EQ(std::memcmp(with.data(), want.data(), 128), 0);
    const gpu::CameraBlock without = gpu::camera_block(s, {640, 480}, std::nullopt);
    // Without a second picture the dissolve is written as 0 and the second size as 1 by 1.
    EXPECT_EQ(without[4], (Slot{-1, 720.0f / 1080.0f, 0, 1}));
    EXPECT_EQ(without[5], (Slot{1, 0, 0, 0}));
}

TEST(GpuPrograms, HotspotTableIsSplicedAsGlsl) {
    // Nine hotspot pairs are written as a GLSL constant array with one decimal place each.
    EXPECT_EQ(gpu::hotspots_glsl(),
              "const vec2 HOTSPOTS[9] = vec2[9](vec2(32.0, 24.0), vec2(64.0, 64.0), "
              "vec2(46.0, 30.0), vec2(64.0, 64.0), vec2(64.0, 64.0), vec2(64.0, 64.0), "
              "vec2(64.0, 64.0), vec2(64.0, 64.0), vec2(64.0, 64.0));");
    // splice_program replaces the common marker. The inserted text carries the hotspot array and
    // no hotspot marker is left.
    const std::string text = gpu::splice_program("#version 300 es\n//COMMON//\nvoid main() {}\n");
    EXPECT_EQ(text.find("//COMMON//"), std::string::npos);
    EXPECT_EQ(text.find("//HOTSPOTS//"), std::string::npos);
    EXPECT_NE(text.find(gpu::hotspots_glsl()), std::string::npos);
}

}  // namespace
