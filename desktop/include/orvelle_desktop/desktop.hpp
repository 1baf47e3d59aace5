#pragma once
// The desktop services the program asks of the system, each behind a small
// interface so the recording flow and its tests can use fakes
// (fake_desktop.hpp). The X11 and child-process implementations are made by
// the functions at the end.
//
// Services that answer later (the hot key, the folder and save dialogs) queue their
// answers and call a `Wake` so the GUI draws a frame and takes them; a Wake
// may be called from any thread and must stay callable for the whole run.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvelle::desktop {

// Asks the GUI for a new frame; called from service threads.
using Wake = std::function<void()>;

// ---- the global hot key ----------------------------------------------------------

struct HotKeyEvent {
    std::uint32_t id = 0;  // the registration it belongs to
    bool pressed = true;   // false: released
    bool operator==(const HotKeyEvent&) const = default;
};

class HotKey {
  public:
    // The identifier of Escape's events while it is grabbed.
    static constexpr std::uint32_t escape_id = 0xE5C;

    virtual ~HotKey() = default;
    // The identifier of the registered key (Shift+Super+R).
    virtual std::uint32_t id() const = 0;
    // The next pending event, without waiting; none when nothing is queued.
    virtual std::optional<HotKeyEvent> try_next() = 0;
    // While on, Escape is taken from every window as the hot key is (for a
    // countdown or an area choice, which have no keyboard focus), and its
    // presses come with `escape_id`; off gives it back. Asking for the state
    // already in force does nothing.
    virtual void grab_escape(bool on) { (void)on; }
};

// ---- permissions -------------------------------------------------------------------

// The five access checks and requests the recording flow makes.
class Permissions {
  public:
    virtual ~Permissions() = default;
    virtual bool screen_capture_granted() = 0;
    virtual bool request_screen_capture() = 0;
    virtual bool input_listening_granted() = 0;
    virtual bool request_input_listening() = 0;
    virtual bool accessibility_trusted() = 0;
};

// ---- opening links, files and folders ------------------------------------------------

class Opener {
  public:
    virtual ~Opener() = default;
    // Opens a link, a file or a folder with the desktop's handler, without
    // waiting for it; an error text when the handler could not be started.
    virtual std::optional<std::string> open_url(std::string_view target) = 0;
    // Shows a file selected in the file manager, else opens its folder;
    // when neither works, the text to show comes from `take_failure`.
    virtual void reveal(const std::filesystem::path& file) = 0;
    // Why an earlier `reveal` showed nothing, taken once (oldest first).
    virtual std::optional<std::string> take_failure() { return std::nullopt; }
    // Called (from any thread) when a failure waits to be taken.
    virtual void set_wake(Wake wake) { (void)wake; }
};

// ---- choosing a folder ----------------------------------------------------------------

struct FolderAnswer {
    std::optional<std::filesystem::path> folder;  // none: cancelled
    bool operator==(const FolderAnswer&) const = default;
};

class FolderDialog {
  public:
    virtual ~FolderDialog() = default;
    // Shows the dialog starting in `start` and returns at once; ignored while
    // a dialog is showing.
    virtual void ask(const std::filesystem::path& start, std::string_view title) = 0;
    // The answer of the dialog, once it has closed; none meanwhile.
    virtual std::optional<FolderAnswer> try_answer() = 0;
    virtual bool showing() const = 0;
};

// ---- choosing a folder, a file to open or a file name to save -----------------------

// One filter of a file chooser: its name and the patterns it shows
// ("Images", {"*.png", "*.PNG", ...}).
struct FileFilter {
    std::string name;
    std::vector<std::string> patterns;
    bool operator==(const FileFilter&) const = default;
};

struct FileRequest {
    enum class Kind : std::uint8_t { Folder, Open, Save };
    Kind kind = Kind::Open;
    std::string title;
    // Folder and Open: the folder the chooser starts in (empty: its own
    // choice). Save: the proposed absolute path of the file.
    std::filesystem::path start;
    std::optional<FileFilter> filter;  // Open and Save; Save confirms overwriting
    bool operator==(const FileRequest&) const = default;
};

// The chosen absolute path, or none when the chooser was cancelled.
using FileChoice = std::optional<std::filesystem::path>;

class FileDialog {
  public:
    virtual ~FileDialog() = default;
    // Shows the chooser and returns at once; false (and nothing shown) while
    // another chooser of this dialog is showing.
    virtual bool ask(const FileRequest& request) = 0;
    // Once the chooser has closed: the choice, or the text of why no chooser
    // could be shown. None meanwhile (the outer optional).
    virtual std::optional<std::expected<FileChoice, std::string>> try_answer() = 0;
    virtual bool showing() const = 0;
};

// ---- choosing a file to save ----------------------------------------------------------

// The save panel's question: the folder it starts in (empty: the panel's
// own choice), the suggested file name and one filter.
struct SaveQuestion {
    std::filesystem::path folder;
    std::string name;         // "Demo.mp4"
    std::string filter_name;  // "MP4"
    std::string extension;    // "mp4"
    bool operator==(const SaveQuestion&) const = default;
};

class SaveDialog {
  public:
    virtual ~SaveDialog() = default;
    // Shows the panel (it confirms overwriting an existing file) and returns
    // at once; ignored while a panel is showing.
    virtual void ask(const SaveQuestion& question) = 0;
    // Once the panel has closed: the chosen absolute path, or none when it
    // was cancelled. None meanwhile (the outer optional).
    virtual std::optional<std::optional<std::filesystem::path>> try_answer() = 0;
    virtual bool showing() const = 0;
};

// ---- the system's implementations ----------------------------------------------------

// Grabs Shift+Super+R (with and without Caps Lock and Num Lock) on an X
// connection of its own, served by the thread "orvelle-hotkey", which also
// grabs and lets go of Escape when asked (`grab_escape`). Fails when there is
// no display or another program holds the key.
std::expected<std::unique_ptr<HotKey>, std::string> grab_hot_key(Wake wake);

// An X11 session asks no permissions: every check reports granted.
std::unique_ptr<Permissions> system_permissions();

// "xdg-open" for links and files, the FileManager1 D-Bus call for reveal
// (its failures kept for `take_failure`).
std::unique_ptr<Opener> system_opener();

// "xdg-open" with `target` as its only argument; a target that is not a link
// ("scheme:...") is taken as a path and made absolute. The child is reaped
// when it ends. An error text when it could not be started.
std::optional<std::string> open_url(std::string_view target);

// Selects `file` in the file manager through D-Bus; when no file manager
// answers, opens the folder that holds it with xdg-open. When that fails
// too, `on_failure` gets the text to show (on the reaper thread).
void reveal(const std::filesystem::path& file, std::function<void(std::string)> on_failure = {});

// The folder dialog of "zenity", run off the calling thread. Without zenity
// every dialog answers "cancelled" and one line is logged.
std::unique_ptr<FolderDialog> zenity_folder_dialog(Wake wake);

// The file chooser of "zenity" for all three requests, run off the calling
// thread; its answer comes through `try_answer` after a `wake`. Without
// zenity the answer is "Could not open a file chooser: zenity is not
// installed"; exit status 1 is "cancelled".
std::unique_ptr<FileDialog> zenity_file_dialog(Wake wake);

// Ends every file chooser still shown (each zenity this process started and
// still waits for): the program calls it on its way out, so no chooser
// outlives it. Each asker then gets its dialog's answer as for a chooser
// that failed.
void end_dialogs();

// The save panel of "zenity" ("--file-selection --save --confirm-overwrite"),
// run off the calling thread in the same way.
std::unique_ptr<SaveDialog> zenity_save_dialog(Wake wake);

}  // namespace orvelle::desktop
