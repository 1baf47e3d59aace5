#pragma once
// The application object: everything the program keeps on the GUI thread
// for the whole run, and the frame that draws every window.
//
//   auto host = orvelle_ui::WindowHost::start();
//   orvelle::shell::App app(**host, orvelle::shell::system_services());
//   return app.run(signalled);   // frames until the program may exit, then on_exit
//
// Each frame runs the recording flow (`logic`), then `draw`: the recorder
// bar in the root window (placed, resized or hidden), each open editor in a
// window of its own with the save question, the compressor window, the
// queued projects, the area picker, the frame around the recorded area and
// the permissions window.
//
// At start a worker looks for recordings whose process died (journals left
// in the recordings folder) and makes them whole; the bar says so in its
// toast.
//
// Closing: a close of the root window, Quit, SIGINT or SIGTERM, or the end of
// a development hook all take one road: a running recording is stopped and
// saved first (the bar shows "Saving..."; at most 30 s), then the exports
// still running are waited for (alone in the "Finishing export... n%"
// window; "Stop and quit" or a signal stops them), then `on_exit` writes
// every editor's project and the settings.
//
// The X server going away takes the same road without windows: the loop
// ends, a running recording is stopped and saved, running exports are
// stopped, every project and the settings are written, and the program exits
// with status 1.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvelle_app/dev_hooks.hpp"
#include "orvelle_app/editor_windows.hpp"
#include "orvelle_app/placement.hpp"
#include "orvelle_desktop/instance.hpp"
#include "orvelle_desktop/paths.hpp"
#include "orvelle_desktop/prefs.hpp"
#include "orvelle_engine/recovery.hpp"
#include "orvelle_recorder/app_core.hpp"
#include "orvelle_recorder/area.hpp"
#include "orvelle_recorder/live.hpp"
#include "orvelle_recorder/recorder.hpp"
#include "orvelle_support/channel.hpp"
#include "orvelle_ui/image.hpp"
#include "orvelle_ui/window_host.hpp"

namespace orvelle::shell {

class StateEditorPort;

// What the application starts with.
struct AppServices {
    paths::Environment env;
    // The recorder's engine, listings, permissions, opener, folder dialog and
    // clock; `wake` is filled in with the host's repaint handle.
    recorder::RecorderServices recorder;
    recorder::LiveStarters live;
    // Opens projects; the program's is a `StateEditorPort`.
    std::shared_ptr<recorder::EditorPort> editors;
    bool hot_key = true;  // grab Shift+Super+R
    DevHooks hooks;
    bool update_check = true;  // start the update check (a build without sites checks nothing)
    // The claim on the display: later starts' requests (show the bar, open a
    // package) come through it. Null: none are taken.
    std::unique_ptr<desktop::Instance> instance;
    // A package named on the command line, opened at start-up.
    std::optional<std::filesystem::path> open_at_start;
};

// The program's services: the real engine, X11 listings and permissions,
// xdg-open, zenity, V4L2 and PulseAudio, editors over `EditorState`, and the
// development hooks of this build.
AppServices system_services();

class App {
  public:
    // Start-up: the settings, the hot key, the recorder with its controller
    // thread, the permission reads, the live previews, the development hooks
    // (ORVELLE_OPEN last), the update check and the permissions window flag.
    App(orvelle_ui::WindowHost& host, AppServices services);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Frames until the program may exit, then `on_exit`. `signalled` turns
    // true on SIGINT or SIGTERM (a repaint wakes the loop). Returns the
    // process's exit status (1 when the X server went away).
    int run(const std::atomic<bool>& signalled);

    // One frame: the recording flow, then every window.
    void frame();
    // The program is asked to end (the same road as the root window's close button).
    void request_close();
    bool may_exit() const { return closing_ && core_->may_exit_now(); }
    // Waits for the exports and compressions still running, showing their
    // progress in a window with "Stop and quit" (which, like a signal, stops them).
    void finish_jobs(const std::atomic<bool>& signalled);
    // Every editor's project, then the settings.
    void on_exit();

    recorder::Recorder& recorder() { return *recorder_; }
    recorder::AppCore& core() { return *core_; }
    prefs::PrefsStore& prefs() { return *prefs_; }

    static orvelle_ui::WindowId root_id();
    static orvelle_ui::WindowId editor_window_id(std::uint64_t editor);
    static orvelle_ui::WindowId finishing_window_id();

  private:
    void draw();
    void wind_down_without_display();
    void shot_step();
    void autorecord_step();
    void place_root();
    void draw_root();
    void draw_editors(EditorRequests& requests);
    void picker_step();
    void frame_step();
    // Requests of later starts: show the bar (also over an open editor,
    // until a recording starts), open a package.
    void take_requests();
    void on_stopped(const recorder::Evt::Stopped& stopped);
    void write_shot(const orvelle_ui::Image& image);

    orvelle_ui::WindowHost& host_;
    orvelle_ui::RepaintHandle repaint_;
    AppServices services_;
    std::unique_ptr<prefs::PrefsStore> prefs_;
    std::shared_ptr<desktop::HotKey> hot_key_;
    std::unique_ptr<recorder::Recorder> recorder_;
    std::unique_ptr<recorder::AppCore> core_;
    std::unique_ptr<recorder::Live> live_;
    std::unique_ptr<recorder::Picker> picker_;
    orvelle_ui::Image icon_;
    orvelle_ui::WindowSpec root_spec_;
    Placed placed_;
    bool root_hidden_drawn_ = false;  // the hidden bar was drawn once since it hid
    TipRoom tip_room_;                // the bar's room for a hover text
    bool bar_button_down_ = false;    // a pointer button was down in the bar last frame
    std::vector<ImVec4> bar_shape_;   // its window's shape without a compositor, reused
    // The start-up search for interrupted recordings: the packages it made
    // whole and removed (a toast says so); reset once answered.
    std::optional<orvelle_support::channel::Receiver<orvelle_engine::recovery::Found>> recovered_;
    bool compressor_open_ = false;
    bool bar_wanted_ = false;  // a later start asked for the bar
    bool closing_ = false;
    int exit_status_ = 0;

    // Development hooks.
    bool autorecord_started_ = false;
    std::uint32_t shot_count_ = 0;
    bool shot_requested_ = false;
};

// Takes ORVELLE_OPEN's folder into the app: opens it as the user would (a
// failure is the bar's toast), then ORVELLE_SEEK and ORVELLE_SELECT in its
// editor. Returns whether an editor is open afterwards.
bool apply_open_hook(recorder::AppCore& core, const DevHooks& hooks);

}  // namespace orvelle::shell
