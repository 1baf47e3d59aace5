#include "orvelle_engine/package.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "orvelle_core/project/package.hpp"
#include "orvelle_engine/atomic_file.hpp"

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

std::expected<Project, std::string> Package::load_project() const {
    auto bytes = atomic_file::read_regular_file(path_ / project_file_name);
    if (!bytes)
        return std::unexpected(fmt::format("cannot read project: {}", bytes.error()));
    auto project = Project::read(*bytes);
    if (!project)
        return std::unexpected(fmt::format("invalid project: {}", project.error().to_string()));
    return std::move(*project);
}

std::expected<void, std::string> Package::save_project(const Project& project,
                                                       atomic_file::ReservedFile* room) const {
    std::string out;
    out.reserve(128);
    project.write_pretty(out);
    return atomic_file::write_file_atomically(path_ / project_file_name, out, 0666, room);
}

InputLog Package::load_input(const Project& project) const {
    InputLog log;
    if (const auto file = orvelle_core::project::package_file(path_, project.media.input)) {
        if (const auto bytes = atomic_file::read_regular_file(*file)) {
            if (auto read = InputLog::deserialize(*bytes))
                log = std::move(*read);
        }
    }
    log.refine_carets();
    return log;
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
