// Package file names: accepted only as plain relative names inside the folder.

#include "orvelle_core/project/package.hpp"

namespace orvelle_core::project {

bool is_package_file_name(std::string_view name) noexcept {
    // An empty or absolute name is refused.
    if (name.empty() || name.front() == '/')
        return false;
    if (name.find('\0') != std::string_view::npos)
        return false;
    std::size_t start = 0;
    // Walks each slash-separated part, including an empty last one, and refuses any "." or ".."
    // part, so "a/../b" fails while "a//b" and "a/" pass.
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        const std::string_view part = name.substr(start, end - start);
        if (part == "." || part == "..")
            return false;
        start = end + 1;
    }
    return true;
}

std::optional<std::filesystem::path> package_file(const std::filesystem::path& folder,
                                                  std::string_view name) {
    if (!is_package_file_name(name))
        return std::nullopt;
    // Only names that pass the check are joined; others give nullopt.
    return folder / std::filesystem::path(name);
}

}  // namespace orvelle_core::project
