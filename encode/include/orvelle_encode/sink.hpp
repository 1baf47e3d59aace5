#pragma once
// Where container writers' positioned writes end up. Writers never touch a
// file: they emit WriteAt values, and whoever owns the output applies them to
// a Sink in the order emitted.

#include <cstdint>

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

    // Writes every byte at the write's offset; interrupted writes are
    // retried, a write that makes no progress is an Io error.
    error::Result<void> apply(const types::WriteAt& write) override;

  private:
    int fd_;
};

}  // namespace orvelle_encode::sink
