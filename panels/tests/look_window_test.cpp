// The appearance, cursor and zoom panels on the window host under Xvfb: an
// editor opened on a package, the panel drawn the way the editor window
// draws its column, each picture against a checked-in one. The wallpaper
// previews are real textures of the host.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "column_frame.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_panels/panels.hpp"
#include "orvelle_testing/services.hpp"
#include "orvelle_ui/window_host.hpp"
#include "orvelle_ui_testing/harness.hpp"
#include "recorded_media.hpp"
#include "temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using orvelle_core::project::Project;
using orvelle_editor::EditorState;
using orvelle_editor::SideTab;
namespace panels = orvelle::editor::panels;

// A one-second recording with three zoom regions, in the test's own folder.
void write_package(const std::filesystem::path& dir) {
    ASSERT_TRUE(dir.is_absolute()) << "no temporary folder for the package";
    recorded_media::write(dir / "screen.mp4",
                          {.width = 320, .height = 180, .fps = 30, .frames = 30, .kbps = 500});
    orvelle_core::project::Media media;
    media.width = 320;
    media.height = 180;
    media.bounds = {0, 0, 320, 180};
    media.duration_ms = 1000;
    auto project = Project::from_recording("look", media);
    for (int i = 0; i < 3; ++i) {
        orvelle_core::project::ZoomRegion z;
        z.id = "zoom-" + std::to_string(i);
        z.zoom = 1.5 + i * 0.5;
        z.source_start_ms = i * 300;
        z.source_end_ms = i * 300 + 250;
        project.scene.zooms.push_back(z);
    }
    ASSERT_TRUE(orvelle_engine::package::Package(dir).save_project(project).has_value());
}

using panels_window_test::expect_column_picture;

class LookWindow : public orvelle_engine_test::TempDirTest {
  protected:
    void SetUp() override {
        TempDirTest::SetUp();
        ORVELLE_NEEDS_SERVICE(xvfb);
        ASSERT_NO_FATAL_FAILURE(write_package(dir_));
        auto opened = EditorState::open(dir_);
        ASSERT_TRUE(opened) << opened.error();
        editor_.emplace(std::move(*opened));
        auto started = orvelle_ui::WindowHost::start({.font = orvelle_ui_testing::dejavu()});
        ASSERT_TRUE(started) << started.error();
        host_ = std::move(*started);
    }
    void TearDown() override {
        editor_.reset();  // its textures go before the host
        host_.reset();
        TempDirTest::TearDown();
    }

    // The panel of `tab` after `change`, in a 340-point column `height` high,
    // against tests/data/`name`.png.
    void expect_picture(const std::string& name, SideTab tab, float height,
                        const std::function<void(EditorState&)>& change) {
        panels_.tab = tab;
        change(*editor_);
        expect_column_picture(*host_, *editor_, panels_, {340, height}, name + ".png");
    }

    std::optional<EditorState> editor_;
    orvelle::editor::panels::PanelsState panels_;
    std::unique_ptr<orvelle_ui::WindowHost> host_;
};

TEST_F(LookWindow, AppearancePanelOnEachKindMatchesItsPictures) {
    expect_picture("appearance_wallpaper", SideTab::Appearance, 1000, [](EditorState&) {});
    EXPECT_EQ(panels_.swatches.size(), 12u);
    expect_picture("appearance_gradient", SideTab::Appearance, 800,
                   [](EditorState& e) { e.project.config.styles.background.kind = "gradient"; });
    expect_picture("appearance_image", SideTab::Appearance, 800, [](EditorState& e) {
        e.project.config.styles.background.kind = "image";
        e.project.config.styles.shadow.directional = false;
    });
}

TEST_F(LookWindow, CursorPanelWithAccentMatchesItsPicture) {
    expect_picture("cursor_accent", SideTab::Cursor, 760, [](EditorState& e) {
        e.project.config.cursor.style = "accent";
        e.project.config.cursor.click_effect = orvelle_core::project::ClickEffect::Ripple;
    });
}

TEST_F(LookWindow, ZoomPanelWithThreeRegionsMatchesItsPicture) {
    expect_picture("zoom_three", SideTab::Zoom, 520, [](EditorState& e) {
        e.select(orvelle_editor::Sel::of(orvelle_editor::SelKind::Zoom, "zoom-1"));
        e.multi_selection = {"zoom-0", "zoom-1", "zoom-2"};
    });
}

}  // namespace
