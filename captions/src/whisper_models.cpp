// The whisper model files.
//
// [SECTION] Table
// [SECTION] Checked files
// [SECTION] The lock
// [SECTION] Fetch

#include "orvelle_captions/whisper_models.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <tuple>

#include "orvelle_support/fd.hpp"
#include "orvelle_support/https.hpp"
#include "orvelle_support/log.hpp"
#include "orvelle_support/private_dirs.hpp"
#include "orvelle_support/saturate.hpp"
#include "whisper_config.hpp"

namespace orvelle_captions::whisper {

namespace fs = std::filesystem;
namespace https = orvelle_support::https;
using namespace std::chrono_literals;
using orvelle_support::UniqueFd;

// [SECTION] Table

const Catalog& built_in_catalog() {
    // Built once on first use and shared by every caller. Each entry gives an id, a label, the
    // file name, its exact byte size, its SHA-256 from the build configuration, and its heads. A
    // checksum left empty by the configuration makes later checks rely on size alone and turns off
    // downloading for that model.
    static const Catalog catalog{
        std::string(config::base_url),
        "",
        {
            {"small.en", "Accurate · English · 488 MB", "ggml-small.en.bin", 487614201,
             std::string(config::sha256_small_en), Heads::SmallEn},
            {"large-v3-turbo-q5_0", "Most accurate · multilingual · 574 MB",
             "ggml-large-v3-turbo-q5_0.bin", 574041195,
             std::string(config::sha256_large_v3_turbo_q5_0), Heads::LargeV3Turbo},
            {"base.en", "Balanced · English · 148 MB", "ggml-base.en.bin", 147964211,
             std::string(config::sha256_base_en), Heads::BaseEn},
            {"tiny.en", "Fastest · English · 78 MB", "ggml-tiny.en.bin", 77704715,
             std::string(config::sha256_tiny_en), Heads::TinyEn},
            {"base", "Multilingual · 148 MB", "ggml-base.bin", 147951465,
             std::string(config::sha256_base), Heads::Base},
        },
    };
    return catalog;
}

// Compares each model's id with `id` and takes the first match. The pointer is into `catalog`, so
// it is valid only while that catalog lives; no match gives nullptr.
const Model* find_model(const Catalog& catalog, std::string_view id) {
    const auto it = std::ranges::find(catalog.models, id, &Model::id);
    return it == catalog.models.end() ? nullptr : &*it;
}

// A quick test with no checksum: the file must be a regular file (stat follows symlinks) with
// exactly the table's size. An empty folder path is always false.
bool model_present(const fs::path& models_dir, const Model& model) {
    struct stat st {};
    return !models_dir.empty() && ::stat((models_dir / model.file).c_str(), &st) == 0 &&
           S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == model.size;
}

// Reports a percent only when the whole-number part of the progress changes, so status is not
// flooded. For example, 3 of 200 bytes gives p = 1.5 and whole = 1; if the last whole was not 1,
// it returns round(1.5) = 2. A total of 0 counts as 100%.
std::optional<int> PercentSteps::next(std::uint64_t received, std::uint64_t total) {
    const double p =
        total == 0
            ? 100.0
            : std::min(static_cast<double>(received) / static_cast<double>(total) * 100.0, 100.0);
    const auto whole = orvelle_support::saturate_cast<long long>(std::floor(p));
    if (last_whole_ == whole)
        return std::nullopt;
    last_whole_ = whole;
    return orvelle_support::saturate_round<int>(p);
}

namespace {

std::string errno_text(int err) {
    return std::strerror(err);
}

// [SECTION] Checked files

// A file as it stood when its checksum was found right. A copy written over
// it in place changes its time; a new file has a new inode.
using FileKey = std::tuple<dev_t, ino_t, off_t, time_t, long, std::string>;

// The checksum is part of the key, so a table with a different checksum for the same file does not
// reuse an earlier result.
FileKey key_of(const struct stat& st, const Model& model) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, model.sha256};
}

struct Checked {
    std::mutex mutex;
    std::set<FileKey> files;  // guarded by mutex
};

// Process-wide, never destroyed: a detached worker may check a file at exit.
Checked& checked() {
    static Checked* c = new Checked;
    return *c;
}

bool was_checked(const struct stat& st, const Model& model) {
    Checked& c = checked();
    std::lock_guard lock(c.mutex);
    return c.files.contains(key_of(st, model));
}

void remember_checked(const struct stat& st, const Model& model) {
    Checked& c = checked();
    std::lock_guard lock(c.mutex);
    c.files.insert(key_of(st, model));
}

// Whether the model file in `dir` may be used: its size is the table's, and
// its checksum (when this build knows it) was found right in this run or is
// now. A file that fails is renamed "{file}.bad"; then the answer is false
// and `set_aside` says why.
std::expected<bool, std::string> usable_file(int dir, const Model& model, std::stop_token stop,
                                             std::string& set_aside) {
    const char* name = model.file.c_str();
    struct stat st {};
    // The flag 0 follows symlinks. A missing file is not an error: it returns false with
    // `set_aside` untouched, and the caller goes on to fetch.
    if (::fstatat(dir, name, &st, 0) != 0)
        return errno == ENOENT ? std::expected<bool, std::string>(false)
                               : std::unexpected(errno_text(errno));
    std::string why;
    // A directory or other non-regular file also ends up here, with a size message, and is renamed
    // aside.
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != model.size) {
        why = fmt::format("it has {} bytes, not {}", st.st_size, model.size);
    } else if (model.sha256.empty() || was_checked(st, model)) {
        return true;
    } else {
        UniqueFd file(::openat(dir, name, O_RDONLY | O_CLOEXEC));
        if (file.get() < 0)
            return std::unexpected(errno_text(errno));
        // Hashing a large file can take a while and stops early on `stop`; that failure is passed
        // up as an error and nothing is renamed.
        auto sha = https::sha256_of_file(file.get(), stop);
        if (!sha)
            return std::unexpected(std::move(sha.error()));
        if (https::same_digest(*sha, model.sha256)) {
            // The key is taken from the open descriptor after hashing, so it describes the file
            // that was actually read even if the name was replaced between fstatat and openat.
            if (::fstat(file.get(), &st) == 0)
                remember_checked(st, model);
            return true;
        }
        why = "its checksum is not the model's";
    }
    // Renaming rather than deleting keeps the bytes for inspection; an older "{file}.bad" is
    // replaced by the rename.
    const std::string bad = model.file + ".bad";
    if (::renameat(dir, name, dir, bad.c_str()) != 0)
        return std::unexpected(errno_text(errno));
    orvelle_support::log("the model file {} was set aside as {}: {}", model.file, bad, why);
    set_aside = std::move(why);
    return false;
}

// [SECTION] The lock

// Takes flock on "{file}.lock" in the models folder; the lock is held while
// the returned descriptor lives. The lock file stays: removing it could let a
// third run lock a new file while a second still holds the old one.
std::expected<UniqueFd, std::string> take_lock(int dir, const Model& model,
                                               const speech::StatusFn& status,
                                               std::stop_token stop) {
    const std::string name = model.file + ".lock";
    // O_NOFOLLOW refuses a symlink at the lock name. The descriptor is kept open by the caller, so
    // the flock lasts until ensure_model returns.
    UniqueFd lock(::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!lock)
        return std::unexpected(errno_text(errno));
    bool told = false;
    std::mutex mutex;
    std::condition_variable_any wake;
    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return std::unexpected(errno_text(errno));
        // The waiting message goes out once per wait, not every 100 ms.
        if (!told && status)
            status("Waiting for another download…");
        told = true;
        // flock has no timed wait: look again every 100 ms, at once on a stop.
        std::unique_lock hold(mutex);
        // The predicate is always false, so this sleeps the full 100 ms unless the stop token
        // fires, which wakes it at once.
        wake.wait_for(hold, stop, 100ms, [] { return false; });
        if (stop.stop_requested())
            return std::unexpected(std::string("stopped"));
    }
    return lock;
}

// [SECTION] Fetch

std::string fetch_error(const https::Error& e, const Model& model) {
    // Turns each download failure kind into the text shown to the user. Stopped falls through to
    // "stopped".
    switch (e.failure) {
        case https::Failure::Setup:
        case https::Failure::Request:
        case https::Failure::Elsewhere:
            return fmt::format("download failed: {}", e.text);
        case https::Failure::Interrupted:
            return fmt::format("download interrupted: {}", e.text);
        case https::Failure::TooLarge:
        case https::Failure::Size: {
            // For TooLarge with a known announced length, the announced length is reported;
            // otherwise the bytes received. If the server announces 600000000 bytes for a
            // 574041195-byte model, the message reads "600000000 of 574041195".
            const std::uint64_t got = e.failure == https::Failure::TooLarge && e.length >= 0
                                          ? static_cast<std::uint64_t>(e.length)
                                          : e.received;
            return fmt::format("the model download has the wrong size ({} of {} bytes)", got,
                               model.size);
        }
        case https::Failure::Checksum:
            return "the model download does not match its checksum";
        case https::Failure::File:
            return e.text;
        case https::Failure::Stopped:
            break;
    }
    return "stopped";
}

std::expected<void, std::string> fetch(int dir, const Catalog& catalog, const Model& model,
                                       const speech::StatusFn& status, std::stop_token stop) {
    PercentSteps steps;
    const auto progress = [&](std::uint64_t received, std::int64_t length) {
        // A server length of zero or less, meaning unknown, falls back to the table size as the
        // total for percents.
        const std::uint64_t total = length > 0 ? static_cast<std::uint64_t>(length) : model.size;
        if (const auto p = steps.next(received, total); p && status)
            status(fmt::format("Downloading model {}%", *p));
    };
    const https::Rules rules{.ca_file = catalog.ca_file,
                             .user_agent = "Orvelle",
                             .total_seconds = 0,
                             .stall_seconds = 30};
    const std::string part = model.file + ".part";
    // Downloads into "{file}.part" with the expected size and checksum, which download_part checks
    // (its Size and Checksum failures). The URL is base_url followed directly by the file name, so
    // base_url must end with its own separator.
    auto got = https::download_part(dir, part, catalog.base_url + model.file,
                                    {model.size, model.sha256}, rules, progress, stop);
    if (!got)
        return std::unexpected(fetch_error(got.error(), model));
    // RENAME_NOREPLACE fails if a file already has the final name rather than overwriting it. On
    // failure the verified part is removed so it does not linger.
    if (::renameat2(dir, part.c_str(), dir, model.file.c_str(), RENAME_NOREPLACE) != 0) {
        const int err = errno;
        ::unlinkat(dir, part.c_str(), 0);
        return std::unexpected(errno_text(err));
    }
    ::fsync(dir);  // the new name survives a crash
    struct stat st {};
    // The download was just verified, so the new file is remembered and the next ensure_model
    // takes the fast path without hashing.
    if (::fstatat(dir, model.file.c_str(), &st, 0) == 0)
        remember_checked(st, model);
    return {};
}

}  // namespace

// The order is: look up the model, create the folder, take the fast path if this run already
// verified the file, otherwise lock, check again under the lock, and fetch only if the file is
// missing or was set aside.
std::expected<fs::path, std::string> ensure_model(const fs::path& models_dir,
                                                  const Catalog& catalog, std::string_view id,
                                                  const speech::StatusFn& status,
                                                  std::stop_token stop) {
    const Model* model = find_model(catalog, id);
    if (!model)
        return std::unexpected(fmt::format("unknown model {}", id));
    if (models_dir.empty())
        return std::unexpected(std::string("no data folder"));
    if (auto failed = orvelle_support::create_private_dirs(models_dir))
        return std::unexpected(std::move(*failed));
    // Every later step works relative to this directory descriptor, so the folder path is resolved
    // only once.
    UniqueFd dir(::open(models_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        return std::unexpected(errno_text(errno));
    const fs::path path = models_dir / model->file;

    // Checked earlier in this run and unchanged: no lock, no reading.
    struct stat st {};
    // The same tests as usable_file, without the lock, hashing or renaming; anything short of a
    // match goes the slow way.
    if (::fstatat(dir.get(), model->file.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) == model->size &&
        (model->sha256.empty() || was_checked(st, *model)))
        return path;

    // The lock guards both the check and the download, so two runs never write the same ".part" at
    // once.
    const auto lock = take_lock(dir.get(), *model, status, stop);
    if (!lock)
        return std::unexpected(lock.error());
    std::string set_aside;
    // Checked again under the lock because another run may have finished the download while this
    // one waited.
    auto usable = usable_file(dir.get(), *model, stop, set_aside);
    if (!usable)
        return std::unexpected(std::move(usable.error()));
    if (*usable)
        return path;
    // A model is fetched only when both a base URL and its checksum are known; otherwise the user
    // is told where to put the file, mentioning the ".bad" copy if one was just made.
    if (catalog.base_url.empty() || model->sha256.empty()) {
        if (!set_aside.empty())
            return std::unexpected(fmt::format(
                "the model file {} in {} is damaged or incomplete ({}); it was set aside as "
                "{}.bad, and model downloads are not configured in this build: put a complete "
                "copy there",
                model->file, models_dir.native(), set_aside, model->file));
        return std::unexpected(
            fmt::format("model downloads are not configured in this build; put {} into {}",
                        model->file, models_dir.native()));
    }
    if (auto fetched = fetch(dir.get(), catalog, *model, status, stop); !fetched)
        return std::unexpected(std::move(fetched.error()));
    return path;
}

}  // namespace orvelle_captions::whisper
