#pragma once
// The user's settings: "settings.json" in the data folder.
//
// `Prefs` is the record of that file. Reading never fails, and a damaged
// file costs only what is damaged: a value of the wrong type (null for a key
// that is not optional, 29.97, 60.0 or -1 for a whole number) gives the
// default of that key alone, a file cut short keeps the members before the
// cut, and a key given twice takes its last readable value. A missing file, a
// folder in its place, a file over 1 MiB or one that holds no object gives
// the defaults for every key. Keys the table does not know are skipped. An
// array of the values in key order reads too, trailing values left out
// taking their defaults.
//
// The store keeps a damaged file beside it ("settings.json.damaged-{date}"),
// writes what it could read, and has a notice for the user (`take_notice`).
//
// The program keeps one `PrefsStore` on the GUI thread for the whole run.
// Every writer (the recorder bar, the update dismissal, the About switch)
// changes its live copy and the store saves it, so no writer puts back an
// older value another has changed. Saves go through `write_file_atomically`
// on a writer thread ("orvelle-prefs") that keeps only the latest text (a
// save costs about 12 ms of fsync on a disk, too long for the GUI thread);
// texts are written in the order they were saved, the last one wins. A failed
// write leaves the old file as it was and logs one line.
//
// ORVELLE_RECORDINGS_DIR (when not empty) replaces the recordings folder for
// this run only: the store gives it as the effective folder and keeps saving
// the file's own value. A folder the user chooses replaces both.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "orvelle_desktop/paths.hpp"

namespace orvelle::prefs {

struct Prefs {
    std::filesystem::path recordings_dir;  // default: paths::default_recordings_dir
    std::uint32_t fps = 30;
    std::uint32_t max_long_side = 2560;  // 0: no limit
    bool system_audio = true;
    bool microphone = false;
    std::optional<std::string> microphone_id;  // none: the default input
    std::string microphone_name;
    std::string mode = "display";  // "display", "window", "area" or "camera"
    bool vertical = false;
    bool camera = false;
    std::optional<std::string> camera_id;
    std::string camera_label;
    std::optional<std::filesystem::path> export_dir;  // none: beside the package
    std::optional<bool> update_check;                 // false: no start-up check
    std::optional<std::string> dismissed_update;

    static Prefs defaults(const paths::Environment& env);

    // The record a file's text holds, or why it holds none. A missing or
    // empty `recordings_dir` takes the one of `defaults`.
    static std::expected<Prefs, std::string> parse(std::string_view text, const Prefs& defaults);
    // What can be read of a text that `parse` refuses: each member of its
    // object read on its own, up to where the text breaks; the rest from
    // `defaults`.
    static Prefs salvage(std::string_view text, const Prefs& defaults);

    // What loading the file found.
    struct Loaded;
    static Loaded load_checked(const paths::Environment& env);
    // The file's record (without the recordings override), or what can be
    // read of it.
    static Prefs load(const paths::Environment& env);

    // Writes the file once, synchronously, through `write_file_atomically`,
    // creating the data folder (0700) first. Does nothing without a location;
    // a failure logs one line. Paths that are not UTF-8 keep the file's values.
    static void save(const Prefs& prefs, const paths::Environment& env);

    // The file's text: the fifteen keys in table order, two spaces of
    // indentation, no final line feed. Paths must be UTF-8 (see `save`).
    std::string to_text() const;

    bool operator==(const Prefs&) const = default;
};

struct Prefs::Loaded {
    Prefs prefs;
    // Why the file that is there did not read whole (none when it did, or
    // when there is no file).
    std::optional<std::string> damage;
};

// "settings.json" in the data folder; none without one.
std::optional<std::filesystem::path> path(const paths::Environment& env);

// How a save reaches the disk: the atomic-file helper, or a test's stand-in.
using FileWriter = std::function<std::expected<void, std::string>(
    const std::filesystem::path& file, std::string_view bytes, mode_t mode)>;

class PrefsStore {
  public:
    // Loads the file; `writer` empty: `write_file_atomically`.
    explicit PrefsStore(const paths::Environment& env, FileWriter writer = {});
    ~PrefsStore();  // writes what is pending, then ends the writer thread
    PrefsStore(const PrefsStore&) = delete;
    PrefsStore& operator=(const PrefsStore&) = delete;

    // The live copy.
    const Prefs& get() const noexcept { return live_; }
    // Changes the live copy and saves it.
    template <typename Change>
    void update(Change&& change) {
        change(live_);
        save();
    }
    // Hands the live copy to the writer thread; returns at once.
    void save();
    // Waits until every save handed over so far is on disk (or has failed).
    void flush();

    // Where new recordings go: the override when set, else the setting;
    // always absolute.
    std::filesystem::path recordings_dir() const;
    bool recordings_overridden() const noexcept { return override_.has_value(); }
    // A folder the user chose: it becomes the setting and replaces the
    // override for the rest of the run; saved.
    void choose_recordings_dir(std::filesystem::path folder);

    const std::optional<std::filesystem::path>& file() const noexcept { return file_; }

    // What the user should be told once about the file found at start-up
    // (it was damaged, and where it was kept); taken once.
    std::optional<std::string> take_notice() { return std::exchange(notice_, std::nullopt); }

  private:
    void writer_loop();

    Prefs live_;
    std::optional<std::filesystem::path> override_;
    std::filesystem::path cwd_;
    std::optional<std::filesystem::path> file_;
    // The values of the paths last handed to the writer (or loaded): kept
    // when the live value cannot be written.
    std::filesystem::path written_recordings_dir_;
    std::optional<std::filesystem::path> written_export_dir_;
    FileWriter writer_;
    std::optional<std::string> notice_;

    std::thread thread_;  // started by the first save
    std::mutex mutex_;
    std::condition_variable wake_;  // the writer waits here for work or stopping
    std::condition_variable idle_;  // flush waits here
    // guarded by mutex_:
    std::optional<std::string> pending_;  // the latest text not yet taken
    bool writing_ = false;
    bool stopping_ = false;
};

}  // namespace orvelle::prefs
