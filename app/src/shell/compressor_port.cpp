// The application's compressor window behind the editors' port: one
// `Compressor` at a time, its file chooser, and the rule for a request that
// comes while a compression runs.

#include <utility>

#include "orvelle_app/editor_port.hpp"

namespace orvelle::shell {

namespace {

// The compressor's chooser over the save panel of "zenity": the output's
// name is asked there. Choosing a video to open needs the general chooser,
// which answers here that it cannot be shown.
class SavePanelFiles final : public desktop::FileDialog {
  public:
    explicit SavePanelFiles(desktop::Wake wake) : save_(desktop::zenity_save_dialog(wake)) {}

    bool ask(const desktop::FileRequest& request) override {
        if (showing())
            return false;
        if (request.kind != desktop::FileRequest::Kind::Save) {
            refused_ = true;
            return true;
        }
        const desktop::FileFilter filter = request.filter.value_or(desktop::FileFilter{});
        std::string extension;
        if (!filter.patterns.empty() && filter.patterns.front().starts_with("*."))
            extension = filter.patterns.front().substr(2);
        save_->ask({request.start.parent_path(), request.start.filename().native(), filter.name,
                    extension});
        return true;
    }
    std::optional<std::expected<desktop::FileChoice, std::string>> try_answer() override {
        if (std::exchange(refused_, false))
            return std::unexpected(std::string("this build has no chooser for opening files"));
        if (auto answer = save_->try_answer())
            return desktop::FileChoice(std::move(*answer));
        return std::nullopt;
    }
    bool showing() const override { return refused_ || save_->showing(); }

  private:
    std::unique_ptr<desktop::SaveDialog> save_;
    bool refused_ = false;
};

}  // namespace

void StateEditorPort::open_compressor(const std::filesystem::path& file) {
    if (compressor_ && compressor_->job) {
        compressor_->message = "Finish or cancel the running compression first.";
        compressor_->raise();
        return;
    }
    const orvelle_ui::RepaintHandle repaint =
        host_ ? host_->repaint_handle() : orvelle_ui::RepaintHandle();
    compressor::Services services;
    // A chooser of its own: an answer meant for a window that is gone is
    // never taken by the next one.
    services.files = std::make_shared<SavePanelFiles>([repaint] { repaint.request(); });
    services.repaint = repaint;
    services.reveal = [opener = opener_](const std::filesystem::path& path) {
        if (opener)
            opener->reveal(path);
    };
    compressor_ = std::make_unique<compressor::Compressor>(std::move(services));
    if (!file.empty())
        compressor_->load(file);
}

bool StateEditorPort::show_compressor(orvelle_ui::WindowHost& host) {
    if (!compressor_)
        return false;
    if (compressor_->show(host))
        return true;
    compressor_.reset();  // a running job was told to cancel; the worker set ends it
    return false;
}

}  // namespace orvelle::shell
