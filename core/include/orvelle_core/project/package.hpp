#pragma once
// Resolving file names that a project holds (Media, MusicClip) inside the
// project package folder. The names come from a file anyone can edit, so every
// reader of package files goes through here.

#include <filesystem>
#include <optional>
#include <string_view>

namespace orvelle_core::project {

// Whether `name` may name a file inside a package: non-empty, relative (no
// leading "/"), with no "." or ".." part and no NUL byte.
bool is_package_file_name(std::string_view name) noexcept;

// `folder` / `name` when the name is acceptable, otherwise no value: callers
// treat a rejected name as a missing file. Pure path work; touches no file.
std::optional<std::filesystem::path> package_file(const std::filesystem::path& folder,
                                                  std::string_view name);

}  // namespace orvelle_core::project
