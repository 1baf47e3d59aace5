#pragma once
// Small files of a package, written and read safely.
//
// `write_file_atomically` replaces a file so that a reader, or the disk after
// a crash, sees either the old or the new complete file: the bytes go to
// "{name}.tmp" beside it, made with the given mode, are flushed to storage,
// renamed over the file, and the folder entry is flushed too.
//
// `read_regular_file` reads a whole file without ever blocking on something
// that is not a regular file (a named pipe, a device): those fail at once.

#include <sys/types.h>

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
// ("not a regular file" for pipes, devices and folders).
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path);

}  // namespace orvelle_engine::atomic_file
