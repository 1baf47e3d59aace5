/*
 * Tests the recorder's app core through the Flow fixture: fakes for the hot key, clock, engine,
 * listings, permissions and settings store feed one core, and each test drives it into a state,
 * acts, then checks the resulting state, toast, packages on disk and editors opened. Most cases
 * start from a fresh fixture with TearDown then SetUp, because the fakes and folders keep what an
 * earlier case left. Engine behaviour is chosen through engine->script before the step that
 * reaches the engine. Start and stop reports come back asynchronously, so tests run frames until
 * the expected state appears instead of checking after one frame.
 */
#include "orvelle_recorder/app_core.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "flow_fixture.hpp"
#include "orvelle_encode/journal.hpp"
#include "orvelle_engine/recovery.hpp"
#include "orvelle_support/workers.hpp"

namespace {

using namespace orvelle_recorder_testing;
using namespace std::chrono_literals;
using orvelle_desktop_testing::LogCapture;

using FlowTest = Flow;

// One row per transition of the recording state.
TEST_F(FlowTest, EveryTransition) {
    // A transition case: drive_to reaches from, trigger acts, the state must then equal to, and
    // check, when not nullptr, asserts the side effects.
    struct Row {
        const char* name;
        RecState from;
        std::function<void(Flow&)> trigger;
        RecState to;
        std::function<void(Flow&)> check;
    };
    // The tap only takes effect when logic() runs, so both happen here to let the state be
    // compared right after the trigger.
    auto press = [](Flow& f) {
        f.hot_key->tap();
        f.core->logic();
    };
    // Escape through the hot key's grab (the program grabs it for a
    // countdown or an area choice).
    auto escape = [](Flow& f) {
        // escape_pressed is checked even where the state does not change (the Recording row), so
        // that row proves the escape arrived and was ignored rather than lost.
        f.hot_key->grab_escape(true);
        f.hot_key->escape();
        f.core->logic();
        EXPECT_TRUE(f.core->escape_pressed);
    };
    // Starting and Stopping end only when the engine reports back from its own thread, so frames
    // run until the state leaves both; the expectation fails if frames_until gives up first.
    auto wait_event = [](Flow& f) {
        EXPECT_TRUE(f.frames_until([&] {
            return f.recorder->state != RecState::Starting &&
                   f.recorder->state != RecState::Stopping;
        }));
    };
    // Rows cover each state with each input, including inputs that must leave the state unchanged,
    // such as the hot key during Starting or Stopping.
    const Row rows[] = {
        {"idle, Record", RecState::Idle, [](Flow& f) { f.act(Action::Record{}); },
         RecState::Countdown, [](Flow& f) { EXPECT_EQ(f.recorder->countdown_from, f.clock->t); }},
        {"idle, hot key", RecState::Idle, press, RecState::Countdown, nullptr},
        {"countdown, 3 s", RecState::Countdown,
         [](Flow& f) {
             // The fps is changed just before the countdown ends so the check can tell whether
             // settings were saved when recording began.
             f.store->update([](auto& p) { p.fps = 24; });
             // The countdown lasts exactly 3 s: at 2999 ms it still counts, and the extra 1 ms
             // crossing 3000 ms moves it to Starting.
             f.clock->advance(2999ms);
             f.core->logic();
             EXPECT_EQ(f.state(), RecState::Countdown);
             f.clock->advance(1ms);
             f.core->logic();
         },
         RecState::Starting,
         [](Flow& f) {
             // Flushing first makes the reload from env read what the store has written, not a
             // pending update.
             f.store->flush();
             EXPECT_EQ(orvelle::prefs::Prefs::load(f.env).fps, 24u);  // settings written
             // The engine records starts under its mutex on another thread, so the count is polled
             // under the lock until exactly one start is seen.
             EXPECT_TRUE(orvelle_desktop_testing::eventually([&] {
                 std::lock_guard lock(f.engine->mutex);
                 return f.engine->started.size() == 1;
             }));
         }},
        {"countdown, 3 s, options refused", RecState::Countdown,
         [](Flow& f) {
             // With Window mode and no window, the options are refused only when the countdown
             // ends: the state falls back to Idle with a toast and no package is made.
             f.recorder->mode = Mode::Window;  // no window chosen
             f.clock->advance(3s);
             f.core->logic();
         },
         RecState::Idle,
         [](Flow& f) {
             EXPECT_EQ(f.recorder->toast, "choose a window to record");
             EXPECT_EQ(f.packages(), 0);
         }},
        {"countdown, Stop", RecState::Countdown, [](Flow& f) { f.act(Action::Stop{}); },
         RecState::Idle, nullptr},
        {"countdown, Cancel", RecState::Countdown, [](Flow& f) { f.act(Action::Cancel{}); },
         RecState::Idle, nullptr},
        {"countdown, Discard", RecState::Countdown, [](Flow& f) { f.act(Action::Discard{}); },
         RecState::Idle, [](Flow& f) { EXPECT_EQ(f.packages(), 0); }},
        {"countdown, hot key", RecState::Countdown, press, RecState::Idle, nullptr},
        {"countdown, Escape", RecState::Countdown, escape, RecState::Idle, nullptr},
        {"recording, Escape", RecState::Recording, escape, RecState::Recording, nullptr},
        {"starting, Started", RecState::Starting, wait_event, RecState::Recording,
         [](Flow& f) {
             EXPECT_TRUE(f.recorder->stats);
             // The clock has not moved since the start, so recording_from equal to the current
             // fake time shows the timer begins at the Started report.
             EXPECT_EQ(f.recorder->recording_from, f.clock->t);
             EXPECT_EQ(f.recorder->folder.parent_path(), f.recordings);
         }},
        {"starting, Failed", RecState::Starting, wait_event, RecState::Idle,
         [](Flow& f) {
             // The engine's fail_start text reaches the toast unchanged, braces and percent sign
             // included.
             EXPECT_EQ(f.recorder->toast, "no display: 100% of \"{}\"");
             EXPECT_EQ(f.packages(), 0);  // the empty package is removed
         }},
        {"recording, Stop", RecState::Recording, [](Flow& f) { f.act(Action::Stop{}); },
         RecState::Stopping, [](Flow& f) { EXPECT_FALSE(f.core->discard); }},
        {"recording, Cancel", RecState::Recording, [](Flow& f) { f.act(Action::Cancel{}); },
         RecState::Stopping, [](Flow& f) { EXPECT_FALSE(f.core->discard); }},
        {"recording, hot key", RecState::Recording, press, RecState::Stopping,
         [](Flow& f) { EXPECT_FALSE(f.core->discard); }},
        {"recording, AskDiscard", RecState::Recording, [](Flow& f) { f.act(Action::AskDiscard{}); },
         RecState::ConfirmDiscard, nullptr},
        {"recording, Discard", RecState::Recording, [](Flow& f) { f.act(Action::Discard{}); },
         RecState::Stopping, [](Flow& f) { EXPECT_TRUE(f.core->discard); }},
        {"discard question, Discard", RecState::ConfirmDiscard,
         [](Flow& f) { f.act(Action::Discard{}); }, RecState::Stopping,
         [](Flow& f) { EXPECT_TRUE(f.core->discard); }},
        {"discard question, Keep", RecState::ConfirmDiscard, [](Flow& f) { f.act(Action::Keep{}); },
         RecState::Recording, nullptr},
        {"discard question, Stop", RecState::ConfirmDiscard, [](Flow& f) { f.act(Action::Stop{}); },
         RecState::Stopping, [](Flow& f) { EXPECT_FALSE(f.core->discard); }},
        {"discard question, Cancel", RecState::ConfirmDiscard,
         [](Flow& f) { f.act(Action::Cancel{}); }, RecState::Stopping,
         [](Flow& f) { EXPECT_FALSE(f.core->discard); }},
        {"discard question, hot key", RecState::ConfirmDiscard, press, RecState::ConfirmDiscard,
         nullptr},
        {"stopping, Stopped", RecState::Stopping,
         [&](Flow& f) {
             // The stop waits at the engine's gate until opened, so Stopped can only arrive after
             // this line; the lambda captures by reference to reach wait_event.
             f.engine->stop_gate.open();
             wait_event(f);
         },
         RecState::Idle,
         [](Flow& f) {
             EXPECT_FALSE(f.recorder->stats);
             EXPECT_FALSE(f.recorder->recording_from);
             ASSERT_EQ(f.core->editors.size(), 1u);  // queued, then opened at the frame's end
             EXPECT_EQ(f.core->editors[0].folder, f.recorder->folder);
             EXPECT_TRUE(f.core->fresh.empty());
         }},
        {"stopping, Stopped after a discard", RecState::ConfirmDiscard,
         [&](Flow& f) {
             // The discard path: after Stopped the package is gone, no editor is queued and the
             // discard flag is reset for the next recording.
             f.act(Action::Discard{});
             wait_event(f);
         },
         RecState::Idle,
         [](Flow& f) {
             EXPECT_EQ(f.packages(), 0);
             EXPECT_TRUE(f.core->editors.empty());
             EXPECT_FALSE(f.core->discard);
         }},
        {"stopping, stop failed", RecState::Recording,
         [&](Flow& f) {
             // fail_stop makes the engine's stop report failure; its message becomes the toast and
             // no editor opens.
             f.engine->script.fail_stop = "the encoder failed";
             f.act(Action::Stop{});
             wait_event(f);
         },
         RecState::Idle,
         [](Flow& f) {
             EXPECT_EQ(f.recorder->toast, "the encoder failed");
             EXPECT_TRUE(f.core->editors.empty());
         }},
        {"stopping, hot key", RecState::Stopping, press, RecState::Stopping, nullptr},
        {"starting, hot key", RecState::Starting, press, RecState::Starting, nullptr},
    };
    // Each row gets a fresh fixture, so no row sees state left by the one before.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        // Script changes that must hold before the row's starting state is reached go between
        // TearDown and SetUp.
        if (std::string_view(row.name) == "starting, Failed")
            engine->script.fail_start = "no display: 100% of \"{}\"";
        if (std::string_view(row.name) == "starting, hot key")
            engine->script.start_wait.reset();  // the start is held
        SetUp();
        drive_to(row.from);
        row.trigger(*this);
        EXPECT_EQ(state(), row.to);
        if (row.check)
            row.check(*this);
    }
}

// Record runs its checks in order: screen permission, then mode-specific options, then the area
// picker, and only then the countdown.
TEST_F(FlowTest, BeginRecordingChecksInOrder) {
    // Sources must be listed before Record can be judged on options.
    frames_until([&] { return recorder->sources.has_value(); });
    permissions->screen_capture = false;
    // The clock advance and frame let the revoked permission reach the core before Record.
    clock->advance(2s);
    frame();
    act(Action::Record{});
    // Without screen access Record opens the permissions view and stays Idle.
    EXPECT_TRUE(core->show_permissions);
    EXPECT_EQ(state(), RecState::Idle);

    // Camera mode is not held back by screen access, so it fails on the camera check instead.
    recorder->mode = Mode::Camera;  // needs no screen access
    act(Action::Record{});
    EXPECT_EQ(recorder->toast, "Turn the camera on to record a talking-head video.");

    permissions->screen_capture = true;
    clock->advance(2s);
    frame();
    recorder->mode = Mode::Window;
    act(Action::Record{});
    EXPECT_EQ(recorder->toast, "Choose a window to record (click Window).");

    // Area mode without an area opens the picker on display 22 instead of counting down.
    recorder->mode = Mode::Area;
    act(Action::Record{});
    EXPECT_EQ(state(), RecState::Idle);
    ASSERT_TRUE(core->picker);
    EXPECT_EQ(core->picker->display->id, 22u);

    // With an area set, Record starts the countdown and closes any open menu, remembering which
    // kind was closed.
    recorder->area = orvelle_capture::PointRect{0, 0, 640, 360};
    recorder->open_menu(Menu{MenuKind::Quality, {}, 0});
    act(Action::Record{});
    EXPECT_EQ(state(), RecState::Countdown);
    EXPECT_FALSE(recorder->menu);
    EXPECT_EQ(recorder->menu_closed->first, MenuKind::Quality);
}

// The camera is on but none is listed: camera recordings are refused at
// once, others start without waiting for it and say so beside the timer. A
// camera plugged in later is found with the displays; one that the engine
// could not record is named the same way.
TEST_F(FlowTest, ACameraThatIsNotThereIsNeitherWaitedForNorHidden) {
    // The camera setting is on while no camera is listed.
    store->update([](auto& p) { p.camera = true; });
    ASSERT_TRUE(frames_until([&] { return recorder->cameras_known; }));
    EXPECT_TRUE(recorder->camera_missing(store->get()));

    recorder->mode = Mode::Camera;
    // In Camera mode the hot key is refused immediately: the state stays Idle with the no-camera
    // text.
    hot_key->tap();
    core->logic();
    EXPECT_EQ(state(), RecState::Idle);
    EXPECT_EQ(recorder->toast, std::string(orvelle::recorder::no_camera_text));

    // Display mode starts without a camera, says so beside the timer, and clears the note once the
    // recording stops.
    recorder->mode = Mode::Display;
    drive_to(RecState::Recording);
    {
        std::lock_guard lock(engine->mutex);
        EXPECT_FALSE(engine->started.back().camera);
    }
    EXPECT_EQ(recorder->without, "No camera found");
    act(Action::Stop{});
    ASSERT_TRUE(frames_until([&] { return state() == RecState::Idle; }));
    EXPECT_EQ(recorder->without, "");

    {
        std::lock_guard lock(listings->mutex);
        // The next listing will report one camera; it is set under the listings mutex, which
        // guards it against the listing side.
        listings->next_cameras = {{"usb-0", "HD Webcam"}};
    }
    {
        std::lock_guard lock(engine->mutex);
        // The engine will now start with the camera but report it as left out, so the note names
        // the missing pictures instead.
        engine->script.camera_left_out = "the camera delivered no pictures";
    }
    // Advancing 4 s lets the displays and cameras be listed again, which finds the new camera.
    clock->advance(4s);
    ASSERT_TRUE(frames_until([&] { return !recorder->cameras.empty(); }));
    drive_to(RecState::Recording);
    {
        std::lock_guard lock(engine->mutex);
        EXPECT_TRUE(engine->started.back().camera);
    }
    EXPECT_EQ(recorder->without, "No camera pictures");
}

// A sound source the engine went without is said beside the timer with why,
// after a camera left out, and cleared once the recording ends.
TEST_F(FlowTest, ASoundSourceLeftOutIsSaidBesideTheTimer) {
    // Each case gives the engine's left-out reasons and the expected note: one shared reason
    // merges as "No microphone or system audio", different reasons stay separate parts joined by a
    // middle dot, and a camera part comes first.
    const std::string no_server = "no sound server found";
    const struct {
        std::optional<std::string> mic, system;
        bool camera;
        std::string note;
    } cases[] = {
        {std::nullopt, no_server, false, "No system audio: no sound server found"},
        {no_server, std::nullopt, false, "No microphone: no sound server found"},
        {no_server, no_server, false, "No microphone or system audio: no sound server found"},
        {"microphone: A backend-specific error has occurred: busy",
         "no system-audio loopback device on this platform", false,
         "No microphone: A backend-specific error has occurred: busy \u00b7 No system audio: no "
         "system-audio loopback device on this platform"},
        {std::nullopt, no_server, true,
         "No camera pictures \u00b7 No system audio: no sound server found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        {
            std::lock_guard lock(engine->mutex);
            engine->script.microphone_left_out = c.mic;
            engine->script.system_audio_left_out = c.system;
            engine->script.camera_left_out.reset();
            if (c.camera)
                engine->script.camera_left_out = "the camera delivered no pictures";
        }
        drive_to(RecState::Recording);
        EXPECT_EQ(recorder->without, c.note);
        act(Action::Stop{});
        ASSERT_TRUE(frames_until([&] { return state() == RecState::Idle; }));
        EXPECT_EQ(recorder->without, "");
    }
}

// Two taps handled in one logic pass start then cancel the countdown, leaving Idle with no
// package.
TEST_F(FlowTest, TheHotKeyTwiceInOneFrameStartsAndCancels) {
    drive_to(RecState::Idle);
    hot_key->tap();
    hot_key->tap();
    // The entry with id 99 belongs to another registration and is consumed without effect;
    // try_next false shows the queue was drained.
    hot_key->queue.push_back({99, true});  // another registration: skipped
    core->logic();
    EXPECT_EQ(state(), RecState::Idle);
    EXPECT_FALSE(hot_key->try_next());
    EXPECT_EQ(packages(), 0);
}

TEST_F(FlowTest, QuitIsRefusedWhileARecordingIsUnderWay) {
    // Every busy state refuses Quit and keeps its state; a fresh fixture in Idle then accepts it.
    for (RecState s : {RecState::Countdown, RecState::Starting, RecState::Recording,
                       RecState::ConfirmDiscard, RecState::Stopping}) {
        TearDown();
        SetUp();
        drive_to(s);
        act(Action::Quit{});
        EXPECT_FALSE(core->quitting) << static_cast<int>(s);
        EXPECT_EQ(state(), s);
    }
    TearDown();
    SetUp();
    act(Action::Quit{});
    EXPECT_TRUE(core->quitting);
}

// A close while recording starts the stop itself and holds the exit until the 2 s save ends, with
// one stop and a written project.json.
TEST_F(FlowTest, ACloseWhileSavingWaitsForTheRecording) {
    drive_to(RecState::Recording);
    engine->script.stop_wait = 2000ms;  // the engine takes 2 s to save
    core->request_close();
    EXPECT_EQ(state(), RecState::Stopping);
    EXPECT_FALSE(core->may_exit_now());
    ASSERT_TRUE(frames_until([&] { return core->may_exit_now(); }));
    EXPECT_EQ(state(), RecState::Idle);
    EXPECT_EQ(engine->stops, 1);
    EXPECT_TRUE(fs::exists(recorder->folder / "project.json"));
}

TEST_F(FlowTest, ACloseDuringTheStartStopsTheNewRecording) {
    // With stop_wait reset the stop waits at the gate, so Stopping lasts until the gate opens.
    engine->script.stop_wait.reset();  // the stop waits at the gate
    drive_to(RecState::Starting);
    core->request_close();
    // Once started, the recording is already being stopped: the bar shows
    // "Saving…" rather than a running recording.
    ASSERT_TRUE(frames_until([&] { return state() != RecState::Starting; }));
    EXPECT_EQ(state(), RecState::Stopping);
    EXPECT_FALSE(core->may_exit_now());
    engine->stop_gate.open();
    ASSERT_TRUE(frames_until([&] { return core->may_exit_now(); }));
    EXPECT_EQ(engine->stops, 1);
    EXPECT_EQ(state(), RecState::Idle);
}

// The exit waits at most 30 s for a stuck stop: 29 s is not enough, 30 s is, and one log line
// records the exit without the recording.
TEST_F(FlowTest, AStopThatNeverEndsLetsTheProgramGoAfterThirtySeconds) {
    drive_to(RecState::Stopping);  // the stop waits at the gate
    // The capture must exist before the close so the timeout line is caught.
    LogCapture log;
    core->request_close();
    clock->advance(29s);
    frame();
    EXPECT_FALSE(core->may_exit_now());
    clock->advance(1s);
    frame();
    EXPECT_TRUE(core->may_exit_now());
    frame();
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{
                  "the recording did not finish within 30 seconds; exiting without it"});
}

// Nothing needs saving when Idle, and a countdown is simply cancelled back to Idle, so the exit is
// allowed at once in both.
TEST_F(FlowTest, ACloseWhenIdleOrCountingDownExitsAtOnce) {
    core->request_close();
    EXPECT_TRUE(core->may_exit_now());
    TearDown();
    SetUp();
    drive_to(RecState::Countdown);
    core->request_close();
    EXPECT_TRUE(core->may_exit_now());
    EXPECT_EQ(state(), RecState::Idle);
}

// When the stop after a discard fails, the folder stays on disk and the failure becomes the toast.
TEST_F(FlowTest, AFailedStopAfterADiscardKeepsTheFolder) {
    drive_to(RecState::ConfirmDiscard);
    engine->script.fail_stop = "could not finish screen.mp4";
    act(Action::Discard{});
    ASSERT_TRUE(frames_until([&] { return state() == RecState::Idle; }));
    EXPECT_EQ(recorder->toast, "could not finish screen.mp4");
    EXPECT_TRUE(fs::is_directory(recorder->folder));
}

TEST_F(FlowTest, DiscardDeletesOnlyAPackageInTheRecordingsFolder) {
    // The stop reports a folder that is not a package of the recordings folder.
    struct Case {
        const char* name;
        std::function<fs::path(Flow&)> make;
    };
    const Case cases[] = {
        {"outside",
         [](Flow& f) {
             fs::create_directories(f.root / "elsewhere/x.orvelle");
             std::ofstream(f.root / "elsewhere/x.orvelle/keep.txt") << "keep";
             return f.root / "elsewhere/x.orvelle";
         }},
        {"link",
         [](Flow& f) {
             fs::create_directories(f.root / "precious");
             std::ofstream(f.root / "precious/keep.txt") << "keep";
             // The link has a package name and sits in the recordings folder, so only noticing the
             // link keeps its target from deletion.
             fs::create_directory_symlink(f.root / "precious", f.recordings / "x.orvelle");
             return f.recordings / "x.orvelle";
         }},
        {"not a package name",
         [](Flow& f) {
             fs::create_directories(f.recordings / "Holiday");
             std::ofstream(f.recordings / "Holiday/keep.txt") << "keep";
             return f.recordings / "Holiday";
         }},
        {"the recordings folder itself",
         [](Flow& f) {
             std::ofstream(f.recordings / "keep.txt") << "keep";
             return f.recordings;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        drive_to(RecState::ConfirmDiscard);
        const fs::path target = c.make(*this);
        // The stop will report this path in place of the real package.
        engine->script.reported_package = target;
        LogCapture log;
        act(Action::Discard{});
        ASSERT_TRUE(frames_until([&] { return state() == RecState::Idle; }));
        EXPECT_TRUE(fs::exists(target / "keep.txt"));
        EXPECT_EQ(log.lines(), std::vector<std::string>{
                                   "kept " + target.native() +
                                   ": not a recording folder inside the recordings folder"});
    }
    // The real package is deleted with everything in it.
    TearDown();
    SetUp();
    drive_to(RecState::ConfirmDiscard);
    // The real package goes with an extra file inside, while the recordings folder itself stays.
    std::ofstream(recorder->folder / "extra.bin") << "x";
    act(Action::Discard{});
    ASSERT_TRUE(frames_until([&] { return state() == RecState::Idle; }));
    EXPECT_FALSE(fs::exists(recorder->folder));
    EXPECT_TRUE(fs::is_directory(recordings));
}

// A recordings folder chosen while recording applies to the next recording:
// a discard, or a failed start's empty folder, is still removed where it was
// made.
TEST_F(FlowTest, AFolderChosenWhileRecordingLeavesTheRunningOneWhereItWasMade) {
    // The package was made before the new folder was chosen, and the discard must still remove it
    // from where it was made.
    drive_to(RecState::ConfirmDiscard);
    const fs::path made = recorder->folder;
    store->choose_recordings_dir(root / "Elsewhere");
    act(Action::Discard{});
    ASSERT_TRUE(frames_until([&] { return state() == RecState::Idle; }));
    EXPECT_FALSE(fs::exists(made));

    TearDown();
    SetUp();
    // A failed start after the folder changes must also leave no package.
    engine->script.fail_start = "no frames arrived";
    drive_to(RecState::Starting);
    store->choose_recordings_dir(root / "Elsewhere");
    ASSERT_TRUE(frames_until([&] { return state() == RecState::Idle; }));
    EXPECT_EQ(packages(), 0);
}

TEST_F(FlowTest, AFailedStartLeavesNoFolder) {
    engine->script.fail_start = "no frames arrived";
    drive_to(RecState::Starting);
    ASSERT_TRUE(frames_until([&] { return state() == RecState::Idle; }));
    EXPECT_EQ(recorder->toast, "no frames arrived");
    // Removing the empty package must not remove the recordings folder around it.
    EXPECT_TRUE(fs::is_directory(recordings));
    EXPECT_EQ(packages(), 0);
}

TEST_F(FlowTest, OpeningAFolderTwiceGivesOneEditor) {
    drive_to(RecState::Recording);
    act(Action::Stop{});
    ASSERT_TRUE(frames_until([&] { return !core->editors.empty(); }));
    // The second open with a trailing slash names the same folder, so only the first editor, id 1,
    // titled by the folder's stem, exists.
    act(Action::Open{recorder->folder});
    act(Action::Open{recorder->folder.native() + "/"});
    frame();
    EXPECT_EQ(core->editors.size(), 1u);
    EXPECT_EQ(core->editors[0].id, 1u);
    EXPECT_EQ(core->editors[0].title, recorder->folder.stem().native());
    // A folder that cannot be opened: its error as the toast.
    act(Action::Open{root / "missing.orvelle"});
    frame();
    EXPECT_EQ(core->editors.size(), 1u);
    ASSERT_TRUE(recorder->toast);
    EXPECT_TRUE(recorder->toast->starts_with("cannot read project: ")) << *recorder->toast;
}

TEST_F(FlowTest, FreshRecordingsGetTheirAutomaticEdits) {
    // Which automatic edits a fresh recording gets: a screen recording without zooms gets one zoom
    // pass and a write, one with zooms gets none; a camera-only one gets one jump-cut pass and a
    // write unless a clip is disabled.
    struct Case {
        const char* name;
        bool camera_only, disabled_clip, with_zooms;
        int jump_cuts, zooms, writes;
    };
    const Case cases[] = {
        {"screen, no zooms", false, false, false, 0, 1, 1},
        {"screen with zooms", false, false, true, 0, 0, 0},
        {"camera only", true, false, false, 1, 0, 1},
        {"camera only, a clip disabled", true, true, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        // A new port is made before SetUp so each case's counters start at zero.
        port = std::make_shared<FakeEditorPort>();
        SetUp();
        engine->script.camera_only = c.camera_only;
        engine->script.disabled_clip = c.disabled_clip;
        engine->script.with_zooms = c.with_zooms;
        drive_to(RecState::Recording);
        act(Action::Stop{});
        ASSERT_TRUE(frames_until([&] { return !core->editors.empty(); }));
        EXPECT_EQ(port->log.jump_cuts, c.jump_cuts);
        EXPECT_EQ(port->log.zooms, c.zooms);
        EXPECT_EQ(port->log.writes, c.writes);
        EXPECT_FALSE(port->log.unsaved);  // the editor is clean
        EXPECT_FALSE(port->log.error);
        // After the zoom pass the saved project holds two zooms.
        if (c.zooms) {
            auto saved = orvelle_engine::package::Package(recorder->folder).load_project();
            ASSERT_TRUE(saved);
            EXPECT_EQ(saved->scene.zooms.size(), 2u);
        }
        // Opened again later: no longer fresh, no edits.
        core->editors.clear();
        act(Action::Open{recorder->folder});
        frame();
        EXPECT_EQ(port->log.writes, c.writes);
    }
}

// A package whose recording was interrupted is made whole on a worker, never
// in the frame: opening it returns at once with the busy toast, and the
// editor opens in a frame after the recovery. Here a journal still held (as
// by another recovery) keeps it waiting until it is let go.
TEST_F(FlowTest, AnInterruptedPackageIsRecoveredOffTheFrameThenOpened) {
    namespace recovery = orvelle_engine::recovery;
    // The package holds a screen.mp4 that is not whole, plus a flushed journal kept open by held,
    // so recovery must wait.
    const fs::path package = root / "Cut.orvelle";
    fs::create_directories(package);
    { std::ofstream(package / "screen.mp4") << "no whole picture"; }
    auto held = orvelle_encode::journal::Journal::create(package / "screen.mp4").value();
    held->note(recovery::facts_note({}));
    ASSERT_TRUE(held->flush());

    // Opening returns without an editor and with the recovering toast; a second open meanwhile
    // must not start another recovery.
    core->open_package(package);
    EXPECT_TRUE(core->editors.empty());
    EXPECT_EQ(port->log.opened, 0);
    EXPECT_EQ(recorder->toast, std::string(recovering_toast));
    core->open_package(package);  // asked again meanwhile: one recovery
    // Three frames pass and the journal is still there, so recovery is still waiting on the held
    // journal.
    for (int i = 0; i < 3; ++i)
        frame();
    EXPECT_TRUE(core->editors.empty());
    EXPECT_TRUE(fs::exists(package / recovery::screen_journal));

    // Once released, recovery finishes: one editor opens, the journal is removed and the busy
    // toast is replaced.
    held.reset();  // closed as a killed process leaves it
    ASSERT_TRUE(frames_until([&] { return !core->editors.empty(); }));
    EXPECT_EQ(core->editors.size(), 1u);
    EXPECT_EQ(port->log.opened, 1);
    EXPECT_FALSE(fs::exists(package / recovery::screen_journal));
    EXPECT_NE(recorder->toast, std::string(recovering_toast));
    // Waiting for the workers keeps any recovery from outliving the test.
    orvelle_support::app_workers().join_all();
}

// What the bar says after the start's search for interrupted recordings.
TEST(RecoveryToast, SaysWhatWasMadeWholeAndWhatWasRemoved) {
    // No toast when nothing happened; one recovery uses recovered_toast, counts above one give
    // plural text, and removals after a recovery follow "; " in lower case.
    struct Case {
        std::size_t recovered, removed;
        std::optional<std::string> toast;
    };
    const Case cases[] = {
        {0, 0, std::nullopt},
        {1, 0, std::string(recovered_toast)},
        {3, 0, "Recovered 3 recordings that were interrupted"},
        {0, 1, "Removed an interrupted recording that held nothing to recover"},
        {0, 2, "Removed 2 interrupted recordings that held nothing to recover"},
        {1, 1,
         std::string(recovered_toast) +
             "; removed an interrupted recording that held nothing to recover"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(recovery_toast(c.recovered, c.removed), c.toast)
            << c.recovered << " made whole, " << c.removed << " removed";
}

}  // namespace
