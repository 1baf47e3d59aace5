#include "child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <set>
#include <thread>

#include "orvelle_desktop/desktop.hpp"
#include "orvelle_support/log.hpp"
#include "orvelle_support/thread.hpp"

extern char** environ;

namespace orvelle::desktop::child {

namespace {

// The reaper: one thread polls a descriptor per child (pidfd, readable once
// the child has ended) and an eventfd that announces new children, and
// collects each ended child with waitpid(WNOHANG). Process-wide and never
// destroyed, so a child may end after main has returned.
class Reaper {
  public:
    static Reaper& instance() {
        static Reaper* reaper = new Reaper;  // leaked on purpose
        return *reaper;
    }

    void add(pid_t pid, std::function<void(int)> on_exit) {
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) {
            // No pidfd: wait for this child on a thread of its own, which
            // belongs to the reaper (process-wide, never destroyed) as the
            // reaper's own thread does.
            orvelle_support::spawn_named("orvelle-child-wait", [pid, on_exit = std::move(on_exit)] {
                int status = 0;
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                if (on_exit)
                    on_exit(status);
            }).detach();
            return;
        }
        {
            std::lock_guard lock(mutex_);
            incoming_.push_back({pid, pidfd, std::move(on_exit)});
        }
        const std::uint64_t one = 1;
        (void)!::write(event_fd_, &one, sizeof one);
    }

  private:
    struct Child {
        pid_t pid;
        int pidfd;
        std::function<void(int)> on_exit;
    };

    Reaper() : event_fd_(::eventfd(0, EFD_CLOEXEC)) {
        orvelle_support::spawn_named("orvelle-reaper", [this] { run(); }).detach();
    }

    void run() {
        std::vector<Child> children;  // owned by this thread
        std::vector<pollfd> fds;
        for (;;) {
            fds.assign(1, pollfd{event_fd_, POLLIN, 0});
            for (const Child& c : children)
                fds.push_back({c.pidfd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR)
                    continue;
                orvelle_support::log("the child reaper stopped: poll failed");
                return;
            }
            if (fds[0].revents & POLLIN) {
                std::uint64_t count = 0;
                (void)!::read(event_fd_, &count, sizeof count);
                std::lock_guard lock(mutex_);
                for (Child& c : incoming_)
                    children.push_back(std::move(c));
                incoming_.clear();
            }
            // Collect every ended child (a pidfd polled before this round
            // included: waitpid with WNOHANG costs nothing when it still runs).
            for (std::size_t i = 0; i < children.size();) {
                int status = 0;
                const pid_t done = ::waitpid(children[i].pid, &status, WNOHANG);
                if (done == 0 || (done < 0 && errno == EINTR)) {
                    ++i;
                    continue;
                }
                Child c = std::move(children[i]);
                children.erase(children.begin() + static_cast<std::ptrdiff_t>(i));
                ::close(c.pidfd);
                if (c.on_exit)
                    c.on_exit(done < 0 ? -1 : status);
            }
        }
    }

    const int event_fd_;
    std::mutex mutex_;
    std::vector<Child> incoming_;  // guarded by mutex_
};

// posix_spawn's file actions and attributes, destroyed on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

namespace {

// The dialogs being waited for, not yet collected: their pids cannot be
// taken by another process meanwhile, so a signal sent to one reaches that
// child and nothing else.
struct Dialogs {
    std::mutex mutex;
    std::set<pid_t> running;  // guarded by mutex
};

Dialogs& dialogs() {
    static auto* all = new Dialogs;  // never destroyed: dialog threads may outlive main
    return *all;
}

}  // namespace

std::expected<Spawned, int> spawn_dialog(const std::vector<std::string>& argv) {
    auto& d = dialogs();
    // Listed under the lock it was started under, so an `end_dialogs` at
    // that moment either finds it or comes before it existed.
    std::lock_guard lock(d.mutex);
    auto started = spawn(argv, true);
    if (started)
        d.running.insert(started->pid);
    return started;
}

int wait_dialog(pid_t pid) {
    auto& d = dialogs();
    // Waited for without collecting it, so the pid stays this child's while
    // it is still listed; then unlisted and collected.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    {
        std::lock_guard lock(d.mutex);
        d.running.erase(pid);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::expected<Spawned, int> spawn(const std::vector<std::string>& argv, bool capture_stdout) {
    if (argv.empty())
        return std::unexpected(EINVAL);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int out[2] = {-1, -1};
    if (capture_stdout && ::pipe2(out, O_CLOEXEC) != 0)
        return std::unexpected(errno);

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    if (capture_stdout)
        posix_spawn_file_actions_adddup2(&setup.actions, out[1], 1);
    else
        posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    // The child starts with no signal blocked and default handlers, whatever
    // the spawning thread has.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
    if (capture_stdout)
        ::close(out[1]);
    if (rc != 0) {
        if (capture_stdout)
            ::close(out[0]);
        return std::unexpected(rc);
    }
    return Spawned{pid, capture_stdout ? out[0] : -1};
}

void reap(pid_t pid, std::function<void(int)> on_exit) {
    Reaper::instance().add(pid, std::move(on_exit));
}

std::string read_all(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace orvelle::desktop::child

namespace orvelle::desktop {

void end_dialogs() {
    auto& d = child::dialogs();
    std::lock_guard lock(d.mutex);
    for (pid_t pid : d.running)
        ::kill(pid, SIGTERM);
}

}  // namespace orvelle::desktop
