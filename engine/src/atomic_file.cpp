#include "orvelle_engine/atomic_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace orvelle_engine::atomic_file {

namespace {

std::string errno_text(int code) {
    return std::error_code(code, std::generic_category()).message();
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

std::filesystem::path tmp_of(const std::filesystem::path& path) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    return tmp;
}

// A fresh "{path}.tmp": one left by an earlier failure may carry another
// mode, so it is replaced, and the mode asked for is the mode the file gets.
int create_tmp(const std::filesystem::path& tmp, mode_t mode) {
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
        return -1;
    return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
}

int pwrite_all(int fd, std::string_view bytes) {
    off_t at = 0;
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(n));
        at += n;
    }
    return 0;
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
    : tmp_(std::exchange(other.tmp_, {})), fd_(std::exchange(other.fd_, -1)) {}

ReservedFile& ReservedFile::operator=(ReservedFile&& other) noexcept {
    if (this != &other) {
        release();
        tmp_ = std::exchange(other.tmp_, {});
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
    ::unlink(tmp_.c_str());
}

std::expected<ReservedFile, std::string> ReservedFile::reserve(const std::filesystem::path& path,
                                                               std::uint64_t bytes, mode_t mode) {
    ReservedFile room;
    room.tmp_ = tmp_of(path);
    room.fd_ = create_tmp(room.tmp_, mode);
    if (room.fd_ < 0)
        return std::unexpected(errno_text(errno));
    // The size stays 0 until the file is written: a reader never sees the
    // reserved blocks as content.
    if (bytes > 0) {
        int rc = 0;
        do {
            rc = ::fallocate(room.fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
        } while (rc != 0 && errno == EINTR);
        // A file system without allocation ahead of writing gets no room.
        if (rc != 0 && errno != EOPNOTSUPP)
            return std::unexpected(errno_text(errno));
    }
    return room;
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view bytes, mode_t mode,
                                                       ReservedFile* room) {
    const std::filesystem::path tmp = tmp_of(path);
    Fd fd(-1);
    if (room != nullptr && room->held() && room->tmp_ == tmp) {
        fd = Fd(std::exchange(room->fd_, -1));  // the room is used up either way
    } else {
        fd = Fd(create_tmp(tmp, mode));
        if (fd.get() < 0)
            return std::unexpected(errno_text(errno));
    }
    auto fail = [&](int code) -> std::expected<void, std::string> {
        fd.close();
        ::unlink(tmp.c_str());
        return std::unexpected(errno_text(code));
    };
    if (const int err = pwrite_all(fd.get(), bytes))
        return fail(err);
    // Blocks reserved beyond the content go back to the disk.
    if (::ftruncate(fd.get(), static_cast<off_t>(bytes.size())) != 0)
        return fail(errno);
    if (const int err = sync_fd(fd.get()))
        return fail(err);
    if (const int err = fd.close())
        return fail(err);
    if (auto committed = commit_file(tmp, path); !committed)
        return std::unexpected(committed.error().message());
    return {};
}

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                          std::uint64_t max_bytes) {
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
        return std::unexpected(errno_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(errno_text(errno));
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
                return std::unexpected(errno_text(errno));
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
