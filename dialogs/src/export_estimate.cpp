// The export dialog's pure parts: the estimate and the file names (with the
// sweep of temporary files that ended exports left).

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <system_error>

#include "orvelle_core/project/slice.hpp"
#include "orvelle_dialogs/export_ui.hpp"
#include "orvelle_support/log.hpp"
#include "orvelle_support/saturate.hpp"
#include "orvelle_support/utf8.hpp"

namespace orvelle::editor::export_ui {

namespace {

using orvelle_support::saturate_cast;
using orvelle_support::saturate_round;

// Halves away from zero, as std::round.
double nearest(double x) noexcept {
    return std::round(x);
}

// symlink_status does not follow links, so a dangling symlink still counts as taken. A failed
// lookup sets ec and reports an unknown status, so exists returns false and the name counts as
// free.
bool taken(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace

// [SECTION] Estimate

std::string_view extension(ExportFormat format) noexcept {
    // An enum value outside the three cases falls through to "mp4".
    switch (format) {
        case ExportFormat::Mp4:
            return "mp4";
        case ExportFormat::WebM:
            return "webm";
        case ExportFormat::Gif:
            return "gif";
    }
    return "mp4";
}

// Multiplies the engine's base rate in estimate: a base of 4000 kbps at High gives 7200 kbps. A
// value outside the cases gives 1.0, like Balanced.
double quality_factor(ExportQuality quality) noexcept {
    switch (quality) {
        case ExportQuality::Small:
            return 0.5;
        case ExportQuality::Balanced:
            return 1.0;
        case ExportQuality::High:
            return 1.8;
        case ExportQuality::Max:
            return 3.0;
    }
    return 1.0;
}

// Becomes the export settings' effort at launch: 2 for Small, 1 for every other quality.
std::uint8_t quality_effort(ExportQuality quality) noexcept {
    return quality == ExportQuality::Small ? 2 : 1;
}

// The fields are the compression quality, an optional height limit and the audio rate in kbps.
// Only Smallest limits the height (to 720); an unlisted value gets Balanced's settings.
PresetSettings preset_settings(CompressPreset preset) noexcept {
    switch (preset) {
        case CompressPreset::Balanced:
            return {60.0f, std::nullopt, 160};
        case CompressPreset::Smaller:
            return {45.0f, std::nullopt, 128};
        case CompressPreset::Smallest:
            return {30.0f, 720, 96};
    }
    return {60.0f, std::nullopt, 160};
}

// Sums output_length in milliseconds over the enabled slices only, then converts to seconds. With
// no slices, or only disabled ones, the result is 0, so every size in estimate is 0 as well.
double duration_s(const Project& project) noexcept {
    double ms = 0;
    for (const auto& clip : project.scene.slices)
        if (!clip.disabled)  // switched off: not exported
            ms += orvelle_core::project::output_length(clip);
    return ms / 1000.0;
}

// Any one of the four sources is enough, and estimate then adds the audio rate to the size.
bool has_audio(const Project& project) noexcept {
    const auto& m = project.media;
    return m.has_system_audio || m.has_microphone || m.mic.has_value() ||
           !project.scene.music_clips.empty();
}

VideoCodec export_codec(const ExportState& state) noexcept {
    // Every codec is built: WebM carries VP9, MP4 the chosen one.
    return state.format == ExportFormat::WebM ? VideoCodec::Vp9 : state.codec;
}

// GIF always uses the fixed gif_height, whatever height the form holds; launch uses this for the
// settings, and estimate uses gif_height directly.
std::uint32_t export_height(const ExportState& state) noexcept {
    return state.format == ExportFormat::Gif ? gif_height : state.height;
}

// Asks the engine for the output size, then derives bytes from duration × bit rate. The GIF branch
// returns early and sets neither video_kbps nor a compressed size, and only MP4 with compression
// on gets the compressed size and the saving.
Estimate estimate(const ExportState& state, const Project& project) {
    namespace ex = orvelle_engine::export_;
    Estimate out;
    const double d = duration_s(project);
    const bool audio = has_audio(project);
    if (state.format == ExportFormat::Gif) {
        const auto size = ex::export_size(project, gif_height, VideoCodec::H264);
        out.width = size.width;
        out.height = size.height;
        // The GIF size grows linearly with duration and with pixel area: doubling either one
        // doubles original.
        out.original = d * (double(size.width) * double(size.height) * 15.0) * gif_factor;
        return out;
    }
    const auto size = ex::export_size(project, state.height, export_codec(state));
    out.width = size.width;
    out.height = size.height;
    // The rate is rounded to the nearest kbps and saturated into 32 bits, so a huge product cannot
    // wrap around.
    out.video_kbps = saturate_cast<std::uint32_t>(nearest(
        quality_factor(state.quality) * ex::export_kbps(state.fps, size.width, size.height)));
    // This is in bits per second. For example, 5000 kbps with audio gives 5,160,000; over 10 s
    // that is 10 × 5,160,000 / 8 = 6,450,000 bytes.
    const double rate = double(out.video_kbps) * 1000.0 + (audio ? 160000.0 : 0.0);
    out.original = d * rate / 8.0;
    if (state.format == ExportFormat::Mp4 && state.compress) {
        const PresetSettings preset = preset_settings(state.cpreset);
        // The scale is below 1 only when a limit exists and the height exceeds it. With no limit,
        // or a height at or under the limit, s stays 1 and the size is unchanged.
        const double s = preset.height_limit && size.height > *preset.height_limit
                             ? double(*preset.height_limit) / double(size.height)
                             : 1.0;
        const auto wc = saturate_cast<std::uint32_t>(std::trunc(size.width * s));
        const auto hc = saturate_cast<std::uint32_t>(std::trunc(size.height * s));
        // The compressed video rate never exceeds 98 % of the render's video rate, which is the
        // same cap that capped_quality applies for the real pass.
        const double video = std::min(
            orvelle_engine::compress::planned_kbps(state.fps, wc, hc, preset.quality) * 1000.0,
            double(out.video_kbps) * 1000.0 * 0.98);
        out.compressed = d * (video + (audio ? preset.audio_kbps * 1000.0 : 0.0)) / 8.0;
        // With O at 0 the quotient is not a number: no saving.
        const double saving = nearest((1.0 - *out.compressed / out.original) * 100.0);
        out.saving_percent =
            std::isnan(saving) ? 0 : std::max(saturate_cast<std::int64_t>(saving), std::int64_t{0});
    }
    return out;
}

// If the engine's rate at the preset quality already fits under 98 % of the render rate, that
// quality is kept. Otherwise the quality is solved from the rate curve: for cap/base = 0.5 this
// gives 60 × 0.5^(1/1.6) ≈ 38.9. The result is clamped to the range [5, preset_quality], then
// refined by the loop below.
float capped_quality(float preset_quality, std::uint32_t fps, std::uint32_t width,
                     std::uint32_t height, double render_kbps) {
    namespace cp = orvelle_engine::compress;
    const double cap = render_kbps * 0.98;
    if (cp::video_kbps(fps, width, height, preset_quality) <= cap)
        return preset_quality;
    // (q / 60)^1.6 x base = cap, then down by hairs until the engine's
    // rounded rate is within it.
    const double base = orvelle_engine::export_::export_kbps(fps, width, height);
    auto q = static_cast<float>(
        std::clamp(60.0 * std::pow(cap / base, 1.0 / 1.6), 5.0, double(preset_quality)));
    // Each step lowers the quality by 0.05 % until the engine's rate fits the cap. The loop stops
    // at 5, which is returned even if it is still over the cap (for example, when render_kbps is
    // 0).
    while (q > 5.0f && cp::video_kbps(fps, width, height, q) > cap)
        q = std::max(5.0f, q * 0.9995f);
    return q;
}

// Uses decimal megabytes: 2,345,678 bytes gives "2.35 MB", and 12,345,678 gives "12.3 MB".
std::string size_text(double bytes) {
    const double mb = bytes / 1'000'000.0;
    return bytes < 10'000'000.0 ? fmt::format("{:.2f} MB", mb) : fmt::format("{:.1f} MB", mb);
}

// [SECTION] File names

std::string suggested_name(std::string_view name, std::string_view ext) {
    // The text is made valid UTF-8 first, so the loop only swaps single ASCII bytes. Path
    // separators and control bytes become '-': "a/b" with "mp4" gives "a-b.mp4". A name that ends
    // up empty after the 200-byte cut becomes "Export".
    std::string clean = orvelle_support::utf8::to_valid(name);
    for (char& c : clean) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == ':' || c == '\\' || u < 0x20 || u == 0x7f)
            c = '-';
    }
    std::string cut(orvelle_support::utf8::cut_bytes(clean, 200));
    if (cut.empty())
        cut = "Export";
    return fmt::format("{}.{}", cut, ext);
}

// The render writes straight to the chosen path unless the export is compression-only. In that
// case it goes to a temporary name that carries the host and pid. For example, "/x/Clip.mp4" with
// host "box" and pid 42 gives "/x/Clip (uncompressed, temporary box 42).mp4", and "…box 42-2).mp4"
// if that name is taken. render_owner parses these names back.
std::filesystem::path render_path(const std::filesystem::path& chosen, bool compress, bool both,
                                  std::string_view host, std::uint32_t pid) {
    if (!compress || both)
        return chosen;
    auto stem = chosen;
    // Dropping the chosen extension keeps ".mp4" from appearing twice; any other extension is
    // dropped too.
    stem.replace_extension();
    for (int n = 1;; ++n) {
        std::filesystem::path path(
            n == 1 ? fmt::format("{} (uncompressed, temporary {} {}).mp4", stem.native(), host, pid)
                   : fmt::format("{} (uncompressed, temporary {} {}-{}).mp4", stem.native(), host,
                                 pid, n));
        if (!taken(path))
            return path;
    }
}

// For example, "Clip (uncompressed, temporary box 42-2).mp4" gives host "box" and pid 42. The
// older forms give an empty host.
std::optional<RenderOwner> render_owner(std::string_view name) {
    // "{stem} (uncompressed, temporary {host} {pid}[-n]).mp4", or the older
    // "{stem} (uncompressed, temporary {pid}[-n]).mp4" and
    // "{stem}.ov-tmp-{pid}[-n].mp4", which name no host.
    std::string_view digits;
    RenderOwner owner;
    if (name.ends_with(").mp4")) {
        constexpr std::string_view mark = " (uncompressed, temporary ";
        const auto at = name.rfind(mark);
        // A mark at position 0 means there is no stem, which none of these name forms allows.
        if (at == std::string_view::npos || at == 0)
            return std::nullopt;
        // Takes what lies between the mark and the closing ").mp4", that is, "host pid[-n]" or
        // "pid[-n]".
        digits = name.substr(at + mark.size(), name.size() - 5 - at - mark.size());
        // The last space splits host from pid, so a host containing spaces keeps them. With no
        // space, the host stays empty, as in the older form.
        if (const auto space = digits.rfind(' '); space != std::string_view::npos) {
            if (space == 0)
                return std::nullopt;
            owner.host = std::string(digits.substr(0, space));
            digits = digits.substr(space + 1);
        }
    } else if (name.ends_with(".mp4")) {
        constexpr std::string_view mark = ".ov-tmp-";
        const auto at = name.rfind(mark);
        if (at == std::string_view::npos || at == 0)
            return std::nullopt;
        digits = name.substr(at + mark.size(), name.size() - 4 - at - mark.size());
    } else {
        return std::nullopt;
    }
    // The retry suffix must be 1 to 9 digits; it is checked and then dropped, because only the pid
    // identifies the owner.
    if (const auto dash = digits.find('-'); dash != std::string_view::npos) {
        const std::string_view n = digits.substr(dash + 1);
        if (n.empty() || n.size() > 9 ||
            !std::ranges::all_of(n, [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        digits = digits.substr(0, dash);
    }
    // The pid must consist only of digits, fit owner.pid's type and be nonzero; anything left over
    // rejects the name.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), owner.pid);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() ||
        owner.pid == 0)
        return std::nullopt;
    return owner;
}

// If the folder cannot be opened, ec is set and the loop sees no entries. Each name is parsed by
// render_owner, and only names matching render_path's forms are considered.
void remove_stale_renders(const std::filesystem::path& folder, std::string_view host) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        const auto owner = render_owner(name);
        // Only this machine's processes can be looked up: in a folder shared
        // between machines, another one's export may still be writing. A name
        // without a host (an older program's) may be such a one too.
        if (!owner || owner->host.empty() || owner->host != host)
            continue;
        // Only a file of this user whose program has ended: a running
        // export's (this or another program's) is left alone.
        struct stat st {};
        // lstat does not follow symlinks, so only a regular file owned by the current user passes.
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::getuid())
            continue;
        // Signal 0 only probes whether the process exists. Any result other than ESRCH, such as
        // EPERM for another user's live process, keeps the file.
        if (::kill(static_cast<pid_t>(owner->pid), 0) == 0 || errno != ESRCH)
            continue;
        // Only a successful unlink is logged; a failure is skipped silently.
        if (::unlink(entry.path().c_str()) == 0)
            orvelle_support::log("removed {}, left by an export that did not finish",
                                 entry.path().native());
    }
}

// "Clip.mp4" gives "Clip compressed.mp4", then "Clip compressed 2.mp4", "… 3.mp4" and so on, until
// taken finds a free name.
std::filesystem::path compressed_path(const std::filesystem::path& chosen) {
    auto stem = chosen;
    stem.replace_extension();
    for (int n = 1;; ++n) {
        std::filesystem::path path(n == 1 ? fmt::format("{} compressed.mp4", stem.native())
                                          : fmt::format("{} compressed {}.mp4", stem.native(), n));
        if (!taken(path))
            return path;
    }
}

}  // namespace orvelle::editor::export_ui
