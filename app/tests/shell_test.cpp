// The program's shell without windows: the development variables, the root
// window's placement, the recorded-area frame's choice, and the editor
// windows' flows (close, the save question, switching projects, the
// compressor's requests, the end of the run) with scripted editors.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "flow_fixture.hpp"
#include "orvelle_app/app.hpp"
#include "orvelle_app/dev_hooks.hpp"
#include "orvelle_app/editor_port.hpp"
#include "orvelle_app/editor_windows.hpp"
#include "orvelle_app/placement.hpp"
#include "orvelle_desktop/fake_desktop.hpp"
#include "orvelle_editor/timeline_view.hpp"
#include "orvelle_engine/package.hpp"
#include "recorded_media.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvelle::shell;
using orvelle::recorder::CloseRequest;
using orvelle::recorder::Mode;
using orvelle::recorder::PendingRequest;
using orvelle::recorder::RecState;
using orvelle::recorder::SaveAnswer;

// ---- development variables ----

GetEnv env_of(std::map<std::string, std::string> vars) {
    // The lambda owns its copy of the map, so the returned GetEnv stays valid after the caller's
    // map is gone. A name that is absent gives nullopt while an empty value is still a value,
    // which is how ORVELLE_FRESH set to "" below counts as set.
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        return it == vars.end() ? std::nullopt : std::optional(it->second);
    };
}

// Each case expects either the whole text read as an unsigned 32-bit number or the fallback of 40.
// So "+5" gives 5 and "0" gives zero frames, and 4294967295 is the largest accepted. A trailing
// space, a lone sign, a minus, non-digits, and 4294967296 (one past the 32-bit range) all fall
// back.
TEST(DevHooks, ShotFramesReadsAWholeUnsignedNumberElseForty) {
    struct Case {
        std::optional<std::string> text;
        std::uint32_t frames;
    };
    for (const Case& c : {Case{"+5", 5}, Case{"abc", 40}, Case{"0", 0}, Case{std::nullopt, 40},
                          Case{"-1", 40}, Case{"4294967296", 40}, Case{"12 ", 40}, Case{"+", 40},
                          Case{"4294967295", 4294967295u}}) {
        // ORVELLE_SHOT is set in every case because the frame count is only read alongside it, as
        // the check after the loop shows.
        std::map<std::string, std::string> vars{{"ORVELLE_SHOT", "/tmp/x.png"}};
        if (c.text)
            vars["ORVELLE_SHOT_FRAMES"] = *c.text;
        // Passing true lets the variables be read at all; the release-build test below passes
        // false and gets every field at its default.
        const DevHooks hooks = read_dev_hooks(env_of(vars), true);
        // The streamed text names the failing case, with "(unset)" standing for the case where the
        // variable is absent.
        EXPECT_EQ(hooks.shot_frames, c.frames) << c.text.value_or("(unset)");
        EXPECT_EQ(hooks.shot, fs::path("/tmp/x.png"));
    }
    // Without ORVELLE_SHOT the frame count is not read.
    EXPECT_EQ(read_dev_hooks(env_of({{"ORVELLE_SHOT_FRAMES", "3"}}), true).shot_frames, 40u);
}

TEST(DevHooks, AutorecordIsADecimalNumberOfSeconds) {
    // A value of zero is kept as a present value of 0.0 rather than being treated as absent.
    EXPECT_EQ(read_dev_hooks(env_of({{"ORVELLE_AUTORECORD", "2.5"}}), true).autorecord, 2.5);
    EXPECT_EQ(read_dev_hooks(env_of({{"ORVELLE_AUTORECORD", "0"}}), true).autorecord, 0.0);
    // Empty text, trailing units, and the non-finite spellings "nan" and "inf" all leave
    // autorecord empty, just as non-numeric text does.
    for (const char* bad : {"abc", "", "1s", "nan", "inf"})
        EXPECT_FALSE(read_dev_hooks(env_of({{"ORVELLE_AUTORECORD", bad}}), true).autorecord) << bad;
}

TEST(DevHooks, SeekAndSelectOnlyWithOpen) {
    const DevHooks alone =
        read_dev_hooks(env_of({{"ORVELLE_SEEK", "1500"}, {"ORVELLE_SELECT", "zoom:0"}}), true);
    // Without ORVELLE_OPEN, seek and select stay empty, and compress and fresh stay false, even
    // when their own variables are set.
    EXPECT_FALSE(alone.open);
    EXPECT_FALSE(alone.seek);
    EXPECT_FALSE(alone.select);
    EXPECT_FALSE(read_dev_hooks(env_of({{"ORVELLE_COMPRESS", "1"}}), true).compress);
    EXPECT_FALSE(read_dev_hooks(env_of({{"ORVELLE_FRESH", "1"}}), true).fresh);

    // Once ORVELLE_OPEN is present, all four are read. Seek "1500" becomes 1500.0, and
    // ORVELLE_FRESH counts by presence alone, since its value here is empty.
    const DevHooks with = read_dev_hooks(env_of({{"ORVELLE_OPEN", "/p/a.orvelle"},
                                                 {"ORVELLE_SEEK", "1500"},
                                                 {"ORVELLE_SELECT", "zoom:0"},
                                                 {"ORVELLE_COMPRESS", "1"},
                                                 {"ORVELLE_FRESH", ""}}),
                                         true);
    EXPECT_EQ(with.open, fs::path("/p/a.orvelle"));
    EXPECT_EQ(with.seek, 1500.0);
    EXPECT_EQ(with.select, "zoom:0");
    EXPECT_TRUE(with.compress);
    EXPECT_TRUE(with.fresh);

    // Unset or not UTF-8: the selection is applied with nothing.
    EXPECT_EQ(read_dev_hooks(env_of({{"ORVELLE_OPEN", "/p"}}), true).select, "");
    // A byte of 0xff is not valid UTF-8, so select holds an empty string rather than being absent,
    // the same as when ORVELLE_SELECT is unset.
    EXPECT_EQ(
        read_dev_hooks(env_of({{"ORVELLE_OPEN", "/p"}, {"ORVELLE_SELECT", "\xff"}}), true).select,
        "");
}

TEST(DevHooks, AReleaseBuildIgnoresThemAll) {
    const DevHooks hooks = read_dev_hooks(env_of({{"ORVELLE_AUTORECORD", "1"},
                                                  {"ORVELLE_SHOT", "/tmp/s.png"},
                                                  {"ORVELLE_SHOT_FRAMES", "5"},
                                                  {"ORVELLE_OPEN", "/p"},
                                                  {"ORVELLE_SEEK", "10"},
                                                  {"ORVELLE_SELECT", "zoom:0"},
                                                  {"ORVELLE_COMPRESS", "1"}}),
                                          false);
    // With false, every variable is ignored: each optional stays empty and shot_frames keeps its
    // default of 40.
    EXPECT_FALSE(hooks.compress);
    EXPECT_FALSE(hooks.autorecord);
    EXPECT_FALSE(hooks.shot);
    EXPECT_EQ(hooks.shot_frames, 40u);
    EXPECT_FALSE(hooks.open);
    EXPECT_FALSE(hooks.seek);
    EXPECT_FALSE(hooks.select);
}

// ---- placement ----

orvelle_capture::DisplayInfo main_1080() {
    // A 1920 by 1080 display at the origin, used as the listed main display in the placement tests
    // below.
    return {"Main Display", 0, 0, 1920, 1080, 1, true};
}

TEST(Placement, RootSizeByState) {
    struct Case {
        RecState state;
        bool camera;
        std::optional<float> menu;
        std::optional<double> main_width;
        ImVec2 size;
        bool note = false;    // a source left out, said beside the timer
        bool tip = false;     // a hover text above the bar
        float note_text = 0;  // the note's width as drawn
    };
    // The expected sizes imply these rules. The idle width is 1260, or the main width minus 24 on
    // a narrow display (1024 gives 1000). The idle height is 76. An open menu adds 30 plus its
    // rows, capped at 300, in any state (120 gives 76+30+120=226; 900 gives 406). A camera adds 40
    // to the recording widths. A hover text adds 50 in height unless a menu's room is already
    // there. A note adds the larger of 150 and the rounded-up text width plus 12 (240.5 gives
    // 241+12).
    const Case cases[] = {
        {RecState::Idle, false, std::nullopt, 1920, {1260, 76}},
        {RecState::Idle, false, std::nullopt, 1024, {1000, 76}},
        {RecState::Idle, false, std::nullopt, std::nullopt, {1260, 76}},
        {RecState::Starting, false, 120.0f, 1920, {1260, 226}},
        {RecState::Idle, false, 900.0f, 1920, {1260, 406}},
        {RecState::Idle, false, 0.0f, 1920, {1260, 106}},
        {RecState::Countdown, true, std::nullopt, 1920, {240, 60}},
        {RecState::Recording, false, std::nullopt, 1920, {340, 60}},
        {RecState::Stopping, true, std::nullopt, 1920, {380, 60}},
        {RecState::ConfirmDiscard, true, std::nullopt, 1920, {420, 60}},
        {RecState::Recording, false, std::nullopt, 1920, {490, 60}, true},
        {RecState::Recording, false, std::nullopt, 1920, {490, 60}, true, false, 95.5f},
        // A note longer than the room it is given widens the bar to fit.
        {RecState::Recording, false, std::nullopt, 1920, {340 + 241 + 12, 60}, true, false, 240.5f},
        {RecState::Stopping, true, std::nullopt, 1920, {380 + 241 + 12, 60}, true, false, 240.5f},
        {RecState::Recording, true, std::nullopt, 1920, {380, 110}, false, true},
        {RecState::Idle, false, std::nullopt, 1920, {1260, 126}, false, true},
        {RecState::Idle, false, 120.0f, 1920, {1260, 226}, false, true},  // the menu's room serves
    };
    for (const Case& c : cases) {
        const ImVec2 s =
            root_size(c.state, c.main_width, c.camera, c.menu, c.note, c.tip, c.note_text);
        // The state is streamed as a number to tell the failing case apart.
        EXPECT_EQ(s.x, c.size.x) << static_cast<int>(c.state);
        EXPECT_EQ(s.y, c.size.y) << static_cast<int>(c.state);
    }
    using orvelle::recorder::MenuItem;
    const std::vector<MenuItem> items{{MenuItem::Header{"Windows"}},
                                      {MenuItem::Entry{"Notes", "", {}, false}},
                                      {MenuItem::Entry{"Camera", "Phone camera", {}, false}}};
    // Header rows count 25, entries without a second text 34, and entries with one 52, so this
    // list is 25+34+52=111.
    EXPECT_EQ(menu_rows_height(items), 25 + 34 + 52);
}

// Runs a placement and says what was sent ("none" when nothing).
struct Placer {
    // Placed carries what place_root remembers between frames, so each Placer must step its frames
    // in order.
    Placed placed;
    // The window is tracked here and fed back as the current rectangle before each step, so a test
    // can also overwrite it to act as if the user dragged the bar.
    std::optional<orvelle_ui::Rect> window;  // where the window is now
    std::optional<Placement> step(PlaceInput in) {
        in.current = window;
        auto sent = place_root(in, placed);
        // Only a sent placement moves the tracked window; when nothing is sent, the window stays
        // where it was.
        if (sent)
            window = orvelle_ui::Rect{
                sent->position, {sent->position.x + sent->size.x, sent->position.y + sent->size.y}};
        return sent;
    }
};

void expect_at(const std::optional<Placement>& p, ImVec2 size, ImVec2 pos) {
    // ASSERT_TRUE in a void helper returns from the helper only, so the calling test keeps running
    // after the failure is reported.
    ASSERT_TRUE(p);
    EXPECT_EQ(p->size.x, size.x);
    EXPECT_EQ(p->size.y, size.y);
    EXPECT_EQ(p->position.x, pos.x);
    EXPECT_EQ(p->position.y, pos.y);
}

TEST(Placement, HomeThenGrowsUpwardsKeepingCentreAndBottom) {
    Placer placer;
    PlaceInput in;
    in.main = main_1080();
    // The home position centres the bar and leaves 90 below it: x=(1920-1260)/2=330 and
    // y=1080-76-90=914.
    expect_at(placer.step(in), {1260, 76}, {330, 914});
    // The same input with the window already in place sends nothing.
    EXPECT_FALSE(placer.step(in));  // nothing changed: nothing sent

    // The user drags the bar; a menu opens: it grows upwards from there.
    placer.window = orvelle_ui::Rect{{100, 500}, {1360, 576}};
    in.menu_rows = 100;
    // A menu of 100 rows gives a height of 76+30+100=206. The bottom edge stays at 576, so
    // y=576-206=370, and x stays at the dragged 100.
    expect_at(placer.step(in), {1260, 206}, {100, 370});
    in.menu_rows.reset();
    expect_at(placer.step(in), {1260, 76}, {100, 500});

    // Recording keeps the centre and the bottom edge; its end goes home.
    in.state = RecState::Countdown;
    // The bar's centre stays at 100+1260/2=730 and its bottom at 576. A 240-wide countdown bar
    // therefore lands at x=730-120=610 and y=576-60=516.
    expect_at(placer.step(in), {240, 60}, {610, 516});
    in.state = RecState::Recording;
    expect_at(placer.step(in), {340, 60}, {560, 516});
    in.state = RecState::Idle;
    // Returning to Idle after a recording sends the bar home, not back to where it was dragged.
    expect_at(placer.step(in), {1260, 76}, {330, 914});
}

TEST(Placement, HiddenWhileAnEditorIsOpenAndIdleThenHomeForARecording) {
    Placer placer;
    PlaceInput in;
    in.main = main_1080();
    placer.step(in);
    placer.window = orvelle_ui::Rect{{0, 0}, {1260, 76}};  // moved away
    in.editors_open = true;
    // While an editor is open and the recorder is idle, the bar shrinks to 1 by 1 and moves far
    // off-screen.
    expect_at(placer.step(in), {1, 1}, {-20000, -20000});
    EXPECT_FALSE(placer.step(in));  // already hidden
    // The hot key starts the countdown: the bar comes back at home.
    in.state = RecState::Countdown;
    // A recording started while hidden comes back at home, ignoring the earlier drag:
    // x=960-120=840 and y=1080-90-60=930.
    expect_at(placer.step(in), {240, 60}, {840, 930});
    in.state = RecState::Recording;
    expect_at(placer.step(in), {340, 60}, {790, 930});
    in.state = RecState::Stopping;  // same size, sent again in place
    expect_at(placer.step(in), {340, 60}, {790, 930});
    in.state = RecState::Idle;  // the recording opens in a second editor
    expect_at(placer.step(in), {1, 1}, {-20000, -20000});
}

TEST(Placement, AnAssumedDisplayGivesWayToTheListedMainDisplay) {
    Placer placer;
    PlaceInput in;
    // With no main display given, 1440 by 900 is assumed: x=(1440-1260)/2=90 and y=900-76-90=734.
    expect_at(placer.step(in), {1260, 76}, {90, 734});  // 1440 x 900 assumed
    in.main = main_1080();
    // Once a main display is listed, the bar moves home on it.
    expect_at(placer.step(in), {1260, 76}, {330, 914});
    EXPECT_FALSE(placer.step(in));
    // A narrow main display.
    Placer narrow;
    PlaceInput small;
    small.main = orvelle_capture::DisplayInfo{"M", 100, 50, 1000, 700, 1, true};
    // The home position is measured from the display's own origin: the width is 1000-24=976,
    // x=100+(1000-976)/2=112, and y=50+700-76-90=584.
    expect_at(narrow.step(small), {976, 76}, {112, 584});
}

// A pointer moved from a control with a hover text onto one without keeps
// the room (and so the window where the click will find it) while it stays
// on the bar; off the bar the room goes after two frames, each asking for
// the next.
TEST(Placement, TheHoverTextsRoomStaysWhileThePointerIsOnTheBar) {
    // frame takes whether a hover text is shown this frame and whether the pointer is on the bar,
    // and returns whether another frame is wanted. wanted says whether the room is kept.
    orvelle::shell::TipRoom room;
    EXPECT_FALSE(room.wanted());
    // The room is taken at once, but this first frame asks for no follow-up frame.
    EXPECT_FALSE(room.frame(true, true));
    EXPECT_TRUE(room.wanted());
    for (int frame = 0; frame < 5; ++frame) {
        EXPECT_FALSE(room.frame(false, true));
        EXPECT_TRUE(room.wanted());
    }
    // Leaving the bar starts a two-frame release. Both frames ask for the next one, and the room
    // is only dropped on the second.
    EXPECT_TRUE(room.frame(false, false));
    EXPECT_TRUE(room.wanted()) << "the first frame without one still hit-tests the old size";
    EXPECT_TRUE(room.frame(false, false));
    EXPECT_FALSE(room.wanted());
    EXPECT_FALSE(room.frame(false, false));
    // A hover text that comes back before the room went keeps it.
    room.frame(true, false);
    room.frame(false, false);
    room.frame(true, true);
    room.frame(false, false);
    EXPECT_TRUE(room.wanted());
}

// ---- the recorded-area frame ----

TEST(FrameChoice, ModeAndStateToRectangleAndLabel) {
    // The first display lies left of the main one at a negative x. Its id of 11 is the value
    // FrameInput::display picks. Window 7 is the only listed window.
    const std::vector<orvelle_capture::DisplayInfo> displays{
        {"Display 1", -1920, 0, 1920, 1080, 11, false},
        {"Main Display", 0, 0, 2560, 1440, 22, true}};
    const std::vector<orvelle_capture::WindowInfo> windows{{"Notes", "notes", 10, 20, 800, 600, 7}};
    const orvelle_capture::PointRect area{100, 100, 640, 360};
    const orvelle_capture::WindowInfo hover{"Mail", "mail", 5, 6, 70, 80, 9};
    using FC = std::optional<FrameChoice>;
    // Expected while recording in display mode: the main display's rectangle with the label "rec".
    const FC main_rec = FrameChoice{{0, 0, 2560, 1440}, "rec"};
    struct Case {
        const char* what;
        std::function<void(FrameInput&)> set;
        FC want;
    };
    using S = RecState;
    // In the recording states, a chosen display that is not listed falls back to the main display.
    // Stopping shows nothing. An unlisted window, a missing area, or camera mode gives no frame.
    // When idle, a hovered window wins over a chosen area or window, under the "hl" label. An area
    // or window chosen while idle is shown as "sel", unless the picker is open or the bar is
    // hidden.
    const Case cases[] = {
        {"display, none chosen: main", [](auto& i) { i.state = S::Countdown; }, main_rec},
        {"display chosen",
         [](auto& i) {
             i.state = S::Recording;
             i.display = 11;
         },
         FrameChoice{{-1920, 0, 1920, 1080}, "rec"}},
        {"display chosen but gone: main",
         [](auto& i) {
             i.state = S::Starting;
             i.display = 99;
         },
         main_rec},
        {"display, saving: nothing", [](auto& i) { i.state = S::Stopping; }, std::nullopt},
        {"window found",
         [](auto& i) {
             i.state = S::ConfirmDiscard;
             i.mode = Mode::Window;
             i.window = 7;
         },
         FrameChoice{{10, 20, 800, 600}, "rec"}},
        {"window not listed",
         [](auto& i) {
             i.state = S::Recording;
             i.mode = Mode::Window;
             i.window = 8;
         },
         std::nullopt},
        {"area",
         [&](auto& i) {
             i.state = S::Recording;
             i.mode = Mode::Area;
             i.area = area;
         },
         FrameChoice{area, "rec"}},
        {"area missing",
         [](auto& i) {
             i.state = S::Recording;
             i.mode = Mode::Area;
         },
         std::nullopt},
        {"camera",
         [](auto& i) {
             i.state = S::Recording;
             i.mode = Mode::Camera;
         },
         std::nullopt},
        {"idle hover wins",
         [&](auto& i) {
             i.mode = Mode::Area;
             i.area = area;
             i.hover = hover;
         },
         FrameChoice{{5, 6, 70, 80}, "hl"}},
        {"idle area",
         [&](auto& i) {
             i.mode = Mode::Area;
             i.area = area;
         },
         FrameChoice{area, "sel"}},
        {"idle area under the picker",
         [&](auto& i) {
             i.mode = Mode::Area;
             i.area = area;
             i.picker_open = true;
         },
         std::nullopt},
        {"idle display", [](auto&) {}, std::nullopt},
        {"idle window chosen",
         [](auto& i) {
             i.mode = Mode::Window;
             i.window = 7;
         },
         FrameChoice{{10, 20, 800, 600}, "sel"}},
        {"idle window chosen, bar hidden by an editor",
         [](auto& i) {
             i.mode = Mode::Window;
             i.window = 7;
             i.bar_hidden = true;
         },
         std::nullopt},
    };
    for (const Case& c : cases) {
        // Each case starts from a default input with both lists filled in. The "idle display"
        // case, which sets nothing, shows that the defaults are an idle state in display mode.
        FrameInput in;
        in.displays = displays;
        in.windows = windows;
        c.set(in);
        EXPECT_EQ(choose_frame(in), c.want) << c.what;
    }
    FrameInput none;
    none.state = RecState::Recording;
    // Even while recording, nothing is chosen when no display is listed, since there is no main
    // display to fall back on.
    EXPECT_EQ(choose_frame(none), std::nullopt) << "no display listed";
}

// ---- the editor windows ----

// What one scripted editor holds and did.
struct Script {
    // name is also the project name the editor reports, which editors_frame matches close requests
    // against.
    std::string name;
    bool unsaved = false;
    // A set write_error makes every write fail with that text; when it is empty, writes succeed.
    std::optional<std::string> write_error;
    // answer, folder_to_open and file_to_compress are each taken once through the editor's take_
    // methods, which empty them.
    std::optional<SaveAnswer> answer;
    PendingRequest pending;
    std::optional<fs::path> folder_to_open, file_to_compress;
    int writes = 0;
    int audio_stops = 0;
    std::optional<std::string> error;
    // The journal is shared by every script in a fixture, so it records the order of writes across
    // editors.
    std::vector<std::string>* journal = nullptr;
    // on_write runs inside write_project before the result is returned, which lets a test observe
    // the state at the moment of a write.
    std::function<void()> on_write;
};

// The Script is shared with the test, so the test can still read and change it after the editor
// has been moved into a window or destroyed.
class ScriptedEditor final : public orvelle::recorder::Editor {
  public:
    ScriptedEditor(std::shared_ptr<Script> s, fs::path folder)
        : s_(std::move(s)), folder_(std::move(folder)) {
        project_.name = s_->name;
    }
    const orvelle_core::project::Project& project() const override { return project_; }
    fs::path package_path() const override { return folder_; }
    void auto_jump_cuts(double, double, double) override {}
    void auto_zoom() override {}
    // A write counts and journals itself but does not clear unsaved; only mark_saved does that.
    std::optional<std::string> write_project() override {
        ++s_->writes;
        if (s_->journal)
            s_->journal->push_back("write " + s_->name);
        if (s_->on_write)
            s_->on_write();
        return s_->write_error;
    }
    void set_error(std::string text) override { s_->error = std::move(text); }
    bool unsaved() const override { return s_->unsaved; }
    void mark_saved() override { s_->unsaved = false; }
    void stop_audio() override { ++s_->audio_stops; }
    // std::exchange hands out the request and leaves nullopt behind, so each request is seen by
    // exactly one frame.
    std::optional<fs::path> take_folder_to_open() override {
        return std::exchange(s_->folder_to_open, std::nullopt);
    }
    std::optional<fs::path> take_file_to_compress() override {
        return std::exchange(s_->file_to_compress, std::nullopt);
    }
    std::optional<SaveAnswer> take_save_answer() override {
        return std::exchange(s_->answer, std::nullopt);
    }
    PendingRequest pending() const override { return s_->pending; }
    void set_pending(PendingRequest request) override { s_->pending = std::move(request); }
    bool draw(orvelle_ui::Frame&) override { return false; }

  private:
    std::shared_ptr<Script> s_;
    fs::path folder_;
    orvelle_core::project::Project project_;
};

// Opens scripted editors for the folders it knows.
class ScriptedPort final : public orvelle::recorder::EditorPort {
  public:
    // An unknown folder fails with "cannot open " followed by the path, which is the text the
    // toast tests expect.
    std::expected<std::unique_ptr<orvelle::recorder::Editor>, std::string> open(
        const fs::path& folder) override {
        auto it = scripts.find(folder);
        if (it == scripts.end())
            return std::unexpected("cannot open " + folder.native());
        // Only successful opens are recorded here, so the size of opened counts the editors
        // actually created.
        opened.push_back(folder);
        return std::make_unique<ScriptedEditor>(it->second, folder);
    }
    std::map<fs::path, std::shared_ptr<Script>> scripts;
    std::vector<fs::path> opened;
};

class EditorWindows : public orvelle_recorder_testing::Flow {
  public:
    void SetUp() override {
        Flow::SetUp();
        // The core made by Flow is replaced with one built on the scripted port, so every editor
        // the core opens comes from scripts.
        core.reset();
        core.emplace(*recorder, *store, hot_key, scripted);
    }
    // add only registers a script under root/<name>.orvelle and opens nothing. open registers the
    // script and then opens it through the core.
    std::shared_ptr<Script> add(const std::string& name) {
        auto s = std::make_shared<Script>();
        s->name = name;
        s->journal = &journal;
        scripted->scripts[root / (name + ".orvelle")] = s;
        return s;
    }
    std::shared_ptr<Script> open(const std::string& name) {
        auto s = add(name);
        core->open_package(root / (name + ".orvelle"));
        return s;
    }
    // Steps 7 and 9 of a frame: every editor settled (closes asked for the
    // listed names), then the folders opened.
    void editors_frame(std::vector<std::string> closes = {}) {
        EditorRequests requests;
        auto& editors = core->editors;
        // The index advances only when no window is erased, because an erase shifts the next
        // window into slot i.
        for (std::size_t i = 0; i < editors.size();) {
            const bool close = std::find(closes.begin(), closes.end(),
                                         editors[i].state->project().name) != closes.end();
            // Requests from every editor are gathered before any folder opens, so a switch can
            // close the asking window in the same frame.
            if (settle_editor(editors[i], close, requests))
                editors.erase(editors.begin() + static_cast<std::ptrdiff_t>(i));
            else
                ++i;
        }
        // The requests are kept so the compressor tests can inspect them after the frame.
        last = requests;
        open_folders(*core, std::move(requests.folders));
    }
    std::vector<std::string> names() const {
        std::vector<std::string> n;
        for (const auto& w : core->editors)
            n.push_back(w.state->project().name);
        return n;
    }

    std::shared_ptr<ScriptedPort> scripted = std::make_shared<ScriptedPort>();
    std::vector<std::string> journal;
    EditorRequests last;
};

TEST_F(EditorWindows, ClosingWithoutUnsavedEditsWritesAndCloses) {
    auto a = open("A");
    // A clean editor asked to close is written once and its audio is stopped before the window
    // goes.
    editors_frame({"A"});
    EXPECT_TRUE(core->editors.empty());
    EXPECT_EQ(a->writes, 1);
    EXPECT_EQ(a->audio_stops, 1);
}

TEST_F(EditorWindows, TheSaveQuestionsAnswers) {
    struct Case {
        SaveAnswer answer;
        bool closed;
        int writes;
        bool unsaved_after;
    };
    // Cancel keeps the window and its edits. Don't Save closes without writing. Save writes once
    // and closes. In every case the pending request is cleared.
    for (const Case& c :
         {Case{SaveAnswer::Cancel, false, 0, true}, Case{SaveAnswer::DontSave, true, 0, false},
          Case{SaveAnswer::Save, true, 1, false}}) {
        // The windows are cleared before each case so that the new A is the only window.
        core->editors.clear();
        auto a = open("A");
        a->unsaved = true;
        editors_frame({"A"});
        ASSERT_EQ(names(), std::vector<std::string>{"A"}) << "asked first";
        // While the question is open, the title carries " *" and the close waits as a pending
        // request, with no write yet.
        EXPECT_EQ(core->editors[0].title, "A *");
        EXPECT_EQ(a->pending, PendingRequest{CloseRequest{}});
        EXPECT_EQ(a->writes, 0);

        a->answer = c.answer;
        editors_frame();
        const int answer = static_cast<int>(c.answer);
        EXPECT_EQ(core->editors.empty(), c.closed) << answer;
        EXPECT_EQ(a->writes, c.writes) << answer;
        EXPECT_EQ(a->unsaved, c.unsaved_after) << answer;
        EXPECT_EQ(a->pending, PendingRequest{}) << answer;
        EXPECT_EQ(a->audio_stops, c.closed ? 1 : 0) << answer;
    }
}

// When the save fails, the window and its unsaved edits stay, the write error is set on the
// editor, and the close is dropped. The audio keeps playing.
TEST_F(EditorWindows, AFailedSaveKeepsTheEditsTheWindowAndShowsTheError) {
    auto a = open("A");
    a->unsaved = true;
    a->write_error = "No space left on device";
    editors_frame({"A"});
    a->answer = SaveAnswer::Save;
    editors_frame();
    ASSERT_EQ(names(), std::vector<std::string>{"A"});
    EXPECT_TRUE(a->unsaved);
    EXPECT_EQ(core->editors[0].title, "A *");
    EXPECT_EQ(a->error, "No space left on device");
    EXPECT_EQ(a->pending, PendingRequest{}) << "the close is cancelled";
    EXPECT_EQ(a->audio_stops, 0);

    // The same for a project switch: B does not open.
    add("B");
    core->open_queue.push_back(root / "B.orvelle");
    editors_frame();
    // The queued folder becomes A's pending request because A has unsaved edits.
    EXPECT_EQ(a->pending, PendingRequest{root / "B.orvelle"});
    a->answer = SaveAnswer::Save;
    editors_frame();
    EXPECT_EQ(names(), std::vector<std::string>{"A"});
    // B never opens, so opened still holds only A.
    EXPECT_TRUE(scripted->opened.size() == 1);
    EXPECT_TRUE(a->unsaved);
    EXPECT_FALSE(core->editors[0].switch_flag);
}

TEST_F(EditorWindows, SwitchingProjectsAsksThenOpensInTheFrameOfTheAnswer) {
    auto a = open("A");
    a->unsaved = true;
    auto b = add("B");
    core->open_queue.push_back(root / "B.orvelle");
    editors_frame();
    EXPECT_EQ(names(), std::vector<std::string>{"A"});
    EXPECT_EQ(a->pending, PendingRequest{root / "B.orvelle"});
    // The queued folder is moved out of the queue into A's pending request.
    EXPECT_TRUE(core->open_queue.empty());

    a->answer = SaveAnswer::DontSave;
    // Don't Save closes A without a write, and B opens in the same frame that carried the answer.
    editors_frame();
    EXPECT_EQ(names(), std::vector<std::string>{"B"});
    EXPECT_EQ(a->writes, 0);
    EXPECT_EQ(a->audio_stops, 1);

    // A folder chosen inside the editor opens the same way; its own folder is dropped.
    b->folder_to_open = root / "B.orvelle";
    editors_frame();
    EXPECT_EQ(scripted->opened.size(), 2u);
    add("C");
    b->folder_to_open = root / "C.orvelle";
    // B has no unsaved edits, so it closes for the switch without a question, and C opens.
    editors_frame();
    EXPECT_EQ(names(), std::vector<std::string>{"C"});
    EXPECT_EQ(b->writes, 0) << "closed for the switch without writing";
}

TEST_F(EditorWindows, AFolderThatCannotOpenIsAToast) {
    open("A");
    // A is clean, so it closes first; then the failed open raises the port's error as a toast.
    core->open_queue.push_back(root / "missing.orvelle");
    editors_frame();
    EXPECT_TRUE(core->editors.empty()) << "the open editors close first";
    EXPECT_EQ(recorder->toast, "cannot open " + (root / "missing.orvelle").native());
}

TEST_F(EditorWindows, TwoCompressorRequestsTheLastWins) {
    auto a = open("A");
    // Two editors cannot be open through the queue; put the second in directly.
    auto b = add("B");
    // The 9 is passed as the window's second field, as the core's own windows hold it.
    core->editors.push_back(
        {"B", 9, root / "B.orvelle", std::make_unique<ScriptedEditor>(b, root / "B.orvelle")});
    a->file_to_compress = root / "A.orvelle/screen.mp4";
    b->file_to_compress = root / "B.orvelle/camera.mp4";
    editors_frame();
    EXPECT_EQ(last.compress.size(), 2u);
    // Both requests are collected in editor order, and compressor_request picks the last one,
    // which is B's.
    EXPECT_EQ(compressor_request(last), root / "B.orvelle/camera.mp4");
    editors_frame();
    // The take_ methods emptied both requests, so the next frame has nothing to pass on.
    EXPECT_EQ(compressor_request(last), std::nullopt) << "taken once";
}

TEST_F(EditorWindows, ExitWritesEveryProjectThenTheSettingsAndLogsAFailure) {
    auto a = open("A");
    auto b = add("B");
    core->editors.push_back(
        {"B", 9, root / "B.orvelle", std::make_unique<ScriptedEditor>(b, root / "B.orvelle")});
    a->unsaved = true;
    a->write_error = "Read-only file system";
    const fs::path settings = *orvelle::paths::settings_file(env);
    bool settings_before = false;
    // B is written after A, so this flag shows whether the settings file existed before the
    // project writes had finished.
    b->on_write = [&] { settings_before = fs::exists(settings); };

    orvelle_desktop_testing::LogCapture log;
    // Every project is written in window order, with each audio stopped, and only then are the
    // settings saved. A failed write sets the error on its editor and logs one line of the form
    // "could not save <name>: <error>". A's unsaved flag is still expected to be cleared.
    save_all_on_exit(core->editors, *store);
    EXPECT_EQ(journal, (std::vector<std::string>{"write A", "write B"}));
    EXPECT_FALSE(settings_before);
    EXPECT_TRUE(fs::exists(settings));
    EXPECT_EQ(a->audio_stops, 1);
    EXPECT_EQ(b->audio_stops, 1);
    EXPECT_EQ(a->error, "Read-only file system");
    EXPECT_FALSE(a->unsaved);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "could not save A: Read-only file system");
}

TEST_F(EditorWindows, OpenHookOpensTheFolderOrShowsAToast) {
    DevHooks hooks;
    // Without an open path, nothing is attempted and false is returned.
    EXPECT_FALSE(apply_open_hook(*core, hooks));
    hooks.open = root / "missing.orvelle";
    hooks.seek = 100;
    // A seek does not change the outcome: the unknown folder opens no editor, raises the port's
    // error as a toast, and returns false.
    EXPECT_FALSE(apply_open_hook(*core, hooks));
    EXPECT_TRUE(core->editors.empty());
    EXPECT_EQ(recorder->toast, "cannot open " + (root / "missing.orvelle").native());
    add("A");
    hooks.open = root / "A.orvelle";
    EXPECT_TRUE(apply_open_hook(*core, hooks));
    EXPECT_EQ(names(), std::vector<std::string>{"A"});
}

// ---- a fresh camera-only recording ----

// The program's own editor port on a package whose voice track holds a tone,
// a pause of 2 s and a tone. Opened as a fresh recording, the editor finds
// the pause on its worker, switches it off and writes the project at once,
// leaving the editor clean.
class FreshRecording : public orvelle_recorder_testing::Flow {
  protected:
    void SetUp() override {
        orvelle_recorder_testing::Flow::SetUp();
        folder = root / "Talk.orvelle";
        fs::create_directories(folder);
        // The voice generator maps a sample index at 48 kHz to a sample value: a 0.4-amplitude 220
        // Hz sine, with low noise between 2 s and 4 s.
        const auto voice = [](std::size_t frame) {
            const double t = static_cast<double>(frame) / 48'000.0;
            if (t >= 2.0 && t < 4.0) {  // the room's noise, about -60 dB
                const std::uint32_t hash = static_cast<std::uint32_t>(frame) * 2654435761u;
                // The hashed bits are scaled into the range 0 to 1 and centred, so the noise stays
                // within ±0.001.
                return 0.002f * (static_cast<float>(hash >> 8) / 16777216.0f - 0.5f);
            }
            return static_cast<float>(0.4 * std::sin(2 * M_PI * 220.0 * t));
        };
        // 60 frames at 10 fps make 6 s of video, matching the 6000 ms duration recorded in the
        // project below.
        ASSERT_NO_FATAL_FAILURE(recorded_media::write(
            folder / "screen.mp4", {.fps = 10, .frames = 60, .audio = {{1, 0.0, voice}}}));
        orvelle_core::project::Media media;
        media.duration_ms = 6000;
        media.has_microphone = true;
        media.mic_track = 0;
        const auto project = orvelle_core::project::Project::talking_head("Talk", media);
        // The talking-head project is written into the package before each test, so the editor
        // opens it from disk.
        ASSERT_TRUE(orvelle_engine::package::Package(folder).save_project(project).has_value());
    }
    // Reads the project back from disk to compare what was written. If the read fails, the test is
    // failed and an empty project is returned.
    orvelle_core::project::Project saved() const {
        auto p = orvelle_engine::package::Package(folder).load_project();
        EXPECT_TRUE(p) << p.error();
        return p ? *p : orvelle_core::project::Project{};
    }
    static long switched_off(const orvelle_core::project::Project& p) {
        return std::ranges::count_if(p.scene.slices, [](const auto& c) { return c.disabled; });
    }

    fs::path folder;
};

TEST_F(FreshRecording, ACameraOnlyRecordingOpensWithItsPauseSwitchedOff) {
    core.reset();
    // The program's own StateEditorPort replaces the scripted one here, so the real editor finds
    // the pause.
    core.emplace(*recorder, *store, hot_key,
                 std::make_shared<StateEditorPort>(opener, orvelle_editor::OpenOptions{}));
    // Listing the folder in fresh marks it as a new recording before the queue opens it.
    core->fresh.push_back(folder);
    core->open_queue.push_back(folder);
    core->open_queued();
    ASSERT_EQ(core->editors.size(), 1u);
    auto* editor = dynamic_cast<StateEditor*>(core->editors[0].state.get());
    ASSERT_TRUE(editor);
    // Each poll lets the editor take any finished cuts, until its jump-cut run has ended.
    ASSERT_TRUE(orvelle_desktop_testing::eventually([&] {
        editor->take_fresh_cuts();
        return !editor->state().jump_cut_run;
    }));
    const auto& slices = editor->project().scene.slices;
    // The single pause yields exactly one switched-off slice, and it is written at once, so the
    // editor is clean and the slices on disk match.
    EXPECT_EQ(switched_off(editor->project()), 1);
    EXPECT_FALSE(editor->unsaved());
    EXPECT_FALSE(editor->state().error_message);
    EXPECT_EQ(saved().scene.slices, slices);
}

// The levels arrive in the middle of a frame in which the user edits: the
// timeline's row and the pace panel, drawn after the edit, leave them, and
// the next frame's start makes the cuts and writes them, the edit with them.
TEST_F(FreshRecording, CutsArrivingInAFrameWithAnEditAreWrittenAllTheSame) {
    auto opened = orvelle_editor::EditorState::open(folder);
    ASSERT_TRUE(opened) << opened.error();
    StateEditor editor(std::move(*opened), opener, nullptr);
    auto window = std::make_shared<orvelle_ui::RepaintHandle::State>();
    std::atomic<bool> woken = false;
    window->wake = [&woken] { woken = true; };
    // The repaint handle's wake sets a flag, which lets the test wait until the worker has
    // delivered the levels.
    editor.state().repaint = orvelle_ui::RepaintHandle(window);
    editor.auto_jump_cuts(450.0, 110.0, 0.5);

    // This take happens before any answer has arrived, so it has nothing to apply yet.
    editor.take_fresh_cuts();  // a frame's start, before the answer
    // The worker wakes the window once it has sent the levels.
    ASSERT_TRUE(orvelle_desktop_testing::eventually([&] { return woken.load(); }));
    // The edit happens after the levels arrive but before they are applied, as a user's edit in
    // that frame would.
    editor.state().edit([](orvelle_core::project::Project& p) { p.name = "Renamed"; });
    // This is the timeline's own handling of the pace panel's result, run as drawing would run it.
    // It leaves the levels for the next frame's start.
    orvelle_editor::timeline::take_jump_cuts(editor.state(),
                                             editor.window().panel_state.pace.jump_result);
    editor.take_fresh_cuts();  // the next frame's start

    // The cuts and the rename are both written, so the disk shows the new name and the same
    // slices.
    EXPECT_EQ(switched_off(editor.project()), 1);
    EXPECT_FALSE(editor.unsaved());
    const auto written = saved();
    EXPECT_EQ(written.scene.slices, editor.project().scene.slices);
    EXPECT_EQ(written.name, "Renamed");
}

// ---- the compressor window ----

TEST(CompressorPort, ARequestWhileAJobRunsOnlyRaisesWithANotice) {
    // No compressor window exists until one is requested.
    StateEditorPort port(std::make_shared<orvelle::desktop::FakeOpener>(), {});
    EXPECT_FALSE(port.compressor());
    // Even a path that cannot be read still opens a window, with the failure shown as its message.
    port.open_compressor("/nowhere/a.mp4");
    auto* first = port.compressor();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->message.starts_with("Could not read that file: ")) << first->message;

    first->job = std::make_shared<orvelle::compressor::Job>();
    first->quality = 20;
    // While a job is set, a new request keeps the same window and its quality of 20, and only
    // replaces the message with the notice.
    port.open_compressor("/nowhere/b.mp4");
    EXPECT_EQ(port.compressor(), first);
    EXPECT_EQ(first->message, "Finish or cancel the running compression first.");
    EXPECT_EQ(first->quality, 20.0f);

    // Idle: a fresh window for the new file.
    first->job.reset();
    // Once no job runs, the request opens a fresh window for the new file with the default quality
    // of 55.
    port.open_compressor("/nowhere/b.mp4");
    ASSERT_TRUE(port.compressor());
    EXPECT_EQ(port.compressor()->quality, 55.0f);
    EXPECT_TRUE(port.compressor()->message.starts_with("Could not read that file: "));
}

}  // namespace
