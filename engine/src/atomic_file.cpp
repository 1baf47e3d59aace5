#include "orvelle_engine/atomic_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <system_error>

namespace orvelle_engine::atomic_file {

namespace {

std::string errno_text(int code) {
    return std::error_code(code, std::generic_category()).message();
}

// Closes a descriptor once.
class Fd {
  public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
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

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view bytes, mode_t mode) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    // A temporary file left by an earlier failure may carry another mode:
    // start from a new one, so the mode asked for is the mode the file gets.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(errno_text(errno));
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd.get() < 0)
        return std::unexpected(errno_text(errno));
    if (const int err = write_all(fd.get(), bytes))
        return std::unexpected(errno_text(err));
    if (::fsync(fd.get()) != 0)
        return std::unexpected(errno_text(errno));
    if (const int err = fd.close())
        return std::unexpected(errno_text(err));
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return std::unexpected(errno_text(errno));
    // The rename lives in the folder: flush it as well.
    std::filesystem::path folder = path.parent_path();
    if (folder.empty())
        folder = ".";
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        return std::unexpected(errno_text(errno));
    if (::fsync(dir.get()) != 0 && errno != EINVAL)
        return std::unexpected(errno_text(errno));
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
