#include "orvelle_engine/recovery.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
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

constexpr const char* kScreen = "screen.mp4";
constexpr const char* kCamera = "camera.mp4";
constexpr const char* kInput = "input.json";
constexpr const char* stopped = "stopped before it was done";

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

bool flag(const json::Value* v) {
    const bool* b = v ? v->get_if<bool>() : nullptr;
    return b && *b;
}

// What the notes of a journal say.
struct Notes {
    std::optional<Facts> facts;
    std::optional<std::uint64_t> first_ns;
};

Notes read_notes(const std::vector<std::string>& notes) {
    Notes out;
    for (const std::string& text : notes) {
        auto value = json::read_value(text);
        if (!value)
            continue;
        if (const json::Value* first = value->find("first_picture_ns")) {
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
    if (!rebuilt) {
        if (stop.stop_requested())
            return std::nullopt;
        orvelle_support::log("{} could not be recovered: {}", media.string(),
                             rebuilt.error().to_string());
        return std::nullopt;
    }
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
    log.bounds = bounds;
    auto replay = journal::read(path);
    if (!replay)
        return log;
    const auto shifted = [first_ms](double t) { return std::max(t - first_ms, 0.0); };
    for (const std::string& text : replay->notes) {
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
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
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
    return fmt::format(
        R"({{"recording":{{"camera_target":{},"system_audio":{},"microphone":{},"x":{},"y":{},)"
        R"("w":{},"h":{},"width":{},"height":{},"started_ms":{}}}}})",
        f.camera_target, f.system_audio, f.microphone, f.info.x, f.info.y, f.info.w, f.info.h,
        f.info.width, f.info.height, std::isfinite(f.started_ms) ? f.started_ms : 0.0);
}

std::string first_picture_note(std::uint64_t ns) {
    return fmt::format(R"({{"first_picture_ns":{}}})", ns);
}

bool interrupted(const fs::path& package) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(package / screen_journal, ec));
}

std::expected<Outcome, std::string> recover(const fs::path& package, std::stop_token stop) {
    const fs::path screen_j = package / screen_journal;
    if (!interrupted(package))
        return Outcome::Nothing;
    const Held held(screen_j);
    if (!held)
        return Outcome::Busy;
    auto replay = journal::read(screen_j);
    if (!replay)
        return std::unexpected(replay.error().to_string());
    const Notes notes = read_notes(replay->notes);
    const Facts facts = notes.facts.value_or(Facts{});

    const std::optional<std::int64_t> video_us = make_whole(package / kScreen, *replay, stop);
    if (stop.stop_requested())
        return std::unexpected(std::string(stopped));
    const Outcome outcome = video_us ? Outcome::Recovered : Outcome::Unreadable;

    // The camera file, as the screen file, with its offset to the screen's
    // first picture; without either it is left out of the project.
    std::optional<double> camera_offset_ms;
    const fs::path camera_j = package / camera_journal;
    std::error_code ec;
    if (fs::exists(camera_j, ec)) {
        if (auto camera = journal::read(camera_j)) {
            const Notes camera_notes = read_notes(camera->notes);
            if (make_whole(package / kCamera, *camera, stop) && camera_notes.first_ns &&
                notes.first_ns)
                camera_offset_ms = (static_cast<double>(*notes.first_ns) -
                                    static_cast<double>(*camera_notes.first_ns)) /
                                   1e6;
        }
    }

    if (stop.stop_requested())
        return std::unexpected(std::string(stopped));
    const orvelle_core::project::Rect bounds{facts.info.x, facts.info.y, facts.info.w,
                                             facts.info.h};
    if (!fs::exists(package / kInput, ec)) {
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

std::vector<fs::path> recover_all(const fs::path& recordings, std::stop_token stop) {
    std::vector<fs::path> done;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(recordings, ec)) {
        const fs::path& folder = entry.path();
        if (!folder.filename().string().ends_with(".orvelle") ||
            !fs::is_directory(fs::symlink_status(folder, ec)) || !interrupted(folder))
            continue;
        if (stop.stop_requested())
            break;
        auto outcome = recover(folder, stop);
        if (!outcome) {
            orvelle_support::log("{} could not be recovered: {}", folder.string(), outcome.error());
            continue;
        }
        if (*outcome == Outcome::Recovered)
            done.push_back(folder);
        else if (*outcome == Outcome::Unreadable)
            orvelle_support::log(
                "{}: nothing of the interrupted recording could be read; kept "
                "as it is",
                folder.string());
    }
    return done;
}

}  // namespace orvelle_engine::recovery
