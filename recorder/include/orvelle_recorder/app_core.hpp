#pragma once
// The recording flow of the frame logic: what the controller's events, the
// global hot key and the bar's actions do to the recording state, and
// opening finished recordings in editors.
//
// `logic` runs at the start of every frame before anything is drawn,
// `handle_action` with the bar's action while it is drawn; neither waits.
// The editor is reached through `EditorPort`, so this runs before (and
// without) the editor itself.
//
// Closing: Quit is refused while a recording starts, runs or is saved. A
// close of the whole program (`request_close`) in those states stops the
// recording and `may_exit_now` turns true once the controller has answered
// with `Stopped` or `Failed`, or 30 s after the request (one line logged).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvelle_core/project/project.hpp"
#include "orvelle_desktop/desktop.hpp"
#include "orvelle_desktop/prefs.hpp"
#include "orvelle_recorder/recorder.hpp"
#include "orvelle_support/channel.hpp"
#include "orvelle_ui/window_host.hpp"

namespace orvelle::recorder {

// What the bar says once a recording whose process died was made whole.
inline constexpr std::string_view recovered_toast = "Recovered a recording that was interrupted";
// What the bar says while one is made whole before its editor opens.
inline constexpr std::string_view recovering_toast = "Recovering a recording that was interrupted";
// What the bar says after the start-up search for interrupted recordings:
// how many it made whole and how many it removed as holding nothing that
// could be read; none when it did neither.
std::optional<std::string> recovery_toast(std::size_t recovered, std::size_t removed);

// The save question's answer.
enum class SaveAnswer : std::uint8_t { Save, DontSave, Cancel };
struct CloseRequest {
    friend bool operator==(const CloseRequest&, const CloseRequest&) = default;
};
// What waits for the save question: nothing, closing the window, or
// switching to another project's folder.
using PendingRequest = std::variant<std::monostate, CloseRequest, std::filesystem::path>;

// One open editor, as the frame logic and the windows drawn each frame see it.
class Editor {
  public:
    virtual ~Editor() = default;
    virtual const orvelle_core::project::Project& project() const = 0;
    // The package folder as it is now (renaming the project moves it).
    virtual std::filesystem::path package_path() const = 0;
    // Automatic jump cuts of a camera-only recording; the result is not used.
    // An editor may find them on a worker, then apply and write them itself.
    virtual void auto_jump_cuts(double min_silence_ms, double keep_ms, double sensitivity) = 0;
    // Automatic zoom regions.
    virtual void auto_zoom() = 0;
    // Writes the project into its package; the error text on failure.
    virtual std::optional<std::string> write_project() = 0;
    // The editor's one error message.
    virtual void set_error(std::string text) = 0;
    // Whether the project holds edits not written yet; `mark_saved` clears it.
    virtual bool unsaved() const = 0;
    virtual void mark_saved() = 0;
    // Stops playing and silences the editor's sound.
    virtual void stop_audio() = 0;
    // A project folder chosen inside the editor, taken once.
    virtual std::optional<std::filesystem::path> take_folder_to_open() = 0;
    // A file of the package chosen for the compressor, taken once.
    virtual std::optional<std::filesystem::path> take_file_to_compress() = 0;
    // The save question's answer, taken once.
    virtual std::optional<SaveAnswer> take_save_answer() = 0;
    // What waits for the save question (the editor shows it while one waits).
    virtual PendingRequest pending() const = 0;
    virtual void set_pending(PendingRequest request) = 0;
    // Draws the editor into the current window; true when its own controls
    // ask to close the window (as its close button would).
    virtual bool draw(orvelle_ui::Frame& frame) = 0;

    // The window's title: the project's name, with " *" while unsaved.
    std::string title() const {
        return orvelle_core::project::window_title(project().name, unsaved());
    }
};

class EditorPort {
  public:
    virtual ~EditorPort() = default;
    // Opens the package in a new editor, or the error text for the toast.
    virtual std::expected<std::unique_ptr<Editor>, std::string> open(
        const std::filesystem::path& folder) = 0;
    // The compressor window for `file`, replacing an open one. None exists
    // yet: by default nothing opens.
    virtual void open_compressor(const std::filesystem::path& file) { (void)file; }
    // Draws the compressor window for this frame; false once it is closed.
    virtual bool show_compressor(orvelle_ui::WindowHost& host) {
        (void)host;
        return false;
    }
};

struct EditorWin {
    std::string title;
    std::uint64_t id = 0;  // the window's identifier, unique within the run
    std::filesystem::path folder;
    std::unique_ptr<Editor> state;
    // The save question was answered for a project switch: not asked again
    // for that switch.
    bool switch_flag = false;
};

// The area picker asked for, on this display (none: nothing listed).
struct PickerRequest {
    std::optional<orvelle_capture::DisplayInfo> display;
};

class AppCore {
  public:
    // `hot_key` may be null (no hot key registered).
    AppCore(Recorder& recorder, prefs::PrefsStore& prefs, std::shared_ptr<desktop::HotKey> hot_key,
            std::shared_ptr<EditorPort> editor_port);

    void logic();
    void handle_action(const Action& action);
    void begin_recording();
    void start_capture();
    void pick_area();
    // Opens a project folder in an editor; a recording in it whose process
    // died (its journals are there) is first made whole on a worker
    // ("orvelle-recovery", stopped with the program's jobs), the toast
    // saying so meanwhile, and its editor opens in the frame that sees the
    // worker's answer. While another recovery or a running recording holds
    // its journal, the worker tries again every 100 ms, 30 s at most, then
    // the folder opens as it is.
    void open_package(const std::filesystem::path& folder);
    // Opens every queued folder (the end of a frame's drawing).
    void open_queued();

    // The program is asked to close (window close, a signal).
    void request_close();
    bool may_exit_now() const { return exit_ready_; }

    // Called first with every `Stopped` event, before it is handled.
    std::function<void(const Evt::Stopped&)> on_stopped;

    // ---- state (read by the windows drawn each frame) ----
    bool discard = false;
    bool quitting = false;  // Quit accepted: the root window should close
    bool show_permissions = false;
    std::vector<std::filesystem::path> open_queue;
    std::vector<std::filesystem::path> fresh;
    std::optional<orvelle_capture::WindowInfo> hover;
    std::optional<PickerRequest> picker;
    // Escape came through the hot key's grab in this frame's logic (the
    // area picker, which never has the focus, is cancelled by it).
    bool escape_pressed = false;
    std::vector<EditorWin> editors;
    std::uint64_t next_editor = 0;

  private:
    void wake();
    void open_editor(const std::filesystem::path& folder);
    // Opens the editors of the recoveries that have ended.
    void take_recoveries();
    void stop_or_cancel(bool discard_it);
    void on_event(Evt event);
    // Deletes a package folder, but only a real folder named "*.orvelle"
    // directly inside `recordings`, the recordings folder it was made in
    // (a folder chosen meanwhile applies to the next recording only);
    // `only_empty`: only while it holds no "project.json".
    void remove_package(const std::filesystem::path& folder,
                        const std::filesystem::path& recordings, bool only_empty);

    Recorder& recorder_;
    prefs::PrefsStore& prefs_;
    std::shared_ptr<desktop::HotKey> hot_key_;
    std::shared_ptr<EditorPort> editor_port_;
    std::optional<std::filesystem::path> starting_folder_;  // made for a start not yet answered
    // The recordings folder of the recording started last, as it was at its start.
    std::filesystem::path started_in_;
    std::optional<Instant> closing_since_;  // a program close is waiting
    // Folders being recovered before their editor opens; each worker sends
    // once and wakes the frame.
    struct Recovering {
        std::filesystem::path folder;
        orvelle_support::channel::Receiver<bool> done;  // true: made whole
    };
    std::vector<Recovering> recovering_;
    bool exit_ready_ = false;
};

}  // namespace orvelle::recorder
