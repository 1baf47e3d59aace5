// Opening links, files and folders with "xdg-open", revealing files through
// the file manager's D-Bus interface, and the permissions of an X11 session.

#include <fmt/format.h>
#include <sys/wait.h>

#include <cctype>
#include <mutex>
#include <system_error>
#include <vector>

#include "child.hpp"
#include "orvelle_desktop/desktop.hpp"
#include "orvelle_desktop/paths.hpp"
#include "orvelle_support/log.hpp"
#include "orvelle_support/utf8.hpp"

namespace orvelle::desktop {

namespace {

// "scheme:..." with a scheme of at least two characters (one letter would be
// a drive, and a path never starts with a letter and a colon here).
bool is_link(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon < 2)
        return false;
    if (!std::isalpha(static_cast<unsigned char>(text[0])))
        return false;
    for (std::size_t i = 1; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return true;
}

// The argument given to xdg-open: a link as it is, anything else as an
// absolute path, so it never starts with "-" and is never read as an option.
std::string open_argument(std::string_view target) {
    if (is_link(target))
        return std::string(target);
    return paths::absolute_from(std::filesystem::path(target), paths::Environment::current().cwd)
        .native();
}

// "file://" and the path with every byte but the unreserved ones and "/"
// percent-encoded (a comma too: dbus-send splits arrays at commas).
std::string file_uri(const std::filesystem::path& file) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (const char ch : file.native()) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

class SystemOpener final : public Opener {
  public:
    std::optional<std::string> open_url(std::string_view target) override {
        return desktop::open_url(target);
    }
    void reveal(const std::filesystem::path& file) override {
        desktop::reveal(file, [failures = failures_](std::string text) {
            Wake wake;
            {
                std::lock_guard lock(failures->mutex);
                failures->texts.push_back(std::move(text));
                wake = failures->wake;
            }
            if (wake)
                wake();
        });
    }
    std::optional<std::string> take_failure() override {
        std::lock_guard lock(failures_->mutex);
        if (failures_->texts.empty())
            return std::nullopt;
        std::string text = std::move(failures_->texts.front());
        failures_->texts.erase(failures_->texts.begin());
        return text;
    }
    void set_wake(Wake wake) override {
        std::lock_guard lock(failures_->mutex);
        failures_->wake = std::move(wake);
    }

  private:
    // Shared with the reaper's callbacks, which may outlive the opener.
    struct Failures {
        std::mutex mutex;
        std::vector<std::string> texts;  // guarded by mutex
        Wake wake;                       // guarded by mutex
    };
    std::shared_ptr<Failures> failures_ = std::make_shared<Failures>();
};

class X11Permissions final : public Permissions {
  public:
    bool screen_capture_granted() override { return true; }
    bool request_screen_capture() override { return true; }
    bool input_listening_granted() override { return true; }
    bool request_input_listening() override { return true; }
    bool accessibility_trusted() override { return true; }
};

}  // namespace

std::optional<std::string> open_url(std::string_view target) {
    auto started = child::spawn({"xdg-open", open_argument(target)}, false);
    if (!started)
        return "xdg-open: " + std::error_code(started.error(), std::generic_category()).message();
    child::reap(started->pid);
    return std::nullopt;
}

void reveal(const std::filesystem::path& file, std::function<void(std::string)> on_failure) {
    const std::filesystem::path absolute =
        paths::absolute_from(file, paths::Environment::current().cwd);
    std::filesystem::path folder = absolute.parent_path();
    // No file manager answered: the folder through xdg-open, whose end tells
    // whether anything opened it.
    auto open_folder = [folder, on_failure] {
        const auto failed = [folder, on_failure](const std::string& why) {
            std::string text =
                fmt::format("Could not show the folder “{}”: no file manager answered, and {}",
                            orvelle_support::utf8::to_valid(folder.native()), why);
            orvelle_support::log("{}", text);
            if (on_failure)
                on_failure(std::move(text));
        };
        auto started = child::spawn({"xdg-open", folder.native()}, false);
        if (!started) {
            failed("xdg-open could not be started (" +
                   std::error_code(started.error(), std::generic_category()).message() + ")");
            return;
        }
        child::reap(started->pid, [failed](int status) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
                return;
            failed(WIFEXITED(status)
                       ? fmt::format("xdg-open found no program to open it (status {})",
                                     WEXITSTATUS(status))
                       : std::string("xdg-open ended abnormally"));
        });
    };
    auto started = child::spawn(
        {"dbus-send", "--session", "--print-reply", "--reply-timeout=3000",
         "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
         "org.freedesktop.FileManager1.ShowItems", "array:string:" + file_uri(absolute), "string:"},
        false);
    if (!started) {
        open_folder();
        return;
    }
    child::reap(started->pid, [open_folder](int status) {
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            open_folder();
    });
}

std::unique_ptr<Opener> system_opener() {
    return std::make_unique<SystemOpener>();
}

std::unique_ptr<Permissions> system_permissions() {
    return std::make_unique<X11Permissions>();
}

}  // namespace orvelle::desktop
