#pragma once
// A small file system of its own (tmpfs) on a new folder, filled up to the
// last byte on request, so a test can watch a write fail with "No space left
// on device". Unmounted and removed with the object.
//
// Root mounts it directly (this also works in a chroot, where no user
// namespace can be made). Anyone else mounts it in a mount namespace of a
// user namespace where they are root: a helper process (unshare) mounts it
// there and waits, and this process and the programs it starts reach it
// through the helper's root, /proc/PID/root/FOLDER. Where neither works the
// test skips and says why.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace orvelle_engine_test {

class FullDisk {
  public:
    // Mounts a tmpfs of `kib` KiB; null with the reason in `why` where it
    // cannot be mounted either way.
    static std::unique_ptr<FullDisk> mount(std::size_t kib, std::string& why) {
        std::string folder =
            (std::filesystem::temp_directory_path() / "orvelle-disk-XXXXXX").string();
        if (::mkdtemp(folder.data()) == nullptr) {
            why = std::string("cannot make a folder: ") + std::strerror(errno);
            return nullptr;
        }
        std::unique_ptr<FullDisk> disk(new FullDisk(folder));
        const std::string options = "size=" + std::to_string(kib) + "k,mode=0700";
        if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
            disk->mounted_ = true;
            disk->path_ = folder;
        } else {
            why = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            std::string helper_why;
            if (!disk->mount_in_namespace(options, helper_why)) {
                why += "; nor in a user namespace: " + helper_why;
                return nullptr;
            }
        }
        // Whatever the way, the folder written to must be that file system:
        // filling anything else would fill the disk under the tests.
        struct statfs fs {};
        if (::statfs(disk->path_.c_str(), &fs) != 0 || fs.f_type != 0x01021994 /* tmpfs */ ||
            static_cast<std::size_t>(fs.f_blocks) * static_cast<std::size_t>(fs.f_bsize) >
                (kib + 64) * 1024) {
            why = "the folder " + disk->path_.string() + " is not the small file system mounted";
            return nullptr;
        }
        return disk;
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;
    ~FullDisk() {
        if (mounted_)
            ::umount2(folder_.c_str(), MNT_DETACH);
        if (helper_ > 0) {
            // Its end of the pipe closed, the helper's shell ends, and with
            // its namespaces the file system and what it held.
            ::close(helper_in_);
            int status = 0;
            while (::waitpid(helper_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        ::rmdir(folder_.c_str());
    }

    // Where the test writes (for programs it starts too).
    const std::filesystem::path& path() const { return path_; }

    // Writes "filler" until the file system has no byte left.
    void fill() const {
        std::ofstream out(path_ / "filler", std::ios::binary);
        const std::vector<char> block(4096, 'x');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
            out.flush();
        }
    }

    // The names in the folder, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) {
            out.push_back(entry.path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

  private:
    explicit FullDisk(std::filesystem::path folder) : folder_(std::move(folder)) {}

    // Starts the helper: it mounts the tmpfs on the folder in namespaces of
    // its own, says "ready" and waits for its standard input to close.
    bool mount_in_namespace(const std::string& options, std::string& why) {
        // Read-only here: a write that missed the file system (through a
        // path that no longer goes through /proc) fails instead of landing
        // on the disk under the tests.
        ::chmod(folder_.c_str(), 0500);
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) {
            why = std::strerror(errno);
            return false;
        }
        if (::pipe2(out, O_CLOEXEC) != 0) {
            why = std::strerror(errno);
            ::close(in[0]);
            ::close(in[1]);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        const std::string script =
            "mount -t tmpfs -o \"$1\" orvelle \"$2\" && echo ready && read -r _";
        std::vector<std::string> args{
            "unshare", "--user", "--map-root-user", "--mount",       "sh", "-c",
            script,    "sh",     options,           folder_.string()};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        const int spawned =
            ::posix_spawnp(&pid, "unshare", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        if (spawned != 0) {
            why = std::string("cannot run unshare: ") + std::strerror(spawned);
            ::close(in[1]);
            ::close(out[0]);
            return false;
        }
        helper_ = pid;
        helper_in_ = in[1];
        // Its first line, or everything it said before it ended.
        std::string said;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (said.find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buffer[256];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            said.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        if (said == "ready\n") {
            path_ = "/proc/" + std::to_string(pid) + "/root" + folder_.string();
            return true;
        }
        ::kill(pid, SIGKILL);
        why = said.empty() ? std::string("the helper said nothing") : said;
        while (!why.empty() && why.back() == '\n')
            why.pop_back();
        return false;
    }

    std::filesystem::path folder_;  // the mount point here
    std::filesystem::path path_;    // where the file system is reached
    bool mounted_ = false;          // mounted here (by root)
    pid_t helper_ = -1;             // the helper holding its namespace
    int helper_in_ = -1;            // the write end of the helper's input
};

}  // namespace orvelle_engine_test
