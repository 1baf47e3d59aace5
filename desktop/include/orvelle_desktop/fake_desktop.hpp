#pragma once
// Stand-ins for the desktop services, for tests of the code that uses them.
// Every fake is used from one thread.

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "orvelle_desktop/desktop.hpp"

namespace orvelle::desktop {

class FakeHotKey final : public HotKey {
  public:
    explicit FakeHotKey(std::uint32_t id = 1) : id_(id) {}
    std::uint32_t id() const override { return id_; }
    std::optional<HotKeyEvent> try_next() override {
        if (queue.empty())
            return std::nullopt;
        HotKeyEvent e = queue.front();
        queue.pop_front();
        return e;
    }
    void grab_escape(bool on) override { escape_grabbed = on; }
    // A press and its release.
    void tap() {
        queue.push_back({id_, true});
        queue.push_back({id_, false});
    }
    // Escape pressed and released while grabbed.
    void escape() {
        if (!escape_grabbed)
            return;
        queue.push_back({escape_id, true});
        queue.push_back({escape_id, false});
    }
    std::deque<HotKeyEvent> queue;
    bool escape_grabbed = false;

  private:
    std::uint32_t id_;
};

class FakePermissions final : public Permissions {
  public:
    // Each check counts one read; tests deny any of the five.
    bool screen_capture_granted() override { return ++reads, screen_capture; }
    bool request_screen_capture() override { return screen_capture_request; }
    bool input_listening_granted() override { return ++reads, input_listening; }
    bool request_input_listening() override { return input_listening_request; }
    bool accessibility_trusted() override { return ++reads, accessibility; }
    int reads = 0;
    bool screen_capture = true;
    bool input_listening = true;
    bool accessibility = true;
    bool screen_capture_request = true;
    bool input_listening_request = true;
};

class FakeOpener final : public Opener {
  public:
    std::optional<std::string> open_url(std::string_view target) override {
        opened.emplace_back(target);
        return std::nullopt;
    }
    void reveal(const std::filesystem::path& file) override { revealed.push_back(file); }
    std::vector<std::string> opened;
    std::vector<std::filesystem::path> revealed;
};

class FakeFolderDialog final : public FolderDialog {
  public:
    void ask(const std::filesystem::path& start, std::string_view title) override {
        if (showing_)
            return;
        showing_ = true;
        asked.emplace_back(start, std::string(title));
    }
    std::optional<FolderAnswer> try_answer() override {
        if (!answer)
            return std::nullopt;
        showing_ = false;
        return std::exchange(answer, std::nullopt);
    }
    bool showing() const override { return showing_; }
    // Closes the dialog with this answer.
    void close(std::optional<std::filesystem::path> folder) {
        answer = FolderAnswer{std::move(folder)};
    }

    std::vector<std::pair<std::filesystem::path, std::string>> asked;
    std::optional<FolderAnswer> answer;

  private:
    bool showing_ = false;
};

// A file chooser a test answers: `asked` records every request shown, and
// `close` (or `fail`) ends the one showing; the answer arrives at the next
// `try_answer`.
class FakeFileDialog final : public FileDialog {
  public:
    bool ask(const FileRequest& request) override {
        if (showing_)
            return false;
        showing_ = true;
        asked.push_back(request);
        return true;
    }
    std::optional<std::expected<FileChoice, std::string>> try_answer() override {
        if (!answer)
            return std::nullopt;
        showing_ = false;
        return std::exchange(answer, std::nullopt);
    }
    bool showing() const override { return showing_; }
    // Closes the chooser with this choice (none: cancelled).
    void close(FileChoice choice) { answer = std::move(choice); }
    // Closes it as a chooser that could not be shown.
    void fail(std::string text) { answer = std::unexpected(std::move(text)); }

    std::vector<FileRequest> asked;
    std::optional<std::expected<FileChoice, std::string>> answer;

  private:
    bool showing_ = false;
};

}  // namespace orvelle::desktop
