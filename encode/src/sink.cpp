#include "orvelle_encode/sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

namespace orvelle_encode::sink {

FileSink::~FileSink() {
    if (fd_ >= 0)
        close(fd_);
}

error::Result<std::unique_ptr<FileSink>> FileSink::create(const std::filesystem::path& path) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return std::unexpected(error::Error::io_errno(errno));
    return std::make_unique<FileSink>(fd);
}

error::Result<void> FileSink::finish() {
    if (fd_ < 0)
        return std::unexpected(error::Error::io_errno(EBADF));
    const int fd = std::exchange(fd_, -1);
    if (reserved_ > written_end_) {
        // Blocks kept beyond the end go back to the disk: a truncation to the
        // file's own size drops them (ext4 and tmpfs ignore a hole punched
        // past the end), and loses no byte.
        struct stat st {};
        if (fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) < reserved_)
            (void)ftruncate(fd, st.st_size);
    }
    int synced = 0;
    do {
        synced = fsync(fd);
    } while (synced != 0 && errno == EINTR);
    // A descriptor that cannot be synced (a pipe, a character device) has
    // nothing to make durable.
    const int sync_error = synced != 0 && errno != EINVAL && errno != EROFS ? errno : 0;
    // close is not retried: on Linux the descriptor is gone even when it
    // reports EINTR.
    const int close_error = ::close(fd) != 0 && errno != EINTR ? errno : 0;
    if (sync_error != 0)
        return std::unexpected(error::Error::io_errno(sync_error));
    if (close_error != 0)
        return std::unexpected(error::Error::io_errno(close_error));
    return {};
}

error::Result<void> FileSink::reserve(std::uint64_t end) {
    if (fd_ < 0)
        return std::unexpected(error::Error::io_errno(EBADF));
    if (!can_reserve_ || end <= reserved_)
        return {};
    constexpr auto off_max = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    if (end > off_max)
        return std::unexpected(error::Error::io_errno(EFBIG));
    auto allocate = [&](std::uint64_t to) {
        int rc = 0;
        do {
            rc = fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(reserved_),
                           static_cast<off_t>(to - reserved_));
        } while (rc != 0 && errno == EINTR);
        return rc == 0 ? 0 : errno;
    };
    // A step ahead, so most writes need no call; near a full disk, exactly.
    const std::uint64_t ahead = std::min(off_max, std::max(end, reserved_ + reserve_step));
    int err = allocate(ahead);
    if (err == 0) {
        reserved_ = ahead;
        return {};
    }
    if (err == ENOSPC && ahead > end) {
        err = allocate(end);
        if (err == 0) {
            reserved_ = end;
            return {};
        }
    }
    if (err == EOPNOTSUPP) {
        can_reserve_ = false;
        return {};
    }
    return std::unexpected(error::Error::io_errno(err));
}

error::Result<void> FileSink::apply(const types::WriteAt& write) {
    if (fd_ < 0)
        return std::unexpected(error::Error::io_errno(EBADF));
    const std::uint8_t* data = write.bytes.data();
    std::size_t left = write.bytes.size();
    std::uint64_t offset = write.offset;
    while (left > 0) {
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
            return std::unexpected(error::Error::io_errno(EFBIG));
        }
        const ssize_t n = pwrite(fd_, data, left, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(error::Error::io_errno(errno));
        }
        if (n == 0)
            return std::unexpected(error::Error::io_errno(EIO));
        const auto written = static_cast<std::size_t>(n);
        data += written;
        left -= written;
        offset += written;
        written_end_ = std::max(written_end_, offset);
    }
    return {};
}

}  // namespace orvelle_encode::sink
