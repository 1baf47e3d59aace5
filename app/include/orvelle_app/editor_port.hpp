#pragma once
// The editors of the program behind the recorder's `EditorPort`: each open
// project is an `orvelle_editor::EditorState` shown by the editor window's
// frame (`orvelle::editor::ui`), with a preview worker composing its stage
// when the port knows the window host.

#include <filesystem>
#include <memory>
#include <string>

#include "orvelle_app/editor_frame.hpp"
#include "orvelle_desktop/desktop.hpp"
#include "orvelle_desktop/paths.hpp"
#include "orvelle_desktop/prefs.hpp"
#include "orvelle_dialogs/compressor.hpp"
#include "orvelle_editor/editor_state.hpp"
#include "orvelle_editor/stage_view.hpp"
#include "orvelle_recorder/app_core.hpp"
#include "orvelle_ui/painter.hpp"
#include "orvelle_ui/window_host.hpp"

namespace orvelle::shell {

class StateEditorPort final : public recorder::EditorPort {
  public:
    StateEditorPort(std::shared_ptr<desktop::Opener> opener, orvelle_editor::OpenOptions options);
    std::expected<std::unique_ptr<recorder::Editor>, std::string> open(
        const std::filesystem::path& folder) override;
    // Editors opened from now on show their pictures through `host`'s
    // textures, composed by a preview worker that repaints its windows.
    void attach(orvelle_ui::WindowHost& host);
    // Editors opened from now on read and write the settings through
    // `store` (the About dialog's switch, "Later") and find the data folder
    // in `env`.
    void use_settings(prefs::PrefsStore& store, paths::Environment env);

    // The one compressor window: a request opens a fresh one with `file`,
    // except while its compression runs, when the window is only raised
    // with a notice. `show_compressor` drops it once it closes.
    void open_compressor(const std::filesystem::path& file) override;
    bool show_compressor(orvelle_ui::WindowHost& host) override;
    compressor::Compressor* compressor() { return compressor_.get(); }

  private:
    std::shared_ptr<desktop::Opener> opener_;
    orvelle_editor::OpenOptions options_;
    orvelle_ui::WindowHost* host_ = nullptr;
    std::unique_ptr<compressor::Compressor> compressor_;
    prefs::PrefsStore* prefs_ = nullptr;
    paths::Environment env_ = paths::Environment::current();
};

// One open editor over its `EditorState`.
class StateEditor final : public recorder::Editor {
  public:
    StateEditor(orvelle_editor::EditorState state, std::shared_ptr<desktop::Opener> opener,
                orvelle_ui::WindowHost* host);
    const orvelle_core::project::Project& project() const override { return state_.project; }
    std::filesystem::path package_path() const override { return state_.package_path; }
    // Starts the pause finder on a worker; the cuts land in a later frame
    // (take_fresh_cuts).
    void auto_jump_cuts(double min_silence_ms, double keep_ms, double sensitivity) override;
    // Once the jump cuts that auto_jump_cuts started have been found: applies
    // them, writes the project and leaves the editor clean (a failed write
    // becomes the editor's error message). Each frame calls it first, before
    // the frame's input, and nothing else takes the cuts.
    void take_fresh_cuts();
    void auto_zoom() override { state_.auto_zoom(); }
    std::optional<std::string> write_project() override;
    void set_error(std::string text) override { state_.error_message = std::move(text); }
    bool unsaved() const override { return state_.unsaved; }
    void mark_saved() override { state_.unsaved = false; }
    void stop_audio() override { orvelle::editor::before_close(state_); }
    std::optional<std::filesystem::path> take_folder_to_open() override;
    std::optional<std::filesystem::path> take_file_to_compress() override;
    std::optional<recorder::SaveAnswer> take_save_answer() override;
    recorder::PendingRequest pending() const override;
    void set_pending(recorder::PendingRequest request) override;
    bool draw(orvelle_ui::Frame& frame) override;

    orvelle_editor::EditorState& state() { return state_; }
    orvelle::editor::EditorWindow& window() { return window_; }
    // The settings store (may be null) and environment of the menus and the
    // About dialog.
    void use_settings(prefs::PrefsStore* store, paths::Environment env);

  private:
    orvelle_editor::EditorState state_;
    std::shared_ptr<desktop::Opener> opener_;
    std::unique_ptr<orvelle_editor::stage::HostTexture> texture_;  // with a host
    std::shared_ptr<desktop::SaveDialog> save_dialog_;             // with a host
    orvelle::editor::EditorWindow window_;
    bool fresh_cuts_ = false;  // the jump cuts of a fresh recording are being found
};

}  // namespace orvelle::shell
