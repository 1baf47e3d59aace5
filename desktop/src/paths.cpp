/*
 * Works out where the program keeps its data, settings, models, recordings and downloads, from a
 * snapshot of a few environment variables and the working directory. Environment::current takes
 * that snapshot, and the other functions read only the Environment they are given. data_dir
 * prefers an absolute XDG_DATA_HOME and otherwise falls back to HOME/.local/share, and the
 * settings and models paths are absent whenever it is.
 */
#include "orvelle_desktop/paths.hpp"

#include <cstdlib>

#include "orvelle_support/private_dirs.hpp"

namespace orvelle::paths {

namespace {

// An unset variable and an empty one both give nullopt, so HOME="" counts as no HOME.
std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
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
    // A failed or empty working directory becomes "/", so absolute_from still yields absolute
    // paths.
    if (ec || env.cwd.empty())
        env.cwd = "/";
    return env;
}

std::filesystem::path absolute_from(const std::filesystem::path& path,
                                    const std::filesystem::path& cwd) {
    if (path.is_absolute())
        return path.lexically_normal();
    // Purely textual, so symlinks are not resolved: with cwd "/home/a", "x/../y" becomes
    // "/home/a/y".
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
    // Unlike data_dir, this is never absent: with no HOME and cwd "/tmp" it gives "/tmp/Orvelle".
    return absolute_from("Orvelle", env.cwd);
}

std::optional<std::filesystem::path> downloads_dir(const Environment& env) {
    if (env.home && !env.home->empty())
        return absolute_from(*env.home, env.cwd) / "Downloads";
    return std::nullopt;
}

std::optional<std::string> create_private_dirs(const std::filesystem::path& folder) {
    return orvelle_support::create_private_dirs(folder);
}

std::optional<std::filesystem::path> models_dir(const Environment& env) {
    auto dir = data_dir(env);
    if (!dir)
        return std::nullopt;
    return *dir / "models";
}

}  // namespace orvelle::paths
