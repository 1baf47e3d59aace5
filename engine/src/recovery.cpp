/*
 * Finishes recording packages left behind by an interrupted recording, and clears what such
 * recordings leave lying around. `recover` is the core: it sees a screen journal still present,
 * locks it, and reads the notes that `facts_note` and `first_picture_note` wrote. It then makes
 * the screen and camera media whole, from their own index or rebuilt from the journal. After that
 * it writes any missing input log and project file and finally deletes the journals. `recover_all`
 * runs `recover` over every interrupted package folder and sorts the outcomes, deleting packages
 * with nothing readable. `sweep_leftovers` separately deletes this host's temporary files of ended
 * processes and old empty package folders.
 */
#include "orvelle_engine/recovery.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <system_error>

#include "orvelle_core/input/input_log.hpp"
#include "orvelle_core/json/value.hpp"
#include "orvelle_encode/journal.hpp"
#include "orvelle_encode/mp4read.hpp"
#include "orvelle_engine/atomic_file.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_engine/recording.hpp"
#include "orvelle_support/log.hpp"

namespace orvelle_engine::recovery {

namespace fs = std::filesystem;
namespace journal = orvelle_encode::journal;
namespace json = orvelle_core::json;

namespace {

// Names of the finished files inside a package; `recover` checks the two media names and writes
// `kInput` only when it is absent.
constexpr const char* kScreen = "screen.mp4";
constexpr const char* kCamera = "camera.mp4";
constexpr const char* kInput = "input.json";
// The message of every Cancelled failure `recover` returns.
constexpr const char* stopped = "stopped before it was done";

// Reads a JSON number whatever its stored kind; a missing field or a non-number gives 0.0, so an
// absent fact stays zero.
double number(const json::Value* v) {
    if (!v)
        return 0.0;
    if (const auto* d = v->get_if<double>())
        return *d;
    if (const auto* u = v->get_if<std::uint64_t>())
        return static_cast<double>(*u);
    if (const auto* i = v->get_if<std::int64_t>())
        return static_cast<double>(*i);
    return 0.0;
}

// True only for a present boolean true; absent, false or a non-boolean such as the number 1 all
// give false.
bool flag(const json::Value* v) {
    const bool* b = v ? v->get_if<bool>() : nullptr;
    return b && *b;
}

// What the notes of a journal say.
struct Notes {
    // Empty when no note held a "recording" object; `recover` then falls back to a default
    // `Facts`.
    std::optional<Facts> facts;
    std::optional<std::uint64_t> first_ns;
};

// Notes that fail to parse are skipped, and a later note of either kind replaces an earlier one,
// so the last wins. A note holding "first_picture_ns" is read only for that, even if it also has
// "recording".
Notes read_notes(const std::vector<std::string>& notes) {
    Notes out;
    for (const std::string& text : notes) {
        auto value = json::read_value(text);
        if (!value)
            continue;
        if (const json::Value* first = value->find("first_picture_ns")) {
            // Only an unsigned integer counts; a negative or fractional value leaves `first_ns` as
            // it was.
            if (const auto* ns = first->get_if<std::uint64_t>())
                out.first_ns = *ns;
        } else if (const json::Value* r = value->find("recording")) {
            Facts f;
            f.camera_target = flag(r->find("camera_target"));
            f.system_audio = flag(r->find("system_audio"));
            f.microphone = flag(r->find("microphone"));
            f.info.x = number(r->find("x"));
            f.info.y = number(r->find("y"));
            f.info.w = number(r->find("w"));
            f.info.h = number(r->find("h"));
            // Read through `number` as a double and truncated, so 1920.7 becomes 1920.
            f.info.width = static_cast<std::uint32_t>(number(r->find("width")));
            f.info.height = static_cast<std::uint32_t>(number(r->find("height")));
            f.started_ms = number(r->find("started_ms"));
            out.facts = f;
        }
    }
    return out;
}

// The video's length in µs of a file that has its index, or none.
std::optional<std::int64_t> indexed_video_us(const fs::path& media) {
    // The first video track with a positive duration wins; a file that does not open, or whose
    // video tracks all have zero duration, counts as having no index.
    auto file = orvelle_encode::mp4read::Mp4File::open(media);
    if (!file)
        return std::nullopt;
    for (const auto& track : file->tracks())
        if (track.kind == orvelle_encode::mp4read::TrackKind::Video && track.duration_us > 0)
            return track.duration_us;
    return std::nullopt;
}

// The media file's video length once it has an index: its own, or one
// rebuilt from its journal. None when nothing whole is in it.
std::optional<std::int64_t> make_whole(const fs::path& media, const journal::Replay& replay,
                                       const std::stop_token& stop) {
    if (auto indexed = indexed_video_us(media))
        return indexed;
    auto rebuilt = journal::rebuild(media, replay, stop);
    // A failure while cancellation is pending is not logged; the caller checks the stop token
    // itself right after.
    if (!rebuilt) {
        if (stop.stop_requested())
            return std::nullopt;
        orvelle_support::log("{} could not be recovered: {}", media.string(),
                             rebuilt.error().to_string());
        return std::nullopt;
    }
    // The rebuilt file still counts as whole; the dropped samples are only logged.
    if (rebuilt->samples_left_out > 0)
        orvelle_support::log("{}: {} samples the journal names were not whole and were left out",
                             media.string(), rebuilt->samples_left_out);
    return rebuilt->duration_us;
}

// The input log from its journal: each note a log of the events of about a
// second, times on the recording's clock, shifted to the first picture.
orvelle_core::input::InputLog input_from_journal(const fs::path& path, double first_ms,
                                                 const orvelle_core::project::Rect& bounds) {
    orvelle_core::input::InputLog log;
    // Bounds are set first so an unreadable journal still yields an empty log carrying the
    // recording's bounds.
    log.bounds = bounds;
    auto replay = journal::read(path);
    if (!replay)
        return log;
    // Events before the first picture clamp to 0: with `first_ms` 1500, an event at 1200 becomes 0
    // and one at 2000 becomes 500.
    const auto shifted = [first_ms](double t) { return std::max(t - first_ms, 0.0); };
    for (const std::string& text : replay->notes) {
        // A note that does not deserialize is skipped whole; events are appended per kind in note
        // order.
        auto part = orvelle_core::input::InputLog::deserialize(text);
        if (!part)
            continue;
        for (auto m : part->moves) {
            m.t = shifted(m.t);
            log.moves.push_back(m);
        }
        for (auto c : part->clicks) {
            c.t = shifted(c.t);
            log.clicks.push_back(c);
        }
        for (auto k : part->keys) {
            k.t = shifted(k.t);
            log.keys.push_back(std::move(k));
        }
        for (auto c : part->carets) {
            c.t = shifted(c.t);
            log.carets.push_back(c);
        }
    }
    return log;
}

// Holds the screen journal's lock for the length of a recovery; false when
// a writer (or another recovery) holds it.
struct Held {
    int fd = -1;
    explicit Held(const fs::path& path) {
        // `O_NOFOLLOW` makes a symlinked journal fail to open, which reads as busy. `O_NONBLOCK`
        // keeps the open itself from waiting.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        // `LOCK_NB` fails at once instead of waiting for the holder; the lock lasts until the
        // destructor closes `fd`.
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~Held() {
        if (fd >= 0)
            ::close(fd);
    }
    explicit operator bool() const { return fd >= 0; }
};

}  // namespace

std::string facts_note(const Facts& f) {
    // Writes the "recording" note `read_notes` parses; doubled braces are fmt escapes for literal
    // ones. A non-finite `started_ms` is written as 0, since JSON has no NaN or infinity.
    return fmt::format(
        R"({{"recording":{{"camera_target":{},"system_audio":{},"microphone":{},"x":{},"y":{},)"
        R"("w":{},"h":{},"width":{},"height":{},"started_ms":{}}}}})",
        f.camera_target, f.system_audio, f.microphone, f.info.x, f.info.y, f.info.w, f.info.h,
        f.info.width, f.info.height, std::isfinite(f.started_ms) ? f.started_ms : 0.0);
}

std::string first_picture_note(std::uint64_t ns) {
    // Written as a bare unsigned integer so `read_notes` reads it back as `uint64_t`.
    return fmt::format(R"({{"first_picture_ns":{}}})", ns);
}

bool interrupted(const fs::path& package) {
    std::error_code ec;
    // `symlink_status` keeps a symlink from counting; any error, such as a missing journal, gives
    // false.
    return fs::is_regular_file(fs::symlink_status(package / screen_journal, ec));
}

// Both writes are skipped when their file already exists, so rerunning after a stop or failure
// only finishes what is left. The journals go last, so until then the package still counts as
// interrupted and will be tried again.
Result<Outcome> recover(const fs::path& package, std::stop_token stop) {
    const fs::path screen_j = package / screen_journal;
    if (!interrupted(package))
        return Outcome::Nothing;
    // Held until return, so the lock also covers the journal removal at the end.
    const Held held(screen_j);
    if (!held)
        return Outcome::Busy;
    auto replay = journal::read(screen_j);
    // An unreadable screen journal fails before anything is written, leaving the package as it
    // was.
    if (!replay)
        return std::unexpected(Failure::of(replay.error()));
    const Notes notes = read_notes(replay->notes);
    const Facts facts = notes.facts.value_or(Facts{});

    const std::optional<std::int64_t> video_us = make_whole(package / kScreen, *replay, stop);
    // Checked after the possibly long rebuild and before any write.
    if (stop.stop_requested())
        return std::unexpected(Failure(Failure::Kind::Cancelled, stopped));

    // The camera file, as the screen file, with its offset to the screen's
    // first picture; without either it is left out of the project.
    std::optional<double> camera_offset_ms;
    bool camera_whole = false;
    const fs::path camera_j = package / camera_journal;
    std::error_code ec;
    // A missing or unreadable camera journal just leaves the camera out, with `camera_whole`
    // false.
    if (fs::exists(camera_j, ec)) {
        if (auto camera = journal::read(camera_j)) {
            const Notes camera_notes = read_notes(camera->notes);
            camera_whole = make_whole(package / kCamera, *camera, stop).has_value();
            // Positive when the camera's first picture came first: screen at 5,000,000,000 ns and
            // camera at 4,800,000,000 ns give (5e9 − 4.8e9) / 1e6 = 200 ms.
            if (camera_whole && camera_notes.first_ns && notes.first_ns)
                camera_offset_ms = (static_cast<double>(*notes.first_ns) -
                                    static_cast<double>(*camera_notes.first_ns)) /
                                   1e6;
        }
    }
    // Unreadable and Empty packages still get their input log and project written below; only
    // `recover_all` acts on the difference.
    const Outcome outcome = video_us       ? Outcome::Recovered
                            : camera_whole ? Outcome::Unreadable
                                           : Outcome::Empty;

    if (stop.stop_requested())
        return std::unexpected(Failure(Failure::Kind::Cancelled, stopped));
    const orvelle_core::project::Rect bounds{facts.info.x, facts.info.y, facts.info.w,
                                             facts.info.h};
    if (!fs::exists(package / kInput, ec)) {
        // Without a first-picture note, `first_ms` is 0 and event times stay unshifted;
        // 5,000,000,000 ns gives 5000 ms.
        const double first_ms = notes.first_ns ? static_cast<double>(*notes.first_ns) / 1e6 : 0.0;
        const auto log = input_from_journal(package / input_journal, first_ms, bounds);
        if (auto written =
                atomic_file::write_file_atomically(package / kInput, log.serialize(), 0600);
            !written)
            return std::unexpected(written.error());
    }
    if (!fs::exists(package / package::project_file_name, ec)) {
        recorder::RecordOptions options;
        options.system_audio = facts.system_audio;
        options.microphone = facts.microphone;
        if (facts.camera_target)
            options.target.kind = orvelle_capture::CaptureTarget::Kind::Camera;
        // With no screen video the project gets length 0; 12,345,678 µs becomes 12345.678 ms.
        const double duration_ms = static_cast<double>(video_us.value_or(0)) / 1000.0;
        auto media = recorder::recorded_media(options, facts.info, duration_ms, camera_offset_ms);
        const auto project =
            recorder::recorded_project(package, options.target, std::move(media), facts.started_ms);
        if (auto saved = package::Package(package).save_project(project); !saved)
            return std::unexpected(saved.error());
    }
    // Whole: the journals have nothing more to say.
    for (const char* name : {camera_journal, input_journal, screen_journal})
        fs::remove(package / name, ec);
    return outcome;
}

Found recover_all(const fs::path& recordings, std::stop_token stop) {
    Found found;
    std::error_code ec;
    // Only direct children are visited; an error opening `recordings` yields no entries.
    for (const auto& entry : fs::directory_iterator(recordings, ec)) {
        const fs::path& folder = entry.path();
        // Symlinked folders are skipped, as are packages without a screen journal.
        if (!folder.filename().string().ends_with(".orvelle") ||
            !fs::is_directory(fs::symlink_status(folder, ec)) || !interrupted(folder))
            continue;
        // Checked before each package so a stop never begins a new recovery.
        if (stop.stop_requested())
            break;
        auto outcome = recover(folder, stop);
        if (!outcome) {
            // A failed package is logged and left in place; the loop goes on to the next.
            orvelle_support::log("{} could not be recovered: {}", folder.string(), outcome.error());
            continue;
        }
        switch (*outcome) {
            case Outcome::Recovered:
                found.recovered.push_back(folder);
                break;
            case Outcome::Unreadable:
                orvelle_support::log(
                    "{}: the screen file of the interrupted recording holds "
                    "nothing whole; kept for its camera file",
                    folder.string());
                break;
            case Outcome::Empty:
                // Nothing in it could ever be opened: it would only stand in the
                // projects list as a recording that fails.
                if (fs::remove_all(folder, ec) == static_cast<std::uintmax_t>(-1) || ec) {
                    orvelle_support::log(
                        "{}: nothing of the interrupted recording could be read, "
                        "and the folder could not be removed: {}",
                        folder.string(), ec.message());
                    break;
                }
                orvelle_support::log(
                    "{}: nothing of the interrupted recording could be read; removed",
                    folder.string());
                found.removed.push_back(folder);
                break;
            case Outcome::Nothing:
            // Busy means a writer or another recovery holds the lock; the package is left for a
            // later pass.
            case Outcome::Busy:
                break;
        }
    }
    return found;
}

namespace {

// The process id in a temporary file's name of this machine's writes,
// "{name}.tmp-{host}-{pid}-{n}"; none for any other name.
std::optional<pid_t> temporary_of(std::string_view name, std::string_view host) {
    // With host "box", "project.json.tmp-box-4121-3" gives 4121. The last marker is used; a name
    // starting with it, an empty or non-digit pid or counter, or a counter with further dashes
    // gives none.
    const std::string marker = fmt::format(".tmp-{}-", host);
    const auto at = name.rfind(marker);
    if (at == std::string_view::npos || at == 0)
        return std::nullopt;
    std::string_view rest = name.substr(at + marker.size());
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size())
        return std::nullopt;
    const std::string_view pid_text = rest.substr(0, dash), n_text = rest.substr(dash + 1);
    const auto digits = [](std::string_view t) {
        return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(pid_text) || !digits(n_text))
        return std::nullopt;
    pid_t pid = 0;
    const auto [end, err] =
        std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    // `from_chars` reports a pid too large for `pid_t` as out of range. `pid <= 0` excludes 0,
    // which `kill` would take as the process group.
    if (err != std::errc{} || end != pid_text.data() + pid_text.size() || pid <= 0)
        return std::nullopt;
    return pid;
}

// Whether process `pid` of this machine has ended (a process we may not
// signal still runs).
bool ended(pid_t pid) {
    // Signal 0 sends nothing and only tests for the process. EPERM means it exists, so only ESRCH
    // counts, and `errno` is read only after `kill` has failed.
    return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

// Returns how many files and folders it deleted; per-folder error codes keep a failing folder from
// stopping the walk.
std::size_t sweep_leftovers(const fs::path& recordings, std::string_view host,
                            fs::file_time_type before) {
    std::size_t removed = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(recordings, ec)) {
        const fs::path& folder = entry.path();
        std::error_code folder_ec;
        if (!folder.filename().string().ends_with(".orvelle") ||
            !fs::is_directory(fs::symlink_status(folder, folder_ec)))
            continue;
        for (const auto& inside : fs::directory_iterator(folder, folder_ec)) {
            const auto pid = temporary_of(inside.path().filename().string(), host);
            std::error_code file_ec;
            // Only regular files are removed, never symlinks or folders; the count rises only when
            // `fs::remove` actually deleted something.
            if (pid && ended(*pid) &&
                fs::is_regular_file(fs::symlink_status(inside.path(), file_ec)) &&
                fs::remove(inside.path(), file_ec)) {
                orvelle_support::log("removed {}, left by an ended process",
                                     inside.path().string());
                ++removed;
            }
        }
        // A folder made by a recording that ended before it wrote anything.
        // File times come from a coarse clock that can stand a tick behind
        // the one `before` was read from, so a folder this program has just
        // made counts as made before only a second later. rmdir removes only
        // an empty folder, so nothing written meanwhile can go with it.
        if (fs::is_empty(folder, folder_ec) && !folder_ec &&
            fs::last_write_time(folder, folder_ec) < before - std::chrono::seconds(1) &&
            !folder_ec && ::rmdir(folder.c_str()) == 0) {
            orvelle_support::log("removed {}, an empty recording folder", folder.string());
            ++removed;
        }
    }
    return removed;
}

}  // namespace orvelle_engine::recovery
