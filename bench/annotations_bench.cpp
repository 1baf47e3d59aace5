// Text and annotations at 1920 x 1080:
// - laying out and drawing a 40-character label 1,000 times (wrap, glyph
//   outlines, fill), next to Cairo's own text drawing (its FreeType font
//   backend, cairo_show_text) of the same text in the same font file;
// - one frame with 20 annotations of every kind on both anchors, next to
//   plain Cairo filling and stroking the same shapes in one context (what
//   the drawing costs without the annotation layer's work around it).

#include <benchmark/benchmark.h>
#include <cairo-ft.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <string>
#include <vector>

#include "orvelle_render/annotations.hpp"
#include "orvelle_render/skia.hpp"
#include "orvelle_render/text.hpp"

namespace {

using namespace orvelle_render;
using orvelle_core::project::Annotation;

const std::string label = "Click Export, then choose the MP4 format";  // 40 characters

void BM_Label40x1000(benchmark::State& state) {
    auto font = text::Font::at_weight(600);
    if (!font) {
        state.SkipWithError("no font");
        return;
    }
    auto picture = *skia::Pixmap::create(1200, 80);
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            const auto lines = font->wrap(label, 44, 1100);
            auto path = font->path(lines.front(), 20, 56, 44);
            text::fill_text_path(picture, *path, {1, 1, 1, 1}, std::nullopt);
        }
        benchmark::DoNotOptimize(picture.data().data());
    }
}

void BM_CairoShowText40x1000(benchmark::State& state) {
    const auto& fonts = text::fonts();
    if (!fonts.bold) {
        state.SkipWithError("no font");
        return;
    }
    FT_Library library;
    FT_Init_FreeType(&library);
    FT_Face face;
    FT_New_Memory_Face(library, fonts.bold->bytes->data(),
                       static_cast<FT_Long>(fonts.bold->bytes->size()), 0, &face);
    cairo_font_face_t* cairo_face = cairo_ft_font_face_create_for_ft_face(face, 0);
    auto picture = *skia::Pixmap::create(1200, 80);
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            cairo_t* cr = cairo_create(picture.surface());
            cairo_set_font_face(cr, cairo_face);
            cairo_set_font_size(cr, 44);
            cairo_set_source_rgba(cr, 1, 1, 1, 1);
            cairo_move_to(cr, 20, 56);
            cairo_show_text(cr, label.c_str());
            cairo_destroy(cr);
        }
        benchmark::DoNotOptimize(picture.data().data());
    }
    cairo_font_face_destroy(cairo_face);
    FT_Done_Face(face);
    FT_Done_FreeType(library);
}

BENCHMARK(BM_Label40x1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CairoShowText40x1000)->Unit(benchmark::kMillisecond);

overlay::OverlayGeo frame_geo() {
    overlay::OverlayGeo g;
    g.screen = {160, 90, 1600, 900};
    g.frame = g.screen;
    g.view = {0, 0, 1, 1};
    g.source_ms = 1500;
    g.out_w = 1920;
    g.out_h = 1080;
    g.zoom = 1;
    g.corner_radius = 16;
    return g;
}

// 20 annotations, ten per anchor: boxes, ellipses, highlights, arrows, two
// labels with a background and one without, a spotlight and a blur region.
std::vector<Annotation> twenty() {
    std::vector<Annotation> list;
    const char* kinds[] = {"box",  "ellipse", "highlight", "arrow", "text",
                           "text", "box",     "arrow",     "blur",  "spotlight"};
    for (const char* space : {"content", "screen"}) {
        for (int i = 0; i < 10; ++i) {
            Annotation a;
            a.id = std::to_string(list.size());
            a.kind = kinds[i];
            a.space = space;
            a.source_start_ms = 0;
            a.source_end_ms = 10000;
            a.x = 0.05 + 0.09 * i;
            a.y = 0.1 + 0.05 * i;
            a.w = 0.15;
            a.h = 0.1;
            a.x2 = a.x + 0.1;
            a.y2 = a.y + 0.2;
            a.text = "Label number " + std::to_string(i);
            a.fill = i == 5 ? "" : "#000000aa";  // one label with the blurred shadow
            a.strength = 0.3;
            list.push_back(a);
        }
    }
    return list;
}

void BM_Frame20Annotations(benchmark::State& state) {
    const auto list = twenty();
    const overlay::Ctx ctx = overlay::make_ctx(frame_geo());
    for (auto _ : state) {
        std::vector<overlay::Bound> bounds;
        std::vector<overlay::Effect> effects;
        auto content = overlay::annotations(list, ctx, "content", bounds, effects);
        auto top = overlay::annotations(list, ctx, "screen", bounds, effects);
        benchmark::DoNotOptimize(content.get());
        benchmark::DoNotOptimize(top.get());
    }
}

// The anchor: the same rectangles and lines, each stroked or filled once with
// plain Cairo on two fresh output-size pictures.
void BM_CairoSameShapes(benchmark::State& state) {
    const auto list = twenty();
    for (auto _ : state) {
        for (std::size_t layer = 0; layer < 2; ++layer) {
            auto picture = *skia::Pixmap::create(1920, 1080);
            cairo_t* cr = cairo_create(picture.surface());
            cairo_set_line_width(cr, 5);
            for (std::size_t i = layer * 10u; i < layer * 10u + 10u; ++i) {
                const Annotation& a = list[i];
                cairo_rectangle(cr, a.x * 1920, a.y * 1080, a.w * 1920, a.h * 1080);
                cairo_set_source_rgba(cr, 1, 1, 1, 1);
                if (a.kind == "highlight" || a.kind == "text")
                    cairo_fill(cr);
                else
                    cairo_stroke(cr);
            }
            cairo_destroy(cr);
            benchmark::DoNotOptimize(picture.data().data());
        }
    }
}

BENCHMARK(BM_Frame20Annotations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CairoSameShapes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
