#pragma once
// Where every export writes: a new sibling "{name}.part" of the chosen path,
// created exclusively (an existing file or link of that name is never
// followed or truncated), which takes the chosen name by a rename once it is
// complete and on its storage. Until then the chosen path keeps whatever it
// held, so a failed or cancelled export loses nothing and a file can be
// written onto its own source (the source stays readable until the rename).
// A pending file that is dropped without `commit` removes the ".part" file.
//
// Threads: one owner at a time; the descriptor handed out by `take_fd` may
// be written on another thread (the export pipeline's) before `commit`.

#include <expected>
#include <filesystem>
#include <string>

namespace orvelle_engine::output {

class PendingFile {
  public:
    // Creates "{chosen}.part" for writing (mode 0644 before the umask).
    // Error: "cannot create {chosen}: {system error}".
    static std::expected<PendingFile, std::string> create(const std::filesystem::path& chosen);

    PendingFile(PendingFile&& other) noexcept;
    PendingFile& operator=(PendingFile&& other) noexcept;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    // Removes the ".part" file unless committed.
    ~PendingFile();

    // The open descriptor of the ".part" file, handed over once (to a sink
    // that writes, syncs and closes it); -1 afterwards.
    int take_fd() noexcept;

    // Makes the written bytes durable (fsync of the ".part" file), renames it
    // to the chosen path and syncs the folder, through
    // `atomic_file::commit_file`. Error texts name the chosen path; an error
    // before the rename removes the ".part" file.
    std::expected<void, std::string> commit();

    const std::filesystem::path& chosen() const noexcept { return chosen_; }
    const std::filesystem::path& part() const noexcept { return part_; }

  private:
    PendingFile(std::filesystem::path chosen, std::filesystem::path part, int fd)
        : chosen_(std::move(chosen)), part_(std::move(part)), fd_(fd) {}
    void discard() noexcept;

    std::filesystem::path chosen_;
    std::filesystem::path part_;  // empty once committed or moved from
    int fd_ = -1;                 // until taken
};

}  // namespace orvelle_engine::output
