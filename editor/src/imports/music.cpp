// Music files copied into a package: a regular file only, under a free name
// that nothing else holds, then decoded once for its length (the decode
// fills the cache the waveform and the soundtrack read).

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "orvelle_editor/imports.hpp"
#include "orvelle_engine/soundtrack.hpp"
#include "orvelle_support/fd.hpp"
#include "orvelle_support/utf8.hpp"

namespace orvelle_editor::music {

namespace {

using orvelle_support::UniqueFd;

// Turns an errno value into the system's message text, which follows each "Could not copy that
// file:" prefix below.
std::string reason(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// Copies every byte of `from` into `to`; the errno value on failure.
int copy_bytes(int from, int to) {
    // One 1 MiB buffer is reused for every chunk. A read returning 0 marks the end of the file and
    // is the only way out with success.
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0) {
            // A read or a write cut short by a signal is tried again rather than reported.
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (got == 0)
            return 0;
        // A write may take fewer bytes than it was given, so the rest of the chunk is written
        // until `done` reaches `got`.
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(to, buffer.data() + done, static_cast<size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            done += put;
        }
    }
}

// The copy under a temporary name in the folder `dir`, then its free final
// name; the name taken, or the errno value (nothing left behind then).
std::expected<std::string, int> copy_into(int source, int dir, std::uint64_t now_ms,
                                          const std::string& ext) {
    std::string tmp;
    UniqueFd out;
    // O_EXCL makes the open fail with EEXIST when the name already exists, so each try takes the
    // next counter: .music-<ms>-0.part, then .music-<ms>-1.part. Any other error, or more than
    // 1000 tries, gives up before a file is created.
    for (int n = 0; !out; ++n) {
        tmp = fmt::format(".music-{}-{}.part", now_ms, n);
        out.reset(
            ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!out && (errno != EEXIST || n > 1000))
            return std::unexpected(errno);
    }
    int err = copy_bytes(source, out.get());
    // The bytes are flushed to disk before the file gets its visible name. The descriptor is
    // closed in every case before the rename or the removal.
    if (err == 0 && ::fsync(out.get()) != 0)
        err = errno;
    out.reset();
    // RENAME_NOREPLACE fails with EEXIST instead of replacing a file, so the first free name wins:
    // music-<ms>.<ext>, then music-<ms>-2.<ext>, -3 and so on. err returns to 0 only on EEXIST
    // below 10000 tries. Any other failure ends the loop, and the temporary file is then removed.
    for (unsigned n = 1; err == 0; ++n) {
        const std::string name = n == 1 ? fmt::format("music-{}.{}", now_ms, ext)
                                        : fmt::format("music-{}-{}.{}", now_ms, n, ext);
        if (::syscall(SYS_renameat2, dir, tmp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0)
            return name;
        err = errno == EEXIST && n < 10000 ? 0 : errno;
    }
    ::unlinkat(dir, tmp.c_str(), 0);
    return std::unexpected(err);
}

}  // namespace

orvelle::desktop::FileFilter audio_filter() {
    orvelle::desktop::FileFilter filter{"Audio", {}};
    // Each extension is offered in lower and upper case, so the chooser shows both song.wav and
    // SONG.WAV.
    for (const char* ext : {"mp3", "m4a", "aac", "wav", "aif", "aiff", "caf", "flac", "ogg"}) {
        std::string upper(ext);
        for (char& c : upper)
            c = static_cast<char>(c - 'a' + 'A');
        filter.patterns.push_back(fmt::format("*.{}", ext));
        filter.patterns.push_back("*." + upper);
    }
    return filter;
}

// The copy takes the name's last suffix, lowercased, so "Song.FLAC" gives "flac". It falls back to
// "mp3" for a name with no dot, a name whose only dot leads it (".hidden"), an empty suffix, a
// suffix over 10 characters, or any character other than a letter or a digit.
std::string copy_extension(const std::filesystem::path& source) {
    const std::string name = source.filename().native();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return "mp3";
    std::string ext = name.substr(dot + 1);
    if (ext.empty() || ext.size() > 10)
        return "mp3";
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return "mp3";
    }
    return ext;
}

// The clip's shown name is the file name without its last suffix, so "Song.mp3" gives "Song". When
// the only dot leads the name, the whole name is kept. An empty result or one that is not valid
// UTF-8 becomes "Music".
std::string display_name(const std::filesystem::path& source) {
    const std::string name = source.filename().native();
    const auto dot = name.rfind('.');
    std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    return stem.empty() || !orvelle_support::utf8::is_valid(stem) ? "Music" : stem;
}

DecodeMusic engine_decode() {
    return [](const std::filesystem::path& path) {
        return orvelle_engine::text_result(orvelle_engine::export_::decode_music_or_reason(path));
    };
}

std::expected<ImportedMusic, std::string> import(const std::filesystem::path& package,
                                                 const std::filesystem::path& source,
                                                 std::uint64_t now_ms, const DecodeMusic& decode) {
    // Opened without waiting and checked: a pipe or a device would block the
    // copy or never end it.
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!in)
        return std::unexpected("Could not copy that file: " + reason(errno));
    // The check runs on the open descriptor, not on the path, so the file tested is the one that
    // gets copied.
    struct stat st {};
    if (::fstat(in.get(), &st) != 0)
        return std::unexpected("Could not copy that file: " + reason(errno));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(std::string("Could not copy that file: not a regular file"));
    // The package folder is opened once. Every name inside it is then resolved relative to this
    // descriptor through openat, renameat2 and unlinkat.
    UniqueFd dir(::open(package.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return std::unexpected("Could not copy that file: " + reason(errno));
    auto file = copy_into(in.get(), dir.get(), now_ms, copy_extension(source));
    if (!file)
        return std::unexpected("Could not copy that file: " + reason(file.error()));

    // This starts as a success that holds a null pointer. With no decoder, the copy is therefore
    // handled like an unreadable file and removed.
    std::expected<std::shared_ptr<const std::vector<float>>, std::string> decoded = nullptr;
    if (decode)
        decoded = decode(package / *file);
    const auto& pcm = decoded ? *decoded : nullptr;
    if (!pcm || pcm->empty()) {
        // Nothing would refer to it: the copy goes.
        ::unlinkat(dir.get(), file->c_str(), 0);
        std::string why = "That audio file couldn't be read.";
        // The decoder's own reason is appended when it gave one, with a full stop added if it
        // lacks one.
        if (!decoded && !decoded.error().empty())
            why += " " + decoded.error() + (decoded.error().ends_with('.') ? "" : ".");
        return std::unexpected(why);
    }
    // The samples are counted in pairs at 48000 pairs a second: 96000 floats give 48000 pairs,
    // which is 1000 ms. An odd last float is dropped by the integer halving.
    const double dur_ms = static_cast<double>(pcm->size() / 2) / 48000.0 * 1000.0;
    return ImportedMusic{std::move(*file), display_name(source), dur_ms};
}

}  // namespace orvelle_editor::music
