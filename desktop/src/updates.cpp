/*
 * Checks for a new release of the program and downloads it. fetch tries the primary site and then
 * the mirror for latest.json. When a public key is configured, it also needs latest.json.sig to
 * verify the body as an Ed25519 signature. Manifest::read checks the body, and info_from turns it
 * into an UpdateInfo that keeps only links on the two sites. startup_check runs fetch once on a
 * worker thread and stores a newer, undismissed release in a mutex-guarded slot, which
 * update_found reads and dismiss changes. download takes only a release with a signed hash and
 * size, fetches it to a ".part" file in Downloads, renames it to a free name and reveals it.
 */
#include "orvelle_desktop/updates.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "orvelle_core/json/record.hpp"
#include "orvelle_support/fd.hpp"
#include "orvelle_support/hex.hpp"
#include "orvelle_support/https.hpp"
#include "orvelle_support/log.hpp"
#include "orvelle_support/workers.hpp"
#include "update_config.hpp"

namespace orvelle::updates {
namespace {

// The manifest as it stands in the file; `size` is checked and converted.
struct RawManifest {
    std::string version;
    std::vector<std::string> notes;
    std::string mac;
    std::string windows;
    std::string page;
    std::string linux_link;
    std::string sha256;
    // A double because JSON numbers arrive that way; Manifest::read rejects negative, fractional,
    // NaN and over-2-GiB values before converting to an integer.
    double size = 0;
};

}  // namespace
}  // namespace orvelle::updates

// Maps the JSON keys onto RawManifest; the key "linux" fills linux_link.
template <>
struct orvelle_core::json::Record<orvelle::updates::RawManifest> {
    using T = orvelle::updates::RawManifest;
    static constexpr std::string_view name = "Manifest";
    static constexpr Missing missing = Missing::FieldDefault;
    static constexpr auto fields = std::tuple{
        field("version", &T::version), field("notes", &T::notes), field("mac", &T::mac),
        field("windows", &T::windows), field("page", &T::page),   field("linux", &T::linux_link),
        field("sha256", &T::sha256),   field("size", &T::size),
    };
};

namespace orvelle::updates {
namespace {

namespace json = orvelle_core::json;
namespace https = orvelle_support::https;
using orvelle_support::UniqueFd;

// Caps both latest.json and latest.json.sig.
constexpr std::size_t manifest_cap = 64 * 1024;
// 2 << 30 = 2147483648 bytes (2 GiB); bounds both the manifest's `size` and the download.
constexpr std::uint64_t installer_cap = std::uint64_t{2} << 30;
// Total seconds for each small transfer (manifest or signature); the installer gets
// download_seconds.
constexpr long check_seconds = 8;
constexpr long download_seconds = 600;
// info_from keeps at most this many notes, the first ones.
constexpr std::size_t notes_kept = 6;

// Built once on the first call, so the reference handed to every transfer's rules stays valid.
const std::string& user_agent() {
    static const std::string text = fmt::format("Orvelle/{}", current_version);
    return text;
}

bool is_hex64(std::string_view s) {
    return https::is_sha256_hex(s);
}

// Each pair of digits becomes one byte, high digit first: "a1…" gives out[0] = 0xa1. There is no
// length check here, so callers pass only strings that passed is_hex64.
std::array<unsigned char, 32> from_hex32(std::string_view s) {
    // Checked as 64 digits before (is_hex64).
    auto nibble = [](char c) { return static_cast<unsigned char>(orvelle_support::hex_digit(c)); };
    std::array<unsigned char, 32> out{};
    for (std::size_t i = 0; i < 32; ++i)
        out[i] = static_cast<unsigned char>(nibble(s[2 * i]) << 4 | nibble(s[2 * i + 1]));
    return out;
}

// The signature is the raw 64 bytes fetched from latest.json.sig, not hex, and the key is 64 hex
// digits giving a 32-byte raw Ed25519 public key. Any bad key, wrong length or OpenSSL setup
// failure returns false, the same as a mismatch.
bool verify_signature(std::string_view body, std::string_view signature, std::string_view key_hex) {
    if (!is_hex64(key_hex) || signature.size() != 64)
        return false;
    const auto key = from_hex32(key_hex);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // No digest is named because Ed25519 is verified in one call over the whole body with
    // EVP_DigestVerify, not fed in pieces.
    if (!pkey || !ctx ||
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(body.data()),
                            body.size()) == 1;
}

// The host part of a site root: what follows "https://".
std::string_view site_host(std::string_view site) {
    constexpr std::string_view scheme = "https://";
    if (!site.starts_with(scheme))
        return {};
    return site.substr(scheme.size());
}

// ---- transfers ---------------------------------------------------------------------------

// This program's rules for a transfer from the update sites.
https::Rules rules(const Sites& sites, long seconds) {
    // Every transfer uses the same CA file and user agent; only the time limit differs.
    return {.ca_file = sites.ca_file, .user_agent = user_agent(), .total_seconds = seconds};
}

https::AcceptEnd on_sites(const Sites& sites) {
    // Captures `sites` by reference, so the returned check must not outlive it. The https layer
    // runs it on the address a transfer ends at, so a redirect off both sites fails as
    // Failure::Elsewhere.
    return [&sites](std::string_view effective) { return on_site(effective, sites); };
}

std::string transfer_text(const https::Error& error) {
    if (error.failure == https::Failure::Elsewhere)
        return "the server sent us away from the Orvelle sites";
    return error.text;
}

// The whole body of a small file, at most 64 KiB.
std::expected<std::string, std::string> get_small(const std::string& url, const Sites& sites) {
    // Only the TooLarge case gets its own message naming the URL; other failures use
    // transfer_text.
    auto body = https::get_small(url, manifest_cap, rules(sites, check_seconds), on_sites(sites));
    if (!body && body.error().failure == https::Failure::TooLarge)
        return std::unexpected(fmt::format("{} is larger than 64 KiB", url));
    if (!body)
        return std::unexpected(transfer_text(body.error()));
    return std::move(*body);
}

UpdateInfo failed(std::string error) {
    UpdateInfo info;
    info.error = std::move(error);
    return info;
}

// ---- the slot -----------------------------------------------------------------------------

struct Slot {
    // info is written by remember on the check thread and read or changed by update_found and
    // dismiss elsewhere; each access holds the mutex.
    std::mutex mutex;
    std::optional<UpdateInfo> info;
};

// Never destroyed: the start-up thread may still store into it at exit.
Slot& found() {
    static Slot* slot = new Slot;
    return *slot;
}

// ---- files in Downloads ----------------------------------------------------------------------

std::string errno_text(std::string_view what, int err) {
    // Gives, for example, "Orvelle-1.2: File exists".
    return fmt::format("{}: {}", what, std::strerror(err));
}

// "name (n).ext" for n >= 2; the extension is the last "." piece that is not
// all digits ("Orvelle-0.5.0" has none).
std::string numbered(std::string_view name, int n) {
    // Examples with n = 2: "Orvelle.tar.gz" gives "Orvelle.tar (2).gz"; "Orvelle-0.5.0" ends in
    // the all-digit piece "0", so it gives "Orvelle-0.5.0 (2)"; ".hidden" has its dot at 0 and
    // gives ".hidden (2)".
    const auto dot = name.rfind('.');
    bool has_ext = dot != std::string_view::npos && dot > 0 && dot + 1 < name.size();
    if (has_ext) {
        has_ext = false;
        for (char c : name.substr(dot + 1))
            if (c < '0' || c > '9')
                has_ext = true;
    }
    if (!has_ext)
        return fmt::format("{} ({})", name, n);
    return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

}  // namespace

const Sites& built_in_sites() {
    // Built once from the build's config, in the field order primary, mirror, public key, CA file.
    // An empty primary makes fetch fail and startup_check do nothing.
    static const Sites sites{std::string(config::primary), std::string(config::mirror),
                             std::string(config::public_key), std::string(config::ca_file)};
    return sites;
}

std::expected<Manifest, std::string> Manifest::read(std::string_view text) {
    auto raw = json::read<RawManifest>(text);
    if (!raw)
        return std::unexpected(raw.error().to_string());
    // !(size >= 0) also catches NaN, and the floor test rejects values like 1.5. The upper bound
    // keeps the cast below in range.
    if (!(raw->size >= 0) || raw->size != std::floor(raw->size) ||
        raw->size > static_cast<double>(installer_cap))
        return std::unexpected(std::string("`size` is not a whole number of bytes up to 2 GiB"));
    // An empty sha256 passes here; download then refuses that release.
    if (!raw->sha256.empty() && !is_hex64(raw->sha256))
        return std::unexpected(std::string("`sha256` is not 64 hex digits"));
    Manifest m;
    m.version = std::move(raw->version);
    m.notes = std::move(raw->notes);
    m.mac = std::move(raw->mac);
    m.windows = std::move(raw->windows);
    m.page = std::move(raw->page);
    m.linux_link = std::move(raw->linux_link);
    m.sha256 = std::move(raw->sha256);
    m.size = static_cast<std::uint64_t>(raw->size);
    return m;
}

// Strips leading 'v's, splits on '.', '-' and '+', and stops at the first piece that is not all
// digits or overflows. "v1.2.3-beta" gives [1,2,3], "1.2.3+4" gives [1,2,3,4], and "" gives [].
std::vector<std::uint64_t> parse(std::string_view version) {
    while (version.starts_with('v'))
        version.remove_prefix(1);
    std::vector<std::uint64_t> numbers;
    while (true) {
        const auto end = version.find_first_of(".-+");
        std::string_view piece = version.substr(0, end);
        if (piece.starts_with('+'))
            piece.remove_prefix(1);
        std::uint64_t n = 0;
        if (piece.empty())
            break;
        const auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
        if (ec != std::errc{} || ptr != piece.data() + piece.size())
            break;
        numbers.push_back(n);
        if (end == std::string_view::npos)
            break;
        version.remove_prefix(end + 1);
    }
    return numbers;
}

// Compares piece by piece, with missing pieces counting as 0: "1.10" is newer than "1.9", and
// "1.2" equals "1.2.0", which returns false. Suffixes that parse drops are ignored, so
// "1.2.3-beta" equals "1.2.3".
bool newer(std::string_view a, std::string_view b) {
    const auto x = parse(a);
    const auto y = parse(b);
    for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
        const std::uint64_t p = i < x.size() ? x[i] : 0;
        const std::uint64_t q = i < y.size() ? y[i] : 0;
        if (p != q)
            return p > q;
    }
    return false;
}

bool on_site(std::string_view link, const Sites& sites) {
    for (const std::string& site : {sites.primary, sites.mirror}) {
        const std::string_view host = site_host(site);
        if (host.empty())
            continue;
        if (link.starts_with("https://") && link.substr(8).starts_with(host) &&
            link.size() > 8 + host.size() && link[8 + host.size()] == '/')
            return true;
    }
    return false;
}

// The page falls back to the primary's "/download", and the download link falls back to the page.
// is_newer compares against the running version.
UpdateInfo info_from(const Manifest& m, const Sites& sites) {
    UpdateInfo info;
    info.latest = m.version;
    info.notes.assign(m.notes.begin(), m.notes.begin() + static_cast<std::ptrdiff_t>(
                                                             std::min(m.notes.size(), notes_kept)));
    info.page_url = on_site(m.page, sites) ? m.page : sites.primary + "/download";
    info.download_url = on_site(m.linux_link, sites) ? m.linux_link : info.page_url;
    info.is_newer = newer(info.latest, current_version);
    info.sha256 = m.sha256;
    info.size = m.size;
    return info;
}

std::expected<std::string, std::string> file_name(std::string_view link, std::string_view version) {
    std::string_view piece = link.substr(0, link.find_first_of("?#"));
    piece = piece.substr(piece.rfind('/') == std::string_view::npos ? 0 : piece.rfind('/') + 1);
    if (piece.empty()) {
        const auto numbers_only = [&] {
            if (version.empty() || version.front() == '.' || version.back() == '.' ||
                version.find("..") != std::string_view::npos)
                return false;
            for (char c : version)
                if (!(c == '.' || (c >= '0' && c <= '9')))
                    return false;
            return true;
        };
        if (!numbers_only())
            return std::unexpected(std::string("the release's version is not dotted numbers"));
        return fmt::format("Orvelle-{}", version);
    }
    // At most 100 characters, not starting with '.', and only letters, digits, '.', '_' and '-'.
    // So the name has no '/' and cannot be "." or "..".
    if (piece.size() > 100 || piece.front() == '.')
        return std::unexpected(std::string("the installer's file name is not acceptable"));
    for (char c : piece)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-'))
            return std::unexpected(std::string("the installer's file name is not acceptable"));
    return std::string(piece);
}

// The user's dismissal matches one exact version string, so any later release is announced again.
bool announce(const UpdateInfo& info, const std::optional<std::string>& dismissed) {
    return info.is_newer && !info.error && (!dismissed || *dismissed != info.latest);
}

// A site that fails at any step (manifest, signature fetch or verification) falls through to the
// next site, and only the last error is reported. An empty mirror is skipped.
UpdateInfo fetch(const Sites& sites) {
    if (sites.primary.empty())
        return failed("update checks are not configured in this build");
    std::string last_error;
    std::optional<std::string> body;
    for (const std::string& site : {sites.primary, sites.mirror}) {
        if (site.empty())
            continue;
        auto manifest = get_small(site + "/latest.json", sites);
        if (!manifest) {
            last_error = std::move(manifest.error());
            continue;
        }
        if (!sites.public_key.empty()) {
            auto signature = get_small(site + "/latest.json.sig", sites);
            if (!signature) {
                last_error = std::move(signature.error());
                continue;
            }
            if (!verify_signature(*manifest, *signature, sites.public_key)) {
                last_error = "the update information's signature does not match";
                continue;
            }
        }
        body = std::move(*manifest);
        break;
    }
    if (!body)
        return failed(fmt::format("could not reach the update server: {}", last_error));
    auto manifest = Manifest::read(*body);
    if (!manifest)
        return failed(fmt::format("unreadable update information: {}", manifest.error()));
    if (sites.public_key.empty()) {
        // Unsigned: the announcement may stand, but nothing may be downloaded.
        manifest->sha256.clear();
        manifest->size = 0;
    }
    return info_from(*manifest, sites);
}

// Returns true only when the check thread started; its result arrives later through remember and
// wake. env, wake and sites are copied into the task, so the caller's objects may go before it
// ends.
bool startup_check(const paths::Environment& env, desktop::Wake wake, const Sites& sites) {
    if (sites.primary.empty())
        return false;
    if (prefs::Prefs::load(env).update_check == false)
        return false;
    // On the program's worker set, which joins it before the program ends
    // (a fetch gives up after its timeouts).
    try {
        orvelle_support::app_workers().start(
            "orvelle-update-check", [env, wake = std::move(wake), sites](std::stop_token) {
                UpdateInfo info = fetch(sites);
                if (!info.is_newer)
                    return;
                // Prefs are loaded again here, so a dismissal saved while the check ran still
                // counts.
                if (!announce(info, prefs::Prefs::load(env).dismissed_update))
                    return;
                remember(info);
                if (wake)
                    wake();
            });
    } catch (const std::system_error& e) {
        orvelle_support::log("could not start the update check: {}", e.what());
        return false;
    }
    return true;
}

void remember(const UpdateInfo& info) {
    Slot& slot = found();
    std::lock_guard lock(slot.mutex);
    slot.info = info;
}

// Returns a copy only while is_newer holds; after dismiss, nothing is offered for the rest of the
// run.
std::optional<UpdateInfo> update_found() {
    Slot& slot = found();
    std::lock_guard lock(slot.mutex);
    if (slot.info && slot.info->is_newer)
        return slot.info;
    return std::nullopt;
}

// Saves the dismissed version for later runs, where announce compares against it, then clears
// is_newer so this run stops offering it.
void dismiss(prefs::PrefsStore& store, std::string_view version) {
    store.update([&](prefs::Prefs& p) { p.dismissed_update = std::string(version); });
    Slot& slot = found();
    std::lock_guard lock(slot.mutex);
    if (slot.info)
        slot.info->is_newer = false;
}

// Checks happen in this order: the link is on a site, the release is signed and has a hash and
// size, the size is within the cap, the file name is acceptable, and the folder exists. Only then
// does anything touch the network or disk.
std::expected<std::filesystem::path, std::string> download(
    const UpdateInfo& info, const std::filesystem::path& downloads,
    const std::function<void(float)>& progress, desktop::Opener& opener, const Sites& sites) {
    const std::string& link = info.download_url;
    if (!on_site(link, sites))
        return std::unexpected(std::string("that link is not on the Orvelle site"));
    // fetch clears sha256 and size for an unsigned manifest, so such a release can be announced
    // but never downloaded here.
    if (sites.public_key.empty() || !is_hex64(info.sha256) || info.size == 0)
        return std::unexpected(std::string("this release has no signed installer to download"));
    if (info.size > installer_cap)
        return std::unexpected(std::string("the installer is larger than 2 GiB"));
    auto name = file_name(link, info.latest);
    if (!name)
        return std::unexpected(name.error());
    if (downloads.empty())
        return std::unexpected(std::string("no Downloads folder"));

    // The folder is opened once; the download, rename and unlink below all work relative to this
    // descriptor.
    UniqueFd dir(::open(downloads.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        return std::unexpected(errno_text(downloads.native(), errno));
    const std::string part = *name + ".part";
    // Reports percent only when the length is known: 50 MiB received of 200 MiB gives 25.0.
    const auto percent = [&](std::uint64_t received, std::int64_t length) {
        if (length > 0 && progress)
            progress(static_cast<float>(static_cast<double>(received) /
                                        static_cast<double>(length) * 100.0));
    };
    auto fetched =
        https::download_part(dir.get(), part, link, {info.size, info.sha256},
                             rules(sites, download_seconds), percent, {}, on_sites(sites));
    if (!fetched) {
        const https::Error& e = fetched.error();
        switch (e.failure) {
            case https::Failure::TooLarge:
                return std::unexpected(std::string("the installer is larger than announced"));
            case https::Failure::Size:
                // A declared length that differs from what arrived means the transfer stopped
                // short; otherwise the whole body came but its size is not the announced one.
                if (e.length >= 0 && static_cast<std::uint64_t>(e.length) != e.received)
                    return std::unexpected(std::string("the download ended early"));
                return std::unexpected(fmt::format(
                    "the installer has {} bytes, not the {} announced", e.received, info.size));
            case https::Failure::Checksum:
                return std::unexpected(std::string("the installer's SHA-256 does not match"));
            default:
                return std::unexpected(transfer_text(e));
        }
    }
    std::string final_name = *name;
    // RENAME_NOREPLACE never overwrites. On EEXIST it tries "name (2)", "name (3)" and so on up to
    // "(1000)". Any other error, or running out of names, removes the .part file and returns the
    // error.
    for (int n = 2;; ++n) {
        if (::renameat2(dir.get(), part.c_str(), dir.get(), final_name.c_str(), RENAME_NOREPLACE) ==
            0)
            break;
        if (errno != EEXIST || n > 1000) {
            const int err = errno;
            ::unlinkat(dir.get(), part.c_str(), 0);
            return std::unexpected(errno_text(final_name, err));
        }
        final_name = numbered(*name, n);
    }
    const std::filesystem::path target = downloads / final_name;
    // Shows the finished file to the user through the opener.
    opener.reveal(target);
    return target;
}

}  // namespace orvelle::updates
