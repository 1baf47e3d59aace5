#pragma once
// Small files of a package, written and read safely.
//
// `write_file_atomically` replaces a file so that a reader, or the disk after
// a crash, sees either the old or the new complete file: the bytes go to a
// temporary file of that one write in the same folder, made with the given
// mode, are flushed to storage, renamed over the file, and the folder entry
// is flushed too. Each write has its own temporary file (an unnamed one where
// the file system allows, which a process that dies leaves nothing of; else
// "{name}.tmp-{host}-{pid}-{n}"), so any number of writers of one file, in one
// process or several, each land whole and the last rename wins. That last
// step, `commit_file`, is also how an export's finished file takes its name.
//
// `read_regular_file` reads a whole file without ever blocking on something
// that is not a regular file (a named pipe, a device): those fail at once. It
// reads at most a size the caller gives, so a huge or sparse file costs
// neither the memory nor the time of reading it.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "orvelle_engine/failure.hpp"

namespace orvelle_engine::atomic_file {

// Room kept on the disk for a small file written later, when the disk may
// have filled up meanwhile: the temporary file of that write, made at once
// with its blocks allocated. Writing the file through it uses those blocks;
// dropping it unused gives them back.
class ReservedFile {
  public:
    ReservedFile() = default;
    ReservedFile(ReservedFile&& other) noexcept;
    ReservedFile& operator=(ReservedFile&& other) noexcept;
    ReservedFile(const ReservedFile&) = delete;
    ReservedFile& operator=(const ReservedFile&) = delete;
    ~ReservedFile();

    // Creates the temporary file of a later write of `path` with `mode` and
    // allocates `bytes` for it. Error: the system's text (a full disk refuses
    // the room at once).
    static Result<ReservedFile> reserve(const std::filesystem::path& path, std::uint64_t bytes,
                                        mode_t mode);

    bool held() const noexcept { return fd_ >= 0; }

  private:
    friend Result<void> write_file_atomically(const std::filesystem::path&, std::string_view,
                                              mode_t, ReservedFile*);
    void release() noexcept;

    std::filesystem::path target_;
    std::filesystem::path named_;  // empty for an unnamed file
    int fd_ = -1;
};

// Writes `bytes` to `path` through a temporary file of its own (created with
// `mode` before the process's file-creation mask, or the reserved room when
// one is given and held), then commits it as `commit_file` does. On failure
// the error is the system's text, the file at `path` is left as it was and
// the temporary file is removed.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                   mode_t mode, ReservedFile* room = nullptr);

// The one way a finished file takes its place: `written` (complete, closed or
// not) is flushed to storage, renamed over `target`, and the folder entry is
// flushed too. Until the rename `target` keeps what it held; when anything
// before the rename fails, `written` is removed. The error is the system's
// error code.
std::expected<void, std::error_code> commit_file(const std::filesystem::path& written,
                                                 const std::filesystem::path& target);

// Moves a file that could not be read out of the way, keeping it beside
// itself as "{name}.{tag}-{YYYYMMDD-HHMMSS}" in local time ("-2", "-3", ...
// appended when taken; nothing is ever replaced). The new path, or the
// system's error text.
Result<std::filesystem::path> keep_aside(const std::filesystem::path& file, std::string_view tag);

// A seam for tests: every flush to storage of the functions above goes
// through `sync` (fsync by default). Returns the one it replaces.
using SyncFunction = int (*)(int fd);
SyncFunction set_sync_for_tests(SyncFunction sync) noexcept;

// The whole content of the regular file at `path`, or the system's error text
// ("not a regular file" for pipes, devices and folders). A file longer than
// `max_bytes` is refused from its size, before anything is read:
// "\"{name}\" is larger than {cap}, the most read for it" with the file's
// name and the cap ("64 MiB"); so is one that grows past the cap while it is read. Memory that
// cannot be had is an error as well ("not enough memory to read \"{name}\""),
// never an exception.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace orvelle_engine::atomic_file
