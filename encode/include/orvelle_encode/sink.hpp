#pragma once
// Where container writers' positioned writes end up. Writers never touch a
// file: they emit WriteAt values, and whoever owns the output applies them to
// a Sink in the order emitted, then finishes it.
//
// Threads: a sink belongs to one thread at a time (in an export, the encoder
// thread).

#include <cstdint>
#include <filesystem>
#include <memory>

#include "orvelle_encode/error.hpp"
#include "orvelle_encode/types.hpp"

namespace orvelle_encode::sink {

class Sink {
  public:
    virtual ~Sink() = default;
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // Performs one positioned write; a failure is an Io error.
    virtual error::Result<void> apply(const types::WriteAt& write) = 0;

    // Called once after the last write: makes what was written durable.
    // A failure is an Io error. Sinks with nothing to do keep this default.
    virtual error::Result<void> finish() { return {}; }

    // Makes sure that writes up to the offset `end` will find room on the
    // storage, taking it now when needed; an Io error (a full disk) when it
    // cannot be had. Sinks that cannot run out of room keep this default.
    virtual error::Result<void> reserve(std::uint64_t) { return {}; }

  protected:
    Sink() = default;
};

// A sink over an open file descriptor, which it owns and closes. Each write
// goes to its offset with pwrite, so patches of earlier bytes need no seek.
class FileSink final : public Sink {
  public:
    // Takes ownership of `fd`, a file opened for writing by the caller.
    explicit FileSink(int fd) noexcept : fd_(fd) {}
    ~FileSink() override;

    // Creates (or empties) the file at `path` for writing, with permissions
    // 0644 before the umask. A failure is an Io error.
    static error::Result<std::unique_ptr<FileSink>> create(const std::filesystem::path& path);

    // Writes every byte at the write's offset; interrupted writes are
    // retried, a write that makes no progress is an Io error. After finish,
    // an Io error.
    error::Result<void> apply(const types::WriteAt& write) override;

    // Gives back the room reserved beyond the last byte written, flushes the
    // file to its storage (fsync) and closes it, reporting either failure as
    // an Io error: a full disk or a failing device shows up here at the
    // latest. The descriptor is closed in every case.
    error::Result<void> finish() override;

    // Allocates the file's blocks up to `end` ahead of the writes (fallocate,
    // the size unchanged), in steps of `reserve_step` while the disk has
    // them and then exactly. On a file system that cannot allocate ahead,
    // nothing is reserved and nothing fails here.
    error::Result<void> reserve(std::uint64_t end) override;

    static constexpr std::uint64_t reserve_step = 4u << 20;

  private:
    int fd_;
    std::uint64_t reserved_ = 0;     // blocks are allocated up to here
    std::uint64_t written_end_ = 0;  // the end of the furthest write
    bool can_reserve_ = true;
};

}  // namespace orvelle_encode::sink
