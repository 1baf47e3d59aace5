// The folder dialog: "zenity" as a child process with an argument vector,
// waited for on a thread of its own ("orvelle-dialog"), its answer queued for
// the GUI thread.

#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "child.hpp"
#include "orvelle_app/desktop.hpp"
#include "orvelle_support/channel.hpp"
#include "orvelle_support/log.hpp"
#include "orvelle_support/thread.hpp"

namespace orvelle::desktop {

namespace {

namespace channel = orvelle_support::channel;

FolderAnswer run_zenity(const std::filesystem::path& start, const std::string& title) {
    std::string initial = start.native();
    if (!initial.empty() && initial.back() != '/')
        initial += '/';  // zenity opens a folder given with its final slash
    auto started = child::spawn(
        {"zenity", "--file-selection", "--directory", "--title=" + title, "--filename=" + initial},
        true);
    if (!started) {
        if (started.error() == ENOENT) {
            orvelle_support::log("cannot show the folder dialog: zenity is not installed");
        } else {
            orvelle_support::log(
                "cannot show the folder dialog: {}",
                std::error_code(started.error(), std::generic_category()).message());
        }
        return {};
    }
    std::string out = child::read_all(started->stdout_fd);
    int status = 0;
    while (::waitpid(started->pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 1)  // 1: the user cancelled
            orvelle_support::log("the folder dialog ended abnormally (status {})", status);
        return {};
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    std::filesystem::path chosen(out);
    if (out.empty() || !chosen.is_absolute())
        return {};
    return FolderAnswer{std::move(chosen)};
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
            (void)tx.send(run_zenity(start, title));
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

}  // namespace

std::unique_ptr<FolderDialog> zenity_folder_dialog(Wake wake) {
    return std::make_unique<ZenityFolderDialog>(std::move(wake));
}

}  // namespace orvelle::desktop
