#include "orvelle_engine/atomic_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "orvelle_support/fd.hpp"
#include "orvelle_support/host.hpp"

namespace orvelle_engine::atomic_file {

namespace {

// The system's text for an errno value, with its kind.
Failure errno_failure(int code) {
    return Failure::of_errno(code, std::error_code(code, std::generic_category()).message());
}

// Closes a descriptor once.
class Fd {
  public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            close();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }
    int get() const noexcept { return fd_; }
    // Closes now; the error of close, or 0.
    int close() noexcept {
        if (fd_ < 0)
            return 0;
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0 ? 0 : errno;
    }

  private:
    int fd_;
};

std::atomic<SyncFunction> sync_function{&::fsync};

// Flushes `fd` through the seam, retrying interruptions; 0 or the error.
int sync_fd(int fd) {
    const SyncFunction sync = sync_function.load();
    for (;;) {
        if (sync(fd) == 0)
            return 0;
        if (errno != EINTR)
            return errno;
    }
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
    std::filesystem::path folder = path.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

// "{path}.tmp-{host}-{pid}-{n}": a name no other write of this or another
// process, of this or another machine sharing the folder, takes at the same
// time; the host and pid tell a sweep whose process left it.
std::filesystem::path unique_name(const std::filesystem::path& path) {
    static std::atomic<std::uint64_t> next{0};
    static const std::string host = orvelle_support::file_host_name();
    std::filesystem::path name = path;
    name += fmt::format(".tmp-{}-{}-{}", host, ::getpid(), next.fetch_add(1));
    return name;
}

// The temporary file of one write of `path`: unnamed in its folder where the
// file system has them (`named` stays empty), else made under a unique name.
// -1 with errno on failure.
int create_temp(const std::filesystem::path& path, mode_t mode, std::filesystem::path& named) {
    named.clear();
    const int fd = ::open(folder_of(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
    for (;;) {
        std::filesystem::path candidate = unique_name(path);
        const int made =
            ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (made >= 0)
            named = std::move(candidate);
        if (made >= 0 || errno != EEXIST)
            return made;
    }
}

// Gives an unnamed temporary file a unique name in the folder of `path`, so
// it can be renamed over it. The name, or the error.
std::expected<std::filesystem::path, int> name_temp(int fd, const std::filesystem::path& path) {
    const std::string proc = fmt::format("/proc/self/fd/{}", fd);
    for (;;) {
        std::filesystem::path candidate = unique_name(path);
        if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return candidate;
        if (errno != EEXIST)
            return std::unexpected(errno);
    }
}

}  // namespace

SyncFunction set_sync_for_tests(SyncFunction sync) noexcept {
    return sync_function.exchange(sync != nullptr ? sync : &::fsync);
}

std::expected<void, std::error_code> commit_file(const std::filesystem::path& written,
                                                 const std::filesystem::path& target) {
    auto fail = [&](int code) -> std::expected<void, std::error_code> {
        ::unlink(written.c_str());  // its own failure changes nothing for the caller
        return std::unexpected(std::error_code(code, std::generic_category()));
    };
    // The writer may have synced already; syncing again costs nothing then,
    // and a writer that did not gets its bytes onto the storage here.
    {
        Fd fd(::open(written.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (fd.get() < 0)
            return fail(errno);
        if (const int err = sync_fd(fd.get()))
            return fail(err);
    }
    if (::rename(written.c_str(), target.c_str()) != 0)
        return fail(errno);
    // The rename lives in the folder: flush it as well. File systems that
    // cannot sync a folder (EINVAL) have nothing to flush there.
    std::filesystem::path folder = target.parent_path();
    if (folder.empty())
        folder = ".";
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    if (const int err = sync_fd(dir.get()); err != 0 && err != EINVAL)
        return std::unexpected(std::error_code(err, std::generic_category()));
    return {};
}

ReservedFile::ReservedFile(ReservedFile&& other) noexcept
    : target_(std::exchange(other.target_, {})),
      named_(std::exchange(other.named_, {})),
      fd_(std::exchange(other.fd_, -1)) {}

ReservedFile& ReservedFile::operator=(ReservedFile&& other) noexcept {
    if (this != &other) {
        release();
        target_ = std::exchange(other.target_, {});
        named_ = std::exchange(other.named_, {});
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

ReservedFile::~ReservedFile() {
    release();
}

void ReservedFile::release() noexcept {
    if (fd_ < 0)
        return;
    ::close(std::exchange(fd_, -1));
    if (!named_.empty())
        ::unlink(named_.c_str());
}

Result<ReservedFile> ReservedFile::reserve(const std::filesystem::path& path, std::uint64_t bytes,
                                           mode_t mode) {
    ReservedFile room;
    room.target_ = path;
    room.fd_ = create_temp(path, mode, room.named_);
    if (room.fd_ < 0)
        return std::unexpected(errno_failure(errno));
    // The size stays 0 until the file is written: a reader never sees the
    // reserved blocks as content.
    if (bytes > 0) {
        int rc = 0;
        do {
            rc = ::fallocate(room.fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
        } while (rc != 0 && errno == EINTR);
        // A file system without allocation ahead of writing gets no room.
        if (rc != 0 && errno != EOPNOTSUPP)
            return std::unexpected(errno_failure(errno));
    }
    return room;
}

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                   mode_t mode, ReservedFile* room) {
    std::filesystem::path named;
    Fd fd(-1);
    if (room != nullptr && room->held() && room->target_ == path) {
        // The room is used up either way.
        fd = Fd(std::exchange(room->fd_, -1));
        named = std::exchange(room->named_, {});
    } else {
        fd = Fd(create_temp(path, mode, named));
        if (fd.get() < 0)
            return std::unexpected(errno_failure(errno));
    }
    auto fail = [&](int code) -> Result<void> {
        fd.close();
        if (!named.empty())
            ::unlink(named.c_str());
        return std::unexpected(errno_failure(code));
    };
    if (const int err = orvelle_support::pwrite_all(fd.get(), std::as_bytes(std::span(bytes)), 0))
        return fail(err);
    // Blocks reserved beyond the content go back to the disk.
    if (::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0)
        return fail(errno);
    if (const int err = sync_fd(fd.get()))
        return fail(err);
    if (named.empty()) {
        auto linked = name_temp(fd.get(), path);
        if (!linked)
            return fail(linked.error());
        named = std::move(*linked);
    }
    if (const int err = fd.close())
        return fail(err);
    if (auto committed = commit_file(named, path); !committed)
        return std::unexpected(errno_failure(committed.error().value()));
    return {};
}

Result<std::filesystem::path> keep_aside(const std::filesystem::path& file, std::string_view tag) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    const std::string base = fmt::format("{}.{}-{}", file.filename().string(), tag, stamp);
    for (int n = 1;; ++n) {
        const std::filesystem::path kept =
            file.parent_path() / (n == 1 ? base : fmt::format("{}-{}", base, n));
        if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0)
            return kept;
        if (errno != EEXIST)
            return std::unexpected(errno_failure(errno));
    }
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    const std::string name = path.filename().string();
    const auto too_large = [&] {
        constexpr std::uint64_t mib = 1 << 20;
        const std::string cap = max_bytes % mib == 0 ? fmt::format("{} MiB", max_bytes / mib)
                                                     : fmt::format("{} bytes", max_bytes);
        return std::unexpected(
            fmt::format("\"{}\" is larger than {}, the most read for it", name, cap));
    };
    // Non-blocking, so that opening a named pipe without a writer returns at
    // once; it is then refused as not a regular file.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return std::unexpected(errno_failure(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(errno_failure(errno));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(std::string("not a regular file"));
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
        return too_large();
    try {
        std::string out;
        out.reserve(static_cast<std::size_t>(st.st_size));
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return std::unexpected(errno_failure(errno));
            }
            if (n == 0)
                break;
            if (out.size() + static_cast<std::size_t>(n) > max_bytes)
                return too_large();
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    } catch (const std::bad_alloc&) {
        return std::unexpected(fmt::format("not enough memory to read \"{}\"", name));
    } catch (const std::length_error&) {
        return std::unexpected(fmt::format("not enough memory to read \"{}\"", name));
    }
}

}  // namespace orvelle_engine::atomic_file
