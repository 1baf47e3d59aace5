// A test driver's start under Xvfb with the permission layer denying screen
// access: the permissions window opens, and its picture matches the
// checked-in one.

#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <optional>
#include <string>

#include "orvelle_permissions/window.hpp"
#include "orvelle_testing/services.hpp"
#include "orvelle_ui/repaint.hpp"
#include "orvelle_ui_testing/harness.hpp"
#include "permissions_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using orvelle_permissions_testing::RecorderOnFakes;
namespace permissions = orvelle::permissions;
namespace ui = orvelle_ui;

TEST(PermissionsScreenshot, OpensAtStartWithoutScreenAccess) {
    ORVELLE_NEEDS_SERVICE(xvfb);
    auto started = ui::WindowHost::start({.font = nullptr, .pool_grace = 60s});
    ASSERT_TRUE(started) << started.error();
    auto& host = **started;

    // Screen false, listening true, accessibility false, so opens_at_start must return true.
    RecorderOnFakes fakes(false, true, false);
    bool show_permissions = permissions::opens_at_start(*fakes.recorder);
    ASSERT_TRUE(show_permissions);

    std::optional<ui::Image> img;
    int frames = 0;
    // Each pass asks for a repaint 10 ms ahead, waits, and runs one frame, until a read-back
    // arrives or 30 s pass.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    const ui::RepaintHandle repaint = host.repaint_handle();
    while (!img && std::chrono::steady_clock::now() < deadline) {
        repaint.request_after(10ms);
        host.wait();
        host.begin_frame();
        if (show_permissions)
            host.show(permissions::window_id(), permissions::window_spec(), [&](ui::Frame& f) {
                ui::DrawListPainter p(*ImGui::GetForegroundDrawList(), f.fonts());
                show_permissions = permissions::draw(p, *fakes.recorder, f.close_requested());
                // The frame counter counts only frames in which the window was drawn. A read-back
                // is requested from the third one on.
                if (++frames >= 3)  // the icons are in the atlas from the second frame on
                    f.request_read_back();
            });
        host.end_frame();
        // Stays empty until a frame that requested a read-back has been rendered.
        img = host.take_read_back(permissions::window_id());
    }
    ASSERT_TRUE(img);
    // Nothing is clicked and no close is requested, so every draw returned true and the window
    // stays open.
    EXPECT_TRUE(show_permissions);
    EXPECT_EQ(img->width, 600);
    EXPECT_EQ(img->height, 760);
    const auto share = orvelle_ui_testing::compare_with_reference(
        *img, std::string(ORVELLE_PERMISSIONS_DATA) + "/permissions.png",
        orvelle_ui_testing::artefact_path("permissions.png"), 3);
    ASSERT_TRUE(share) << share.error();
    EXPECT_LE(*share, 0.005);
}

}  // namespace
