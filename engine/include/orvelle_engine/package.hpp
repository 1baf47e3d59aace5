#pragma once
// The project package: one folder "Recording {stamp}.orvelle" holding
// "project.json" (pretty), "screen.mp4", an optional "camera.mp4" and the
// input log ("input.json", compact). `Package` is a handle on the folder's
// path and nothing else; any number of copies may exist, and every operation
// works on the file system alone, so different threads may call them at once.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "orvelle_core/input/input_log.hpp"
#include "orvelle_core/project/project.hpp"
#include "orvelle_engine/atomic_file.hpp"
#include "orvelle_engine/failure.hpp"

namespace orvelle_engine::package {

inline constexpr std::string_view project_file_name = "project.json";

// The most "project.json" and the input log may hold: each is read whole and
// parsed in memory. A project of thousands of edits stays far below the
// first; the second leaves room for a day of recorded input.
inline constexpr std::uint64_t project_size_cap = std::uint64_t{64} << 20;
inline constexpr std::uint64_t input_size_cap = std::uint64_t{256} << 20;

// `folder` / `name` when the name is a package file name (see
// orvelle_core::project::package_file) and the file it reaches, with every
// link on the way followed, exists and lies inside the folder (itself with
// its links resolved). Nothing otherwise: a package may arrive as an archive
// holding links, and one that leads out of the folder reads as a missing
// file. Every reader of a file a project names goes through here.
std::optional<std::filesystem::path> file_inside(const std::filesystem::path& folder,
                                                 std::string_view name);

class Package {
  public:
    explicit Package(std::filesystem::path path) : path_(std::move(path)) {}

    // Makes a new folder "Recording {stamp}.orvelle" in `parent` (created
    // with its missing parents), or "Recording {stamp} {n}.orvelle" with
    // n = 2, 3, ... when the name is taken. The folder itself is made here,
    // so two callers never share one.
    static std::expected<Package, std::error_code> create_in(const std::filesystem::path& parent,
                                                             std::string_view stamp);

    // Reads "project.json": "cannot read project: {}" (also for a file over
    // `project_size_cap`, one that is no regular file, a link out of the
    // folder, or memory that cannot be had) or "invalid project: {}". The
    // clips are held to the recording (Project::hold_clips_to_media), each
    // one held logged.
    Result<orvelle_core::project::Project> load_project() const;

    // Writes "project.json" atomically (through a temporary file of its own,
    // or the room reserved for it when given); a failure leaves the previous
    // file as it was and returns the system's text. A project whose text
    // would pass `project_size_cap` is not written (it could not be opened
    // again): "the project would take {n} MiB, more than the 64 MiB a project
    // can be opened with; ...".
    Result<void> save_project(const orvelle_core::project::Project& project,
                              atomic_file::ReservedFile* room = nullptr) const;

    // The input log the project names, carets refined; an empty log (bounds
    // 0, 0, 1, 1) when it is missing, unreadable or invalid. A log that
    // exists but cannot be used because of its size (over `input_size_cap`,
    // or more memory than can be had) is logged with the reason.
    orvelle_core::input::InputLog load_input(const orvelle_core::project::Project& project) const;

    const std::filesystem::path& path() const noexcept { return path_; }

    friend bool operator==(const Package&, const Package&) = default;

  private:
    std::filesystem::path path_;
};

struct PackageEntry {
    Package package;
    std::uint64_t modified_s = 0;  // modification time, whole seconds since the epoch
};

// The packages in `folder` (entries named "*.orvelle" holding a
// "project.json"), newest first; equal times keep the listing order. Empty
// when the folder cannot be listed.
std::vector<PackageEntry> list_packages(const std::filesystem::path& folder);

}  // namespace orvelle_engine::package
