#pragma once
// The update check and the installer download.
//
// A build names its update sites, and the Ed25519 key that signs the
// manifest, as CMake cache values (ORVELLE_UPDATE_PRIMARY, _MIRROR, _KEY),
// all empty by default. Without a primary site nothing here touches the
// network: `startup_check` starts no thread and `fetch` answers "update checks
// are not configured in this build". With sites but no key a check may
// announce a version (notes, page link), but nothing is ever downloaded.
//
// The manifest "latest.json" comes with a detached signature
// "latest.json.sig" from the same site; the signature is checked over the
// exact bytes before they are parsed. The signed manifest carries the
// installer's `sha256` and `size`; a download is checked against both before
// it takes its final name in Downloads, and is then shown in its folder,
// never opened or run. Transfers are HTTPS only, on and after redirects,
// with certificate and host checks, and must end on one of the two sites.
//
// Texts from the manifest (version, notes) are outside text: callers draw them
// as text only.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvelle_desktop/desktop.hpp"
#include "orvelle_desktop/paths.hpp"
#include "orvelle_desktop/prefs.hpp"

namespace orvelle::updates {

// The running program's version, sent with every request.
inline constexpr std::string_view current_version = "0.4.0";

// The content of "latest.json"; every key optional. Unknown keys are skipped,
// a key given twice or a value of the wrong type makes it unreadable. An
// array of the first five values, or of all six, reads too.
struct Manifest {
    std::string version;
    std::vector<std::string> notes;
    std::string mac;      // read, not used
    std::string windows;  // read, not used
    std::string page;
    std::string linux_link;  // key "linux": this build's installer
    std::string sha256;      // of the installer, 64 hex digits
    std::uint64_t size = 0;  // of the installer, bytes

    static std::expected<Manifest, std::string> read(std::string_view text);
    bool operator==(const Manifest&) const = default;
};

struct UpdateInfo {
    std::string current{current_version};
    std::string latest;
    std::vector<std::string> notes;  // the first 6 lines
    std::string download_url;
    std::string page_url;
    std::optional<std::string> error;
    bool is_newer = false;
    // Of the signed manifest, for `download`.
    std::string sha256;
    std::uint64_t size = 0;

    bool operator==(const UpdateInfo&) const = default;
};

// Where a build looks for updates. `primary` and `mirror` are site roots
// such as "https://updates.example.org" (no final slash); `public_key` is the
// 32-byte Ed25519 key as 64 hex digits. `ca_file` empty: the system's CAs.
struct Sites {
    std::string primary;
    std::string mirror;
    std::string public_key;
    std::string ca_file;
};

// The sites this build was configured with.
const Sites& built_in_sites();

// ---- pure rules ----------------------------------------------------------------------

// The numbers a version text reads as: leading "v"s removed, pieces split at
// ".", "-" and "+", read as unsigned 64-bit decimals until the first piece
// that is not one.
std::vector<std::uint64_t> parse(std::string_view version);
// Whether `a` is newer than `b`, comparing the numbers, a missing one as 0.
bool newer(std::string_view a, std::string_view b);

// Whether `link` begins with "https://", one of the sites' hosts and "/".
bool on_site(std::string_view link, const Sites& sites);

// What a manifest offers, by the link rules; `error` absent.
UpdateInfo info_from(const Manifest& manifest, const Sites& sites);

// The installer's file name: the link's last path piece (query and fragment
// removed) when it is 1..100 bytes of [A-Za-z0-9._-] not starting with ".";
// "Orvelle-{version}" when the piece is empty and the version is dotted
// numbers; otherwise why the download is refused.
std::expected<std::string, std::string> file_name(std::string_view link, std::string_view version);

// Whether the start-up check announces `info`: it is newer and not the text
// the user dismissed (compared exactly).
bool announce(const UpdateInfo& info, const std::optional<std::string>& dismissed);

// ---- the check -------------------------------------------------------------------------

// Checks `sites` (primary, then mirror). Blocks; never fails: failures are in
// `error`.
UpdateInfo fetch(const Sites& sites);
inline UpdateInfo fetch() {
    return fetch(built_in_sites());
}

// Starts the start-up check unless `update_check` is false in the settings
// or the build names no site: a thread of the program's worker set
// (`orvelle_support::app_workers`) fetches, and when a newer,
// not dismissed version is found it is remembered and `wake` is called.
// Returns whether a thread was started.
bool startup_check(const paths::Environment& env, desktop::Wake wake,
                   const Sites& sites = built_in_sites());

// The process-wide slot.
void remember(const UpdateInfo& info);
std::optional<UpdateInfo> update_found();
// Records `version` as dismissed through the program's one settings store and
// clears `is_newer` of the remembered result.
void dismiss(prefs::PrefsStore& store, std::string_view version);

// ---- the download --------------------------------------------------------------------------

// Downloads the installer of `info` (a result of `fetch`) into `downloads`,
// checks its size and SHA-256, gives it its final name (never replacing a
// file: "name (2).ext", ...) and reveals it. `progress` gets percents when the
// server gives a length. Returns the final path or an error text.
std::expected<std::filesystem::path, std::string> download(
    const UpdateInfo& info, const std::filesystem::path& downloads,
    const std::function<void(float)>& progress, desktop::Opener& opener,
    const Sites& sites = built_in_sites());

}  // namespace orvelle::updates
