// The application's compressor window behind the editors' port: one
// `Compressor` at a time, its file chooser, and the rule for a request that
// comes while a compression runs.

#include <memory>
#include <utility>

#include "orvelle_app/editor_port.hpp"

namespace orvelle::shell {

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
    services.files = std::shared_ptr<desktop::FileDialog>(
        desktop::zenity_file_dialog([repaint] { repaint.request(); }));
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
