#pragma once
// Where every export writes: a new file in the chosen path's folder that no
// other run can hold, which takes the chosen name by a rename once it is
// complete and on its storage. Until then the chosen path keeps whatever it
// held, so a failed or cancelled export loses nothing and a file can be
// written onto its own source (the source stays readable until the rename).
//
// The file is made without a name (O_TMPFILE) where the file system allows
// it, so an export that is killed leaves nothing behind, and gets one only
// at `commit`; elsewhere it is a sibling "{name}.{random}.part" created
// exclusively (an existing file or link is never followed or truncated) and
// removed when the pending file is dropped without `commit`. A ".part" file
// that an earlier run left never stands in the way.
//
// Threads: one owner at a time; the descriptor handed out by `take_fd` may
// be written on another thread (the export pipeline's) before `commit`.

#include <expected>
#include <filesystem>
#include <string>

#include "orvelle_encode/error.hpp"
#include "orvelle_engine/failure.hpp"

namespace orvelle_engine::output {

// Refuses a chosen path that cannot take a file: an existing folder ("cannot
// export to {chosen}: it is a folder") or a path without a file name. The
// exports ask this before any work starts.
Result<void> check_chosen(const std::filesystem::path& chosen);

// A pipeline's failure to write `chosen`, with the error's kind (NoSpace for
// a full disk): "cannot write {chosen}: {system text}" for the system's file
// errors, the error's own text otherwise.
Failure write_failure(const std::filesystem::path& chosen,
                      const orvelle_encode::error::Error& error);

class PendingFile {
  public:
    // Creates the pending file for `chosen` (mode 0644 before the umask).
    // Error: "cannot create {chosen}: {system error}".
    static Result<PendingFile> create(const std::filesystem::path& chosen);

    PendingFile(PendingFile&& other) noexcept;
    PendingFile& operator=(PendingFile&& other) noexcept;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    // Removes the pending file unless committed.
    ~PendingFile();

    // A descriptor of the pending file for a sink that writes, syncs and
    // closes it (its own copy: the pending file keeps one for `commit`); -1
    // when none can be made or once the pending file is finished.
    int take_fd() noexcept;

    // Makes the written bytes durable (fsync), gives the file the chosen
    // name (replacing what held it) and syncs the folder. Error texts name
    // the chosen path; on an error the pending file is removed when it is
    // dropped.
    Result<void> commit();

    const std::filesystem::path& chosen() const noexcept { return chosen_; }
    // The pending file's name in the folder; empty while it has none.
    const std::filesystem::path& part() const noexcept { return part_; }

  private:
    PendingFile(std::filesystem::path chosen, std::filesystem::path part, int fd)
        : chosen_(std::move(chosen)), part_(std::move(part)), fd_(fd) {}
    void discard() noexcept;

    std::filesystem::path chosen_;
    std::filesystem::path part_;  // a named pending file; empty without a name
    int fd_ = -1;                 // until committed or discarded
};

}  // namespace orvelle_engine::output
