#pragma once
// The project package: one folder "Recording {stamp}.orvelle" holding
// "project.json" (pretty), "screen.mp4", an optional "camera.mp4" and the
// input log ("input.json", compact). `Package` is a handle on the folder's
// path and nothing else; any number of copies may exist, and every operation
// works on the file system alone, so different threads may call them at once.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "orvelle_core/input/input_log.hpp"
#include "orvelle_core/project/project.hpp"
#include "orvelle_engine/atomic_file.hpp"

namespace orvelle_engine::package {

inline constexpr std::string_view project_file_name = "project.json";

class Package {
  public:
    explicit Package(std::filesystem::path path) : path_(std::move(path)) {}

    // Makes a new folder "Recording {stamp}.orvelle" in `parent` (created
    // with its missing parents), or "Recording {stamp} {n}.orvelle" with
    // n = 2, 3, ... when the name is taken. The folder itself is made here,
    // so two callers never share one.
    static std::expected<Package, std::error_code> create_in(const std::filesystem::path& parent,
                                                             std::string_view stamp);

    // Reads "project.json": "cannot read project: {}" or "invalid project: {}".
    std::expected<orvelle_core::project::Project, std::string> load_project() const;

    // Writes "project.json" atomically (through "project.json.tmp", or the
    // room reserved for it when given); a failure leaves the previous file as
    // it was and returns the system's text.
    std::expected<void, std::string> save_project(const orvelle_core::project::Project& project,
                                                  atomic_file::ReservedFile* room = nullptr) const;

    // The input log the project names, carets refined; an empty log (bounds
    // 0, 0, 1, 1) when it is missing, unreadable or invalid.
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
