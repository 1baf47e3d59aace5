#pragma once
// The program's folders on this desktop: the per-user data folder (settings,
// presets, speech models), the default recordings folder and the downloads
// folder. Each is found from an `Environment`, a snapshot of the variables
// and the working folder, so tests can describe a desktop without touching
// the process's own. Every path returned is absolute.

#include <filesystem>
#include <optional>
#include <string>

namespace orvelle::paths {

struct Environment {
    std::optional<std::string> home;           // HOME; unset or empty: none
    std::optional<std::string> xdg_data_home;  // XDG_DATA_HOME; unset, empty or relative: ignored
    std::optional<std::string> recordings_override;  // ORVELLE_RECORDINGS_DIR; empty: ignored
    std::filesystem::path cwd;                       // absolute

    // The process's own variables and working folder.
    static Environment current();
};

// `${XDG_DATA_HOME:-$HOME/.local/share}/Orvelle`; none without either.
std::optional<std::filesystem::path> data_dir(const Environment& env);

// "settings.json" in the data folder; none without a data folder.
std::optional<std::filesystem::path> settings_file(const Environment& env);

// "models" in the data folder, where the speech models live (the caption
// worker's engines take it); none without a data folder.
std::optional<std::filesystem::path> models_dir(const Environment& env);

// `$HOME/Videos/Orvelle`, or "Orvelle" in the working folder without a home.
std::filesystem::path default_recordings_dir(const Environment& env);

// `$HOME/Downloads`; none without a home.
std::optional<std::filesystem::path> downloads_dir(const Environment& env);

// `path` made absolute against `cwd` (already absolute: unchanged).
std::filesystem::path absolute_from(const std::filesystem::path& path,
                                    const std::filesystem::path& cwd);

// Creates `folder` with every missing parent, each new one private to the
// user (0700), as the data folder is. The system's error text on failure.
std::optional<std::string> create_private_dirs(const std::filesystem::path& folder);

}  // namespace orvelle::paths
