// Opening links, files and folders with "xdg-open", revealing files through
// the file manager's D-Bus interface, and the permissions of an X11 session.

#include <sys/wait.h>

#include <cctype>
#include <system_error>

#include "child.hpp"
#include "orvelle_desktop/desktop.hpp"
#include "orvelle_desktop/paths.hpp"
#include "orvelle_support/log.hpp"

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
    void reveal(const std::filesystem::path& file) override { desktop::reveal(file); }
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

void reveal(const std::filesystem::path& file) {
    const std::filesystem::path absolute =
        paths::absolute_from(file, paths::Environment::current().cwd);
    std::filesystem::path folder = absolute.parent_path();
    auto open_folder = [folder] {
        if (auto err = desktop::open_url(folder.native()))
            orvelle_support::log("could not show {}: {}", folder.native(), *err);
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
