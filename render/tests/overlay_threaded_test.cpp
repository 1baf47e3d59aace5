// Overlays built on two threads at once, as the preview and an export do:
// the shared caches must neither race nor hand either thread a wrong picture.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "orvelle_render/overlay.hpp"
#include "picture_writers.hpp"

// Cairo recycles some of its small internal records (clips among them)
// through pools it guards with atomic operations. Cairo is not built for
// ThreadSanitizer, which therefore cannot see those operations and reports
// two threads drawing on their own pictures, reusing a pooled record, as a
// race. Memory accesses Cairo makes through the C library are left out of
// the analysis; every access of our own code is still checked.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libcairo.so.2\n";
}

namespace {

using orvelle_core::project::Annotation;
using orvelle_core::project::Project;
using orvelle_core::track::ComboMark;
using namespace orvelle_render::overlay;

Project busy_project(std::string device, std::uint8_t shade) {
    Project p;
    p.config.styles.device = std::move(device);
    p.config.keystrokes.enabled = true;
    p.config.watermark.enabled = true;
    std::vector<std::uint8_t> rgba;
    for (int i = 0; i < 8 * 8; ++i)
        rgba.insert(rgba.end(), {shade, 40, 200, 255});
    p.config.watermark.image = orvelle_render::testing::data_url(
        "image/png", orvelle_render::testing::write_png(8, 8, rgba));
    p.scene.subtitles = {{"s", 0, 10000, "two threads", {}}};
    Annotation a;
    a.id = "box";
    a.kind = "box";
    a.space = "content";
    a.source_end_ms = 10000;
    a.x = a.y = 0.3;
    a.w = a.h = 0.2;
    a.anim = "none";
    p.scene.annotations = {a};
    return p;
}

OverlayGeo geo(double t) {
    OverlayGeo g;
    g.screen = g.frame = {40, 20, 400, 230};
    g.view = {0, 0, 1, 1};
    g.source_ms = g.output_ms = t;
    g.out_w = 480;
    g.out_h = 270;
    g.corner_radius = 6;
    return g;
}

std::vector<std::uint8_t> pixels(const SharedPixmap& p) {
    return p ? p->to_rgba() : std::vector<std::uint8_t>{};
}

TEST(OverlayThreads, TwoBuildersAtOnce) {
    const std::vector<ComboMark> combos{{"C", 100, 1}, {"V", 400, 1}};
    const Project projects[] = {busy_project("phone", 10), busy_project("laptop", 250)};
    const double times[] = {150, 450, 700};
    struct Expected {
        std::vector<std::uint8_t> under, content, top;
    };
    auto make = [&](const Project& p, double t) {
        const OverlayGeo g = geo(t);
        return build(p, g, combos, 480, 270, g.screen, g.corner_radius);
    };
    // References drawn on this thread first; the threads then keep replacing
    // the one-entry device frame cache under each other.
    std::vector<Expected> expected;
    for (const Project& p : projects)
        for (double t : times) {
            const Layers l = make(p, t);
            expected.push_back({pixels(l.under), pixels(l.content), pixels(l.top)});
        }
    // A watermark neither thread has seen: both ask for its decode at once.
    const Project fresh = busy_project("none", 128);
    std::vector<std::uint8_t> fresh_top[2];
    auto work = [&](int first, int* failures) {
        fresh_top[first / 3] = pixels(make(fresh, 150).top);
        for (int round = 0; round < 6; ++round)
            for (int i = 0; i < 6; ++i) {
                const int which = (first + i + round) % 6;
                const Layers l = make(projects[which / 3], times[which % 3]);
                const Expected& e = expected[static_cast<std::size_t>(which)];
                if (pixels(l.under) != e.under || pixels(l.content) != e.content ||
                    pixels(l.top) != e.top)
                    ++*failures;
            }
    };
    int failures[2] = {0, 0};
    std::thread other(work, 3, &failures[1]);
    work(0, &failures[0]);
    other.join();
    EXPECT_EQ(failures[0], 0);
    EXPECT_EQ(failures[1], 0);
    EXPECT_FALSE(fresh_top[0].empty());
    EXPECT_EQ(fresh_top[0], fresh_top[1]);
}

}  // namespace
