/*
 * Drives a Recorder through the Flow fixture, with a fake clock, scripted permissions and
 * listings, a settings store and a folder dialog, and checks what it does over frames. The tests
 * cover: which mode is restored at start, how the display is chosen from listings, how often
 * permissions and sources are polled and when polling pauses, toast lifetime, turning settings
 * into recording options and package folders, menu actions writing settings back, the folder
 * dialog, the guard against reopening a menu, and the timestamp format. make() is called after
 * store changes so the recorder reads the stored settings anew.
 */
#include "orvelle_recorder/recorder.hpp"

#include <gtest/gtest.h>

#include "flow_fixture.hpp"

namespace {

using namespace orvelle_recorder_testing;
using namespace std::chrono_literals;

using RecorderTest = Flow;

// Only a stored "camera" word with the camera on restores Camera mode; every other combination
// here, including the "window" word, starts in Display.
TEST_F(RecorderTest, StartsInCameraModeOnlyWithTheCameraOn) {
    EXPECT_EQ(recorder->mode, Mode::Display);
    store->update([](auto& p) { p.mode = "camera"; });
    make();
    EXPECT_EQ(recorder->mode, Mode::Display);
    store->update([](auto& p) { p.camera = true; });
    make();
    EXPECT_EQ(recorder->mode, Mode::Camera);
    store->update([](auto& p) { p.mode = "window"; });
    make();
    EXPECT_EQ(recorder->mode, Mode::Display);
}

TEST_F(RecorderTest, TheFirstListingChoosesTheMainDisplayForGood) {
    // Nothing listed: a display target without an id.
    auto before = recorder->build_options(*store);
    ASSERT_TRUE(before) << before.error();
    EXPECT_EQ(before->target, orvelle_capture::CaptureTarget::display(std::nullopt));

    ASSERT_TRUE(frames_until([&] { return recorder->sources.has_value(); }));
    // The first listing fixes display 22, and sources_probing is cleared once the result is in.
    EXPECT_EQ(recorder->display, 22u);
    EXPECT_FALSE(recorder->sources_probing);

    // Later listings never change the choice, even when that display is gone.
    auto other = two_displays();
    // The next listing has the second display removed, yet the choice stays 22.
    other.displays.erase(other.displays.begin() + 1);
    listings->set_sources(other);
    // 4 s of fake time lets the next listing begin.
    clock->advance(4s);
    ASSERT_TRUE(
        frames_until([&] { return listings->source_calls == 2 && !recorder->sources_probing; }));
    EXPECT_EQ((*recorder->sources)->displays.size(), 1u);
    EXPECT_EQ(recorder->display, 22u);

    // A failed listing replaces the last one and chooses nothing.
    listings->set_sources(std::unexpected(std::string("no X display")));
    clock->advance(4s);
    ASSERT_TRUE(
        frames_until([&] { return listings->source_calls == 3 && !recorder->sources_probing; }));
    EXPECT_EQ(recorder->sources->error(), "no X display");
}

TEST_F(RecorderTest, PermissionsEveryTwoSecondsAndSourcesEveryFourOnlyWhenIdle) {
    recorder->refresh(*store);
    // Each permissions read adds 3, so reads step 3, 6, 9.
    EXPECT_EQ(permissions->reads, 3);
    ASSERT_TRUE(frames_until([&] { return !recorder->sources_probing; }));
    const int reads = permissions->reads;
    EXPECT_EQ(reads, 3);  // the frames above took less than 2 s of the fake clock
    EXPECT_EQ(listings->source_calls, 1);

    // The threshold is exactly 2 s: 1999 ms reads nothing, and 1 ms more reads.
    clock->advance(1999ms);
    recorder->refresh(*store);
    EXPECT_EQ(permissions->reads, 3);
    clock->advance(1ms);
    recorder->refresh(*store);
    EXPECT_EQ(permissions->reads, 6);
    EXPECT_FALSE(recorder->sources_probing);  // 2 s: no new listing yet

    clock->advance(1999ms);
    recorder->refresh(*store);
    EXPECT_FALSE(recorder->sources_probing);
    // At 4 s a listing starts along with the permission read.
    clock->advance(1ms);  // 4 s since the first listing, 2 s since the last read
    recorder->refresh(*store);
    EXPECT_EQ(permissions->reads, 9);
    EXPECT_TRUE(recorder->sources_probing);
    ASSERT_TRUE(frames_until([&] { return !recorder->sources_probing; }));
    EXPECT_EQ(listings->source_calls, 2);

    // A clock reading earlier than the stamps reads and lists nothing.
    clock->advance(-10s);
    recorder->refresh(*store);
    EXPECT_EQ(permissions->reads, 9);
    EXPECT_FALSE(recorder->sources_probing);
    clock->advance(10s);

    // Not idle: no listing, however long.
    for (RecState s : {RecState::Countdown, RecState::Starting, RecState::Recording,
                       RecState::ConfirmDiscard, RecState::Stopping}) {
        recorder->state = s;
        clock->advance(5s);
        recorder->refresh(*store);
        EXPECT_FALSE(recorder->sources_probing);
    }
    EXPECT_EQ(listings->source_calls, 2);

    // Idle with an editor hiding the bar: nothing is read, however long;
    // once the bar shows again, both are read at once.
    recorder->state = RecState::Idle;
    recorder->editor_open = true;
    const int before_hidden = permissions->reads;
    for (int i = 0; i < 3; ++i) {
        clock->advance(5s);
        recorder->refresh(*store);
    }
    EXPECT_EQ(permissions->reads, before_hidden);
    EXPECT_FALSE(recorder->sources_probing);
    recorder->editor_open = false;
    recorder->refresh(*store);
    // Closing the editor brings both the read and the listing in the same refresh.
    EXPECT_EQ(permissions->reads, before_hidden + 3);
    EXPECT_TRUE(recorder->sources_probing);
    ASSERT_TRUE(frames_until([&] { return !recorder->sources_probing; }));
    EXPECT_EQ(listings->source_calls, 3);
}

TEST_F(RecorderTest, ListingsWithoutScreenAccessStopAfterTheFirstResult) {
    // Without screen capture access the first result ends listing, however long the clock runs.
    permissions->screen_capture = false;
    ASSERT_TRUE(frames_until([&] { return recorder->sources.has_value(); }));
    clock->advance(10s);
    frame();
    EXPECT_FALSE(recorder->sources_probing);
    EXPECT_EQ(listings->source_calls, 1);
}

TEST_F(RecorderTest, TheMicrophoneListsDevicesOnceWithoutMonitors) {
    // The monitor entry is dropped from the device list.
    listings->next_devices = {{"pulse:mic", "Mic", false, true},
                              {"pulse:mon", "Monitor", true, false}};
    frame();
    // No listing happens while the microphone is off; turning it on lists once, and no relisting
    // follows after 10 s.
    EXPECT_FALSE(recorder->devices_listed);
    store->update([](auto& p) { p.microphone = true; });
    ASSERT_TRUE(frames_until([&] { return !recorder->devices.empty(); }));
    ASSERT_EQ(recorder->devices.size(), 1u);
    EXPECT_EQ(recorder->devices[0].id, "pulse:mic");
    clock->advance(10s);
    frame();
    EXPECT_EQ(listings->device_calls, 1);
}

TEST_F(RecorderTest, AToastLastsMoreThanNineSeconds) {
    // The toast is still shown at exactly 9 s and is cleared 1 ns later.
    recorder->set_toast("the camera is busy");
    clock->advance(9s);
    recorder->refresh(*store);
    EXPECT_EQ(recorder->toast, "the camera is busy");
    clock->advance(1ns);
    recorder->refresh(*store);
    EXPECT_FALSE(recorder->toast);
}

TEST_F(RecorderTest, OptionsCarryTheSettingsUnchanged) {
    store->update([](auto& p) {
        p.max_long_side = 1234;
        p.fps = 48;
        p.microphone = true;
        p.microphone_id = "pulse:mic";
        p.system_audio = false;
        p.camera = true;
        p.camera_id = "usb-cam";
    });
    auto o = recorder->build_options(*store);
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->max_size, 1234u);
    EXPECT_EQ(o->fps, 48u);
    EXPECT_TRUE(o->microphone);
    EXPECT_EQ(o->mic_device, "pulse:mic");
    EXPECT_FALSE(o->system_audio);
    ASSERT_TRUE(o->camera);
    EXPECT_EQ(o->camera->id, "usb-cam");
    EXPECT_EQ(o->camera->hub, recorder->camera_hub());
    // A bitrate is left unset and hardware stays 0, as no setting here supplies them.
    EXPECT_FALSE(o->kbps);
    EXPECT_EQ(o->hardware, 0);
    // The package name comes from the fixture's clock time in timestamp() form.
    EXPECT_EQ(o->package, recordings / "Recording 2024-05-01 09.07.03.orvelle");

    // 0: no limit. The same second again: a numbered folder.
    store->update([](auto& p) { p.max_long_side = 0; });
    auto second = recorder->build_options(*store);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->max_size);
    EXPECT_EQ(second->package, recordings / "Recording 2024-05-01 09.07.03 2.orvelle");
}

TEST_F(RecorderTest, TargetsFollowTheMode) {
    frames_until([&] { return recorder->sources.has_value(); });
    struct Case {
        Mode mode;
        std::function<void()> choose;
        std::optional<orvelle_capture::CaptureTarget> target;
        std::string error;
    };
    // Each case's choose changes state that stays for the cases after it (window, area, camera
    // settings), so the order of this table matters.
    const Case cases[] = {
        {Mode::Display, [] {}, orvelle_capture::CaptureTarget::display(22u), ""},
        {Mode::Window, [] {}, std::nullopt, "choose a window to record"},
        {Mode::Window, [&] { recorder->window = 0x400001; },
         orvelle_capture::CaptureTarget::window(0x400001), ""},
        {Mode::Area, [] {}, std::nullopt, "draw the area to record"},
        {Mode::Area,
         [&] {
             recorder->area = orvelle_capture::PointRect{10, 20, 300, 200};
         },
         orvelle_capture::CaptureTarget::region(22u, {10, 20, 300, 200}), ""},
        {Mode::Camera, [] {}, std::nullopt, "turn the camera on to record a talking-head video"},
        {Mode::Camera,
         [&] {
             store->update([](auto& p) { p.camera = p.vertical = true; });
             // cameras_known with an empty cameras list selects the no-camera text rather than the
             // camera-off one.
             recorder->cameras_known = true;  // the listing found none
         },
         std::nullopt, std::string(orvelle::recorder::no_camera_text)},
        {Mode::Camera,
         [&] {
             // With a camera listed and vertical on, the target is camera(true).
             recorder->cameras = {{"usb-0", "HD Webcam"}};
         },
         orvelle_capture::CaptureTarget::camera(true), ""},
    };
    for (const Case& c : cases) {
        const int before = packages();
        recorder->mode = c.mode;
        c.choose();
        auto o = recorder->build_options(*store);
        if (c.target) {
            ASSERT_TRUE(o) << o.error();
            EXPECT_EQ(o->target, *c.target);
            EXPECT_EQ(packages(), before + 1);
        } else {
            ASSERT_FALSE(o);
            EXPECT_EQ(o.error(), c.error);
            // packages() counts folders, so a refused build must create none.
            EXPECT_EQ(packages(), before);  // a refused start makes no folder
        }
    }
}

TEST_F(RecorderTest, BuildingOptionsMakesTheRecordingsFolder) {
    // The fixture's recordings folder under root does not exist until options are built.
    ASSERT_FALSE(fs::exists(root / "Videos"));
    auto o = recorder->build_options(*store);
    ASSERT_TRUE(o) << o.error();
    EXPECT_TRUE(fs::is_directory(o->package));
    EXPECT_EQ(o->package.parent_path(), recordings);

    // A folder that cannot be made: the error for the toast.
    std::ofstream(root / "blocker") << "x";
    store->choose_recordings_dir(root / "blocker" / "sub");
    auto refused = recorder->build_options(*store);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "cannot create the recording folder: Not a directory");
}

TEST_F(RecorderTest, ApplyChangesTheSettingsAndWritesTheModeWord) {
    recorder->mode = Mode::Window;
    EXPECT_TRUE(std::holds_alternative<Action::None>(
        recorder->apply(MenuAction{MenuAction::SetFps{60}}, *store).what));
    store->flush();
    auto saved = orvelle::prefs::Prefs::load(env);
    EXPECT_EQ(saved.fps, 60u);
    EXPECT_EQ(saved.mode, "window");

    // Window and display choices are kept on the recorder, not in the stored settings.
    recorder->apply(MenuAction{MenuAction::SelectWindow{7, "Notes"}}, *store);
    EXPECT_EQ(recorder->window, 7u);
    EXPECT_EQ(recorder->window_label, "Notes");
    recorder->apply(MenuAction{MenuAction::SelectDisplay{11}}, *store);
    EXPECT_EQ(recorder->display, 11u);
    recorder->apply(MenuAction{MenuAction::MicOn{"pulse:mic", "Mic"}}, *store);
    recorder->apply(MenuAction{MenuAction::CameraOn{"usb", "Cam"}}, *store);
    recorder->apply(MenuAction{MenuAction::SystemAudioOff{}}, *store);
    recorder->apply(MenuAction{MenuAction::SetMaxSize{0}}, *store);
    const auto& p = store->get();
    EXPECT_TRUE(p.microphone);
    EXPECT_EQ(p.microphone_name, "Mic");
    EXPECT_TRUE(p.camera);
    EXPECT_EQ(p.camera_label, "Cam");
    EXPECT_FALSE(p.system_audio);
    EXPECT_EQ(p.max_long_side, 0u);

    // Open the folder: through the opener, and the mode word is written too.
    recorder->mode = Mode::Area;
    recorder->apply(MenuAction{MenuAction::OpenFolder{}}, *store);
    // The opener gets the recordings folder path, and the mode word is saved here too.
    EXPECT_EQ(opener->opened, std::vector<std::string>{recordings.native()});
    store->flush();
    EXPECT_EQ(orvelle::prefs::Prefs::load(env).mode, "area");

    // A project entry is only passed on.
    auto open = recorder->apply(MenuAction{MenuAction::OpenProject{"/x/y.orvelle"}}, *store);
    ASSERT_TRUE(std::holds_alternative<Action::Open>(open.what));
    EXPECT_EQ(std::get<Action::Open>(open.what).folder, "/x/y.orvelle");
}

TEST_F(RecorderTest, TheFolderDialogChoosesTheRecordingsFolder) {
    // The dialog opens at the current recordings folder and is polled on later frames.
    recorder->apply(MenuAction{MenuAction::ChooseFolder{}}, *store);
    ASSERT_EQ(dialog->asked.size(), 1u);
    EXPECT_EQ(dialog->asked[0].first, recordings);
    frame();  // still open: nothing changes
    // Cancelling keeps the old folder; a chosen path is stored and persisted.
    dialog->close(std::nullopt);
    frame();
    EXPECT_EQ(store->recordings_dir(), recordings);
    recorder->apply(MenuAction{MenuAction::ChooseFolder{}}, *store);
    dialog->close(root / "Films");
    frame();
    EXPECT_EQ(store->recordings_dir(), root / "Films");
    store->flush();
    EXPECT_EQ(orvelle::prefs::Prefs::load(env).recordings_dir, root / "Films");
}

TEST_F(RecorderTest, AMenuClosedJustNowDoesNotReopen) {
    // The same menu kind is refused 349 ms after closing, and a different kind opens at once. At
    // 350 ms after its own close, the camera menu opens again.
    recorder->open_menu(Menu{MenuKind::Quality, {}, 0});
    recorder->close_menu();
    clock->advance(349ms);
    recorder->open_menu(Menu{MenuKind::Quality, {}, 0});
    EXPECT_FALSE(recorder->menu);
    recorder->open_menu(Menu{MenuKind::Camera, {}, 0});
    EXPECT_TRUE(recorder->menu);
    recorder->close_menu();
    clock->advance(350ms);
    recorder->open_menu(Menu{MenuKind::Camera, {}, 0});
    EXPECT_TRUE(recorder->menu);
}

// The time is formatted in UTC with dots between the time fields. Negative inputs give the same
// text as 0.
TEST(Timestamp, IsTheUtcDateAndTime) {
    EXPECT_EQ(timestamp(1714554423), "2024-05-01 09.07.03");
    EXPECT_EQ(timestamp(0), "1970-01-01 00.00.00");
    EXPECT_EQ(timestamp(-5), "1970-01-01 00.00.00");
    EXPECT_EQ(timestamp(4102444799), "2099-12-31 23.59.59");
}

}  // namespace
