/*
 * Reads and writes the settings as a JSON record whose field list maps each key to a member of
 * Prefs. Loading parses the whole file; when that fails, salvage() reads member by member what
 * still parses and the error is reported as damage. PrefsStore holds the live settings and hands
 * each new text to one writer thread, started on the first save. A newer text replaces one not yet
 * taken, flush() waits until nothing is pending or being written, and the destructor lets the
 * thread write what is pending before joining it.
 */
#include "orvelle_desktop/prefs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <utility>

#include "orvelle_core/json/record.hpp"
#include "orvelle_engine/atomic_file.hpp"
#include "orvelle_support/log.hpp"
#include "orvelle_support/thread.hpp"
#include "orvelle_support/utf8.hpp"

// Paths are written as JSON strings; on this system a path is its bytes.
template <>
struct orvelle_core::json::Codec<std::filesystem::path> {
    // Any JSON string becomes the path's bytes as they are; a value that is not a string fails the
    // read.
    static bool read(Reader& r, std::filesystem::path& out) {
        std::string text;
        if (!r.read_string(text))
            return false;
        out = std::move(text);
        return true;
    }
    // Prefs::save and PrefsStore::save pass paths through writable() first, so through them only
    // UTF-8 paths reach this.
    static void write(Writer& w, const std::filesystem::path& v) { w.string(v.native()); }
};

template <>
struct orvelle_core::json::Record<orvelle::prefs::Prefs> {
    using T = orvelle::prefs::Prefs;
    static constexpr std::string_view name = "Prefs";
    static constexpr Missing missing = Missing::RecordDefault;
    // salvage() matches member names against these keys through copy_member, so a key renamed here
    // no longer salvages a file that uses its old name.
    static constexpr auto fields = std::tuple{
        field("recordings_dir", &T::recordings_dir),
        field("fps", &T::fps),
        field("max_long_side", &T::max_long_side),
        field("system_audio", &T::system_audio),
        field("microphone", &T::microphone),
        field("microphone_id", &T::microphone_id),
        field("microphone_name", &T::microphone_name),
        field("mode", &T::mode),
        field("vertical", &T::vertical),
        field("camera", &T::camera),
        field("camera_id", &T::camera_id),
        field("camera_label", &T::camera_label),
        field("export_dir", &T::export_dir),
        field("update_check", &T::update_check),
        field("dismissed_update", &T::dismissed_update),
    };
};

namespace orvelle::prefs {

namespace fs = std::filesystem;
namespace json = orvelle_core::json;
using orvelle_support::log;

namespace {

// Readable and writable by the owner alone, for the file and any directories write_text creates.
constexpr mode_t file_mode = 0600;
// A settings file is a few hundred bytes; anything near this is not ours.
constexpr std::uint64_t settings_cap = 1 << 20;

bool is_utf8(const std::filesystem::path& p) {
    return orvelle_support::utf8::is_valid(p.native());
}

// `prefs` with every path that cannot be written replaced by the value the
// file already holds, one line logged per key replaced.
Prefs writable(Prefs prefs, const std::filesystem::path& file_recordings_dir,
               const std::optional<std::filesystem::path>& file_export_dir) {
    // A folder name holding a byte such as 0xE9 alone fails this; the file then keeps its old
    // folder while the live value is left as it is.
    if (!is_utf8(prefs.recordings_dir)) {
        log("settings: recordings_dir is not UTF-8 text; the file keeps its previous folder");
        prefs.recordings_dir = file_recordings_dir;
    }
    // An absent export_dir is never checked; a rejected one takes the file's value, which may
    // itself be absent.
    if (prefs.export_dir && !is_utf8(*prefs.export_dir)) {
        log("settings: export_dir is not UTF-8 text; the file keeps its previous folder");
        prefs.export_dir = file_export_dir;
    }
    return prefs;
}

std::expected<void, std::string> write_text(const std::filesystem::path& file,
                                            std::string_view text, const FileWriter& writer) {
    if (auto err = paths::create_private_dirs(file.parent_path()))
        return std::unexpected(*err);
    // A writer given by the caller replaces the atomic write and receives the same mode.
    if (writer)
        return writer(file, text, file_mode);
    return orvelle_engine::text_result(
        orvelle_engine::atomic_file::write_file_atomically(file, text, file_mode));
}

}  // namespace

Prefs Prefs::defaults(const paths::Environment& env) {
    Prefs prefs;
    prefs.recordings_dir = paths::default_recordings_dir(env);
    return prefs;
}

std::expected<Prefs, std::string> Prefs::parse(std::string_view text, const Prefs& defaults) {
    auto read = json::read<Prefs>(text);
    if (!read)
        return std::unexpected(read.error().to_string());
    // Both an empty string in the file and a key the record filled in as empty fall back to the
    // environment's default folder.
    if (read->recordings_dir.empty())
        read->recordings_dir = defaults.recordings_dir;
    return std::move(*read);
}

std::optional<std::filesystem::path> path(const paths::Environment& env) {
    return paths::settings_file(env);
}

namespace {

// Copies the member named `key` from `from` into `into`.
void copy_member(std::string_view key, const Prefs& from, Prefs& into) {
    std::apply(
        [&](const auto&... f) {
            ((f.key == key ? (void)(into.*(f.member) = from.*(f.member)) : (void)0), ...);
        },
        json::Record<Prefs>::fields);
}

}  // namespace

// Returns a copy of `defaults` with the members that read cleanly, and never fails.
Prefs Prefs::salvage(std::string_view text, const Prefs& defaults) {
    Prefs out = defaults;
    json::Reader r(text);
    if (r.peek() != '{' || !r.enter())
        return out;
    // Each member's text ("key": value) is cut out by skipping its value,
    // which checks only its syntax, and read as a file of that one key.
    std::size_t from = r.offset();
    std::string_view key;
    auto step = r.object_first(key);
    while (step == json::Reader::Step::Item) {
        const std::string name(key);
        if (!r.colon() || !r.skip_value())
            break;
        std::string_view member = text.substr(from, r.offset() - from);
        // The cut text starts just after the previous value (or the brace), so it may begin with a
        // comma and spaces; dropping all before the first quote leaves "key": value.
        member.remove_prefix(std::min(member.find('"'), member.size()));
        // Doubled braces are fmt's escape, so this wraps the member as {"key": value}.
        const std::string alone = fmt::format("{{{}}}", member);
        // A value of the wrong type fails this read and keeps its default; a key the record lacks
        // matches no field and copies nothing.
        if (auto one = json::read<Prefs>(alone))
            copy_member(name, *one, out);
        // For {"fps": 30, "mode": @, "camera": true}, fps is copied, skip_value fails on @ and the
        // loop stops, so camera keeps its default too.
        from = r.offset();
        step = r.object_next(key);
    }
    if (out.recordings_dir.empty())
        out.recordings_dir = defaults.recordings_dir;
    return out;
}

Prefs::Loaded Prefs::load_checked(const paths::Environment& env) {
    Prefs defaults = Prefs::defaults(env);
    const auto file = path(env);
    if (!file)
        return {defaults, std::nullopt};
    std::error_code ec;
    // symlink_status does not follow links, so a symlink counts as not regular and the defaults
    // are used without reading it.
    if (fs::symlink_status(*file, ec).type() != fs::file_type::regular)
        return {defaults, std::nullopt};  // missing, or something that is not ours to move
    auto text = orvelle_engine::atomic_file::read_regular_file(*file, settings_cap);
    if (!text)
        return {defaults, text.error().text};
    auto parsed = parse(*text, defaults);
    if (parsed)
        return {std::move(*parsed), std::nullopt};
    // Both the salvaged settings and the parse error are returned; the store treats the error as
    // damage.
    return {salvage(*text, defaults), parsed.error()};
}

Prefs Prefs::load(const paths::Environment& env) {
    return load_checked(env).prefs;
}

std::string Prefs::to_text() const {
    std::string out;
    json::write_pretty(out, *this);
    return out;
}

void Prefs::save(const Prefs& prefs, const paths::Environment& env) {
    const auto file = path(env);
    if (!file)
        return;
    // The file is read again to learn the paths it holds now, so a rejected path is written as the
    // file's current value.
    const Prefs on_file = load(env);
    const std::string text = writable(prefs, on_file.recordings_dir, on_file.export_dir).to_text();
    if (auto done = write_text(*file, text, {}); !done)
        log("could not save settings: {}", done.error());
}

// ---- the store -------------------------------------------------------------------

PrefsStore::PrefsStore(const paths::Environment& env, FileWriter writer)
    : cwd_(env.cwd), file_(path(env)), writer_(std::move(writer)) {
    Prefs::Loaded loaded = Prefs::load_checked(env);
    live_ = std::move(loaded.prefs);
    written_recordings_dir_ = live_.recordings_dir;
    // What was loaded counts as last written, so the first save can fall back to it.
    written_export_dir_ = live_.export_dir;
    // The override shadows the saved folder in recordings_dir() without being written;
    // choose_recordings_dir clears it.
    if (env.recordings_override && !env.recordings_override->empty())
        override_ = std::filesystem::path(*env.recordings_override);
    if (loaded.damage && file_) {
        // The damaged file is kept for the user, and what could be read of
        // it is written in its place.
        log("settings.json could not be read whole: {}", *loaded.damage);
        auto kept = orvelle_engine::atomic_file::keep_aside(*file_, "damaged");
        if (!kept) {
            log("settings.json could not be kept aside: {}", kept.error());
            notice_ = "Some settings could not be read and were reset to their defaults.";
            return;  // not saved over: the damaged file stays for the user
        }
        notice_ = fmt::format(
            "Some settings could not be read and were reset to their defaults; the old file is "
            "kept as {}.",
            kept->filename().string());
        // Runs only once the damaged file is aside, so what was salvaged never overwrites it.
        save();
    }
}

PrefsStore::~PrefsStore() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void PrefsStore::save() {
    if (!file_)
        return;
    // The result becomes the new last written values, so a rejected path keeps the last good one
    // across repeated saves.
    Prefs out = writable(live_, written_recordings_dir_, written_export_dir_);
    written_recordings_dir_ = out.recordings_dir;
    written_export_dir_ = out.export_dir;
    std::string text = out.to_text();
    {
        std::lock_guard lock(mutex_);
        pending_ = std::move(text);  // an older text not yet taken is dropped
        // The thread starts on the first save only; a store that never saves has nothing to join.
        if (!thread_.joinable())
            thread_ = orvelle_support::spawn_named("orvelle-prefs", [this] { writer_loop(); });
    }
    wake_.notify_one();
}

void PrefsStore::flush() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return !pending_ && !writing_; });
}

void PrefsStore::writer_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return pending_ || stopping_; });
        // Reached only when stopping, since the wait returns only with a text pending or stopping
        // set; a pending text is written first.
        if (!pending_)
            return;  // stopping with nothing left to write
        std::string text = std::move(*pending_);
        pending_.reset();
        writing_ = true;
        // Unlocked while writing, so save() can queue a newer text meanwhile.
        lock.unlock();
        if (auto done = write_text(*file_, text, writer_); !done)
            log("could not save settings: {}", done.error());
        lock.lock();
        writing_ = false;
        // flush() wakes only once nothing is pending, so it returns only after the newest text is
        // written.
        if (!pending_)
            idle_.notify_all();
    }
}

std::filesystem::path PrefsStore::recordings_dir() const {
    // Relative folders resolve against the working directory captured when the store was made.
    return paths::absolute_from(override_ ? *override_ : live_.recordings_dir, cwd_);
}

void PrefsStore::choose_recordings_dir(std::filesystem::path folder) {
    override_.reset();
    live_.recordings_dir = std::move(folder);
    save();
}

}  // namespace orvelle::prefs
