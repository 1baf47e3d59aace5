// The style presets: the four built-in patches, the merge that applies one,
// and the user's presets in "presets.json".

#include "orvelle_dialogs/presets.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>

#include "orvelle_core/json/record.hpp"
#include "orvelle_engine/atomic_file.hpp"

namespace orvelle::editor::dialogs {

namespace fs = std::filesystem;
namespace json = orvelle_core::json;
using Object = Value::Object;

namespace {

// Every built-in patch sets paddingRatio to 0.02, and `extra` adds keys beside cornerRadius and
// background, as Minimal does with its shadow; the result nests all of it under a top-level
// "styles" key.
Value styles_patch(int radius, Object background, Object extra = {}) {
    Object styles{
        {"paddingRatio", 0.02}, {"cornerRadius", radius}, {"background", std::move(background)}};
    styles.merge(extra);
    return Object{{"styles", Object(std::move(styles))}};
}

}  // namespace

// The file must be one JSON object. Blank text, or text whose first non-blank character is not
// '{', fails before any parse. Each member becomes one preset whose name is the key and whose
// patch is the value, so `{"A":{...},"B":{...}}` gives presets A and B.
std::expected<Presets, std::string> parse_user_presets(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || text[first] != '{')
        return std::unexpected("it holds no JSON object");
    auto value = json::read_value(text);
    if (!value)
        return std::unexpected(value.error().to_string());
    const Object* members = value->get_if<Object>();
    if (!members)
        return std::unexpected("it holds no JSON object");
    Presets presets;
    for (const auto& [name, patch] : *members)
        presets.push_back({name, patch});
    return presets;
}

namespace {

// Missing means nothing exists at the path, and Unreadable covers both read failures and parse
// failures.
enum class FileState { Missing, Presets, Unreadable };
struct Read {
    FileState state;
    Presets presets;
    std::string reason;  // Unreadable
};

// The read is capped at presets_size_cap. symlink_status does not follow links, so a dangling link
// counts as present and comes back Unreadable. If symlink_status itself errors, the status is
// unknown, so the file counts as Missing.
Read read_file(const fs::path& file) {
    auto bytes = orvelle_engine::atomic_file::read_regular_file(file, presets_size_cap);
    if (!bytes) {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(file, ec)))
            return {FileState::Missing, {}, {}};
        return {FileState::Unreadable, {}, bytes.error().text};
    }
    // A file that reads but does not parse is Unreadable with the parser's reason, which
    // save_user_presets uses to move it aside.
    auto presets = parse_user_presets(*bytes);
    if (!presets)
        return {FileState::Unreadable, {}, presets.error()};
    return {FileState::Presets, std::move(*presets), {}};
}

// The presets menu reads the file every frame it is open; a file of
// megabytes (a preset holding a picture) takes longer to parse than a frame
// lasts. The last parse is kept for as long as the file's identity, size and
// times stay the same (an atomic replace makes a new inode).
struct FileKey {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};
    // Both times are compared down to the nanosecond, so any change in size, inode, device, mtime
    // or ctime breaks a match.
    bool operator==(const FileKey& o) const {
        return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
               ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

// stat follows links, and a failing stat or a target that is not a regular file gives nullopt,
// which makes user_presets skip the cache lookup.
std::optional<FileKey> key_of(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return FileKey{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// Holds one entry for the whole process, guarded by `mutex`. The presets are shared as const, so a
// caller keeps its snapshot while another call replaces the entry.
struct ParseCache {
    std::mutex mutex;
    fs::path file;
    FileKey key;
    std::shared_ptr<const Presets> presets;
};

ParseCache& parse_cache() {
    static ParseCache cache;
    return cache;
}

// Cuts ASCII whitespace from both ends, and text that is all whitespace becomes empty. For "  x "
// a is 2 and b is 2, which gives substr(2, 1), that is "x".
std::string_view trim(std::string_view s) {
    const auto a = s.find_first_not_of(" \t\r\n\f\v");
    if (a == std::string_view::npos)
        return {};
    const auto b = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(a, b - a + 1);
}

// The section goes to JSON, takes the patch, and comes back. If the merged value does not convert
// back to Section, the section is left exactly as it was, and a null patch changes nothing.
template <typename Section>
void merge_section(Section& section, const Value* patch) {
    if (!patch)
        return;
    Value merged = json::to_value(section);
    deep_merge(merged, *patch);
    if (auto back = json::from_value<Section>(merged))
        section = std::move(*back);
}

}  // namespace

Presets builtin() {
    return {
        {"Clean", styles_patch(14, {{"kind", "wallpaper"}, {"wallpaper", "sunset"}})},
        {"Minimal", styles_patch(10, {{"kind", "color"}, {"color", "#0b0c12"}},
                                 {{"shadow", Object{{"intensity", 0.15}}}})},
        {"Vivid",
         [] {
             // get_if cannot be null here because styles_patch always returns an Object. The
             // cursor section sits beside "styles" at the top level.
             Value v = styles_patch(24, {{"kind", "gradient"},
                                         {"gradientFrom", "#ff6ad5"},
                                         {"gradientTo", "#3b82c4"},
                                         {"gradientAngle", 135}});
             (*v.get_if<Object>())["cursor"] = Object{{"clickEffect", "ripple"}, {"size", 34}};
             return v;
         }()},
        {"Sunset", styles_patch(18, {{"kind", "wallpaper"}, {"wallpaper", "sunset"}})},
    };
}

// Objects merge key by key and any other value, arrays included, replaces the old one. Nothing
// changes unless both sides are objects. try_emplace keeps an existing non-object, so the
// recursive call returns at once: base {"a":1} with patch {"a":{"b":2}} stays {"a":1}.
void deep_merge(Value& base, const Value& patch) {
    Object* into = base.get_if<Object>();
    const Object* from = patch.get_if<Object>();
    if (!into || !from)
        return;
    for (const auto& [key, value] : *from) {
        if (value.get_if<Object>()) {
            auto [it, _] = into->try_emplace(key, Object{});
            deep_merge(it->second, value);
        } else {
            (*into)[key] = value;
        }
    }
}

// Only the styles, cursor and camera sections are read, and other keys are ignored. padding_ratio
// is forced to 0.02 after the merge, whatever the patch held.
void apply_preset(orvelle_core::project::Config& config, const Value& patch) {
    merge_section(config.styles, patch.find("styles"));
    merge_section(config.cursor, patch.find("cursor"));
    merge_section(config.camera, patch.find("camera"));
    config.styles.padding_ratio = 0.02;
}

std::optional<fs::path> presets_path(const paths::Environment& env) {
    auto dir = paths::data_dir(env);
    if (!dir)
        return std::nullopt;
    return *dir / "presets.json";
}

// The cache is consulted only when the file stats as a regular file. On a miss the file is parsed
// again, and Missing or Unreadable both give an empty list.
std::shared_ptr<const Presets> user_presets(const paths::Environment& env) {
    static const auto none = std::make_shared<const Presets>();
    const auto file = presets_path(env);
    if (!file)
        return none;
    const auto key = key_of(*file);
    ParseCache& cache = parse_cache();
    if (key) {
        std::lock_guard lock(cache.mutex);
        if (cache.presets && cache.file == *file && cache.key == *key)
            return cache.presets;
    }
    auto presets = std::make_shared<const Presets>(read_file(*file).presets);
    // Kept only when the file did not change while it was read and its last
    // change is older than a timestamp tick, so a change in the same tick
    // cannot hide behind an equal time.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // This counts the nanoseconds since the last change. With mtime 10.95 s and now 11.02 s it
    // gives 1e9 − 0.93e9 = 70 ms, which is not settled, so the result is returned but not cached.
    const bool settled = key && (now.tv_sec - key->mtime.tv_sec) * 1'000'000'000LL +
                                        (now.tv_nsec - key->mtime.tv_nsec) >
                                    100'000'000LL;
    // A second stat catches a replace or write during the read; if the key differs, the fresh
    // parse is returned uncached.
    if (settled && key_of(*file) == key) {
        std::lock_guard lock(cache.mutex);
        cache.file = *file;
        cache.key = *key;
        cache.presets = presets;
    }
    return presets;
}

Presets read_user_presets(const paths::Environment& env) {
    return *user_presets(env);
}

// Returns nullopt on success or when there is no data directory. A string is either an error or a
// notice that came with a successful write. Presets sharing a name collapse into one, and the last
// one wins.
std::optional<std::string> save_user_presets(const Presets& presets,
                                             const paths::Environment& env) {
    const auto file = presets_path(env);
    if (!file)
        return std::nullopt;
    Object sorted;
    for (const Preset& p : presets)
        sorted[p.name] = p.patch;
    std::string text;
    json::write_pretty(text, Value(std::move(sorted)));
    // What could not be read back is not written.
    if (text.size() > presets_size_cap)
        return fmt::format(
            "Could not save presets: they would take {} MiB, more than the {} MiB a presets file "
            "may hold",
            (text.size() + (1 << 20) - 1) >> 20, presets_size_cap >> 20);
    if (auto failed = paths::create_private_dirs(file->parent_path()))
        return fmt::format("Could not save presets: {}", *failed);

    std::optional<std::string> notice;
    // An unreadable old file is moved aside under a "bad" name before the write, so its content
    // survives. If it cannot be moved, nothing is written.
    if (Read old = read_file(*file); old.state == FileState::Unreadable) {
        const auto kept = orvelle_engine::atomic_file::keep_aside(*file, "bad");
        if (!kept)
            return fmt::format(
                "Could not save presets: presets.json could not be read ({}) "
                "and could not be kept aside ({})",
                old.reason, kept.error());
        notice = fmt::format("presets.json could not be read ({}); it was kept as {}", old.reason,
                             kept->filename().string());
    }
    if (auto written = orvelle_engine::atomic_file::write_file_atomically(*file, text, 0644);
        !written)
        return fmt::format("Could not save presets: {}", written.error());
    return notice;
}

// Captures the same three sections apply_preset reads, so capturing and then applying a config
// reproduces them.
Value capture_preset(const orvelle_core::project::Config& config) {
    return Object{{"camera", json::to_value(config.camera)},
                  {"cursor", json::to_value(config.cursor)},
                  {"styles", json::to_value(config.styles)}};
}

// Counting starts at size + 1. With presets "My preset 3" and "X", 3 is taken and "My preset 4" is
// returned.
std::string new_preset_name(const Presets& presets) {
    std::size_t n = presets.size() + 1;
    for (;;) {
        const std::string name = fmt::format("My preset {}", n);
        if (std::ranges::none_of(presets, [&](const Preset& p) { return p.name == name; }))
            return name;
        ++n;
    }
}

// `to` is trimmed before every check, so renaming "A" to " A " returns false. A true return means
// the save was attempted, and `message` then holds its error or notice.
bool rename_user_preset(Presets& presets, std::string_view from, std::string_view to,
                        const paths::Environment& env, std::optional<std::string>& message) {
    const std::string_view name = trim(to);
    if (name.empty() || name == from)
        return false;
    if (std::ranges::any_of(presets, [&](const Preset& p) { return p.name == name; }))
        return false;
    for (Preset& p : presets)
        if (p.name == from)
            p.name = std::string(name);
    message = save_user_presets(presets, env);
    return true;
}

std::optional<std::string> delete_user_preset(Presets& presets, std::string_view name,
                                              const paths::Environment& env) {
    // Removes every preset with that name and saves even when none matched.
    std::erase_if(presets, [&](const Preset& p) { return p.name == name; });
    return save_user_presets(presets, env);
}

}  // namespace orvelle::editor::dialogs
