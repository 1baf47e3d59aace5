// The editor window's frame in the headless harness: the shortcuts with
// scripted key events and a fake clock, the layout through the recording
// painter, the splitters and their clamps, the top bar and the transport.

#include "orvelle_app/editor_frame.hpp"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "fake_clock.hpp"
#include "fake_output.hpp"
#include "orvelle_desktop/fake_desktop.hpp"
#include "orvelle_editor/time_axis.hpp"
#include "orvelle_support/workers.hpp"
#include "orvelle_ui/theme.hpp"
#include "orvelle_ui_testing/harness.hpp"

namespace {

namespace fe = orvelle::editor;
namespace theme = orvelle_ui::theme;
using editor_test::clip;
using editor_test::FakeClock;
using editor_test::FakeDevice;
using orvelle_core::project::Project;
using orvelle_editor::EditorState;
using orvelle_editor::Sel;
using orvelle_editor::SelKind;
using orvelle_ui::KeyEvent;
using orvelle_ui::PaintOp;
using orvelle_ui::Rect;

orvelle_core::project::ZoomRegion zoom_at(std::string id, double start, double end) {
    orvelle_core::project::ZoomRegion z;
    z.id = std::move(id);
    z.source_start_ms = start;
    z.source_end_ms = end;
    return z;
}

// Two clips of 10 s source (0-4 s and 6-10 s), zoom regions starting at
// 1 s and 7 s (editing 1000 and 5000), a click at 9 s so the soundtrack has
// sound.
Project two_clips() {
    Project p;
    p.name = "Demo";
    p.scene.slices = {clip("slice-a", 0, 4000), clip("slice-b", 6000, 10000)};
    p.scene.zooms = {zoom_at("zoom-a", 1000, 2000), zoom_at("zoom-b", 7000, 8000)};
    p.config.audio.click_sounds = true;
    return p;
}

struct Fixture {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
    std::shared_ptr<orvelle_ui::RepaintHandle::State> repaint =
        std::make_shared<orvelle_ui::RepaintHandle::State>();
    EditorState editor;
    fe::EditorWindow window;
    orvelle_ui_testing::Harness h;
    ImVec2 size;
    std::vector<std::string> written;  // packages the writer wrote
    bool write_fails = false;

    explicit Fixture(Project project = two_clips(), ImVec2 window_size = {1440, 900})
        : editor(make(std::move(project))), h(window_size), size(window_size) {
        window.repaint = orvelle_ui::RepaintHandle(repaint);
        window.write = [this](const std::filesystem::path& package,
                              const Project&) -> std::expected<void, std::string> {
            if (write_fails)
                return std::unexpected("Permission denied");
            written.push_back(package.string());
            return {};
        };
    }
    EditorState make(Project project) {
        auto options = editor_test::with_clock(clock);
        options.audio_output = editor_test::fake_output(device);
        orvelle_core::input::InputLog log;
        log.clicks.push_back({.t = 9000.0, .down = true});
        return EditorState::with_project(std::move(project), std::move(log), "/tmp/demo.orvelle",
                                         std::move(options));
    }

    // One frame of the editor; the harness's own window goes behind it, as
    // a host window has none.
    void draw(std::vector<KeyEvent> keys = {}) {
        ImGui::BringWindowToDisplayBack(ImGui::GetCurrentWindow());
        fe::ui(editor, window, {size, std::move(keys), 1.0f}, h.painter());
    }
    void frame(std::vector<KeyEvent> keys = {}) {
        h.frame([&] { draw(std::move(keys)); });
    }
    void press(int key, int mods = 0) { frame({{key, mods, true}}); }
    // Waits for the package's writer, then draws the frame that takes its landing.
    void land_saves() {
        editor.saver->flush();
        frame();
    }
    void release(int key, int mods = 0) { frame({{key, mods, false}}); }
    void tap(int key, int mods = 0) {
        press(key, mods);
        release(key, mods);
    }
    void click(ImVec2 at) {
        h.click(at, [&] { draw(); });
    }

    // The filled rectangles of `color`, in drawing order.
    std::vector<Rect> filled(orvelle_ui::Color32 color) {
        std::vector<Rect> out;
        for (const PaintOp* op : h.painter().of(PaintOp::Kind::RectFilled))
            if (op->color == color)
                out.push_back(op->rect);
        return out;
    }
    bool has_filled(const Rect& r, orvelle_ui::Color32 color) {
        for (const Rect& got : filled(color))
            if (got == r)
                return true;
        return false;
    }
    const PaintOp& text(std::string_view s) {
        const PaintOp* op = h.painter().find_text(s);
        EXPECT_NE(op, nullptr) << s;
        static const PaintOp none{};
        return op ? *op : none;
    }
};

// [SECTION] Keys

TEST(EditorKeys, EveryRowOfTheTable) {
    constexpr int ctrl = GLFW_MOD_CONTROL, shift = GLFW_MOD_SHIFT;
    struct Case {
        const char* name;
        int key;
        int mods;
        std::function<void(Fixture&)> before;
        std::function<void(Fixture&)> check;
    };
    const auto nothing = [](Fixture&) {};
    const Case cases[] = {
        {"S splits", GLFW_KEY_S, 0, [](Fixture& f) { f.editor.seek(2000); },
         [](Fixture& f) { EXPECT_EQ(f.editor.project.scene.slices.size(), 3u); }},
        {"X switches the clip off", GLFW_KEY_X, 0, [](Fixture& f) { f.editor.seek(500); },
         [](Fixture& f) { EXPECT_TRUE(f.editor.project.scene.slices[0].disabled); }},
        {"Z adds a zoom", GLFW_KEY_Z, 0, [](Fixture& f) { f.editor.seek(6500); },
         [](Fixture& f) { EXPECT_EQ(f.editor.project.scene.zooms.size(), 3u); }},
        {"Ctrl+D duplicates", GLFW_KEY_D, ctrl,
         [](Fixture& f) { f.editor.select(Sel::of(SelKind::Slice, "slice-a")); },
         [](Fixture& f) { EXPECT_EQ(f.editor.project.scene.slices.size(), 3u); }},
        {"Q goes to 0 and stops", GLFW_KEY_Q, 0,
         [](Fixture& f) {
             f.editor.seek(3000);
             f.editor.play();
         },
         [](Fixture& f) {
             EXPECT_EQ(f.editor.playhead, 0.0);
             EXPECT_FALSE(f.editor.playing);
         }},
        {"E goes to the end", GLFW_KEY_E, 0, nothing,
         [](Fixture& f) { EXPECT_EQ(f.editor.playhead, 8000.0); }},
        {"A goes to the previous edit point", GLFW_KEY_A, 0,
         [](Fixture& f) { f.editor.seek(5020); },
         [](Fixture& f) { EXPECT_EQ(f.editor.playhead, 1000.0); }},
        {"A takes a point 30 ms back", GLFW_KEY_A, 0, [](Fixture& f) { f.editor.seek(5031); },
         [](Fixture& f) { EXPECT_EQ(f.editor.playhead, 5000.0); }},
        {"D goes to the next edit point", GLFW_KEY_D, 0, [](Fixture& f) { f.editor.seek(980); },
         [](Fixture& f) { EXPECT_EQ(f.editor.playhead, 5000.0); }},
        {"D past the last point stays", GLFW_KEY_D, 0, [](Fixture& f) { f.editor.seek(4990); },
         [](Fixture& f) { EXPECT_EQ(f.editor.playhead, 4990.0); }},
        {"Delete removes the selection", GLFW_KEY_DELETE, 0,
         [](Fixture& f) { f.editor.select(Sel::of(SelKind::Zoom, "zoom-a")); },
         [](Fixture& f) { EXPECT_EQ(f.editor.project.scene.zooms.size(), 1u); }},
        {"Backspace removes the selection", GLFW_KEY_BACKSPACE, 0,
         [](Fixture& f) { f.editor.select(Sel::of(SelKind::Zoom, "zoom-b")); },
         [](Fixture& f) { EXPECT_EQ(f.editor.project.scene.zooms[0].id, "zoom-a"); }},
        {"Left moves a thirtieth back", GLFW_KEY_LEFT, 0, [](Fixture& f) { f.editor.seek(2000); },
         [](Fixture& f) { EXPECT_DOUBLE_EQ(f.editor.playhead, 2000 - 1000.0 / 30); }},
        {"Shift+Left moves a second back", GLFW_KEY_LEFT, shift,
         [](Fixture& f) { f.editor.seek(2000); },
         [](Fixture& f) { EXPECT_EQ(f.editor.playhead, 1000.0); }},
        {"Right moves a thirtieth on", GLFW_KEY_RIGHT, 0, [](Fixture& f) { f.editor.seek(2000); },
         [](Fixture& f) { EXPECT_DOUBLE_EQ(f.editor.playhead, 2000 + 1000.0 / 30); }},
        {"Shift+Right moves a second on and stops", GLFW_KEY_RIGHT, shift,
         [](Fixture& f) {
             f.editor.seek(2000);
             f.editor.play();
         },
         [](Fixture& f) {
             EXPECT_EQ(f.editor.playhead, 3000.0);
             EXPECT_FALSE(f.editor.playing);
         }},
        {"Ctrl+A selects every zoom", GLFW_KEY_A, ctrl, nothing,
         [](Fixture& f) { EXPECT_EQ(f.editor.selected_zoom_ids().size(), 2u); }},
        {"Ctrl+Z undoes", GLFW_KEY_Z, ctrl,
         [](Fixture& f) { f.editor.edit([](Project& p) { p.name = "Changed"; }); },
         [](Fixture& f) { EXPECT_EQ(f.editor.project.name, "Demo"); }},
        {"Shift+Ctrl+Z redoes", GLFW_KEY_Z, ctrl | shift,
         [](Fixture& f) {
             f.editor.edit([](Project& p) { p.name = "Changed"; });
             f.editor.undo();
         },
         [](Fixture& f) { EXPECT_EQ(f.editor.project.name, "Changed"); }},
        {"Ctrl+E opens the export", GLFW_KEY_E, ctrl, nothing,
         [](Fixture& f) { EXPECT_TRUE(f.window.dialog_state.export_.open); }},
        {"Ctrl+S saves", GLFW_KEY_S, ctrl,
         [](Fixture& f) { f.editor.edit([](Project& p) { p.name = "Changed"; }); },
         [](Fixture& f) {
             f.land_saves();
             EXPECT_EQ(f.written.size(), 1u);
             EXPECT_FALSE(f.editor.unsaved);
             EXPECT_EQ(f.editor.project.scene.slices.size(), 2u);  // and nothing else
         }},
        {"Ctrl+S that fails keeps the unsaved mark", GLFW_KEY_S, ctrl,
         [](Fixture& f) {
             f.editor.edit([](Project& p) { p.name = "Changed"; });
             f.write_fails = true;
         },
         [](Fixture& f) {
             f.land_saves();
             EXPECT_TRUE(f.editor.unsaved);
             EXPECT_EQ(f.editor.error_message, "Permission denied");
             EXPECT_EQ(fe::window_title(f.editor), "Changed *");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.before(f);
        f.press(c.key, c.mods);
        c.check(f);
    }
}

TEST(EditorKeys, SpaceTapPlaysAndPauses) {
    Fixture f;
    f.tap(GLFW_KEY_SPACE);
    EXPECT_TRUE(f.editor.playing);
    f.clock->advance_ms(100);
    f.tap(GLFW_KEY_SPACE);
    EXPECT_FALSE(f.editor.playing);
}

TEST(EditorKeys, SpaceHeldWhilePausedPlaysFastAndStopsOnRelease) {
    Fixture f;
    // The first frame also draws the inspector's wallpaper previews: not
    // within the 60 ms measured below.
    f.frame();
    f.press(GLFW_KEY_SPACE);
    // While Space is down the window asks for a frame 60 ms ahead.
    const auto asked = f.repaint->deadline_ns.load();
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    EXPECT_GT(asked, now);
    EXPECT_LE(asked, now + 60'000'000);
    f.clock->advance_ms(250);
    f.frame();
    EXPECT_FALSE(f.editor.playing);  // not more than 250 ms yet
    f.clock->advance_ms(1);
    f.frame();
    EXPECT_TRUE(f.editor.playing);
    EXPECT_EQ(f.editor.playback_rate, 2.0);
    EXPECT_FALSE(f.editor.audio_clock);
    // Twice the speed on the timer clock.
    f.clock->advance_ms(500);
    f.frame();
    EXPECT_NEAR(f.editor.playhead, 1000.0, 1e-6);
    f.release(GLFW_KEY_SPACE);
    EXPECT_FALSE(f.editor.playing);
    EXPECT_EQ(f.editor.playback_rate, 1.0);
}

TEST(EditorKeys, SpaceHeldWhilePlayingKeepsPlayingWithTheSoundClockAgain) {
    Fixture f;
    f.editor.play();
    ASSERT_TRUE(f.editor.audio_clock);
    const auto run = f.editor.audio->generation();
    f.press(GLFW_KEY_SPACE);
    f.clock->advance_ms(300);
    f.frame();
    EXPECT_EQ(f.editor.playback_rate, 2.0);
    EXPECT_FALSE(f.editor.audio_clock);
    f.clock->advance_ms(300);
    f.frame();
    const double held_to = f.editor.playhead;
    EXPECT_GT(held_to, 0.0);
    f.release(GLFW_KEY_SPACE);
    EXPECT_TRUE(f.editor.playing);
    EXPECT_EQ(f.editor.playback_rate, 1.0);
    // The sound starts again at the playhead, and leads the clock again.
    EXPECT_TRUE(f.editor.audio_clock);
    EXPECT_GT(f.editor.audio->generation(), run);
    EXPECT_DOUBLE_EQ(f.editor.anchor_ms, held_to);
}

TEST(EditorKeys, AWithoutZoomRegionsNeitherSeeksNorStops) {
    Project p = two_clips();
    p.scene.zooms.clear();
    Fixture f(p);
    f.editor.seek(3000);
    f.editor.play();
    f.press(GLFW_KEY_A);
    EXPECT_TRUE(f.editor.playing);
    EXPECT_EQ(f.editor.playhead, 3000.0);
}

// The edit points are where the timeline draws the zoom blocks: a region
// the cuts split gives a point per piece, wherever its clips were moved.
TEST(EditorKeys, EditPointsAreWhereTheZoomBlocksStart) {
    Project p;
    // Editing timeline: a [0, 3000), c [3000, 5000) from source 7000, b
    // [5000, 9000) from source 3000 (the right part of a split moved last).
    p.scene.slices = {clip("a", 0, 3000), clip("c", 7000, 9000), clip("b", 3000, 7000)};
    p.scene.zooms = {
        zoom_at("at the cut", 3000, 4000),        // in b: 5000
        zoom_at("whole c", 7000, 9000),           // 3000
        zoom_at("over the cut", 2000, 3500),      // 2000 in a, 5000 in b
        zoom_at("first", 0, 500),                 // 0
        zoom_at("in no clip", 9500, 9800),        // none
        zoom_at("before every clip", -800, 200),  // 0 again
    };
    EXPECT_EQ(fe::edit_points(p), (std::vector<double>{0, 2000, 3000, 5000}));
    Fixture f(p);
    f.editor.seek(4000);
    f.press(GLFW_KEY_D);
    EXPECT_EQ(f.editor.playhead, 5000.0);
}

TEST(EditorKeys, TheFocusedTitleFieldTakesTheKeys) {
    Fixture f;
    f.editor.seek(2000);
    f.frame();
    f.click(f.text("Demo").rect.center());
    ASSERT_TRUE(f.window.title_edit.has_value());
    for (int i = 0; i < 3 && !ImGui::GetIO().WantTextInput; ++i)
        f.frame();
    ASSERT_TRUE(ImGui::GetIO().WantTextInput);
    // Typed: each key down as ImGui and the window see it, then up.
    const auto type = [&](int key, unsigned int c) {
        f.h.key(key, true);
        if (c)
            f.h.text(c);
        f.frame({{key, 0, true}});
        f.h.key(key, false);
        f.frame({{key, 0, false}});
    };
    // The field starts with the whole name selected: typing replaces it.
    type(GLFW_KEY_S, 's');
    type(GLFW_KEY_SPACE, ' ');
    type(GLFW_KEY_S, 's');
    type(GLFW_KEY_LEFT, 0);
    type(GLFW_KEY_DELETE, 0);
    type(GLFW_KEY_BACKSPACE, 0);
    type(GLFW_KEY_RIGHT, 0);
    EXPECT_EQ(f.window.title_edit, "s");
    EXPECT_EQ(f.editor.project.scene.slices.size(), 2u);
    EXPECT_FALSE(f.editor.playing);
    EXPECT_EQ(f.editor.playhead, 2000.0);
    // Escape leaves the name as it was.
    f.h.key(GLFW_KEY_ESCAPE, true);
    f.frame({{GLFW_KEY_ESCAPE, 0, true}});
    f.h.key(GLFW_KEY_ESCAPE, false);
    f.frame();
    EXPECT_FALSE(f.window.title_edit.has_value());
    EXPECT_EQ(f.editor.project.name, "Demo");
}

// [SECTION] Layout

TEST(EditorLayout, RegionsTabsAndTheSplitterClamp) {
    Fixture f;
    f.frame();
    const float w = 1440, h = 900;
    EXPECT_TRUE(f.has_filled({{0, 0}, {w, 48}}, theme::PANEL));
    EXPECT_TRUE(f.has_filled({{0, 48}, {w, 49}}, theme::LINE_FAINT));
    EXPECT_TRUE(f.has_filled({{0, h - 350}, {w, h}}, theme::PANEL));
    // The inspector: its strip in the panel's colour, the scroll area below.
    EXPECT_TRUE(f.has_filled({{0, 48}, {340, 48 + 47}}, theme::PANEL));
    EXPECT_TRUE(f.has_filled({{0, 48 + 47}, {340, h - 350}}, theme::BG_DEEP));

    // The current tab (Appearance) and its accent bar.
    const float tab = (340.0f - 36) / 9;
    const Rect first = fe::tab_rect({{0, 48}, {340, h - 350}}, 0);
    EXPECT_FLOAT_EQ(first.width(), tab);
    EXPECT_TRUE(f.has_filled(first, theme::BG_DEEP));
    EXPECT_TRUE(f.has_filled(
        {{first.min.x + 0.2f * tab, first.max.y - 2}, {first.max.x - 0.2f * tab, first.max.y}},
        theme::ACCENT));
    EXPECT_FLOAT_EQ(fe::tab_rect({{0, 48}, {340, h - 350}}, 8).max.x, 330);
    f.click(fe::tab_rect({{0, 48}, {340, h - 350}}, 3).center());
    EXPECT_EQ(f.window.panel_state.tab, orvelle_editor::SideTab::Zoom);

    // Dragging the timeline's edge far up stops at 640, and stays there.
    f.h.move({700, h - 350});
    f.frame();
    f.h.press();
    f.frame();
    f.h.move({700, 40});
    f.frame();
    EXPECT_EQ(f.h.requested_cursor(), orvelle_ui::Cursor::ResizeNS);
    f.h.release();
    f.frame();
    for (int i = 0; i < 3; ++i)
        f.frame();
    EXPECT_EQ(f.window.timeline_height, 640.0f);
    EXPECT_TRUE(f.has_filled({{0, h - 640}, {w, h}}, theme::PANEL));

    // The inspector's edge, dragged to 400.
    f.h.move({340, 150});
    f.frame();
    f.h.press();
    f.frame();
    f.h.move({400, 150});
    f.frame();
    f.h.release();
    f.frame();
    EXPECT_EQ(f.window.side_panel_width, 400.0f);
}

TEST(EditorLayout, TheSmallestWindowKeepsTheStage) {
    Fixture f(two_clips(), {980, 620});
    f.window.timeline_height = 640;
    f.window.side_panel_width = 560;
    f.frame();
    const fe::Layout at = fe::layout({980, 620}, 640, 560);
    EXPECT_GE(at.stage.height(), 200.0f);
    EXPECT_GE(at.stage.width(), 300.0f);
    EXPECT_TRUE(f.has_filled(at.timeline, theme::PANEL));
    // The stored sizes keep what was dragged: a larger window gives it back.
    EXPECT_EQ(f.window.timeline_height, 640.0f);
    EXPECT_EQ(fe::layout({1440, 900}, 640, 560).timeline.height(), 640.0f);
}

// [SECTION] Top bar and transport

TEST(EditorTopBar, TheTitleIsDrawnInFullInItsRectangle) {
    const std::string name =
        "A project name long enough to pass every limit the title has, and more";
    Project p = two_clips();
    p.name = name;
    Fixture f(p);
    f.frame();
    const PaintOp& text = f.text(name);
    EXPECT_GT(text.rect.width(), 420.0f);
    f.h.move({text.rect.min.x + 20, 24});
    f.frame();
    f.frame();
    const auto hover = f.filled(orvelle_ui::Color32::straight(0xFF, 0xFF, 0xFF, 0x0F));
    ASSERT_EQ(hover.size(), 1u);
    EXPECT_FLOAT_EQ(hover[0].width(), 420.0f);
    EXPECT_EQ(f.h.requested_cursor(), orvelle_ui::Cursor::Text);

    // At 980 points the rectangle takes 38 % of the bar's width.
    Fixture small(p, {980, 620});
    small.frame();
    small.h.move({small.text(name).rect.min.x + 20, 24});
    small.frame();
    small.frame();
    const auto narrow = small.filled(orvelle_ui::Color32::straight(0xFF, 0xFF, 0xFF, 0x0F));
    ASSERT_EQ(narrow.size(), 1u);
    EXPECT_FLOAT_EQ(narrow[0].width(), 0.38f * (980 - 16));
}

TEST(EditorTopBar, TimeTexts) {
    EXPECT_EQ(orvelle_editor::time_text(59'999), "0:59.9");
    EXPECT_EQ(orvelle_editor::time_text(60'000), "1:00.0");
    EXPECT_EQ(orvelle_editor::time_text(65'300), "1:05.3");
    EXPECT_EQ(orvelle_editor::time_text(-5), "0:00.0");
    EXPECT_EQ(orvelle_editor::time_text(3'600'000), "60:00.0");
}

TEST(EditorTopBar, TransportPlaces) {
    Project p = two_clips();
    p.scene.slices = {clip("long", 0, 120'000)};
    Fixture f(p);
    f.editor.seek(59'999);
    f.frame();
    const fe::Layout at = fe::layout({1440, 900}, 350, 340);
    const float w_add = f.h.painter().text_size("Add Zoom", theme::TextStyle::Button, 0, 13).x + 46;
    const float l = at.stage.center().x - (w_add + 294) / 2;
    EXPECT_FLOAT_EQ(f.text("0:59.9").rect.center().x, l + 43);
    EXPECT_FLOAT_EQ(f.text("2:00.0").rect.center().x, l + 237);
    const auto play = f.filled(theme::PRIMARY);
    ASSERT_FALSE(play.empty());
    EXPECT_FLOAT_EQ(play.back().min.x, l + 122);
    EXPECT_FLOAT_EQ(f.text("Add Zoom").rect.min.x, l + 282 + 35);
    // The start button, hovered, at L + 82.
    f.h.move({l + 98, at.stage.max.y - 33});
    f.frame();
    f.frame();
    EXPECT_FLOAT_EQ(f.filled(theme::CONTROL_HOVER).back().min.x, l + 82);
    f.editor.seek(60'000);
    f.frame();
    f.text("1:00.0");
}

TEST(EditorTopBar, GoToEndIsTheEditingTimelinesEnd) {
    Project p = two_clips();
    p.scene.slices.edit()[0].disabled = true;
    Fixture f(p);
    f.frame();
    const fe::Layout at = fe::layout({1440, 900}, 350, 340);
    const float w_add = f.h.painter().text_size("Add Zoom", theme::TextStyle::Button, 0, 13).x + 46;
    const float l = at.stage.center().x - (w_add + 294) / 2;
    f.click({l + 82 + 32 + 8 + 36 + 8 + 16, at.stage.max.y - 33});
    EXPECT_EQ(f.editor.playhead, 8000.0);  // not the 4000 that play
    // And the play button plays.
    f.click({l + 82 + 32 + 8 + 18, at.stage.max.y - 33});
    EXPECT_TRUE(f.editor.playing);
}

TEST(EditorTopBar, UndoAndRedoFollowTheirStacks) {
    Fixture f;
    f.frame();
    // Both icons in the disabled colour (its alpha is the tint's); Redo is
    // drawn first, as the right group runs leftwards.
    const auto faded = [&] {
        std::vector<Rect> out;
        for (const PaintOp* op : f.h.painter().of(PaintOp::Kind::Image))
            if (op->color.a == theme::ICON_DISABLED.a)
                out.push_back(op->rect);
        return out;
    };
    const auto both = faded();
    ASSERT_EQ(both.size(), 2u);
    const ImVec2 redo = both[0].center(), undo = both[1].center();
    EXPECT_LT(undo.x, redo.x);
    f.click(undo);
    f.click(redo);
    EXPECT_TRUE(f.editor.undo_stack.empty());
    EXPECT_TRUE(f.editor.redo_stack.empty());

    f.editor.edit([](Project& p) { p.name = "Changed"; });
    f.h.move({0, 400});
    f.frame();
    EXPECT_EQ(faded().size(), 1u);
    f.click(undo);
    EXPECT_EQ(f.editor.project.name, "Demo");
    f.click(redo);
    EXPECT_EQ(f.editor.project.name, "Changed");
}

TEST(EditorTopBar, TheUpdatesPillTurnsGreenTheFrameAfterAnUpdateIsStored) {
    Fixture f;
    f.frame();
    f.text("Updates");
    orvelle::updates::UpdateInfo info;
    info.latest = "9.0.0";
    info.is_newer = true;
    orvelle::updates::remember(info);
    f.frame();
    EXPECT_EQ(f.text("Update available").color, orvelle_ui::Color32::straight(0x5F, 0xD3, 0x8D));
    orvelle::updates::remember({});
}

TEST(EditorTopBar, LinkButtonsOnlyWithAddresses) {
    EXPECT_TRUE(fe::built_in_links().social.empty());
    EXPECT_TRUE(fe::built_in_links().source.empty());
    EXPECT_TRUE(fe::built_in_links().issues.empty());
    Fixture f;
    f.frame();
    // Without links the Projects button is the first item: its text at 8 + 2 + 34.
    EXPECT_FLOAT_EQ(f.text("Projects").rect.min.x, 44);

    orvelle::desktop::FakeOpener opener;
    f.window.opener = &opener;
    // No recordings to list: the user's own would move the menu's rows.
    f.window.dialogs.env.recordings_override = "/nonexistent/orvelle-recordings";
    f.window.links = {"https://social.example/orvelle", "", "https://code.example/issues"};
    f.frame();
    EXPECT_FLOAT_EQ(f.text("Projects").rect.min.x, 44 + 2 * 34);
    f.click({8 + 16, 24});
    f.click({8 + 34 + 16, 24});
    EXPECT_EQ(opener.opened, (std::vector<std::string>{"https://social.example/orvelle",
                                                       "https://code.example/issues"}));

    // The projects menu opens under its button; this package has no
    // recording to show, which the error window says.
    f.click(f.text("Projects").rect.center());
    ASSERT_TRUE(f.window.dialog_state.menus.projects_open);
    f.frame();
    f.click(f.text("Show this project in the file manager").rect.center());
    EXPECT_TRUE(opener.revealed.empty());
    EXPECT_EQ(f.editor.error_message, "Could not show the project: the recording file is missing");
    EXPECT_FALSE(f.window.dialog_state.menus.projects_open);
}

TEST(EditorErrorWindow, ShowsTheMessageUntilClosed) {
    Fixture f;
    f.editor.error_message = "cannot write %s %d project.json";
    f.frame();
    f.frame();
    ImGuiWindow* w = ImGui::FindWindowByName("Something went wrong");
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->Active);
    // Its close button clears the message.
    const ImRect close = w->TitleBarRect();
    f.click({close.Max.x - 12, close.GetCenter().y});
    EXPECT_FALSE(f.editor.error_message.has_value());
}

// An error that comes while the export's result shows (its "Show in
// folder" failed) is drawn in front of the dialog and its veil, and its
// close button takes the click.
TEST(EditorErrorWindow, ShowsInFrontOfTheExportResult) {
    Fixture f;
    f.window.dialog_state.export_.result =
        orvelle::editor::export_ui::ExportSuccess{"/tmp/out/Demo.mp4", "Saved!"};
    f.frame();
    f.editor.error_message = "Could not show the folder";
    f.frame();
    f.frame();
    ImGuiWindow* w = ImGui::FindWindowByName("Something went wrong");
    ASSERT_NE(w, nullptr);
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    EXPECT_EQ(g.Windows.back(), w);
    const ImRect close = w->TitleBarRect();
    f.click({close.Max.x - 12, close.GetCenter().y});
    EXPECT_FALSE(f.editor.error_message.has_value());
    EXPECT_TRUE(f.window.dialog_state.export_.result.has_value());
}

TEST(EditorFrame, DevelopmentSelectionOpensTheWindowsDialogsAndPages) {
    // The dialogs' words open them in the window's state; the rest is the
    // editor's, whose page request the next frame shows.
    Fixture f;
    for (const char* word : {"raw", "about", "presets", "export"})
        fe::apply_dev_selection(f.editor, f.window, word);
    EXPECT_TRUE(f.window.dialog_state.menus.raw_files_open);
    EXPECT_TRUE(f.window.dialog_state.menus.about_open);
    EXPECT_TRUE(f.window.dialog_state.menus.presets_open);
    EXPECT_TRUE(f.window.dialog_state.export_.open);
    EXPECT_EQ(f.editor.show_tab, std::nullopt);

    Fixture g;
    fe::apply_dev_selection(g.editor, g.window, "captions");
    EXPECT_EQ(g.window.panel_state.tab, orvelle_editor::SideTab::Appearance);
    g.frame();
    EXPECT_EQ(g.window.panel_state.tab, orvelle_editor::SideTab::Captions);
    EXPECT_EQ(g.editor.show_tab, std::nullopt);
}

// The voice's levels held back until the test lets them go, then a failure
// whose text is the run's result line.
struct HeldLevels final : orvelle_editor::AudioAnalysis {
    std::mutex gate;
    std::expected<std::vector<float>, std::string> levels(const std::filesystem::path&,
                                                          const Project&) override {
        const std::lock_guard hold(gate);
        return std::unexpected(std::string("no voice in this recording"));
    }
    std::optional<std::vector<orvelle_core::pace::Range>> speech(const std::filesystem::path&,
                                                                 const Project&) override {
        return std::nullopt;
    }
};

TEST(EditorFrame, AutoJumpCutsRunWithThePacePanelsSettingsAndWriteItsLine) {
    // The timeline's row takes the pause settings from the window's pace
    // panel (the shortest silence in whole ms) and writes the panel's line.
    Fixture f;
    auto analysis = std::make_shared<HeldLevels>();
    f.editor.analysis = analysis;
    auto& pace = f.window.panel_state.pace;
    pace.silence_s = 0.4567;
    pace.keep_s = 0.2;
    pace.sensitivity = 0.8;
    f.frame();
    std::unique_lock held(analysis->gate);
    f.click(f.text("Auto jump cuts").rect.center());
    ASSERT_TRUE(f.editor.jump_cut_run.has_value());
    EXPECT_EQ(f.editor.jump_cut_run->params.min_silence_ms, 456.0);
    EXPECT_DOUBLE_EQ(f.editor.jump_cut_run->params.pad_ms, 200);
    EXPECT_DOUBLE_EQ(f.editor.jump_cut_run->params.sensitivity, 0.8);
    EXPECT_EQ(pace.jump_result, "Finding pauses\u2026");
    held.unlock();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (f.editor.jump_cut_run && std::chrono::steady_clock::now() < until)
        f.frame();
    EXPECT_EQ(pace.jump_result, "no voice in this recording");
    f.frame();
    EXPECT_EQ(f.window.panel_state.tab, orvelle_editor::SideTab::Pace);
    orvelle_support::app_workers().join_all();
}

}  // namespace
