#pragma once
// Child processes started with an argument vector (never through a shell),
// and the one reaper that collects every child when it ends, so none stays
// a zombie.

#include <sys/types.h>

#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace orvelle::desktop::child {

struct Spawned {
    pid_t pid = -1;
    int stdout_fd = -1;  // the read end of the child's standard output, or -1
};

// Starts `argv[0]`, looked up on PATH, with `argv`. Standard input and error
// read and write /dev/null; standard output too unless `capture_stdout`, in
// which case the caller reads (and closes) `stdout_fd`. The errno value when
// the program could not be started (ENOENT: not installed).
std::expected<Spawned, int> spawn(const std::vector<std::string>& argv, bool capture_stdout);

// Hands `pid` to the reaper thread ("orvelle-reaper"), which waits for it
// without blocking anyone and then calls `on_exit` with its wait status
// (on that thread).
void reap(pid_t pid, std::function<void(int status)> on_exit = {});

// As `spawn` with the standard output captured, for a dialog of the
// program's: from its start until `wait_dialog` has seen it end,
// `end_dialogs` can end it.
std::expected<Spawned, int> spawn_dialog(const std::vector<std::string>& argv);
// Waits for a dialog from `spawn_dialog` to end and collects it; its wait
// status.
int wait_dialog(pid_t pid);

// The whole output of a descriptor until its end; closes it.
std::string read_all(int fd);

}  // namespace orvelle::desktop::child
