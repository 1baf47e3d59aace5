#include "orvelle_app/editor_port.hpp"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstdint>
#include <utility>

#include "orvelle_captions/speech_engine.hpp"
#include "orvelle_desktop/paths.hpp"
#include "orvelle_desktop/prefs.hpp"
#include "orvelle_editor/timeline_view.hpp"
#include "orvelle_engine/package.hpp"
#include "orvelle_support/saturate.hpp"
#include "orvelle_ui/kit.hpp"
#include "orvelle_ui/theme.hpp"

namespace orvelle::shell {

namespace fs = std::filesystem;
namespace kit = orvelle_ui::kit;
namespace theme = orvelle_ui::theme;
using orvelle_ui::Anchor;
using orvelle_ui::Rect;
using theme::TextStyle;

// ---- StateEditorPort ----

StateEditorPort::StateEditorPort(std::shared_ptr<desktop::Opener> opener,
                                 orvelle_editor::OpenOptions options)
    : opener_(std::move(opener)), options_(std::move(options)) {}

std::expected<std::unique_ptr<recorder::Editor>, std::string> StateEditorPort::open(
    const fs::path& folder) {
    auto state = orvelle_editor::EditorState::open(folder, options_);
    if (!state)
        return std::unexpected(std::move(state.error()));
    auto editor = std::make_unique<StateEditor>(std::move(*state), opener_, host_);
    // Caption runs start with the first model this build can run.
    const auto models = paths::models_dir(env_);
    editor->window().panel_state.captions.model_id = orvelle_captions::speech::default_model(
        orvelle_captions::speech::built_engines(models.value_or(fs::path{})));
    editor->use_settings(prefs_, env_);
    return editor;
}

void StateEditorPort::use_settings(prefs::PrefsStore& store, paths::Environment env) {
    prefs_ = &store;
    env_ = std::move(env);
}

void StateEditorPort::attach(orvelle_ui::WindowHost& host) {
    host_ = &host;
    options_.preview = [repaint = host.repaint_handle()](
                           const fs::path& package, const orvelle_core::project::Project& project) {
        return orvelle_editor::preview::PreviewWorker::spawn(package, project, repaint);
    };
}

// ---- StateEditor ----

StateEditor::StateEditor(orvelle_editor::EditorState state, std::shared_ptr<desktop::Opener> opener,
                         orvelle_ui::WindowHost* host)
    : state_(std::move(state)), opener_(std::move(opener)) {
    window_.opener = opener_.get();
    if (host) {
        texture_ = std::make_unique<orvelle_editor::stage::HostTexture>(*host);
        window_.repaint = host->repaint_handle();
        // The editor's threads wake this window from the start: the pause
        // finder of a fresh recording starts before the first frame, which is
        // where the frame would otherwise hand the handle over.
        state_.repaint = window_.repaint;
        window_.texture = texture_.get();
        // The export's save panel answers into this window.
        save_dialog_ =
            desktop::zenity_save_dialog([repaint = window_.repaint] { repaint.request(); });
        window_.exports.save = {
            [dialog = save_dialog_](const orvelle::editor::export_ui::SaveRequest& r) {
                dialog->ask({r.folder, r.name, r.filter_name, r.extension});
            },
            [dialog = save_dialog_] { return dialog->try_answer(); },
        };
        // The editor's own choosers (pictures, music, subtitle files).
        state_.file_dialog =
            desktop::zenity_file_dialog([repaint = window_.repaint] { repaint.request(); });
        window_.exports.export_dir = [] {
            return prefs::Prefs::load(paths::Environment::current()).export_dir;
        };
    }
    window_.worker = dynamic_cast<orvelle_editor::preview::PreviewWorker*>(state_.preview.get());
    use_settings(nullptr, paths::Environment::current());
}

void StateEditor::use_settings(prefs::PrefsStore* store, paths::Environment env) {
    auto& d = window_.dialogs;
    d.opener = opener_.get();
    d.prefs = store;
    d.updates = orvelle::editor::dialogs::built_in_updates(opener_, store, env);
    d.env = std::move(env);
}

void StateEditor::auto_jump_cuts(double min_silence_ms, double keep_ms, double sensitivity) {
    // The analysis reads the whole voice track (seconds per hour of
    // recording), too long for the GUI thread: the pause finder's worker
    // reads it, and take_fresh_cuts applies and writes the cuts when it
    // answers. The run is this editor's own: the timeline's row and the pace
    // panel leave its answer to take_fresh_cuts.
    orvelle_core::jumpcut::SilenceParams params;
    params.min_silence_ms = min_silence_ms;
    params.pad_ms = keep_ms;
    params.sensitivity = sensitivity;
    orvelle_editor::timeline::start_jump_cuts(state_, params, window_.panel_state.pace.jump_result,
                                              true);
    fresh_cuts_ = true;
}

void StateEditor::take_fresh_cuts() {
    if (!fresh_cuts_)
        return;
    const std::uint64_t before = state_.changes;
    if (!orvelle_editor::timeline::take_jump_cuts(state_, window_.panel_state.pace.jump_result,
                                                  true))
        return;
    fresh_cuts_ = false;
    if (state_.changes == before)
        return;  // no pauses, or the analysis failed (the pace panel says so)
    // Written at once like every automatic edit of a fresh recording, and
    // the editor left clean. The project has one file: edits the user made
    // while the pauses were being found are written with the cuts.
    if (auto failed = write_project())
        set_error(std::move(*failed));
    else
        mark_saved();
}

std::optional<std::string> StateEditor::write_project() {
    // Waits for the package's writer: a save still on its way lands first.
    if (state_.save_now())
        return std::nullopt;
    return state_.error_message;
}

std::optional<fs::path> StateEditor::take_folder_to_open() {
    return std::exchange(window_.dialog_state.folder_to_open, std::nullopt);
}

std::optional<fs::path> StateEditor::take_file_to_compress() {
    return std::exchange(window_.dialog_state.file_to_compress, std::nullopt);
}

std::optional<recorder::SaveAnswer> StateEditor::take_save_answer() {
    const auto answer = std::exchange(window_.dialog_state.prompt.answer, std::nullopt);
    if (!answer)
        return std::nullopt;
    switch (*answer) {
        case orvelle::editor::dialogs::SaveAnswer::Save:
            return recorder::SaveAnswer::Save;
        case orvelle::editor::dialogs::SaveAnswer::DontSave:
            return recorder::SaveAnswer::DontSave;
        case orvelle::editor::dialogs::SaveAnswer::Cancel:
            return recorder::SaveAnswer::Cancel;
    }
    return std::nullopt;
}

recorder::PendingRequest StateEditor::pending() const {
    if (std::holds_alternative<orvelle::editor::dialogs::CloseRequest>(
            window_.dialog_state.prompt.pending))
        return recorder::CloseRequest{};
    if (const auto* folder = std::get_if<fs::path>(&window_.dialog_state.prompt.pending))
        return *folder;
    return std::monostate{};
}

void StateEditor::set_pending(recorder::PendingRequest request) {
    if (std::holds_alternative<recorder::CloseRequest>(request))
        window_.dialog_state.prompt.pending = orvelle::editor::dialogs::CloseRequest{};
    else if (auto* folder = std::get_if<fs::path>(&request))
        window_.dialog_state.prompt.pending = std::move(*folder);
    else
        window_.dialog_state.prompt.pending = std::monostate{};
}

bool StateEditor::draw(orvelle_ui::Frame& frame) {
    take_fresh_cuts();
    orvelle::editor::WindowPainter painter(frame.fonts());
    orvelle::editor::ui(state_, window_, {frame.size(), frame.keys(), frame.fonts().pixel_ratio()},
                        painter);
    return false;  // the window's own close button asks to close
}

}  // namespace orvelle::shell
