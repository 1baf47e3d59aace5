// The folder, file and save dialogs: "zenity" as a child process with an argument vector,
// waited for on a thread of its own ("orvelle-dialog"), its answer queued for
// the GUI thread. The dialog object owns that thread: when it goes (its
// window closed, the program quits) it ends a zenity still showing and
// joins the thread.

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "child.hpp"
#include "orvelle_desktop/desktop.hpp"
#include "orvelle_support/channel.hpp"
#include "orvelle_support/log.hpp"
#include "orvelle_support/thread.hpp"

namespace orvelle::desktop {

namespace {

namespace channel = orvelle_support::channel;

// The zenity child a dialog's thread runs, so that the dialog's owner can end
// it. The thread records the child under the lock once started and clears it
// under the lock once reaped, so the owner never signals a reused pid.
class ChildSlot {
  public:
    // Starts `argv` unless the owner is going (ECANCELED then).
    std::expected<child::Spawned, int> spawn(const std::vector<std::string>& argv) {
        std::lock_guard lock(mutex_);
        if (closing_)
            return std::unexpected(ECANCELED);
        auto started = child::spawn_dialog(argv);
        if (started)
            pid_ = started->pid;
        return started;
    }
    // Waits for the child to end and reaps it; its wait status.
    int wait() {
        pid_t pid = 0;
        {
            std::lock_guard lock(mutex_);
            pid = pid_;
        }
        const int status = child::wait_dialog(pid);
        std::lock_guard lock(mutex_);
        pid_ = 0;
        return status;
    }
    // The owner is going: no new child, and the running one is asked to end.
    void close() {
        std::lock_guard lock(mutex_);
        closing_ = true;
        if (pid_ > 0)
            ::kill(pid_, SIGTERM);
    }

  private:
    std::mutex mutex_;
    pid_t pid_ = 0;         // guarded by mutex_: the running child, 0 when none
    bool closing_ = false;  // guarded by mutex_
};

// Runs `argv` ("zenity" and its arguments) and returns the absolute path it
// printed; none when it was cancelled, failed or is not installed. `what`
// names the dialog in the log.
std::optional<std::filesystem::path> run_zenity(const std::vector<std::string>& argv,
                                                std::string_view what, ChildSlot& slot) {
    auto started = slot.spawn(argv);
    if (!started) {
        if (started.error() == ENOENT) {
            orvelle_support::log("cannot show the {}: zenity is not installed", what);
        } else if (started.error() != ECANCELED) {
            orvelle_support::log(
                "cannot show the {}: {}", what,
                std::error_code(started.error(), std::generic_category()).message());
        }
        return std::nullopt;
    }
    std::string out = child::read_all(started->stdout_fd);
    const int status = slot.wait();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 1)  // 1: the user cancelled
            orvelle_support::log("the {} ended abnormally (status {})", what, status);
        return std::nullopt;
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    std::filesystem::path chosen(out);
    if (out.empty() || !chosen.is_absolute())
        return std::nullopt;
    return chosen;
}

FolderAnswer run_folder_dialog(const std::filesystem::path& start, const std::string& title,
                               ChildSlot& slot) {
    std::string initial = start.native();
    if (!initial.empty() && initial.back() != '/')
        initial += '/';  // zenity opens a folder given with its final slash
    return FolderAnswer{run_zenity(
        {"zenity", "--file-selection", "--directory", "--title=" + title, "--filename=" + initial},
        "folder dialog", slot)};
}

std::optional<std::filesystem::path> run_save_dialog(const SaveQuestion& q, ChildSlot& slot) {
    // The name is one argument of its own: whatever it holds, it cannot
    // become another option or a command.
    const std::filesystem::path start =
        q.folder.empty() ? std::filesystem::path(q.name) : q.folder / q.name;
    return run_zenity(
        {"zenity", "--file-selection", "--save", "--confirm-overwrite", "--title=Export",
         "--filename=" + start.native(), "--file-filter=" + q.filter_name + " | *." + q.extension},
        "save dialog", slot);
}

// The file chooser's argument vector: every option one element, so a title,
// a proposed name or a pattern holding spaces, quotes or a leading "-" stays
// the value of its option.
std::vector<std::string> file_chooser_argv(const FileRequest& r) {
    std::vector<std::string> argv{"zenity", "--file-selection"};
    switch (r.kind) {
        case FileRequest::Kind::Folder:
            argv.emplace_back("--directory");
            break;
        case FileRequest::Kind::Save:
            argv.emplace_back("--save");
            argv.emplace_back("--confirm-overwrite");
            break;
        case FileRequest::Kind::Open:
            break;
    }
    if (!r.title.empty())
        argv.push_back("--title=" + r.title);
    if (!r.start.empty()) {
        std::string start = r.start.native();
        if (r.kind != FileRequest::Kind::Save && start.back() != '/')
            start += '/';  // zenity opens a folder given with its final slash
        argv.push_back("--filename=" + start);
    }
    if (r.filter && r.kind != FileRequest::Kind::Folder) {
        std::string filter = r.filter->name + " |";
        for (const std::string& pattern : r.filter->patterns)
            filter += " " + pattern;
        argv.push_back("--file-filter=" + filter);
    }
    return argv;
}

std::expected<FileChoice, std::string> run_file_chooser(const FileRequest& request,
                                                        ChildSlot& slot) {
    auto started = slot.spawn(file_chooser_argv(request));
    if (!started) {
        if (started.error() == ENOENT)
            return std::unexpected("Could not open a file chooser: zenity is not installed");
        if (started.error() == ECANCELED)
            return FileChoice{};  // the window went before the chooser showed
        return std::unexpected("Could not open a file chooser: " +
                               std::error_code(started.error(), std::generic_category()).message());
    }
    std::string out = child::read_all(started->stdout_fd);
    const int status = slot.wait();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 1)
        return FileChoice{};  // the user cancelled
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::unexpected(
            fmt::format("Could not open a file chooser: zenity ended with status {}",
                        WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status)));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    std::filesystem::path chosen(out);
    if (out.empty() || !chosen.is_absolute())
        return FileChoice{};
    return FileChoice{std::move(chosen)};
}

// One dialog at a time, run on its own thread; its answer is queued for
// the GUI thread, which takes it with `try_answer`.
template <typename Answer>
class DialogRun {
  public:
    explicit DialogRun(Wake wake) : wake_(std::move(wake)) {
        auto [tx, rx] = channel::unbounded<Answer>();
        tx_ = std::move(tx);
        rx_ = std::move(rx);
    }
    // Ends a zenity still showing (its answer is dropped) and joins the thread.
    ~DialogRun() {
        slot_->close();
        if (thread_.joinable())
            thread_.join();
    }
    DialogRun(const DialogRun&) = delete;
    DialogRun& operator=(const DialogRun&) = delete;

    // Runs `dialog` (given the child slot, returning the Answer) unless one is
    // showing. The thread owns copies of all it uses.
    template <typename Dialog>
    void start(Dialog dialog) {
        if (showing_)
            return;
        showing_ = true;
        if (thread_.joinable())
            thread_.join();  // the last dialog's thread, which has sent its answer
        thread_ = orvelle_support::spawn_named(
            "orvelle-dialog", [dialog = std::move(dialog), slot = slot_, tx = tx_, wake = wake_] {
                (void)tx.send(dialog(*slot));
                if (wake)
                    wake();
            });
    }

    std::optional<Answer> try_answer() {
        auto answer = rx_.try_recv();
        if (!answer)
            return std::nullopt;
        showing_ = false;
        return std::move(*answer);
    }

    bool showing() const { return showing_; }

  private:
    Wake wake_;
    channel::Sender<Answer> tx_;
    channel::Receiver<Answer> rx_;
    std::shared_ptr<ChildSlot> slot_ = std::make_shared<ChildSlot>();
    std::thread thread_;    // the newest dialog's thread
    bool showing_ = false;  // GUI thread only
};

class ZenityFolderDialog final : public FolderDialog {
  public:
    explicit ZenityFolderDialog(Wake wake) : run_(std::move(wake)) {}
    void ask(const std::filesystem::path& start, std::string_view title) override {
        run_.start([start, title = std::string(title)](ChildSlot& slot) {
            return run_folder_dialog(start, title, slot);
        });
    }
    std::optional<FolderAnswer> try_answer() override { return run_.try_answer(); }
    bool showing() const override { return run_.showing(); }

  private:
    DialogRun<FolderAnswer> run_;
};

class ZenitySaveDialog final : public SaveDialog {
  public:
    explicit ZenitySaveDialog(Wake wake) : run_(std::move(wake)) {}
    void ask(const SaveQuestion& question) override {
        run_.start([question](ChildSlot& slot) { return run_save_dialog(question, slot); });
    }
    std::optional<std::optional<std::filesystem::path>> try_answer() override {
        return run_.try_answer();
    }
    bool showing() const override { return run_.showing(); }

  private:
    DialogRun<std::optional<std::filesystem::path>> run_;
};

class ZenityFileDialog final : public FileDialog {
  public:
    explicit ZenityFileDialog(Wake wake) : run_(std::move(wake)) {}
    bool ask(const FileRequest& request) override {
        if (run_.showing())
            return false;
        run_.start([request](ChildSlot& slot) { return run_file_chooser(request, slot); });
        return true;
    }
    std::optional<std::expected<FileChoice, std::string>> try_answer() override {
        return run_.try_answer();
    }
    bool showing() const override { return run_.showing(); }

  private:
    DialogRun<std::expected<FileChoice, std::string>> run_;
};

}  // namespace

std::unique_ptr<SaveDialog> zenity_save_dialog(Wake wake) {
    return std::make_unique<ZenitySaveDialog>(std::move(wake));
}

std::unique_ptr<FolderDialog> zenity_folder_dialog(Wake wake) {
    return std::make_unique<ZenityFolderDialog>(std::move(wake));
}

std::unique_ptr<FileDialog> zenity_file_dialog(Wake wake) {
    return std::make_unique<ZenityFileDialog>(std::move(wake));
}

}  // namespace orvelle::desktop
