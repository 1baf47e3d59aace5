#pragma once
// Small files of a package, written and read safely.
//
// `write_file_atomically` replaces a file so that a reader, or the disk after
// a crash, sees either the old or the new complete file: the bytes go to
// "{name}.tmp" beside it, made with the given mode, are flushed to storage,
// renamed over the file, and the folder entry is flushed too.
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

namespace orvelle_engine::atomic_file {

// Writes `bytes` to `path` through "{path}.tmp" (created fresh with `mode`
// before the process's file-creation mask), fsync, rename and an fsync of the
// folder. On failure the error is the system's text; the file at `path` is
// left as it was, and a temporary file may stay behind when the rename fails.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view bytes, mode_t mode);

// The whole content of the regular file at `path`, or the system's error text
// ("not a regular file" for pipes, devices and folders). A file longer than
// `max_bytes` is refused from its size, before anything is read:
// "\"{name}\" is larger than {cap}, the most read for it" with the file's
// name and the cap ("64 MiB"); so is one that grows past the cap while it is read. Memory that
// cannot be had is an error as well ("not enough memory to read \"{name}\""),
// never an exception.
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                          std::uint64_t max_bytes);

}  // namespace orvelle_engine::atomic_file
