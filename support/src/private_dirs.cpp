/*
 * Creates a folder and any missing parents with mode 0700, and returns nullopt on success or the
 * system's text for the first error.
 */
#include "orvelle_support/private_dirs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace orvelle_support {

std::optional<std::string> create_private_dirs(const std::filesystem::path& folder) {
    // Walk up to the first folder that exists, then make the rest downwards.
    std::vector<std::filesystem::path> missing;
    for (std::filesystem::path p = folder; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return std::error_code(ENOTDIR, std::generic_category()).message();
            break;
        }
        if (errno != ENOENT)
            return std::error_code(errno, std::generic_category()).message();
        missing.push_back(p);
        // A root path is its own parent, so the climb ends there even when stat found nothing.
        if (p == p.parent_path())
            break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is accepted, so a folder made meanwhile by someone else counts as made; only
        // folders created here get 0700.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
            return std::error_code(errno, std::generic_category()).message();
    }
    return std::nullopt;
}

}  // namespace orvelle_support
