// The overlay of a typical 1920 x 1080 frame: a laptop frame, three
// annotations (a box and an arrow on the recording, a text label on the
// output), a 512 x 128 watermark, the keystroke pill and a two-line caption.
// - warm caches: the device frame and the watermark picture already made,
//   which is how playback and export run frame after frame;
// - cold caches: every frame with a new frame size (the device frame drawn
//   again) and a watermark text not seen before (decoded again);
// - the anchor: plain Cairo drawing the same pieces onto two fresh
//   output-size pictures (the watermark scaled from a picture already
//   decoded, the label and the caption with Cairo's own text drawing through
//   FreeType, the same font file), without the overlay's work around them.

#include <benchmark/benchmark.h>
#include <cairo-ft.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <string>
#include <vector>

#include "orvelle_render/assets.hpp"
#include "orvelle_render/overlay.hpp"
#include "orvelle_render/text.hpp"
#include "picture_writers.hpp"

namespace {

using namespace orvelle_render;
using orvelle_core::project::Annotation;
using orvelle_core::project::Project;
using orvelle_core::track::ComboMark;

constexpr float out_w = 1920, out_h = 1080;

std::string watermark_text() {
    std::vector<std::uint8_t> rgba;
    for (std::uint32_t y = 0; y < 128; ++y)
        for (std::uint32_t x = 0; x < 512; ++x)
            rgba.insert(rgba.end(),
                        {static_cast<std::uint8_t>(x / 2), static_cast<std::uint8_t>(y * 2), 180,
                         static_cast<std::uint8_t>((x / 8 + y / 8) % 2 ? 255 : 120)});
    return testing::data_url("image/png", testing::write_png(512, 128, rgba));
}

Annotation annotation(std::string kind, std::string space, double x, double y) {
    Annotation a;
    a.id = kind;
    a.kind = std::move(kind);
    a.space = std::move(space);
    a.source_start_ms = 0;
    a.source_end_ms = 60000;
    a.x = x;
    a.y = y;
    a.w = 0.2;
    a.h = 0.12;
    a.x2 = x + 0.15;
    a.y2 = y + 0.2;
    a.text = "Open the export menu";
    a.fill = "#000000aa";
    a.anim = "fade";
    a.anim_ms = 300;
    return a;
}

Project typical_project(const std::string& watermark) {
    Project p;
    p.config.styles.device = "laptop";
    p.config.keystrokes.enabled = true;
    p.config.watermark.enabled = true;
    p.config.watermark.image = watermark;
    p.scene.annotations = {annotation("box", "content", 0.2, 0.2),
                           annotation("arrow", "content", 0.5, 0.3),
                           annotation("text", "screen", 0.1, 0.1)};
    p.scene.subtitles = {
        {"s1", 0, 60000, "and then we press export to write the finished video to disk", {}}};
    return p;
}

overlay::OverlayGeo frame_geo(float radius) {
    overlay::OverlayGeo g;
    g.screen = g.frame = {240, 110, 1440, 810};
    g.view = {0, 0, 1, 1};
    g.source_ms = g.output_ms = 30000;
    g.out_w = out_w;
    g.out_h = out_h;
    g.corner_radius = radius;
    return g;
}

const std::vector<ComboMark> combos{{"S", 29500, 1}};

void run(benchmark::State& state, const Project& project, const overlay::OverlayGeo& g) {
    const auto layers = overlay::build(project, g, combos, 1920, 1080, g.screen, g.corner_radius);
    if (!layers.under || !layers.content || !layers.top)
        state.SkipWithError("a layer is missing");
    benchmark::DoNotOptimize(layers.top.get());
}

void BM_OverlayWarm(benchmark::State& state) {
    const Project project = typical_project(watermark_text());
    const auto g = frame_geo(12);
    run(state, project, g);  // fills both caches
    for (auto _ : state)
        run(state, project, g);
}

void BM_OverlayCold(benchmark::State& state) {
    const std::string base = watermark_text();
    Project project = typical_project(base);
    std::size_t round = 0;
    for (auto _ : state) {
        // Trailing blanks: the same picture under a text the cache has not
        // seen; a new corner radius: a device frame not drawn yet.
        ++round;
        state.PauseTiming();
        project.config.watermark.image = base + std::string(round, ' ');
        state.ResumeTiming();
        run(state, project, frame_geo(12 + 0.1f * static_cast<float>(round)));
    }
}

// The anchor (see the top of this file).
void BM_CairoSamePieces(benchmark::State& state) {
    const auto& fonts = text::fonts();
    const auto watermark = overlay::image_picture(watermark_text());
    if (!fonts.bold || !watermark) {
        state.SkipWithError("no font or watermark");
        return;
    }
    FT_Library library;
    FT_Init_FreeType(&library);
    FT_Face face;
    FT_New_Memory_Face(library, fonts.bold->bytes->data(),
                       static_cast<FT_Long>(fonts.bold->bytes->size()), 0, &face);
    cairo_font_face_t* cairo_face = cairo_ft_font_face_create_for_ft_face(face, 0);
    for (auto _ : state) {
        auto content = *skia::Pixmap::create(1920, 1080);
        auto top = *skia::Pixmap::create(1920, 1080);
        cairo_t* cr = cairo_create(content.surface());
        cairo_set_source_rgba(cr, 1, 0.3, 0.2, 1);
        cairo_set_line_width(cr, 5);
        cairo_rectangle(cr, 528, 272, 288, 162);
        cairo_move_to(cr, 960, 353);
        cairo_line_to(cr, 1176, 515);
        cairo_stroke(cr);
        cairo_destroy(cr);
        cr = cairo_create(top.surface());
        cairo_set_font_face(cr, cairo_face);
        cairo_set_source_rgba(cr, 0, 0, 0, 0.66);
        cairo_rectangle(cr, 192, 108, 500, 66);
        cairo_fill(cr);
        cairo_set_font_size(cr, 44);
        cairo_set_source_rgba(cr, 1, 1, 1, 1);
        cairo_move_to(cr, 214, 155);
        cairo_show_text(cr, "Open the export menu");
        cairo_save(cr);
        cairo_translate(cr, 1640, 33);
        cairo_scale(cr, 230.4 / 512, 230.4 / 512);
        cairo_set_source_surface(cr, watermark->surface(), 0, 0);
        cairo_paint_with_alpha(cr, 0.7);
        cairo_restore(cr);
        cairo_set_source_rgba(cr, 0.07, 0.08, 0.11, 0.82);
        cairo_rectangle(cr, 900, 981, 120, 57);
        cairo_fill(cr);
        cairo_set_font_size(cr, 30);
        cairo_set_source_rgba(cr, 1, 1, 1, 1);
        cairo_move_to(cr, 922, 1019);
        cairo_show_text(cr, "⌘ S");
        cairo_set_font_size(cr, 70);
        for (int line = 0; line < 2; ++line) {
            cairo_move_to(cr, 500, 850 + 81 * line);
            cairo_text_path(
                cr, line ? "TO WRITE THE FINISHED VIDEO TO DISK" : "AND THEN WE PRESS EXPORT");
            cairo_set_source_rgba(cr, 0, 0, 0, 1);
            cairo_set_line_width(cr, 14);
            cairo_stroke_preserve(cr);
            cairo_set_source_rgba(cr, 1, 1, 1, 1);
            cairo_fill(cr);
        }
        cairo_destroy(cr);
        benchmark::DoNotOptimize(content.data().data());
        benchmark::DoNotOptimize(top.data().data());
    }
    cairo_font_face_destroy(cairo_face);
    FT_Done_Face(face);
    FT_Done_FreeType(library);
}

BENCHMARK(BM_OverlayWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OverlayCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CairoSamePieces)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
