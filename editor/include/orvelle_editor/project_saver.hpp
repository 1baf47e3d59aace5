#pragma once
// The one writer of a package's project: a thread of its own
// ("orvelle-save") that writes the snapshots handed to it, so the GUI thread
// never waits on the disk's fsync to save.
//
// Snapshots are numbered in the order they are posted and written in that
// order; a snapshot the thread has not taken yet is replaced by a newer one,
// so the newest is always written last and no older one lands after it.
// What a write gave comes back through `take_landed` (the frame polls it; a
// landing asks the window for a frame), and `flush` waits until everything
// posted so far is written, for the callers that need the result at once
// (rename, export, close, quit, the save question). The destructor writes what
// is pending, then joins the thread.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "orvelle_core/project/project.hpp"
#include "orvelle_ui/repaint.hpp"

namespace orvelle_editor {

// Writes a project into its package; the error text on failure.
using ProjectWrite = std::function<std::expected<void, std::string>(
    const std::filesystem::path& package, const orvelle_core::project::Project& project)>;

// `Package::save_project`: "project.json" replaced atomically.
ProjectWrite package_writer();

class ProjectSaver {
  public:
    struct Landed {
        std::uint64_t number = 0;                 // the snapshot written; 0: none was posted
        std::expected<void, std::string> result;  // what the write gave
    };

    ProjectSaver() = default;
    ~ProjectSaver();  // writes what is pending, then ends the thread
    ProjectSaver(const ProjectSaver&) = delete;
    ProjectSaver& operator=(const ProjectSaver&) = delete;

    // Hands a snapshot to the thread (started by the first post) and returns
    // its number (1, 2, ...) at once. `wake` is asked for a frame when it lands.
    std::uint64_t post(std::filesystem::path package, orvelle_core::project::Project project,
                       ProjectWrite write, orvelle_ui::RepaintHandle wake = {});

    // The newest write that landed since the last call (older ones it
    // covers are dropped), or nothing.
    std::optional<Landed> take_landed();

    // Waits until every snapshot posted so far is written; the newest write's
    // result (number 0 and success when nothing was ever posted).
    Landed flush();

  private:
    struct Job {
        std::uint64_t number;
        std::filesystem::path package;
        orvelle_core::project::Project project;
        ProjectWrite write;
        orvelle_ui::RepaintHandle wake;
    };
    void run();

    std::thread thread_;  // started by the first post
    std::mutex mutex_;
    std::condition_variable wake_;  // the thread waits here for a job or the end
    std::condition_variable idle_;  // flush waits here
    // guarded by mutex_:
    std::optional<Job> pending_;  // the newest snapshot not yet taken
    bool writing_ = false;
    bool stopping_ = false;
    std::uint64_t posted_ = 0;      // the number of the newest snapshot posted
    std::optional<Landed> landed_;  // the newest landing not yet taken
    Landed last_;                   // the newest landing
};

}  // namespace orvelle_editor
