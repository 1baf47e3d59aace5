#pragma once
// Folders private to the user, as the program's data folder is.

#include <filesystem>
#include <optional>
#include <string>

namespace orvelle_support {

// Creates `folder` with every missing parent, each new one 0700. The
// system's error text on failure (a file where a folder belongs: "Not a
// directory").
std::optional<std::string> create_private_dirs(const std::filesystem::path& folder);

}  // namespace orvelle_support
