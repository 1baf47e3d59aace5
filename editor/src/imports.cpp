// File choosers, picture and music import, caption runs and subtitle files.
// Until the choosers exist every request ends as if it were cancelled.

#include "orvelle_editor/editor_state.hpp"
#include "orvelle_editor/imports.hpp"

namespace orvelle_editor {

void EditorState::choose_file(const orvelle::desktop::FileRequest&, FileThen) {}
void EditorState::add_music() {}
void EditorState::start_captions() {}
void EditorState::take_caption_results() {}
void EditorState::import_srt() {}
void EditorState::export_srt() {}
bool EditorState::take_file_answers() { return false; }

void imgdata::pick_image_data_url(EditorState&, std::uint32_t, PictureThen) {}

}  // namespace orvelle_editor
