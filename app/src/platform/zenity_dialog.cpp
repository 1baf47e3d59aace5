// The folder and save dialogs: "zenity" as a child process with an argument vector,
// waited for on a thread of its own ("orvelle-dialog"), its answer queued for
// the GUI thread.

#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "child.hpp"
#include "orvelle_app/desktop.hpp"
#include "orvelle_support/channel.hpp"
#include "orvelle_support/log.hpp"
#include "orvelle_support/thread.hpp"

namespace orvelle::desktop {

namespace {

namespace channel = orvelle_support::channel;

// Runs zenity with `args` (after its name) and returns the absolute path it
// printed; none when it was cancelled, failed or is not installed. `what`
// names the dialog in the log.
std::optional<std::filesystem::path> run_zenity(std::vector<std::string> args,
                                                std::string_view what) {
    args.insert(args.begin(), "zenity");
    auto started = child::spawn(args, true);
    if (!started) {
        if (started.error() == ENOENT) {
            orvelle_support::log("cannot show the {}: zenity is not installed", what);
        } else {
            orvelle_support::log(
                "cannot show the {}: {}", what,
                std::error_code(started.error(), std::generic_category()).message());
        }
        return std::nullopt;
    }
    std::string out = child::read_all(started->stdout_fd);
    int status = 0;
    while (::waitpid(started->pid, &status, 0) < 0 && errno == EINTR) {
    }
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

FolderAnswer run_folder_dialog(const std::filesystem::path& start, const std::string& title) {
    std::string initial = start.native();
    if (!initial.empty() && initial.back() != '/')
        initial += '/';  // zenity opens a folder given with its final slash
    return FolderAnswer{run_zenity(
        {"--file-selection", "--directory", "--title=" + title, "--filename=" + initial},
        "folder dialog")};
}

std::optional<std::filesystem::path> run_save_dialog(const SaveQuestion& q) {
    // The name is one argument of its own: whatever it holds, it cannot
    // become another option or a command.
    const std::filesystem::path start = q.folder.empty() ? std::filesystem::path(q.name)
                                                         : q.folder / q.name;
    return run_zenity({"--file-selection", "--save", "--confirm-overwrite", "--title=Export",
                       "--filename=" + start.native(),
                       "--file-filter=" + q.filter_name + " | *." + q.extension},
                      "save dialog");
}

class ZenityFolderDialog final : public FolderDialog {
  public:
    explicit ZenityFolderDialog(Wake wake) : wake_(std::move(wake)) {
        auto [tx, rx] = channel::unbounded<FolderAnswer>();
        tx_ = std::move(tx);
        rx_ = std::move(rx);
    }

    void ask(const std::filesystem::path& start, std::string_view title) override {
        if (showing_)
            return;
        showing_ = true;
        // The thread owns copies of all it uses and ends on its own; when
        // this dialog is gone its answer has nowhere to go and is dropped.
        orvelle_support::spawn_named("orvelle-dialog", [start, title = std::string(title), tx = tx_,
                                                        wake = wake_] {
            (void)tx.send(run_folder_dialog(start, title));
            if (wake)
                wake();
        }).detach();
    }

    std::optional<FolderAnswer> try_answer() override {
        auto answer = rx_.try_recv();
        if (!answer)
            return std::nullopt;
        showing_ = false;
        return std::move(*answer);
    }

    bool showing() const override { return showing_; }

  private:
    Wake wake_;
    channel::Sender<FolderAnswer> tx_;
    channel::Receiver<FolderAnswer> rx_;
    bool showing_ = false;  // GUI thread only
};

using SaveAnswer = std::optional<std::filesystem::path>;

class ZenitySaveDialog final : public SaveDialog {
  public:
    explicit ZenitySaveDialog(Wake wake) : wake_(std::move(wake)) {
        auto [tx, rx] = channel::unbounded<SaveAnswer>();
        tx_ = std::move(tx);
        rx_ = std::move(rx);
    }

    void ask(const SaveQuestion& question) override {
        if (showing_)
            return;
        showing_ = true;
        orvelle_support::spawn_named("orvelle-dialog", [question, tx = tx_, wake = wake_] {
            (void)tx.send(run_save_dialog(question));
            if (wake)
                wake();
        }).detach();
    }

    std::optional<SaveAnswer> try_answer() override {
        auto answer = rx_.try_recv();
        if (!answer)
            return std::nullopt;
        showing_ = false;
        return std::move(*answer);
    }

    bool showing() const override { return showing_; }

  private:
    Wake wake_;
    channel::Sender<SaveAnswer> tx_;
    channel::Receiver<SaveAnswer> rx_;
    bool showing_ = false;  // GUI thread only
};

}  // namespace

std::unique_ptr<SaveDialog> zenity_save_dialog(Wake wake) {
    return std::make_unique<ZenitySaveDialog>(std::move(wake));
}

std::unique_ptr<FolderDialog> zenity_folder_dialog(Wake wake) {
    return std::make_unique<ZenityFolderDialog>(std::move(wake));
}

}  // namespace orvelle::desktop
