// The pending output file: exclusive creation of the ".part" sibling, fsync,
// rename over the chosen path, and removal when it is not committed.

#include "orvelle_engine/output.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "orvelle_engine/atomic_file.hpp"

namespace orvelle_engine::output {

namespace {

std::string system_text(int code) {
    return std::error_code(code, std::system_category()).message();
}

std::string fail(const std::filesystem::path& chosen, const char* what, int code) {
    return fmt::format("{} {}: {}", what, chosen.string(), system_text(code));
}

}  // namespace

std::expected<PendingFile, std::string> PendingFile::create(const std::filesystem::path& chosen) {
    std::filesystem::path part = chosen;
    part += ".part";
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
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
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!part_.empty()) {
        // The removal's own failure changes nothing for the caller.
        ::unlink(part_.c_str());
        part_.clear();
    }
}

int PendingFile::take_fd() noexcept {
    return std::exchange(fd_, -1);
}

std::expected<void, std::string> PendingFile::commit() {
    if (part_.empty()) {
        return std::unexpected(fmt::format("cannot write {}: already finished", chosen_.string()));
    }
    if (fd_ >= 0) {
        ::close(std::exchange(fd_, -1));
    }
    // The one commit path of every finished file; on a failure it has
    // removed the ".part" file already.
    const auto committed = atomic_file::commit_file(std::exchange(part_, {}), chosen_);
    if (!committed) {
        return std::unexpected(fail(chosen_, "cannot write", committed.error().value()));
    }
    return {};
}

}  // namespace orvelle_engine::output
