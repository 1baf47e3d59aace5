/*
 * Derives the program's folders and settings file from one snapshot of the environment taken by
 * Environment::current, and each lookup reads only that snapshot. Relative paths are made absolute
 * against the snapshot's working directory and normalised lexically. create_private_dirs makes a
 * folder and any missing parents, each with mode 0700, and returns an error message or none.
 */
#include "orvelle_app/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace orvelle::paths {

namespace {

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable and one set to the empty string both give none.
    if (!value || !*value)
        return std::nullopt;
    return std::string(value);
}

}  // namespace

Environment Environment::current() {
    Environment env;
    env.home = variable("HOME");
    env.xdg_data_home = variable("XDG_DATA_HOME");
    env.recordings_override = variable("ORVELLE_RECORDINGS_DIR");
    std::error_code ec;
    env.cwd = std::filesystem::current_path(ec);
    // A failed or empty current directory becomes "/", so absolute_from always has an absolute
    // base.
    if (ec || env.cwd.empty())
        env.cwd = "/";
    return env;
}

std::filesystem::path absolute_from(const std::filesystem::path& path,
                                    const std::filesystem::path& cwd) {
    if (path.is_absolute())
        return path.lexically_normal();
    return (cwd / path).lexically_normal();
}

std::optional<std::filesystem::path> data_dir(const Environment& env) {
    // A relative XDG_DATA_HOME is invalid by the base-directory rules and ignored.
    if (env.xdg_data_home && !env.xdg_data_home->empty() &&
        std::filesystem::path(*env.xdg_data_home).is_absolute()) {
        return std::filesystem::path(*env.xdg_data_home).lexically_normal() / "Orvelle";
    }
    if (env.home && !env.home->empty())
        return absolute_from(*env.home, env.cwd) / ".local" / "share" / "Orvelle";
    return std::nullopt;
}

std::optional<std::filesystem::path> settings_file(const Environment& env) {
    auto dir = data_dir(env);
    if (!dir)
        return std::nullopt;
    return *dir / "settings.json";
}

std::filesystem::path default_recordings_dir(const Environment& env) {
    if (env.home && !env.home->empty())
        return absolute_from(*env.home, env.cwd) / "Videos" / "Orvelle";
    // Without HOME, recordings go to "Orvelle" inside the working directory.
    return absolute_from("Orvelle", env.cwd);
}

std::optional<std::filesystem::path> downloads_dir(const Environment& env) {
    if (env.home && !env.home->empty())
        return absolute_from(*env.home, env.cwd) / "Downloads";
    return std::nullopt;
}

std::optional<std::string> create_private_dirs(const std::filesystem::path& folder) {
    // Walk up to the first folder that exists, then make the rest downwards.
    std::vector<std::filesystem::path> missing;
    // For "/a/b/c" where only "/a" exists, missing holds "/a/b/c" then "/a/b", and the second loop
    // makes "/a/b" first.
    for (std::filesystem::path p = folder; !p.empty(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return std::error_code(ENOTDIR, std::generic_category()).message();
            break;
        }
        // Any stat failure other than ENOENT, such as EACCES, ends the walk with its message.
        if (errno != ENOENT)
            return std::error_code(errno, std::generic_category()).message();
        missing.push_back(p);
        // The root is its own parent, so a missing root ends the walk here instead of looping.
        if (p == p.parent_path())
            break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST counts as success, so a folder that appeared after the stat is accepted as it is.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
            return std::error_code(errno, std::generic_category()).message();
    }
    return std::nullopt;
}

}  // namespace orvelle::paths
