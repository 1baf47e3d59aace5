#include "orvelle_engine/package.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <stdexcept>
#include <system_error>

#include "orvelle_core/project/package.hpp"
#include "orvelle_engine/atomic_file.hpp"
#include "orvelle_support/log.hpp"

namespace orvelle_engine::package {

namespace fs = std::filesystem;
using orvelle_core::input::InputLog;
using orvelle_core::project::Project;

std::expected<Package, std::error_code> Package::create_in(const fs::path& parent,
                                                           std::string_view stamp) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec)
        return std::unexpected(ec);
    fs::path candidate = parent / fmt::format("Recording {}.orvelle", stamp);
    for (std::uint64_t n = 2;; ++n) {
        // mkdir itself decides: a name taken by anything (a folder, a file, a
        // link) gives EEXIST, also when another caller took it a moment ago.
        if (::mkdir(candidate.c_str(), 0777) == 0)
            return Package(candidate);
        if (errno != EEXIST)
            return std::unexpected(std::error_code(errno, std::generic_category()));
        candidate = parent / fmt::format("Recording {} {}.orvelle", stamp, n);
    }
}

std::optional<fs::path> file_inside(const fs::path& folder, std::string_view name) {
    auto path = orvelle_core::project::package_file(folder, name);
    if (!path)
        return std::nullopt;
    std::error_code ec;
    const fs::path root = fs::canonical(folder, ec);
    if (ec)
        return std::nullopt;
    const fs::path target = fs::canonical(*path, ec);
    if (ec)
        return std::nullopt;
    // Inside: the folder's parts are the first parts of the target's, and
    // the target has more.
    const auto [r, t] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
    if (r != root.end() || t == target.end())
        return std::nullopt;
    return path;
}

Result<Project> Package::load_project() const {
    const auto file = file_inside(path_, project_file_name);
    if (!file) {
        // Something is there, but it leads out of the folder (or nowhere).
        struct stat st {};
        if (::lstat((path_ / project_file_name).c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return std::unexpected(
                fmt::format("cannot read project: \"{}\" is a link that leads out of the package",
                            project_file_name));
        return std::unexpected(Failure::of_errno(
            ENOENT, fmt::format("cannot read project: {}",
                                std::error_code(ENOENT, std::generic_category()).message())));
    }
    auto bytes = atomic_file::read_regular_file(*file, project_size_cap);
    if (!bytes)
        return std::unexpected(
            Failure(bytes.error().kind, fmt::format("cannot read project: {}", bytes.error())));
    try {
        auto project = Project::read(*bytes);
        if (!project)
            return std::unexpected(fmt::format("invalid project: {}", project.error().to_string()));
        // A damaged or hand-edited clip reaching far past the recording would
        // make the timeline, and every export of it, as long as its numbers.
        for (const std::string& id : project->hold_clips_to_media())
            orvelle_support::log(
                "project.json: clip \"{}\" reached outside the {} ms recording; "
                "held to it",
                id, project->media.duration_ms);
        return std::move(*project);
    } catch (const std::bad_alloc&) {
        return std::unexpected(std::string("cannot read project: not enough memory"));
    } catch (const std::length_error&) {
        return std::unexpected(std::string("cannot read project: not enough memory"));
    }
}

Result<void> Package::save_project(const Project& project, atomic_file::ReservedFile* room) const {
    std::string out;
    out.reserve(128);
    project.write_pretty(out);
    // Never written larger than a load reads: the file on disk stays as it was.
    if (out.size() > project_size_cap)
        return std::unexpected(fmt::format(
            "the project would take {} MiB, more than the {} MiB a project can be opened with; "
            "remove large pictures or captions and save again",
            (out.size() + (1 << 20) - 1) >> 20, project_size_cap >> 20));
    return atomic_file::write_file_atomically(path_ / project_file_name, out, 0666, room);
}

InputLog Package::load_input(const Project& project) const {
    const auto empty = [] {
        InputLog log;
        log.refine_carets();
        return log;
    };
    try {
        // A missing file (or a name that leads out of the package) is the
        // common case of a recording without input: silent.
        const auto file = file_inside(path_, project.media.input);
        if (!file)
            return empty();
        const auto bytes = atomic_file::read_regular_file(*file, input_size_cap);
        if (!bytes) {
            orvelle_support::log("input log not loaded: {}", bytes.error());
            return empty();
        }
        auto read = InputLog::deserialize(*bytes);
        if (!read)
            return empty();
        read->refine_carets();
        return std::move(*read);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    orvelle_support::log("input log not loaded: not enough memory");
    return empty();
}

std::vector<PackageEntry> list_packages(const fs::path& folder) {
    std::vector<PackageEntry> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return out;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            break;
        const std::string name = it->path().filename().string();
        const auto dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "orvelle")
            continue;
        const fs::path path = folder / name;
        struct stat st {};
        if (::stat((path / project_file_name).c_str(), &st) != 0)
            continue;
        std::uint64_t modified = 0;
        if (::lstat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec > 0)
            modified = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
        out.push_back({Package(path), modified});
    }
    std::stable_sort(out.begin(), out.end(), [](const PackageEntry& a, const PackageEntry& b) {
        return a.modified_s > b.modified_s;
    });
    return out;
}

}  // namespace orvelle_engine::package
