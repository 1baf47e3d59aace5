// The pending output file: an unnamed file (O_TMPFILE) or a uniquely named
// exclusive sibling, fsync, a name by link and rename over the chosen path,
// and removal when it is not committed.

#include "orvelle_engine/output.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <utility>

#include "orvelle_engine/atomic_file.hpp"

namespace orvelle_engine::output {

namespace {

std::string system_text(int code) {
    return std::error_code(code, std::system_category()).message();
}

Failure fail(const std::filesystem::path& chosen, const char* what, int code) {
    return Failure::of_errno(code,
                             fmt::format("{} {}: {}", what, chosen.string(), system_text(code)));
}

std::filesystem::path folder_of(const std::filesystem::path& chosen) {
    std::filesystem::path folder = chosen.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

// 64 bits no other run will pick: the kernel's random bytes, or the clock,
// the process and a counter where they cannot be had.
std::uint64_t unique_bits() {
    std::uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits)) {
        return bits;
    }
    static std::atomic<std::uint64_t> counter{0};
    const auto now =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return now ^ (static_cast<std::uint64_t>(::getpid()) << 40) ^
           (counter.fetch_add(1) * 0x9e3779b97f4a7c15ULL);
}

// "{chosen}.{16 hex digits}.part"
std::filesystem::path unique_sibling(const std::filesystem::path& chosen) {
    std::filesystem::path part = chosen;
    part += fmt::format(".{:016x}.part", unique_bits());
    return part;
}

// Opens a new sibling of `chosen` exclusively, never through a link; a name
// taken already is passed over. The descriptor, or -1 with errno set.
int create_sibling(const std::filesystem::path& chosen, std::filesystem::path& part) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        part = unique_sibling(chosen);
        const int fd =
            ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

// Gives the unnamed file `fd` a new unique name beside `chosen`: 0, or the
// errno value.
int link_unnamed(int fd, const std::filesystem::path& chosen, std::filesystem::path& part) {
    const std::string proc = fmt::format("/proc/self/fd/{}", fd);
    int code = EEXIST;
    for (int attempt = 0; attempt < 8 && code == EEXIST; ++attempt) {
        part = unique_sibling(chosen);
        if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, part.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            return 0;
        }
        code = errno;
        // Without /proc the descriptor itself can be linked (a privileged
        // call, but the one left).
        if (code == ENOENT && ::linkat(fd, "", AT_FDCWD, part.c_str(), AT_EMPTY_PATH) == 0) {
            return 0;
        }
        if (code == ENOENT) {
            code = errno;
        }
    }
    part.clear();
    return code;
}

}  // namespace

Result<void> check_chosen(const std::filesystem::path& chosen) {
    std::error_code error;
    if (std::filesystem::is_directory(chosen, error) || !chosen.has_filename()) {
        return std::unexpected(fmt::format("cannot export to {}: it is a folder", chosen.string()));
    }
    return {};
}

Failure write_failure(const std::filesystem::path& chosen,
                      const orvelle_encode::error::Error& error) {
    if (error.kind() == orvelle_encode::error::Error::Kind::Io) {
        return Failure::of(error,
                           fmt::format("cannot write {}: {}", chosen.string(), error.message()));
    }
    return Failure::of(error);
}

Result<PendingFile> PendingFile::create(const std::filesystem::path& chosen) {
    if (auto checked = check_chosen(chosen); !checked) {
        return std::unexpected(fail(chosen, "cannot create", EISDIR));
    }
    const std::filesystem::path folder = folder_of(chosen);
    int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) {
        return PendingFile(chosen, {}, fd);
    }
    // File systems without unnamed files answer one of these; anything else
    // (a missing folder, no permission) is the answer for a named file too.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return std::unexpected(fail(chosen, "cannot create", errno));
    }
    std::filesystem::path part;
    fd = create_sibling(chosen, part);
    if (fd < 0) {
        return std::unexpected(fail(chosen, "cannot create", errno));
    }
    return PendingFile(chosen, std::move(part), fd);
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : chosen_(std::move(other.chosen_)),
      part_(std::exchange(other.part_, {})),
      fd_(std::exchange(other.fd_, -1)) {}

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
    if (this != &other) {
        discard();
        chosen_ = std::move(other.chosen_);
        part_ = std::exchange(other.part_, {});
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

PendingFile::~PendingFile() {
    discard();
}

void PendingFile::discard() noexcept {
    // An unnamed file goes with its last descriptor.
    if (fd_ >= 0) {
        ::close(std::exchange(fd_, -1));
    }
    if (!part_.empty()) {
        // The removal's own failure changes nothing for the caller.
        ::unlink(part_.c_str());
        part_.clear();
    }
}

int PendingFile::take_fd() noexcept {
    return fd_ >= 0 ? ::fcntl(fd_, F_DUPFD_CLOEXEC, 0) : -1;
}

Result<void> PendingFile::commit() {
    if (fd_ < 0) {
        return std::unexpected(fmt::format("cannot write {}: already finished", chosen_.string()));
    }
    // An unnamed file gets its unique ".part" name first; the one commit path
    // of every finished file then syncs it, renames it to the chosen path and
    // syncs the folder, and on a failure removes it.
    if (part_.empty()) {
        if (const int code = link_unnamed(fd_, chosen_, part_); code != 0) {
            return std::unexpected(fail(chosen_, "cannot write", code));
        }
    }
    ::close(std::exchange(fd_, -1));
    const auto committed = atomic_file::commit_file(std::exchange(part_, {}), chosen_);
    if (!committed) {
        return std::unexpected(fail(chosen_, "cannot write", committed.error().value()));
    }
    return {};
}

}  // namespace orvelle_engine::output
