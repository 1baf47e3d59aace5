#include "orvelle_encode/sink.hpp"

#include <unistd.h>

#include <cerrno>
#include <limits>

namespace orvelle_encode::sink {

FileSink::~FileSink() {
    if (fd_ >= 0)
        close(fd_);
}

error::Result<void> FileSink::apply(const types::WriteAt& write) {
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
    }
    return {};
}

}  // namespace orvelle_encode::sink
