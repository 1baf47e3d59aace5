#pragma once
// The editors of the program behind the recorder's `EditorPort`: each open
// project is an `orvelle_editor::EditorState`, and its window's content is
// drawn by one function, `draw_placeholder_editor`, until the editor's own
// window frame takes its place (one call in `StateEditor::draw`).
//
// The placeholder shows the project's name, the recording's length, frame
// count and encoder, its folder, "Show in folder" and "Close"; while a close
// or a project switch waits for an answer it asks whether to save.

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "orvelle_app/desktop.hpp"
#include "orvelle_editor/editor_state.hpp"
#include "orvelle_recorder/app_core.hpp"
#include "orvelle_ui/painter.hpp"

namespace orvelle::shell {

// What the placeholder shows beside the editor state.
struct PlaceholderInfo {
    std::string encoder;  // empty: not known (a recording of an earlier run)
};

// Draws the placeholder editor filling the current ImGui context's display.
// Returns true when its "Close" was pressed.
bool draw_placeholder_editor(orvelle_editor::EditorState& state, const PlaceholderInfo& info,
                             orvelle_ui::Painter& painter, desktop::Opener& opener);

// "m:ss.t" of a length in milliseconds (minutes keep counting past 59).
std::string length_text(double ms);

class StateEditorPort final : public recorder::EditorPort {
  public:
    StateEditorPort(std::shared_ptr<desktop::Opener> opener, orvelle_editor::OpenOptions options);
    std::expected<std::unique_ptr<recorder::Editor>, std::string> open(
        const std::filesystem::path& folder) override;
    // The encoder of a recording finished in this run, shown by its editor.
    void remember_encoder(const std::filesystem::path& package, std::string encoder);

  private:
    std::shared_ptr<desktop::Opener> opener_;
    orvelle_editor::OpenOptions options_;
    std::map<std::filesystem::path, std::string> encoders_;
};

// One open editor over its `EditorState`.
class StateEditor final : public recorder::Editor {
  public:
    StateEditor(orvelle_editor::EditorState state, PlaceholderInfo info,
                std::shared_ptr<desktop::Opener> opener);
    const orvelle_core::project::Project& project() const override { return state_.project; }
    std::filesystem::path package_path() const override { return state_.package_path; }
    void auto_jump_cuts(double min_silence_ms, double keep_ms, double sensitivity) override;
    void auto_zoom() override { state_.auto_zoom(); }
    std::optional<std::string> write_project() override;
    void set_error(std::string text) override { state_.error_message = std::move(text); }
    bool unsaved() const override { return state_.unsaved; }
    void mark_saved() override { state_.unsaved = false; }
    void stop_audio() override { state_.stop_playback(); }
    std::optional<std::filesystem::path> take_folder_to_open() override;
    std::optional<std::filesystem::path> take_file_to_compress() override;
    std::optional<recorder::SaveAnswer> take_save_answer() override;
    recorder::PendingRequest pending() const override;
    void set_pending(recorder::PendingRequest request) override;
    bool draw(orvelle_ui::Frame& frame) override;

    orvelle_editor::EditorState& state() { return state_; }

  private:
    orvelle_editor::EditorState state_;
    PlaceholderInfo info_;
    std::shared_ptr<desktop::Opener> opener_;
};

}  // namespace orvelle::shell
