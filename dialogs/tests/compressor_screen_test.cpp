// The compressor window on the window host under Xvfb: its pictures when
// fresh, with a file and its estimate, during a job at 40 % and when done,
// against checked-in ones.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "orvelle_dialogs/compressor.hpp"
#include "orvelle_testing/services.hpp"
#include "orvelle_ui_testing/harness.hpp"

namespace {

namespace cz = orvelle::compressor;
namespace ui = orvelle_ui;
using namespace std::chrono_literals;

class CompressorScreen : public ::testing::Test {
  protected:
    void SetUp() override {
        ORVELLE_NEEDS_SERVICE(xvfb);
        auto started = ui::WindowHost::start({.font = nullptr, .pool_grace = 60s});
        ASSERT_TRUE(started) << started.error();
        host_ = std::move(*started);
    }

    // The window's picture after a few frames of `c`.
    std::optional<ui::Image> picture(cz::Compressor& c) {
        std::optional<ui::Image> img;
        int frames = 0;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        const ui::RepaintHandle repaint = host_->repaint_handle();
        while (!img && std::chrono::steady_clock::now() < deadline) {
            repaint.request_after(10ms);
            host_->wait();
            host_->begin_frame();
            // Cards take their height from the frame before; icons come in
            // from the second frame on.
            host_->show(cz::Compressor::window_id(), cz::Compressor::window_spec(),
                        [&](ui::Frame& f) {
                            EXPECT_TRUE(c.draw(f));
                            if (++frames >= 4)
                                f.request_read_back();
                        });
            host_->end_frame();
            img = host_->take_read_back(cz::Compressor::window_id());
        }
        return img;
    }

    void expect_matches(cz::Compressor& c, const std::string& name) {
        const auto img = picture(c);
        ASSERT_TRUE(img);
        EXPECT_EQ(img->width, 900);
        EXPECT_EQ(img->height, 640);
        const auto share = orvelle_ui_testing::compare_with_reference(
            *img, std::string(ORVELLE_DIALOGS_DATA) + "/" + name,
            orvelle_ui_testing::artefact_path(name), 3);
        ASSERT_TRUE(share) << share.error();
        EXPECT_LE(*share, 0.005) << name;
    }

    std::unique_ptr<ui::WindowHost> host_;
};

cz::Source demo() {
    return cz::describe("/videos/Demo.mp4", {.samples = 5400,
                                             .first_us = 0,
                                             .last_us = 89'966'667,
                                             .duration_us = 90'000'000,
                                             .width = 1920,
                                             .height = 1080,
                                             .has_audio = true,
                                             .size = 112'345'678});
}

TEST_F(CompressorScreen, FreshLoadedRunningAndDone) {
    cz::Compressor c({});
    expect_matches(c, "compressor_fresh.png");

    c.source = demo();
    c.preset = 3;
    c.target_height = 720;
    c.quality = 50;
    expect_matches(c, "compressor_loaded.png");

    // A job whose worker never reports back: the window shows its progress.
    c.job = std::make_shared<cz::Job>();
    c.job->progress = 400;
    expect_matches(c, "compressor_running.png");

    c.job.reset();
    c.message = "Done — 112.3 MB → 31.9 MB (72% smaller)";
    c.last_output = "/videos/Demo (compressed).mp4";
    expect_matches(c, "compressor_done.png");
}

}  // namespace
