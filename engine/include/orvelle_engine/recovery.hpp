#pragma once
// Recordings whose process died before they were stopped (SIGKILL, the
// out-of-memory killer, a crash, a power cut), made whole again.
//
// While it records, a recording keeps journals beside its files (see
// `orvelle_encode::journal`): "screen.mp4.journal" (the screen file's index
// as it grows, with notes: the recording's facts at start and the instant of
// its first picture), "camera.mp4.journal" (the same for the camera file and
// its first picture) and "input.json.journal" (the input events as they
// come, as logs with times on the recording's clock). A stop removes them
// once the package is complete.
//
// `recover` makes a package that still holds a screen journal what a stop
// would have made of it: each media file without its index is given one
// from its journal (`journal::rebuild`), "input.json" is written from the
// input journal and "project.json" as a stop writes it, and the journals go.
// A screen file with no whole picture in it is left as it is: opened by
// hand, the package then opens with the editor's message for an unreadable
// recording (its project is written all the same); `recover` deletes
// nothing. A package whose journal a running recording holds (of this
// process or another) is not touched.
//
// At start, `recover_all` also removes each package in which no file holds
// anything whole (it could never open), and `sweep_leftovers` what ended
// processes of this machine left in the recordings folder.
//
// Threads: any thread; two recoveries of one package exclude each other
// through the journal's lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "orvelle_capture/capture.hpp"
#include "orvelle_engine/failure.hpp"

namespace orvelle_engine::recovery {

inline constexpr const char* screen_journal = "screen.mp4.journal";
inline constexpr const char* camera_journal = "camera.mp4.journal";
inline constexpr const char* input_journal = "input.json.journal";

// What a recording notes in its screen journal at start: enough to write
// its project again.
struct Facts {
    bool camera_target = false;
    bool system_audio = false;
    bool microphone = false;
    orvelle_capture::CaptureInfo info;
    double started_ms = 0.0;
};
std::string facts_note(const Facts& facts);
// The instant of the first picture of a recording (or of its camera file),
// in ns on the recording's clock.
std::string first_picture_note(std::uint64_t ns);

enum class Outcome : std::uint8_t {
    Nothing,     // no journal: nothing was interrupted
    Busy,        // a running recording holds it
    Recovered,   // whole again
    Unreadable,  // the screen file holds nothing whole, the camera file does: kept
    Empty,       // no file holds anything whole
};

// Recovers one package (see above); the error is the system's text when a
// file could not be written (the journals then stay for another try), or
// says `stop` was asked for: it is checked between samples and every MiB
// read, and the package is then left for the next recovery.
Result<Outcome> recover(const std::filesystem::path& package, std::stop_token stop = {});

// Whether `package` holds a screen journal (interrupted, or still recording).
bool interrupted(const std::filesystem::path& package);

// Every package folder directly in `recordings` that holds a journal,
// recovered: the ones made whole, and the ones removed as `Empty` (one kept
// as unreadable, or a failure, is logged); a stop ends it after the package
// at hand.
struct Found {
    std::vector<std::filesystem::path> recovered;
    std::vector<std::filesystem::path> removed;
};
Found recover_all(const std::filesystem::path& recordings, std::stop_token stop = {});

// Removes from the package folders directly in `recordings` what processes
// of this machine (`host`, as `orvelle_support::file_host_name` gives it)
// that no longer run left: the temporary files of writes they did not
// finish ("{name}.tmp-{host}-{pid}-{n}", see atomic_file.hpp), and package
// folders they made and wrote nothing into, last changed over a second
// before `before` (this program's start: a recording that has just made its
// folder is not taken for one). Another machine's files, and names without a host (from
// older programs), are left. The number of things removed.
std::size_t sweep_leftovers(const std::filesystem::path& recordings, std::string_view host,
                            std::filesystem::file_time_type before);

}  // namespace orvelle_engine::recovery
