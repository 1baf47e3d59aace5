/*
 * Checks the recorder bar drawn into an off-screen ImGui harness over the Flow fixture. Each frame
 * builds a BarFrame from the harness painter, the store, the bar area and the live view, runs
 * recorder->show, and keeps the returned Action, the saves, the hover-text flag and the solid
 * rectangles. Tests inspect the painter's recorded ops (texts, filled and stroked rects, images,
 * circles) and the probe's button entries. They drive clicks, pointer moves and the fixture's
 * clock. Free functions such as the countdown digit, timer, age texts, phone names, menu size and
 * quality and project items are called directly.
 */
#include "orvelle_recorder/bar.hpp"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <fstream>

#include "flow_fixture.hpp"
#include "orvelle_ui_testing/harness.hpp"

namespace {

using namespace orvelle_recorder_testing;
using namespace std::chrono_literals;
using orvelle_ui::PaintOp;
using orvelle_ui::Rect;
using Kind = PaintOp::Kind;

// The harness window size; bar_area starts as all of it, and layout points below are measured from
// its bottom and right edges.
const ImVec2 display{1260, 500};

// The bar in a 1260 x 500 harness window over a recorder on fakes; the bar
// sits at the bottom (76 high when idle, 60 otherwise).
class Bar : public Flow {
  public:
    void SetUp() override {
        Flow::SetUp();
        recorder->sources = two_displays();
        recorder->display = 22;
    }
    void frame() {
        // Repaint delays the bar asks for are collected in repaints; saves adds up across frames
        // until a test sets it back to zero.
        orvelle::recorder::BarFrame f{
            harness.painter(), *store, bar_area, live,
            [this](std::chrono::nanoseconds d) { repaints.push_back(d); }};
        last = recorder->show(f);
        saves += f.saves;
        tip = f.tip;
        solid = f.solid;
    }
    // Whether the pixel at `at` (its top-left corner) lies in the solid parts.
    bool solid_at(ImVec2 at) const {
        // Tests the pixel's centre, half a unit in from its corner, against each solid rectangle.
        const ImVec2 c{at.x + 0.5f, at.y + 0.5f};
        return std::ranges::any_of(solid, [&](const Rect& r) { return r.contains(c); });
    }
    std::function<void()> gui() {
        return [this] { frame(); };
    }
    void draw() { harness.frame(gui()); }
    void click(ImVec2 at) { harness.click(at, gui()); }
    // A click on the control the bar reported as `label`, which must take the
    // pointer at its centre.
    void click(std::string_view label) {
        // Finds the probe's button by label and clicks its centre; a missing button fails the
        // test.
        const auto clicked = harness.click(orvelle_ui::ProbeKind::Button, label, gui());
        ASSERT_TRUE(clicked) << clicked.error();
    }
    // The centre of the text drawn last frame, which must be there.
    ImVec2 at_text(std::string_view text) {
        const PaintOp* op = harness.painter().find_text(text);
        EXPECT_NE(op, nullptr) << text;
        // On a missing text the failure is recorded and a point outside the window comes back, so
        // a following click hits nothing.
        return op ? op->rect.center() : ImVec2{-100, -100};
    }
    bool shows(std::string_view text) { return harness.painter().find_text(text) != nullptr; }
    // The first text drawn last frame that starts with `prefix`.
    const PaintOp* text_starting(std::string_view prefix) {
        for (const PaintOp* op : harness.painter().of(Kind::Text)) {
            if (op->text.starts_with(prefix))
                return op;
        }
        return nullptr;
    }
    // The chip (a stroked rectangle of radius 9) around a text.
    Rect chip_of(std::string_view text) {
        const ImVec2 c = at_text(text);
        for (const PaintOp* op : harness.painter().of(Kind::RectStroke)) {
            // A chip is recognised by a top-left radius of 9, a height of 34 and containing the
            // text's centre; the first such stroked rect wins.
            if (op->radii.top_left == 9 && op->rect.contains(c) && op->rect.height() == 34)
                return op->rect;
        }
        ADD_FAILURE() << "no chip around " << text;
        return {};
    }
    template <typename A>
    bool returned() const {
        // Checks which alternative the most recent frame's action holds.
        return std::holds_alternative<A>(last.what);
    }
    void set_state(RecState s) {
        recorder->state = s;
        draw();
    }

    orvelle_ui_testing::Harness harness{display};
    Rect bar_area{{0, 0}, display};  // the root window's area the bar is drawn in
    bool tip = false;                // the last frame's hover text asked for room
    std::vector<Rect> solid;         // the last frame's solid parts
    orvelle::recorder::LiveView live;
    // The action of the most recent frame, overwritten on each frame.
    Action last;
    int saves = 0;
    std::vector<std::chrono::nanoseconds> repaints;
};

TEST(BarText, CountdownDigitsAndTimer) {
    using orvelle::recorder::countdown_digit;
    using orvelle::recorder::timer_text;
    // Under 1 s gives 3, 1.0 gives 2, and from 2.5 on the digit stays 1, even at 4.0; a negative
    // elapsed time also gives 3. timer_text never rolls into hours: 4500 s is 75:00.
    for (auto [elapsed, digit] :
         {std::pair{0.0f, 3}, {0.2f, 3}, {1.0f, 2}, {2.5f, 1}, {4.0f, 1}, {-1.0f, 3}}) {
        EXPECT_EQ(countdown_digit(elapsed), digit) << elapsed;
    }
    EXPECT_EQ(timer_text(7), "0:07");
    EXPECT_EQ(timer_text(59), "0:59");
    EXPECT_EQ(timer_text(60), "1:00");
    EXPECT_EQ(timer_text(3600), "60:00");
    EXPECT_EQ(timer_text(4500), "75:00");
}

TEST_F(Bar, CountdownShowsItsDigitFromTheClock) {
    recorder->state = RecState::Countdown;
    for (auto [elapsed, digit] :
         {std::pair{0ms, "3"}, {200ms, "3"}, {1000ms, "2"}, {2500ms, "1"}, {4000ms, "1"}}) {
        recorder->countdown_from = clock->t - elapsed;
        draw();
        const PaintOp* op = harness.painter().find_text(digit);
        ASSERT_NE(op, nullptr) << elapsed.count();
        // The digit is drawn at size 30, centred 60 from the window's left.
        EXPECT_FLOAT_EQ(op->size, 30);
        EXPECT_FLOAT_EQ(op->rect.center().x, 60);
    }
    // A clock behind the start shows 3.
    recorder->countdown_from = clock->t + 1s;
    draw();
    EXPECT_TRUE(shows("3"));
    click(at_text("Cancel"));
    EXPECT_TRUE(returned<Action::Cancel>());
}

TEST_F(Bar, RecordingShowsTimerDotAndMetersOnlyWithStats) {
    recorder->state = RecState::Recording;
    for (auto [secs, text] : {std::pair{59s, "0:59"}, {60s, "1:00"}, {3600s, "60:00"}}) {
        recorder->recording_from = clock->t - secs;
        draw();
        EXPECT_TRUE(shows(text)) << text;
    }
    auto dot = [&]() -> const PaintOp* {
        for (const PaintOp* op : harness.painter().of(Kind::RectFilled)) {
            if (op->rect.width() == 11 && op->rect.height() == 11)
                return op;
        }
        return nullptr;
    };
    // Meter tracks are 34 x 5 filled rects; none are drawn while the recorder has no stats.
    auto tracks = [&] {
        int n = 0;
        for (const PaintOp* op : harness.painter().of(Kind::RectFilled))
            n += op->rect.width() == 34 && op->rect.height() == 5;
        return n;
    };
    // No camera texture: the dot starts 12 from the left; no stats, no meters.
    ASSERT_NE(dot(), nullptr);
    // With no camera texture the 11 x 11 dot sits 12 from the left; the 34-wide thumbnail pushes
    // it 48 further right, as checked below.
    EXPECT_FLOAT_EQ(dot()->rect.min.x, 12);
    EXPECT_EQ(tracks(), 0);
    auto thumbnails = [&] {
        int n = 0;
        for (const PaintOp* op : harness.painter().of(Kind::Image))
            n += op->rect.width() == 34;
        return n;
    };
    EXPECT_EQ(thumbnails(), 0);

    recorder->stats = std::make_shared<orvelle::recorder::LiveStats>();
    recorder->stats->mic_level = 0.25f;
    live.camera_texture = reinterpret_cast<ImTextureID>(std::uintptr_t{7});
    draw();
    EXPECT_EQ(tracks(), 2);
    EXPECT_EQ(thumbnails(), 1);
    EXPECT_FLOAT_EQ(dot()->rect.min.x, 12 + 48);
    const PaintOp* first_meter = nullptr;
    // The first 5-high rect in the meter colour is the level fill, not its track; its width is the
    // square root of the level times 34, so 0.25 gives 17.
    for (const PaintOp* op : harness.painter().of(Kind::RectFilled)) {
        if (op->rect.height() == 5 &&
            op->color == orvelle_ui::Color32::straight(0x3D, 0xDC, 0x97)) {
            first_meter = op;
            break;
        }
    }
    ASSERT_NE(first_meter, nullptr);
    EXPECT_NEAR(first_meter->rect.width(), 0.5f * 34, 0.01f);  // the square root of 0.25
}

TEST_F(Bar, ControlsGiveTheirActionsByState) {
    recorder->state = RecState::Recording;
    draw();
    click(at_text("Stop"));
    EXPECT_TRUE(returned<Action::Stop>());
    // The trash button: 40 x 40, 10 left of Stop.
    const Rect stop = harness.painter().find_text("Stop")->rect;
    // Stop's left edge is the window width, less a 12 margin, less its text width plus 36. The
    // 40-wide trash button ends 10 left of that, so its centre is 30 left of stop_left, and 30 up
    // from the bottom is the middle of the 60-high bar.
    const float stop_left = display.x - 12 - (stop.width() + 36);
    click({stop_left - 10 - 20, display.y - 30});
    EXPECT_TRUE(returned<Action::AskDiscard>());

    set_state(RecState::ConfirmDiscard);
    EXPECT_TRUE(shows("Discard this recording?"));
    click(at_text("Keep recording"));
    EXPECT_TRUE(returned<Action::Keep>());
    click(at_text("Discard"));
    EXPECT_TRUE(returned<Action::Discard>());

    set_state(RecState::Stopping);
    // While saving, Stop is replaced by a text that returns None when clicked.
    EXPECT_TRUE(shows("Saving\u2026"));
    EXPECT_FALSE(shows("Stop"));
    click(at_text("Saving\u2026"));
    EXPECT_TRUE(returned<Action::None>());
}

TEST_F(Bar, RepaintsEvery50msOnlyWhileCountingRecordingOrSaving) {
    // Both start times are set to the clock's time so the timed states have valid starts. Only
    // Countdown, Recording and Stopping must ask for exactly one 50 ms repaint per frame; the
    // others ask for none.
    recorder->countdown_from = clock->t;
    recorder->recording_from = clock->t;
    for (auto [s, wanted] : {std::pair{RecState::Countdown, true},
                             {RecState::Recording, true},
                             {RecState::Stopping, true},
                             {RecState::ConfirmDiscard, false},
                             {RecState::Idle, false},
                             {RecState::Starting, false}}) {
        repaints.clear();
        set_state(s);
        if (wanted)
            EXPECT_EQ(repaints, std::vector<std::chrono::nanoseconds>{50ms}) << static_cast<int>(s);
        else
            EXPECT_TRUE(repaints.empty()) << static_cast<int>(s);
    }
}

TEST_F(Bar, AClickOnTheToastOnlyRemovesIt) {
    for (RecState s :
         {RecState::Idle, RecState::Countdown, RecState::Recording, RecState::ConfirmDiscard}) {
        recorder->state = s;
        draw();
        // Where a control lies in this state.
        const ImVec2 control = s == RecState::Idle        ? at_text("Record")
                               : s == RecState::Countdown ? at_text("Cancel")
                               : s == RecState::Recording ? at_text("Stop")
                                                          : at_text("Discard");
        // Format sequences in the toast text must be shown literally, followed by the dismiss
        // suffix.
        recorder->set_toast("disk full %s%n");
        draw();
        EXPECT_TRUE(shows("disk full %s%n  (click to dismiss)"));
        click(control);
        EXPECT_FALSE(recorder->toast.has_value()) << static_cast<int>(s);
        EXPECT_TRUE(returned<Action::None>()) << static_cast<int>(s);
    }
}

TEST_F(Bar, InputChipsAreAsWideAsTheirLabelUpTo108) {
    draw();
    const float w =
        harness.painter().text_size("No camera", orvelle_ui::theme::TextStyle::Body, 0, 12.5f).x;
    // A chip is its label's width in the body style at 12.5 plus 44; a longer label is cut with an
    // ellipsis and the chip stops at 108.
    EXPECT_FLOAT_EQ(chip_of("No camera").width(), w + 44);
    store->update([](auto& p) {
        p.camera = true;
        p.camera_label = "A very long camera name from the driver %s";
    });
    draw();
    const PaintOp* label = nullptr;
    for (const PaintOp* op : harness.painter().of(Kind::Text)) {
        if (op->text.starts_with("A very"))
            label = op;
    }
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->text.ends_with("\u2026"));
    EXPECT_FLOAT_EQ(chip_of(label->text).width(), 108);
}

TEST_F(Bar, ChipLabelsThatFitAreNeverCut) {
    // Names of every width up to the chip's room: the label's room must not
    // come back from the chip's width a rounding step short.
    store->update([](auto& p) { p.microphone = true; });
    std::string name;
    // The name grows one character at a time; each name whose width plus 44 fits in 108 must be
    // shown whole, and the loop ends at the first one that would not fit.
    for (const char c : std::string_view("BeepMicrophoneHeadsetUSBAudioNo mic")) {
        name += c;
        store->update([&](auto& p) { p.microphone_name = name; });
        draw();
        const float w =
            harness.painter().text_size(name, orvelle_ui::theme::TextStyle::Body, 0, 12.5f).x;
        if (w + 44 > 108)
            break;
        EXPECT_TRUE(shows(name)) << name;
    }
}

TEST_F(Bar, TheVerticalChipShowsOnlyInAreaAndCameraModes) {
    for (auto [m, shown] : {std::pair{Mode::Display, false},
                            {Mode::Window, false},
                            {Mode::Area, true},
                            {Mode::Camera, true}}) {
        recorder->mode = m;
        draw();
        EXPECT_EQ(shows("9:16"), shown) << static_cast<int>(m);
        // The System audio chip is drawn in every mode except Camera.
        EXPECT_EQ(text_starting("System") != nullptr, m != Mode::Camera);
    }
}

TEST_F(Bar, BusyShowsTheSpinnerAndMakesRecordInert) {
    store->update([](auto& p) { p.camera = true; });
    live.camera_starting = true;
    draw();
    // The spinner counts as the filled circles of radius 1.2, which must number 12, and the bar
    // asks for a 40 ms repaint.
    int dots = 0;
    for (const PaintOp* op : harness.painter().of(Kind::CircleFilled))
        dots += op->radii.top_left == 1.2f;
    EXPECT_EQ(dots, 12);
    EXPECT_EQ(repaints, std::vector<std::chrono::nanoseconds>{40ms});
    click(at_text("Record"));
    EXPECT_TRUE(returned<Action::None>());
    // Record stays inert and asks for the not-allowed cursor.
    EXPECT_EQ(harness.requested_cursor(), orvelle_ui::Cursor::NotAllowed);
    // The camera chip opens no menu while its camera is being opened.
    const PaintOp* chip = nullptr;
    for (const PaintOp* op : harness.painter().of(Kind::RectStroke)) {
        if (!chip && op->rect.height() == 34 &&
            op->color == orvelle_ui::Color32::straight(0x6A, 0xAE, 0xE8, 140))
            chip = op;  // the first lit chip is the camera's
    }
    ASSERT_NE(chip, nullptr);
    click(chip->rect.center());
    EXPECT_FALSE(recorder->menu.has_value());

    live.camera_starting = false;
    click(at_text("Record"));
    EXPECT_TRUE(returned<Action::Record>());
}

TEST_F(Bar, ReportsItsControlsToTheProbe) {
    draw();
    for (const char* label : {"Close", "Display", "Window", "Area", "Camera", "No camera",
                              "No microphone", "System audio", "Projects", "Record"}) {
        // Each listed control must be reported with a non-zero id and a positive width.
        const orvelle_ui::ProbeEntry* e =
            harness.probe().find(orvelle_ui::ProbeKind::Button, label);
        ASSERT_NE(e, nullptr) << label;
        EXPECT_NE(e->id, 0u) << label;
        EXPECT_GT(e->rect.width(), 0) << label;
    }
}

TEST_F(Bar, ModeChoices) {
    draw();
    const std::string_view area = "Area", camera = "Camera", display_mode = "Display",
                           window = "Window";
    // Area asks for a new area every time.
    click(area);
    EXPECT_TRUE(returned<Action::PickArea>());
    click(area);
    EXPECT_TRUE(returned<Action::PickArea>());
    EXPECT_EQ(store->get().mode, "area");

    // Camera with the camera off: switched on, two saves; not when the
    // listing found no camera, so the other modes do not go on asking for one.
    recorder->cameras_known = true;
    saves = 0;
    click(camera);
    EXPECT_EQ(recorder->mode, Mode::Camera);
    EXPECT_FALSE(store->get().camera);
    // Only one save: the mode changed, but with an empty list the camera stays off.
    EXPECT_EQ(saves, 1);
    click(display_mode);
    recorder->cameras = {{"cam0", "HD Webcam"}};
    saves = 0;
    click(camera);
    EXPECT_EQ(recorder->mode, Mode::Camera);
    EXPECT_TRUE(store->get().camera);
    // With a camera listed, switching to Camera mode also turns the camera on: two saves.
    EXPECT_EQ(saves, 2);

    // Display with one display: no menu; with two, the display menu.
    auto one = two_displays();
    one.displays.pop_back();
    recorder->sources = one;
    // With only one display, Display just sets the mode and opens no menu.
    click(display_mode);
    EXPECT_EQ(recorder->mode, Mode::Display);
    EXPECT_FALSE(recorder->menu.has_value());
    recorder->sources = two_displays();
    click(window);
    ASSERT_TRUE(recorder->menu.has_value());
    EXPECT_EQ(recorder->menu->kind, MenuKind::Windows);
    click(display_mode);
    ASSERT_TRUE(recorder->menu.has_value());
    EXPECT_EQ(recorder->menu->kind, MenuKind::Displays);
}

TEST(BarMenus, PhoneCamerasGetTheHint) {
    // Matching ignores case: IPAD and android webcam count as phones.
    for (auto [name, hint] : {std::pair{"Ben's iPhone Camera", true},
                              {"IPAD", true},
                              {"android webcam", true},
                              {"Pixel 7", true},
                              {"Galaxy S22", true},
                              {"Camo", true},
                              {"DroidCam Source", true},
                              {"EpocCam", true},
                              {"HD Webcam C920", false}}) {
        EXPECT_EQ(orvelle::recorder::phone_like(name), hint) << name;
    }
}

TEST_F(Bar, CameraMenuEntries) {
    recorder->cameras = {{"cam0", "EpocCam"}, {"cam1", "HD Webcam"}};
    recorder->cameras_known = true;
    store->update([](auto& p) {
        p.camera = true;
        p.camera_id = "cam1";
    });
    const auto items = recorder->camera_items(store->get());
    // Four items, with the two cameras in the last two rows; the phone camera gets the hint and
    // the tick follows camera_id cam1.
    ASSERT_EQ(items.size(), 4u);
    const auto& epoc = std::get<MenuItem::Entry>(items[2].what);
    EXPECT_EQ(epoc.hint, "Phone camera");
    EXPECT_FALSE(epoc.ticked);
    EXPECT_TRUE(std::get<MenuItem::Entry>(items[3].what).ticked);
}

// With no camera listed, the camera menu says so in a row that is no
// control, the chip reads as off, Record stays usable and a recording of
// the display leaves the camera out and says so beside its timer.
TEST_F(Bar, NoCameraFoundIsSaidWhereTheCameraIsChosen) {
    recorder->cameras_known = true;
    store->update([](auto& p) { p.camera = true; });
    draw();
    EXPECT_TRUE(shows("No camera"));
    click("No camera");
    ASSERT_TRUE(recorder->menu.has_value());
    draw();
    EXPECT_TRUE(shows("No camera found"));
    EXPECT_TRUE(shows("Plug in a USB webcam, or use a phone through a webcam app"));
    // The note row is no probe button, so a click by label finds nothing; a plain click on its
    // text keeps the menu open.
    EXPECT_FALSE(harness.click(orvelle_ui::ProbeKind::Button, "No camera found", gui()));
    click(at_text("No camera found"));
    EXPECT_TRUE(recorder->menu.has_value());  // a note: nothing chosen, nothing closed
    recorder->close_menu();
    clock->advance(1s);

    live.camera_starting = true;  // a start left over from before the listing
    draw();
    click("Record");
    EXPECT_TRUE(returned<Action::Record>());

    auto options = recorder->build_options(*store);
    // With no camera found, the display recording's options succeed without a camera and set the
    // note; Camera mode cannot build options at all.
    ASSERT_TRUE(options) << options.error();
    EXPECT_FALSE(options->camera);
    EXPECT_EQ(recorder->without, "No camera found");
    recorder->mode = Mode::Camera;
    EXPECT_FALSE(recorder->build_options(*store));

    recorder->state = RecState::Recording;
    recorder->stats = std::make_shared<orvelle::recorder::LiveStats>();
    draw();
    const PaintOp* note = harness.painter().find_text("No camera found");
    ASSERT_NE(note, nullptr);
    const Rect trash =
        harness.probe().find(orvelle_ui::ProbeKind::Button, "Discard this recording")->rect;
    // The note is drawn left of the trash button, beside the timer.
    EXPECT_LT(note->rect.min.x, trash.min.x);
}

TEST_F(Bar, QualityRowsGoUpToTheDisplaysSizeAndTheChipReadsWhatIsRecorded) {
    struct Case {
        double w, h;
        std::uint32_t setting;
        std::vector<std::string> rows;
        std::string ticked, chip;
    };
    // Only steps below the long side of the second display follow Native: 2560 x 1440 lists 1920,
    // 1600 and 1280, and 1280 x 720 lists none. A setting above the display's size (2560 on 1920)
    // or 0 ticks Native. A setting matching no row (2000) ticks nothing, and the chip shows its
    // number.
    const std::vector<Case> cases{
        {1920, 1080, 2560, {"Native", "1600 px", "720p class \u00B7 1280 px"}, "Native", "Native"},
        {2560,
         1440,
         1920,
         {"Native", "1080p class \u00B7 1920 px", "1600 px", "720p class \u00B7 1280 px"},
         "1080p class \u00B7 1920 px",
         "1080p"},
        {3840,
         2160,
         2000,
         {"Native", "2560 px", "1080p class \u00B7 1920 px", "1600 px",
          "720p class \u00B7 1280 px"},
         "",
         "2000"},
        {1080, 1920, 0, {"Native", "1600 px", "720p class \u00B7 1280 px"}, "Native", "Native"},
        {1280, 720, 1280, {"Native"}, "Native", "Native"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.w);
        auto s = two_displays();
        s.displays[1].w = c.w;
        s.displays[1].h = c.h;
        recorder->sources = s;
        store->update([&](auto& p) { p.max_long_side = c.setting; });
        std::vector<std::string> rows;
        std::string ticked;
        for (const auto& i : recorder->quality_items(store->get())) {
            const auto* e = std::get_if<MenuItem::Entry>(&i.what);
            // Frame-rate rows are left out, so only the size rows are compared.
            if (!e || e->label.ends_with("fps"))
                continue;
            rows.push_back(e->label);
            if (e->ticked)
                ticked = e->label;
        }
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(ticked, c.ticked);
        draw();
        EXPECT_TRUE(shows(c.chip + " \u00B7 30 fps"));
    }
}

TEST_F(Bar, QualityHintsRoundHalvesAwayFromZero) {
    auto s = two_displays();
    s.displays[1].w = 2560;
    s.displays[1].h = 1442;
    recorder->sources = s;
    // Hints scale the height to each long side and round halves away from zero: 1442 x 1920 / 2560
    // = 1081.5 gives 1082, x 1600 / 2560 = 901.25 gives 901, and x 1280 / 2560 = 721 exactly.
    auto hints = [&] {
        std::vector<std::string> out;
        for (const auto& i : recorder->quality_items(store->get())) {
            if (const auto* e = std::get_if<MenuItem::Entry>(&i.what))
                out.push_back(e->hint);
        }
        return out;
    };
    EXPECT_EQ(hints(),
              (std::vector<std::string>{"2560 \u00D7 1442", "1920 \u00D7 1082", "1600 \u00D7 901",
                                        "1280 \u00D7 721", "Lighter to record and edit",
                                        "Smoother motion, larger files"}));
    // With no display chosen, Native gets a general hint and the size steps get empty ones.
    recorder->display.reset();
    EXPECT_EQ(hints(), (std::vector<std::string>{"Full pixel size of the display", "", "", "", "",
                                                 "Lighter to record and edit",
                                                 "Smoother motion, larger files"}));
}

// Rows beyond the panel's 300 points get a scroll bar: dragged to its end,
// the frame rate rows come into view.
TEST_F(Bar, TheQualityMenuScrollsToTheFrameRate) {
    click("Native \u00B7 30 fps");
    ASSERT_TRUE(recorder->menu.has_value());
    draw();
    EXPECT_FALSE(shows("60 fps"));
    const auto* bar = harness.probe().find(orvelle_ui::ProbeKind::Button, "Scroll bar");
    ASSERT_NE(bar, nullptr);
    // Clicks one unit above the scroll bar's bottom edge to reach the end of the list.
    click(ImVec2{bar->rect.center().x, bar->rect.max.y - 1});
    draw();
    ASSERT_TRUE(shows("60 fps"));
    click(at_text("60 fps"));
    EXPECT_EQ(store->get().fps, 60u);
}

// A hover text asks for room above the bar and is drawn only once the
// window has it, above its control and inside the window.
TEST_F(Bar, HoverTextsWaitForRoomAboveTheBar) {
    // Starts with only the 76-high idle bar as area, so a hover text has no room yet.
    bar_area = Rect{{0, display.y - 76}, display};
    draw();
    harness.move(at_text("Projects"));
    draw();
    EXPECT_TRUE(tip);
    // FindWindowByName looks in the current ImGui context, so the harness context is made current
    // before each lookup; an inactive tooltip window counts as absent.
    ImGui::SetCurrentContext(harness.context());
    auto tooltip = [] {
        ImGuiWindow* w = ImGui::FindWindowByName("##Tooltip_00");
        return w && w->Active ? w : nullptr;
    };
    EXPECT_EQ(tooltip(), nullptr);
    // Growing the area upward by tip_room gives the hover text its room; two frames are drawn
    // before it is looked for.
    bar_area.min.y -= orvelle_ui::theme::bar::tip_room;
    draw();
    draw();
    ImGui::SetCurrentContext(harness.context());
    ImGuiWindow* w = tooltip();
    ASSERT_NE(w, nullptr);
    EXPECT_GE(w->Pos.y, bar_area.min.y);
    EXPECT_LE(w->Pos.y + w->Size.y, display.y - 76);
    // The close button's, near the window's left end, is kept inside the
    // window and counts as solid.
    harness.move({27, display.y - 38});
    draw();
    draw();
    ImGui::SetCurrentContext(harness.context());
    w = tooltip();
    ASSERT_NE(w, nullptr);
    EXPECT_GE(w->Pos.x, bar_area.min.x);
    EXPECT_LT(w->Pos.x, 27);
    EXPECT_TRUE(solid_at({w->Pos.x + w->Size.x / 2, w->Pos.y + w->Size.y / 2}));
    // Moving the pointer off every control clears the request for room.
    harness.move({5, 5});
    draw();
    EXPECT_FALSE(tip);
    // None over an open menu.
    click("Projects");
    ASSERT_TRUE(recorder->menu.has_value());
    draw();
    EXPECT_FALSE(tip);
    ImGui::SetCurrentContext(harness.context());
    EXPECT_EQ(tooltip(), nullptr);
}

// The parts of the window the bar paints over: the bar and the open menu
// without their rounded corners; not the room between and beside them.
TEST_F(Bar, SolidPartsAreTheBarAndTheMenuWithoutTheirCorners) {
    draw();
    click("Projects");
    ASSERT_TRUE(recorder->menu.has_value());
    draw();
    // The idle bar's rect: 76 high along the bottom; the menu panel is found by its fill colour.
    const Rect bar{{0, display.y - 76}, display};
    const auto fills = harness.painter().of(Kind::RectFilled);
    const auto panel = std::ranges::find_if(
        fills, [](auto* op) { return op->color == orvelle_ui::theme::bar_menu::panel.fill; });
    ASSERT_NE(panel, fills.end());
    const Rect menu = (*panel)->rect;
    struct Case {
        ImVec2 at;
        bool solid;
    };
    for (const auto& [at, expected] : std::vector<Case>{
             {{bar.min.x + 1, bar.min.y + 1}, false},        // the rounded corner
             {{bar.max.x - 2, bar.max.y - 2}, false},        // the one across
             {{bar.min.x + 14, bar.min.y}, true},            // where the top edge runs straight
             {{bar.min.x, bar.center().y}, true},            // the left edge
             {{bar.min.x + 20, bar.min.y - 4}, false},       // above the bar
             {{menu.min.x + 1, menu.min.y + 1}, false},      // the menu's corner
             {{menu.center().x, menu.min.y}, true},          // its top edge
             {{menu.center().x, menu.max.y + 2}, false},     // between the menu and the bar
             {{menu.min.x - 4, menu.center().y}, false}}) {  // beside the menu
        EXPECT_EQ(solid_at(at), expected) << at.x << ", " << at.y;
    }
}

TEST(BarMenus, AgeTexts) {
    using orvelle::recorder::age_text;
    const std::int64_t now = 1'000'000;
    // Under 60 s reads "just now", then whole minutes, hours and days with no singular form; a
    // negative age reads "just now", and so does a negative now.
    for (auto [age, text] : {std::pair{0, "just now"},
                             {59, "just now"},
                             {60, "1 min ago"},
                             {3599, "59 min ago"},
                             {3600, "1 h ago"},
                             {86399, "23 h ago"},
                             {86400, "1 days ago"},
                             {-50, "just now"}}) {
        EXPECT_EQ(age_text(now, now - age), text) << age;
    }
    EXPECT_EQ(age_text(-5, 0), "just now");
}

TEST_F(Bar, ProjectsMenuListsTheNewestEightPackages) {
    fs::create_directories(recordings);
    const auto base = fs::file_time_type::clock::now() - 48h;
    // Twenty folders a minute apart in time; a project.json holding only "{" is unreadable, so
    // those folders are labelled by their name without ".orvelle".
    for (int i = 0; i < 20; ++i) {
        const fs::path dir = recordings / ("Take " + std::to_string(i) + ".orvelle");
        fs::create_directory(dir);
        std::ofstream(dir / "project.json") << "{";  // not a project: named from its folder
        fs::last_write_time(dir, base + std::chrono::minutes(i));
    }
    // The newest one holds a readable project with a name that looks like a format.
    orvelle_engine::package::Package named(recordings / "Take 19.orvelle");
    auto project = orvelle_core::project::Project{};
    project.name = "Demo %s%n";
    ASSERT_TRUE(named.save_project(project));
    // Saving writes into the folder and changes its time, so the time is set back to keep the
    // order as built.
    fs::last_write_time(named.path(), base + std::chrono::minutes(19));

    const auto items = orvelle::recorder::project_items(recordings, clock->unix);
    std::vector<std::string> labels;
    for (const auto& i : items) {
        if (const auto* e = std::get_if<MenuItem::Entry>(&i.what))
            labels.push_back(e->label);
    }
    // Only the newest eight appear, newest first, with the format-like project name shown
    // literally, followed by the two folder actions.
    EXPECT_EQ(labels,
              (std::vector<std::string>{"Demo %s%n", "Take 18", "Take 17", "Take 16", "Take 15",
                                        "Take 14", "Take 13", "Take 12", "Open recordings folder",
                                        "Choose recordings folder\u2026"}));

    // Chosen through the bar: the package opens.
    recorder->open_menu(Menu{MenuKind::Projects, items, 100});
    draw();
    click(at_text("Demo %s%n"));
    ASSERT_TRUE(returned<Action::Open>());
    EXPECT_EQ(std::get<Action::Open>(last.what).folder, named.path());
    EXPECT_FALSE(recorder->menu.has_value());
}

TEST_F(Bar, OpenRecordingsFolderGoesToTheOpenerWithTheAbsolutePath) {
    recorder->open_menu(
        Menu{MenuKind::Projects, orvelle::recorder::project_items(recordings, 0), 8});
    draw();
    // An empty recordings folder shows the empty-list row along with the folder actions.
    EXPECT_TRUE(shows("No projects yet"));
    click(at_text("Open recordings folder"));
    ASSERT_EQ(opener->opened.size(), 1u);
    EXPECT_EQ(opener->opened[0], store->recordings_dir().native());
    EXPECT_TRUE(fs::path(opener->opened[0]).is_absolute());
    // Opening the folder returns Hover rather than an action of its own.
    EXPECT_TRUE(returned<Action::Hover>());
}

TEST_F(Bar, TheOpenMenusChipClosesItAcrossThe350msRule) {
    draw();
    ASSERT_NE(text_starting("System"), nullptr);
    const ImVec2 chip = text_starting("System")->rect.center();
    click(chip);
    ASSERT_TRUE(recorder->menu.has_value());
    EXPECT_EQ(recorder->menu->kind, MenuKind::SystemAudio);

    // The press closes the menu; the release 349 ms later finds it just closed.
    for (auto [gap, reopened] : {std::pair{349ms, false}, {351ms, true}}) {
        clock->advance(1s);
        recorder->open_menu(Menu{MenuKind::SystemAudio, {}, 8});
        ASSERT_TRUE(recorder->menu.has_value());
        harness.move(chip);
        draw();
        harness.press();
        draw();
        EXPECT_FALSE(recorder->menu.has_value());
        EXPECT_TRUE(returned<Action::Hover>());
        clock->advance(gap);
        harness.release();
        draw();
        EXPECT_EQ(recorder->menu.has_value(), reopened) << gap.count();
        recorder->close_menu();
    }

    // Another chip replaces the menu.
    clock->advance(1s);
    click(chip);
    ASSERT_TRUE(recorder->menu.has_value());
    click(at_text("Projects"));
    ASSERT_TRUE(recorder->menu.has_value());
    EXPECT_EQ(recorder->menu->kind, MenuKind::Projects);
    // A press anywhere outside the panel closes it.
    click({600, 20});
    EXPECT_FALSE(recorder->menu.has_value());
}

TEST_F(Bar, PanelSizeAndWindowTitlesAsWritten) {
    auto entry = [](std::string label, std::string hint = {}) {
        return MenuItem{MenuItem::Entry{std::move(label), std::move(hint), {}, false}};
    };
    const auto& p = harness.painter();
    // An empty panel is 300 wide and 12 high. A header adds 25, a plain entry 34 and an entry with
    // a hint 52. A 120-character label widens the panel to 420, and 20 entries, 692 high uncapped,
    // stop at 312: the 300-point list plus 12.
    EXPECT_EQ(orvelle::recorder::menu_size(p, {}).x, 300);
    EXPECT_EQ(orvelle::recorder::menu_size(p, {}).y, 12);
    std::vector<MenuItem> items{MenuItem{MenuItem::Header{"Head"}}, entry("a"), entry("b", "hint")};
    EXPECT_EQ(orvelle::recorder::menu_size(p, items).y, 25 + 34 + 52 + 12);
    items.push_back(entry(std::string(120, 'w')));
    EXPECT_EQ(orvelle::recorder::menu_size(p, items).x, 420);
    items.assign(20, entry("x"));
    EXPECT_EQ(orvelle::recorder::menu_size(p, items).y, 312);

    auto s = two_displays();
    // Format sequences in a window title must be shown literally, after the application name and a
    // dash.
    s.windows[0].title = "%s%n%x";
    recorder->sources = s;
    draw();
    click(at_text("Window"));
    ASSERT_TRUE(recorder->menu.has_value());
    draw();
    EXPECT_TRUE(shows("notes \u2014 %s%n%x"));
    EXPECT_TRUE(shows("800 \u00D7 600"));
    // Hovering the entry reports its window.
    harness.move(at_text("notes \u2014 %s%n%x"));
    draw();
    ASSERT_TRUE(returned<Action::Hover>());
    const auto& hovered = std::get<Action::Hover>(last.what).window;
    ASSERT_TRUE(hovered.has_value());
    // Hovering the entry reports the window with the id the source list gives it.
    EXPECT_EQ(hovered->id, 0x400001u);
}

}  // namespace
